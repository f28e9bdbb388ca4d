// The control sequences of the user's terminal, from its terminfo entry.
#pragma once

#include <string>
#include <string_view>

// Each sequence is empty where the terminal has none. A terminal without an
// entry, or one that cannot move its cursor back (TERM=dumb, a printing
// terminal), gets none at all: `screen` is false and text goes out plain.
struct Terminal {
    bool screen = false;       // a screen whose cursor can be moved about
    std::string full_on;       // to the alternate screen
    std::string full_off;      // back to the normal screen
    std::string clear;         // blank screen, cursor top left
    std::string bell;
    std::string cursor_show;
    std::string clear_eol;     // blank from the cursor to the end of its line
    std::string down = "\n";   // one line down, scrolling at the last line
    bool down_to_column_0 = false;  // `down` also goes back to the first column
    std::string column_template;    // to a column, to be filled in by column_at
    int columns = 80;
};

// Whether `fd` is a terminal (on Windows: a console, and not the null
// device or a serial port, which the C library counts as terminals too).
bool is_terminal(int fd);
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
// The columns the first character of `s` takes on a terminal (two for a
// wide one, as the locale has it), its bytes in `len`; a byte that begins
// no character takes one.
int char_columns(std::string_view s, size_t& len);
