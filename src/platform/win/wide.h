// What the Windows sides share: names between the program's UTF-8 and the
// system's UTF-16, the system's error codes as errno values, and a hold on
// the console's interruptions.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

std::wstring utf16(std::string_view s);
std::string utf8(std::wstring_view s);
// A name in lower case, for orders and comparisons that ignore case: every
// letter, not only ASCII's, as the file system itself ignores case.
std::string lower_utf8(std::wstring_view s);

// errno for a system error code, and errno set from GetLastError().
int errno_for(DWORD error);
void set_errno_from_system();

// Between these the console's interrupt handler waits: a file is not left
// created but not yet registered for deletion. The handler takes the hold
// and keeps it, since it ends the process.
void hold_interrupts();
void release_interrupts();
void hold_interrupts_for_good();

// Lines that came at the console with the one read before them (pasted
// in one go) and are not taken yet: the next read takes the first, key
// reads included.
bool typed_ahead();

// What process_start changed in the console, put back; called at the end
// of the process, however it ends.
void process_restore();
