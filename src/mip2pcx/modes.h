// The command line's modes that convert nothing: what each file holds
// (--info), and a look at each in the terminal (--show).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The files looked at: `count` of them, each named by `name` when its
// turn comes, so that none is held before or after.
struct LookedAt {
    size_t count = 0;
    std::function<std::string(size_t)> name;
};

// One line for each file on standard output, or with `json` one JSON
// object; failures on standard error. 0 when every file is a good MIP
// picture, 1 otherwise.
int info_files(const char* program, const LookedAt& files, bool json);

// Each file drawn on standard output within `columns` by `rows` character
// cells (0: the terminal's width and its height less two lines, or 80
// where standard output is none).
// `table` gives the reference table for MIP files, or null when there is
// none (having said why). 0 when every file was shown, 1 otherwise.
int show_files(const char* program, const LookedAt& files, int columns, int rows,
               const std::function<const uint8_t*()>& table);

// "WxH" in character cells, each from 1 to cells_max, as --show takes them.
constexpr int cells_max = 10000;
bool parse_cells(const char* s, int& columns, int& rows);
