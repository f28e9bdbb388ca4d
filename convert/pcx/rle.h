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

// The encoders encode_row chooses from, by what the processor has; each
// writes the same bytes. Without processor-specific instructions:
size_t encode_row_portable(const uint8_t* row, size_t X, int next, uint8_t* dst);
#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time, only where the processor has SSSE3: lone
// pixels spread out by shuffles, other runs written one by one...
size_t encode_row_ssse3(const uint8_t* row, size_t X, int next, uint8_t* dst);
// ...or, where runs are short, sixteen pixels' runs at once.
size_t encode_row_mixed(const uint8_t* row, size_t X, int next, uint8_t* dst);
#endif

// For the tests and the benchmark: makes encode_row use one encoder.
// False, changing nothing, where the processor lacks what it needs.
enum class RowPath { best, portable, ssse3, mixed };
bool force_row_path(RowPath path);

// Encodes n missing pixels: they read as 255 and equal one another, also
// past the end of the picture.
size_t encode_missing(size_t n, uint8_t* dst);

// Where rows come from: `next(ctx, spare, got)` returns the next row (its
// own pointer, or `spare` filled) and how many of its X pixels exist (fewer,
// down to none, past the end of a short picture). A row returned stays valid
// while the one after it is taken.
struct RowFeed {
    const uint8_t* (*next)(void* ctx, uint8_t* spare, size_t& got) = nullptr;
    void* ctx = nullptr;
    // Where the rows not in `spare` lie, if they stay valid as long as the
    // source keeps them (see Source); otherwise they are copied at once.
    const Source* from = nullptr;
};

// Large pictures are encoded a band of rows at a time on a few threads: a
// row depends on the one after it only through that row's first pixel, so
// bands encode apart into buffers of their own, written in order. `threads`
// 0 encodes in the calling thread without bands.
struct BandPlan {
    size_t rows = 0;  // per band
    unsigned threads = 0;
};

// The plan for a picture of X by Z pixels on this machine.
BandPlan band_plan(int32_t X, int64_t Z);

// Encodes Z rows of X pixels from `feed` into `out`, as `plan` says (the
// sink's buffer must hold an encoded row). False when a write failed.
bool encode_rows(RowFeed feed, int32_t X, int64_t Z, Sink& out, Progress p, BandPlan plan);

// The same from `next_row(spare, got)`, as RowFeed's next, in bands where
// the picture is large enough.
template <class NextRow>
bool encode_rows(NextRow next_row, int32_t X, int64_t Z, Sink& out, Progress p, const Source* from = nullptr)
{
    RowFeed feed{[](void* ctx, uint8_t* spare, size_t& got) { return (*static_cast<NextRow*>(ctx))(spare, got); },
                 &next_row, from};
    return encode_rows(feed, X, Z, out, p, band_plan(X, Z));
}

// Encodes the stacked picture of X by Z pixels read from `in`.
bool encode(Source& in, Sink& out, const ConversionState& st, Progress p);
