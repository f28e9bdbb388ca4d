// A picture read back from a paint program: its size, whether its pixels
// are indices into a table of its own or RGB, and why it cannot be read.
#pragma once

#include <cstdint>
#include <string>

#include "formats/pcx/header.h"

enum class PictureVerdict {
    ok,
    not_picture,  // neither PCX nor PNG
    unsupported,  // a kind of picture we do not read (1-, 2-, 4-bit, ...)
    malformed,    // a header or data that make no sense
    cut,          // the file ends before its picture does
};

struct PictureError {
    PictureVerdict verdict = PictureVerdict::ok;
    std::string why;  // for the one line that names the file
};

inline bool failed(const PictureError& e) { return e.verdict != PictureVerdict::ok; }

inline PictureError picture_error(PictureVerdict v, std::string why) { return PictureError{v, std::move(why)}; }

struct PictureInfo {
    int64_t width = 0, height = 0;
    bool indexed = false;  // rows of indices into `table`; otherwise of R, G, B
    uint8_t table[colour_table_size] = {};
};

// Larger sides are refused before any memory is set aside for a row.
constexpr int64_t max_picture_side = int64_t(1) << 20;
