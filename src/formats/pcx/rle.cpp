/*
 * Turns rows of 8-bit pixels into PCX run-length codes and picks which row encoder does it. The
 * portable encoder compares each pixel with the one after it, a word at a time, and carries the
 * start of the open run from block to block until finish_row writes the rest. A caller asks
 * row_encoder for a function pointer, and row_encoder_missing for the reason when that is null.
 */
#include "formats/pcx/rle.h"

#include "formats/pcx/rle_avx2.h"
#include "formats/pcx/rle_avx512.h"
#include "formats/pcx/rle_ssse3.h"
#include "formats/pcx/runs.h"
#include "platform/process.h"

// Exact as a yes or no, but a borrow can mark bytes above a true zero, so positions come from
// nonzero_bytes instead.
static bool has_zero_byte(uint64_t v) { return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0; }

// One bit per byte of x that is not zero, at the byte's lowest bit.
static uint64_t nonzero_bytes(uint64_t x)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    // The sum stays within its byte (at most 0x7F + 0x7F = 0xFE); or-ing x back in catches 0x80,
    // whose low seven bits are zero.
    return ((((x & low7) + low7) | x) >> 7) & 0x0101010101010101ull;
}

// Eight pixels at a time, in any processor's instructions.
static size_t encode_row_portable(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    uint8_t* o = dst;
    size_t i = 0, start = 0;
    // The second load reads up to p[i + 8], hence nine pixels; 1 to 8 are left over for
    // finish_row.
    for (; i + 9 <= X; i += 8) {
        const uint64_t differ = load64(p + i) ^ load64(p + i + 1);
        // With start before i, the first pixel would close a longer run and not be lone.
        if (!has_zero_byte(differ) && start == i) {
            // Eight pixels that each differ from the one after them: lone.
            for (size_t t = 0; t < 8; ++t)
                o = put_lone(o, p[i + t]);
            start = i + 8;
            continue;
        }
        // Byte t of the word is pixel i + t: its bit is bit 8t.
        for (uint64_t ends = nonzero_bytes(differ); ends; ends &= ends - 1) {
            // Lowest bit 16 gives 16 / 8 = 2, so the run ends at pixel i + 2.
            const size_t j = i + size_t(__builtin_ctzll(ends)) / 8;
            o = put_closed(o, p[j], j + 1 - start);
            start = j + 1;
        }
    }
    return size_t(finish_row(p, X, i, start, next, o) - dst);
}

RowEncoder row_encoder(RowPath path)
{
#if defined(__x86_64__) || defined(__i386__)
    const bool ssse3 = cpu_runs_ssse3();
#ifdef MIP2PCX_HAS_AVX2_PATH
    const RowEncoder avx2 = cpu_runs_avx2() ? encode_row_avx2 : nullptr;
#else
    const RowEncoder avx2 = nullptr;
#endif
#ifdef MIP2PCX_HAS_AVX512_PATH
    const RowEncoder avx512 = cpu_runs_avx512() ? encode_row_avx512 : nullptr;
#else
    const RowEncoder avx512 = nullptr;
#endif
    switch (path) {
    // Plain ssse3 is never chosen here, only by asking for it.
    case RowPath::best: return avx512 ? avx512 : avx2 ? avx2 : ssse3 ? encode_row_mixed : encode_row_portable;
    case RowPath::avx512: return avx512;
    case RowPath::avx2: return avx2;
    case RowPath::ssse3: return ssse3 ? encode_row_ssse3 : nullptr;
    case RowPath::mixed: return ssse3 ? encode_row_mixed : nullptr;
    case RowPath::portable: break;
    }
    return encode_row_portable;
#else
    return path == RowPath::best || path == RowPath::portable ? encode_row_portable : nullptr;
#endif
}

std::string row_encoder_missing(RowPath path)
{
    if (row_encoder(path))
        return "";
    const char* lacks = nullptr;  // stays null where this build has no such encoder
#if defined(__x86_64__) || defined(__i386__)
    if (path == RowPath::ssse3 || path == RowPath::mixed)
        lacks = cpu_lacks_ssse3();
#endif
#ifdef MIP2PCX_HAS_AVX2_PATH
    if (path == RowPath::avx2)
        lacks = cpu_lacks_avx2();
#endif
#ifdef MIP2PCX_HAS_AVX512_PATH
    if (path == RowPath::avx512)
        lacks = cpu_lacks_avx512();
#endif
    if (!lacks)
        return "this build has no such encoder for this system";
    return std::string("this processor lacks ") + lacks;
}

size_t encode_fill(size_t n, bool open, uint8_t* dst) { return n ? size_t(put_run(dst, 255, n, open) - dst) : 0; }

// Always open, unlike encode_fill.
size_t encode_missing(size_t n, uint8_t* dst) { return n ? size_t(put_run(dst, 255, n, true) - dst) : 0; }
