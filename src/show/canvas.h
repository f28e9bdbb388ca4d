// A picture to look at: its pixels as R, G, B, A, taken every `step`-th
// pixel across and down so that even a huge picture stays a few
// megabytes (the terminal shows far fewer pixels anyway). Where nothing is
// drawn the canvas is transparent, and the terminal's background shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/pcx/header.h"
#include "base/source.h"
#include "core/state.h"

struct Canvas {
    int64_t width = 0, height = 0;  // of the picture drawn, before the step
    int64_t step = 1;
    int32_t w = 0, h = 0;  // of `rgba`
    std::vector<uint8_t> rgba;
};

// A canvas for a picture of width by height pixels, stepped down to at
// most max_w by max_h (both at least 1). False when there is no memory
// for it.
bool canvas_begin(Canvas& c, int64_t width, int64_t height, int32_t max_w, int32_t max_h);

// Pixels [0, n) of the picture's row y, at x0: indices into `table`, or,
// without a table, R, G, B each.
void canvas_row(Canvas& c, int64_t x0, int64_t y, const uint8_t* px, int64_t n, const uint8_t* table);

// A rectangle of one colour of `table`, opaque.
void canvas_fill(Canvas& c, int64_t x0, int64_t y0, int64_t width, int64_t height, const uint8_t* table, uint8_t index);

// All images of a MIP file side by side, the largest first, with a gap
// between them, each in its colours through `table` (pixels the file
// ended before in colour 255, as in the converted picture). `in` gives
// the file from `start` on; `st` has been judged. `missing` gets the
// pixels the file ended before. False when there is no memory.
bool mip_canvas(Source& in, const ConversionState& st, const uint8_t table[colour_table_size], int32_t max_w,
                int32_t max_h, Canvas& c, int64_t* missing = nullptr);
