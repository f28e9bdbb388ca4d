// PCX run-length encoding of 8-bit rows.
//
// A byte of 192 or more is a count (the byte minus 192, 1 to 63) followed by
// the value to repeat; any other byte is one pixel. Each row is encoded by
// itself and a run never crosses a row's end, but whether the row's last
// pixel equals the pixel that follows it in the picture (the next row's
// first) still shows: such a pixel's run is open at the row's end and is
// written as a count, so a lone 7 there becomes 193, 7 rather than 7.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "state.h"

// Stands for the pixel after the last one of the picture, and for pixels
// missing from a short stacked picture: it equals no byte value.
constexpr int no_pixel = -1;

constexpr size_t max_encoded_row(size_t X) { return 2 * X; }

// Encodes the X pixels of `row` into `dst`, which holds max_encoded_row(X)
// bytes; `next` is the pixel that follows the row, or no_pixel. Returns the
// bytes written.
size_t encode_row(const uint8_t* row, size_t X, int next, uint8_t* dst);

// The same without processor-specific instructions; encode_row uses it
// where the processor has no SSSE3.
size_t encode_row_portable(const uint8_t* row, size_t X, int next, uint8_t* dst);

// Encodes n missing pixels: they read as 255 and equal one another, also
// past the end of the picture.
size_t encode_missing(size_t n, uint8_t* dst);

// Encodes Z rows of X pixels from `next_row(uint8_t* row)`, which fills
// `row` and returns how many of its X pixels exist (fewer, down to none,
// past the end of a short picture). Writes to `out` in large pieces.
// False when a write failed.
template <class NextRow>
bool encode_rows(NextRow next_row, int32_t X, int64_t Z, std::FILE* out, Progress p)
{
    const size_t w = size_t(X);
    constexpr size_t flush_at = size_t(1) << 18;
    std::vector<uint8_t> a(w), b(w), buf(flush_at + max_encoded_row(w));
    size_t used = 0;
    ProgressMeter meter{p, Z};
    size_t got = Z > 0 ? next_row(a.data()) : 0;
    for (int64_t r = 0; r < Z; ++r) {
        size_t got_next = r + 1 < Z ? next_row(b.data()) : 0;
        uint8_t* dst = buf.data() + used;
        if (got == w) {
            used += encode_row(a.data(), w, got_next ? b[0] : no_pixel, dst);
        } else {
            size_t n = encode_row(a.data(), got, no_pixel, dst);
            used += n + encode_missing(w - got, dst + n);
        }
        if (used >= flush_at) {
            if (std::fwrite(buf.data(), 1, used, out) != used)
                return false;
            used = 0;
        }
        progress_rows(meter, r + 1);
        std::swap(a, b);
        got = got_next;
    }
    return std::fwrite(buf.data(), 1, used, out) == used;
}

// Encodes the stacked picture of X by Z pixels read from `in`.
bool encode(std::FILE* in, std::FILE* out, const ConversionState& st, Progress p);
