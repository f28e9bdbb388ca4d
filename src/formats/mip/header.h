// The MIP header: 36 bytes of little-endian 32-bit fields.
//
//   offset  0  8 bytes  not used
//   offset  8  width            -> X
//   offset 12  height           -> Y = height + 2
//   offset 16  image count      -> img
//   offset 20  not used
//   offset 24  imgval
//   offset 28  not used
//   offset 32  data position    -> start = data position - imgval + 3,
//                                  cut to a signed 16-bit number
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state.h"

constexpr size_t mip_header_size = 36;

// Fills X, Y, img, imgval and start from the first n bytes of a file. Answers
// false when n is short of a whole header.
bool parse_header(const uint8_t* b, size_t n, ConversionState& st);

// The image count of a whole header, exact (ConversionState keeps it as a
// float).
int32_t header_image_count(const uint8_t* b);

// Answers whether the picture can be converted: a width and a
// height that are positive (the header's height may be 0 or -1, a strip of
// one row) and pixels that start behind offset 0.
bool judge(const ConversionState& st);
