// Stacking: the images of a MIP file, one below the other, as one picture.
//
// Image 0 is X wide and Y rows high; image k is half as wide as image k-1,
// rounded down, and half as high, rounded up, plus one row. The MIP file
// holds their pixels back to back from `start`, top row first. In the
// stacked picture every row is X wide: an image's row is followed by 255s
// up to the full width, and pixels missing from a short file are 255 too.
#pragma once

#include <cstdint>
#include <cstdio>

#include "state.h"

// Sets Z, the rows of the images exported. Counting stops once Z is past
// `cap`, since such a picture is refused anyway and a huge image count must
// not keep us counting.
void total_rows(ConversionState& st, int64_t cap);

// Produces the stacked picture row by row, reading the MIP file in order.
struct Stacker {
    std::FILE* in = nullptr;
    int32_t X = 0;
    float img = 0;
    int64_t k = 0;     // current image
    int32_t x = 0;     // its width
    int64_t y = 0;     // its rows
    int64_t row = 0;   // its rows produced so far
};

// `in` must stand at `start`.
void stack_begin(Stacker& s, std::FILE* in, const ConversionState& st);

// Fills the X bytes of `row` with the next row; false when every image is done.
bool stack_row(Stacker& s, uint8_t* row);

// Writes the whole stacked picture to `out`. False when a write failed.
bool stack(std::FILE* in, std::FILE* out, const ConversionState& st, Progress p);
