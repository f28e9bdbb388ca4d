// The shuffle tables the SIMD row encoders share: data alone, made by the
// compiler, so that each instruction set's file can use them.
#pragma once

#include <cstdint>

// For each mask of which of eight lone pixels are 192 or more: a shuffle
// that spreads the eight out, leaving a zero before each such pixel, and
// the count of one (193) that goes into that zero.
struct Spread {
    alignas(16) uint8_t shuffle[256][16];
    alignas(16) uint8_t counts[256][16];
    uint8_t size[256];
};

constexpr Spread make_spread()
{
    Spread t{};
    for (int m = 0; m < 256; ++m) {
        int at = 0;
        for (int k = 0; k < 8; ++k) {
            if (m >> k & 1) {
                t.shuffle[m][at] = 0x80;  // shuffles in a zero
                t.counts[m][at++] = 193;
            }
            t.shuffle[m][at++] = uint8_t(k);
        }
        for (int k = at; k < 16; ++k)
            t.shuffle[m][k] = 0x80;
        t.size[m] = uint8_t(at);
    }
    return t;
}

inline constexpr Spread spread = make_spread();

// For each mask of which of eight bytes to keep: a shuffle that gathers
// them at the front, and how many there are.
struct Compact {
    alignas(16) uint8_t shuffle[256][16];
    uint8_t size[256];
};

constexpr Compact make_compact()
{
    Compact t{};
    for (int m = 0; m < 256; ++m) {
        int at = 0;
        for (int k = 0; k < 8; ++k)
            if (m >> k & 1)
                t.shuffle[m][at++] = uint8_t(k);
        for (int k = at; k < 16; ++k)
            t.shuffle[m][k] = 0x80;
        t.size[m] = uint8_t(at);
    }
    return t;
}

inline constexpr Compact compact = make_compact();
