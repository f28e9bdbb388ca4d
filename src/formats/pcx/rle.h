// PCX run-length encoding of 8-bit rows.
//
// A byte of 192 or more is a count (the byte minus 192, 1 to 63) followed by
// the value to repeat; any other byte is one pixel. Each row is encoded by
// itself and a run never crosses a row's end, but whether the row's last
// pixel equals the pixel that follows it in the picture (the next row's
// first) still shows: such a pixel's run is open at the row's end and is
// written as a count, so a lone 7 there becomes 193, 7 rather than 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/pcx/header.h"

// Stands for the pixel after the last one of the picture, and for pixels
// missing from a short stacked picture: it equals no byte value.
constexpr int no_pixel = -1;

constexpr size_t max_encoded_row(size_t X) { return 2 * X; }
// The most room an encoded row ever needs: what a sink's buffer must hold.
constexpr size_t widest_encoded_row = max_encoded_row(size_t(pcx_max_width));

// Encodes the X pixels of `row` into `dst`, which holds max_encoded_row(X)
// bytes; `next` is the pixel that follows the row, or no_pixel. Returns the
// bytes written. Every encoder writes the same bytes.
using RowEncoder = size_t (*)(const uint8_t* row, size_t X, int next, uint8_t* dst);

// The encoders, by what they need of the processor: `best` is the fastest
// this one has; `portable` needs nothing; `ssse3` spreads lone pixels out
// by shuffles and writes other runs one by one, `mixed` also writes
// sixteen pixels' short runs at once, `avx2` writes every block of
// thirty-two pixels the same way, and `avx512` gathers the runs of
// sixty-four by compressing lanes (AVX-512 with VBMI2). Null where the
// processor lacks what the encoder needs (and avx2 and avx512 on Windows).
enum class RowPath { best, portable, ssse3, mixed, avx2, avx512 };
RowEncoder row_encoder(RowPath path);
// Why row_encoder(path) is null ("this processor lacks AVX512_VBMI2"), for
// a run to say which encoders it did not reach; empty where it is not.
std::string row_encoder_missing(RowPath path);

// Encodes n missing pixels: they read as 255 and equal one another, also
// past the end of the picture.
size_t encode_missing(size_t n, uint8_t* dst);
// Encodes the n pixels of 255 that end a row, `open` where the pixel after
// the row is 255 too.
size_t encode_fill(size_t n, bool open, uint8_t* dst);
