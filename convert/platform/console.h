// The text console the dialogue draws on, as a Linux terminal gives it.
//
// Text mode 64, the dialogue's full screen, is the terminal's alternate
// screen where its terminfo entry has one, else a cleared screen; text mode
// 3 is the normal screen again. Text is code page 437, shown in the
// locale's character set. A carriage return goes to the first column, a
// line feed one line down in the same column; the terminal wraps at the
// last column and scrolls at the last line. A terminal without a screen to
// draw on (TERM=dumb, an unknown terminal), a file and a pipe get the text
// alone, without control sequences; when standard input is not a terminal
// every answer is one line.
#pragma once

#include <string>
#include <string_view>

void console_open();
void text_mode(int mode);
void clear_screen();
// Direct output of code-page-437 text.
void cputs(std::string_view text);
// A file name as the system gives it, shown harmlessly (see shown_name.h).
void put_name(std::string_view name);
// Output is written as it is given; this marks where the screen must be
// complete, before a tone or a wait.
void console_flush();
void console_bell();

// A key code, or one of these.
constexpr int key_end = -1;    // the input has ended
constexpr int key_other = -2;  // a key that sends several bytes: an arrow, a function key

// One key, without Enter, echoed. Without a terminal: a line's first
// character, key_other for a line refused as read_line refuses it.
int read_key();

enum class Answer {
    given,
    ended,     // the input has ended
    too_long,  // longer than any name can be; the rest of its line is skipped
    not_text,  // with a NUL in it
};
// One line without its end, edited on a terminal (Tab completes a file name
// of the current folder, those ending in `prefer` first; Up and Down recall
// earlier answers).
Answer read_line(std::string& line, const char* prefer = "");

// Puts the terminal back as it was: normal screen, input mode, cursor.
// Safe in a signal handler.
void console_restore();
// After a stop: the dialogue's screen again as it was shown since it was
// last cleared, and the input mode it was waiting in. Safe in a signal
// handler.
void console_resume();
