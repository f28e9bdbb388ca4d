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
#include <memory>

#include "sink.h"
#include "source.h"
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

// Encodes Z rows of X pixels from `next_row(uint8_t* spare, size_t& got)`,
// which returns the next row (its own pointer, or `spare` filled) and how
// many of its X pixels exist (fewer, down to none, past the end of a short
// picture). A row returned stays valid while the one after it is taken.
// The sink's buffer must hold an encoded row. False when a write failed.
template <class NextRow>
bool encode_rows(NextRow next_row, int32_t X, int64_t Z, Sink& out, Progress p)
{
    const size_t w = size_t(X);
    std::unique_ptr<uint8_t[]> spares(new uint8_t[2 * w]);  // not cleared: written before read
    uint8_t* spare[2] = {spares.get(), spares.get() + w};
    ProgressMeter meter{p, Z};
    size_t got = 0;
    const uint8_t* row = Z > 0 ? next_row(spare[0], got) : nullptr;
    for (int64_t r = 0; r < Z; ++r) {
        size_t got_next = 0;
        const uint8_t* after = r + 1 < Z ? next_row(spare[(r + 1) & 1], got_next) : nullptr;
        uint8_t* dst = room(out, max_encoded_row(w));
        if (!dst)
            return false;
        if (got == w) {
            out.used += encode_row(row, w, got_next ? after[0] : no_pixel, dst);
        } else {
            size_t n = encode_row(row, got, no_pixel, dst);
            out.used += n + encode_missing(w - got, dst + n);
        }
        progress_rows(meter, r + 1);
        row = after;
        got = got_next;
    }
    return true;
}

// Encodes the stacked picture of X by Z pixels read from `in`.
bool encode(Source& in, Sink& out, const ConversionState& st, Progress p);
