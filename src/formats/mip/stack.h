// Stacking: the images of a MIP file, one below the other, as one picture.
//
// Image 0 is X wide and Y rows high; image k is half as wide as image k-1,
// rounded down, and half as high, rounded up, plus one row. The MIP file
// holds their pixels back to back from `start`, top row first. In the
// stacked picture every row is X wide: an image's row is followed by 255s
// up to the full width, and pixels missing from a short file are 255 too.
#pragma once

#include <cstdint>
#include <vector>

#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"

// Sets Z, the rows of the images exported. Counting stops once Z is past
// `cap`, since such a picture is refused anyway and a huge image count must
// not keep us counting.
void total_rows(ConversionState& st, int64_t cap);

// The width and rows of each image to export that has pixels, image 0
// first: widths halve down to 0, so there are at most 32 whatever the
// image count says.
struct ImageSize {
    int64_t x, y;
};
std::vector<ImageSize> image_sizes(const ConversionState& st);

// Produces the stacked picture row by row, reading the MIP file in order.
struct Stacker {
    Source* in = nullptr;
    int32_t X = 0;
    float img = 0;
    int64_t k = 0;        // current image
    int32_t x = 0;        // its width
    int64_t y = 0;        // its rows
    int64_t row = 0;      // its rows produced so far
    int64_t missing = 0;  // pixels the file ended before, given as 255
};

// `in` gives the MIP file's bytes from `start` on.
void stack_begin(Stacker& s, Source& in, const ConversionState& st);

// The next row, X bytes: where it lies whole in the MIP file a pointer into
// it, otherwise `spare` (X bytes) filled. Null when every image is done.
const uint8_t* stack_row(Stacker& s, uint8_t* spare);

// The same without the 255s after a smaller image's row or in place of
// pixels the file lacks: its pixels from the file, `got` of them (0 to X),
// where they lie or in `spare`, the rest of the X 255s.
const uint8_t* stack_row_pixels(Stacker& s, uint8_t* spare, size_t& got);

// Writes the whole stacked picture to `out`. False when a write failed.
bool stack(Source& in, Sink& out, const ConversionState& st, Progress p);
