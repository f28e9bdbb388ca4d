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
//
// Below, the terminal itself as the command line's progress line uses it
// too: its control sequences, from its terminfo entry, and its width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

void console_open();
// The names shown (shown_name.h) in the locale's character set, for output
// that has no code-page-437 text (the command line's messages); console_open
// does it too. Before any thread starts.
void charset_open_names();
void text_mode(int mode);
void clear_screen();
// Direct output of code-page-437 text.
void cputs(std::string_view text);
// A file name as the system gives it, shown harmlessly (see shown_name.h).
void put_name(std::string_view name);
// Output is written as it is given; this marks where the screen must be
// complete, before a tone or a wait.
void console_flush();
// Until the next console_flush, output is gathered and written in one go
// (a listing of many names).
void console_gather();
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

// == The terminal

// Each sequence is empty where the terminal has none. A terminal without an
// entry, or one that cannot move its cursor back (TERM=dumb, a printing
// terminal), gets none at all: `screen` is false and text goes out plain.
struct Terminal {
    bool screen = false;   // a screen whose cursor can be moved about
    std::string full_on;   // to the alternate screen
    std::string full_off;  // back to the normal screen
    std::string clear;     // blank screen, cursor top left
    std::string bell;
    std::string cursor_show;
    std::string clear_eol;          // blank from the cursor to the end of its line
    std::string down = "\n";        // one line down, scrolling at the last line
    bool down_to_column_0 = false;  // `down` also goes back to the first column
    std::string column_template;    // to a column, to be filled in by column_at
    int columns = 80;
};

// Whether `fd` is a terminal (on Windows: a console, and not the null
// device or a serial port, which the C library counts as terminals too).
bool is_terminal(int fd);
// Writes UTF-8 text to standard output: on a console as the console takes
// it whatever its code page (Windows: in UTF-16), elsewhere as it is. False
// when the write failed.
bool write_text_out(std::string_view text);
// Reads the entry that TERM names, for the terminal on `fd`.
Terminal terminal_open(int fd);
// What moves the cursor to column `col` (from 0) of its line, or "".
std::string column_at(const Terminal& t, int col);
// What blanks the rest of a line that showed `shown` columns, the cursor at
// its first column: the terminal's own sequence, else spaces and a return.
std::string line_wipe(const Terminal& t, size_t shown);
// The columns of the terminal on `fd` now, following a resize, kept in `t`
// (its columns stay where the terminal does not say).
int terminal_columns(Terminal& t, int fd);
// The rows of the window of the terminal on `fd` now; 0 where it does not
// say.
int terminal_rows(int fd);
// The columns the first character of `s` takes on a terminal (two for a
// wide one, as the locale has it), its bytes in `len`; a byte that begins
// no character takes one.
int char_columns(std::string_view s, size_t& len);

// Standard output as a Windows console: whether it is one, whether it
// takes VT sequences, its window's rows. (Windows alone: elsewhere a
// terminal is told by its terminfo entry.)
struct OutConsole {
    bool console = false, sequences = false;
    int rows = 0;
};
OutConsole out_console();
