// The run writers the row encoders build on (rle.cpp, rle_ssse3.cpp and
// rle_avx2.cpp). Everything here has internal linkage: the instruction-set
// files are built with their own target flags, and a copy of these
// compiled there must never be the one the portable encoder links to. Not
// every file uses each, hence [[maybe_unused]] rather than inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight pixels as a number whose lowest byte is the first pixel, whatever
// the processor's byte order: bit masks count pixels from bit 0.
[[maybe_unused]] static uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// A lone pixel below 192 is itself; from 192 on it needs a count of one.
static uint8_t* put_lone(uint8_t* o, uint8_t v)
{
    *o = 193;
    o += v >= 192;
    *o++ = v;
    return o;
}

// n equal pixels of value v, as runs of 63 and then the rest. An open run
// (see rle.h) counts the pixel after it too, so its rest is never lone.
static uint8_t* put_run(uint8_t* o, uint8_t v, size_t n, bool open)
{
    const size_t full = open ? n / 63 : (n - 1) / 63;
    if (full >= 4) {
        // A long run (a row of one colour): its pairs of 255 and v stored
        // eight bytes at a time. The last store may reach up to six bytes
        // past the pairs, within the 2n bytes of room the run's pixels
        // have, and what follows overwrites them.
        uint8_t pairs[8] = {255, v, 255, v, 255, v, 255, v};
        for (size_t q = 0; q < full; q += 4)
            std::memcpy(o + 2 * q, pairs, 8);
        o += 2 * full;
    } else {
        for (size_t q = 0; q < full; ++q) {
            *o++ = 255;
            *o++ = v;
        }
    }
    size_t rest = n - 63 * full;
    if (rest == 1 && !open)
        return put_lone(o, v);
    if (rest > 0) {
        *o++ = uint8_t(192 + rest);
        *o++ = v;
    }
    return o;
}

// The encoders go through a row a block of pixels at a time, keeping
// `start`, the first pixel of the run still open, across blocks. Where runs
// end inside a block, a mask of the pixels that differ from the one after
// them tells, and each run is written as it ends.

// A run of n pixels closed by a different pixel. Up to 63 pixels, without
// a branch on the pixels: 192 + n and the value, but a lone pixel below 192
// as itself (a lone escaped pixel's 193 is 192 + 1).
static inline uint8_t* put_closed(uint8_t* o, uint8_t v, size_t n)
{
    if (__builtin_expect(n > 63, 0))
        return put_run(o, v, n, false);
    const size_t lone = size_t(n == 1) & size_t(v < 192);
    o[0] = uint8_t(lone ? v : 192 + n);
    o[1] = v;
    return o + 2 - lone;
}

// Pixels i to X - 1. The row's last pixel closes its run in any case: as a
// count when it equals `next`, the pixel after the row.
[[maybe_unused]] static uint8_t* finish_row(const uint8_t* p, size_t X, size_t i, size_t start, int next, uint8_t* o)
{
    if (start == X)
        return o;
    for (; i + 1 < X; ++i)
        if (p[i] != p[i + 1]) {
            o = put_closed(o, p[i], i + 1 - start);
            start = i + 1;
        }
    return put_run(o, p[X - 1], X - start, next == p[X - 1]);
}
