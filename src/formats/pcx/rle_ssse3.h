// The row encoders that take sixteen pixels at a time with SSSE3: built
// only for x86 and called only where the processor has it (row_encoder).
// Each writes the bytes the portable encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
// Lone pixels spread out by shuffles, other runs written one by one.
size_t encode_row_ssse3(const uint8_t* row, size_t X, int next, uint8_t* dst);
// The same, and where two runs or more end in sixteen pixels, as in
// textures, their counts and values gathered by shuffles at once.
size_t encode_row_mixed(const uint8_t* row, size_t X, int next, uint8_t* dst);
#endif
