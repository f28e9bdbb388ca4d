/*
 * Converts names both ways between UTF-8 and UTF-16, turns system error codes into errno values
 * and keeps the console's interrupt handler out while files are being created. The conversions
 * keep no state; the holds share one lock, which file creators take together and the handler takes
 * alone.
 */
#include "platform/win/wide.h"

#include <cerrno>

std::wstring utf16(std::string_view s)
{
    if (s.empty())
        return {};
    // The first call only counts the UTF-16 units and the second fills a string of that size. With
    // an explicit length no terminating zero is counted: the two bytes C3 A9 give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string utf8(std::wstring_view w)
{
    if (w.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string lower_utf8(std::wstring_view w)
{
    // The copy gives the output its size: this mapping replaces unit for unit, so the length stays
    // the same.
    std::wstring low(w);
    if (!low.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), int(w.size()), low.data(), int(low.size()),
                      nullptr, nullptr, 0);
    return utf8(low);
}

int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
    }
}

// Call it straight after the failure, since a later system call may replace the code.
void set_errno_from_system() { errno = errno_for(GetLastError()); }

static SRWLOCK interrupts = SRWLOCK_INIT;

// Shared: the program's threads create files at the same time.
void hold_interrupts() { AcquireSRWLockShared(&interrupts); }
void release_interrupts() { ReleaseSRWLockShared(&interrupts); }
// Waits until the shared holders have released; afterwards hold_interrupts blocks, as nothing here
// gives the exclusive hold back.
void hold_interrupts_for_good() { AcquireSRWLockExclusive(&interrupts); }
