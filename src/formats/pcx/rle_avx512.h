// The row encoder that takes sixty-four pixels at a time with AVX-512
// (with its byte compress, VBMI2): built only for x86 outside Windows and
// called only where the processor has it (row_encoder). It writes the
// bytes the portable encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(_WIN32)
#define MIP2PCX_HAS_AVX512_PATH 1
// The runs ending in a block are gathered, their ends, lengths and values
// side by side, by compressing the block's lanes; equal runs are scanned
// for 64 bytes at a time.
size_t encode_row_avx512(const uint8_t* row, size_t X, int next, uint8_t* dst);
#endif
