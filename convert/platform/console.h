// The text console the dialogue draws on, as a Linux terminal gives it.
//
// Text mode 64, the dialogue's full screen, is the terminal's alternate
// screen; text mode 3 is the normal screen again. Text is code page 437 and
// shows as the same characters in UTF-8. A carriage return goes to the first
// column, a line feed one line down in the same column; the terminal wraps
// at the last column and scrolls at the last line. When standard output is
// not a terminal the same text is written without control sequences, and
// when standard input is not one every answer is one line.
#pragma once

#include <string>
#include <string_view>

void console_open();
void text_mode(int mode);
void clear_screen();
// Direct output of code-page-437 text.
void cputs(std::string_view text);
// A file name as the system gives it; control characters show as '?'.
void put_name(std::string_view name);
void console_flush();
void console_bell();

// A key code, or one of these.
constexpr int key_end = -1;    // the input has ended
constexpr int key_other = -2;  // a key that sends several bytes: an arrow, a function key

// One key, without Enter, echoed. Without a terminal: a line's first character.
int read_key();
// One line, with the terminal's own echo and editing, without its end.
// False when the input has ended.
bool read_line(std::string& line);

// Puts the terminal back as it was: normal screen, input mode, cursor.
// Safe in a signal handler.
void console_restore();
