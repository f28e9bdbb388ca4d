// Drawing a canvas in the terminal with libchafa: as sixels or with the
// kitty protocol where the terminal has them, otherwise as character
// cells of Unicode blocks in 24-bit or 256 colours, or as plain ASCII
// where the terminal has no colours (TERM=dumb) or the locale no Unicode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "show/canvas.h"

enum class LookForm { kitty, sixels, symbols };
enum class LookColours { truecolor, colours256, colours16, none };

struct Look {
    LookForm form = LookForm::symbols;
    LookColours colours = LookColours::none;
    bool unicode = false;  // block symbols; ASCII otherwise
    // The environment the terminal was judged by, for chafa's sequences.
    std::vector<std::string> env;
};

// The value of NAME in `env` ("NAME=value" strings), or "" where it is not set.
std::string env_value(const std::vector<std::string>& env, const std::string& name);
// Whether the locale `env` names takes UTF-8, as the C library would judge
// it: the first of LC_ALL, LC_CTYPE and LANG that is set.
bool env_utf8_locale(const std::vector<std::string>& env);

// Null where this build draws pictures; otherwise the line to tell the
// user (Windows, which has no libchafa).
const char* look_unsupported();

// Standard output that is not a terminal gets the symbols form this wide.
constexpr int look_columns_not_terminal = 80;

// The form for a terminal described by `env` ("NAME=value" strings: TERM,
// COLORTERM, the locale's LC_ALL, LC_CTYPE and LANG, and whatever else
// tells a terminal apart), and whether standard output is one at all.
Look pick_look(const std::vector<std::string>& env, bool is_terminal);

// The text that draws `c` within `columns` by `rows` character cells,
// keeping its shape (a cell being about twice as tall as wide, or
// cell_w by cell_h pixels for sixels and kitty), ending in a newline.
// `columns` and `rows` at least 1.
std::string draw_look(const Canvas& c, int columns, int rows, const Look& look, int cell_w = 10, int cell_h = 20);

// The cells that a picture of width by height pixels takes, fitted into
// `columns` by `rows` with its shape kept, for cells `cell_w` by `cell_h`.
void fit_cells(int64_t width, int64_t height, int& columns, int& rows, int cell_w = 10, int cell_h = 20);
