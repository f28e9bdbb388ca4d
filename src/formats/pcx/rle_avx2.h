// The row encoder that takes thirty-two pixels at a time with AVX2: built
// only for x86 outside Windows and called only where the processor has it
// (row_encoder). It writes the bytes the portable encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define MIP2PCX_HAS_AVX2_PATH 1
// Every block of thirty-two pixels with a run ending in it goes one way,
// lone pixels, pairs and patches alike; equal runs are scanned for at once.
size_t encode_row_avx2(const uint8_t* row, size_t X, int next, uint8_t* dst);
#endif
