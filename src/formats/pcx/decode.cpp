#include "formats/pcx/decode.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

void pcx_decode_codes(PcxCodes& d, size_t limit)
{
    const uint8_t* c = d.c;
    uint8_t* const out = d.out;
    size_t n = d.n;
    while (c < d.end && n < limit) {
        // A pixel, or a run of up to 8, as one store of 8 bytes, without a
        // branch to guess. Arithmetic, not a choice: with a branch on `run`
        // the compiler splits the loop in two, and a picture mixing pixels
        // and runs at random mispredicts every other code.
        const size_t v = *c;
        const size_t run = (v + 64) >> 8;          // 1 from 192 on
        const size_t count = 1 + run * (v - 193);  // v - 192 for a run, wrapping to 0 for 192
        const uint8_t value = c[run];
        const uint64_t pattern = 0x0101010101010101ull * value;
        std::memcpy(out + n, &pattern, 8);
        if (count > 8)
            std::memset(out + n + 8, value, count - 8);
        n += count;
        c += 1 + run;
    }
    d.c = c;
    d.n = n;
}

namespace {

// Which of the 64 bytes at p are 192 or more: bit i for p[i].
inline uint64_t high_bytes(const uint8_t* p)
{
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(char(0xC0));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top)));
        m |= uint64_t(bits) << (16 * k);
    }
    return m;
#else
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) {
        uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        // The top two bits of each byte set: bit 7 of each byte, gathered
        // into the eight bits of the top byte by one multiplication.
        const uint64_t h = (w & (w << 1)) & 0x8080808080808080ull;
        m |= (((h >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    return m;
#endif
}

// Of the bytes of 192 and more (`high`), those that are counts: in a
// stretch of them the first is a count, the second its value, and so on;
// where the block's first byte is the value of a count before it
// (`value_first`), it is none. `value_first` becomes whether the block
// after begins so. The stretches that start at an odd bit are found by
// adding their first bits: the carry clears each of them whole.
inline uint64_t count_bytes(uint64_t high, uint64_t& value_first)
{
    constexpr uint64_t even = 0x5555555555555555ull;
    const uint64_t h = high & ~value_first;
    const uint64_t starts = h & ~(h << 1);
    const uint64_t kept = h + (starts & ~even);
    const uint64_t from_even = h & kept, from_odd = h & ~kept;
    const uint64_t counts = (from_even & even) | (from_odd & ~even);
    value_first = counts >> 63;
    return counts;
}

inline void copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

}  // namespace

// The run of a count at c, after the plain bytes from e before it (fewer
// than 64): what they make is added to n.
static inline void put_count(uint8_t* out, size_t& n, const uint8_t* e, const uint8_t* c)
{
    const size_t plain = size_t(c - e), k = size_t(*c) - 192;
    copy16(out + n, e);
    for (size_t i = 16; i < plain; i += 16)
        copy16(out + n + i, e + i);
    n += plain;
    const uint64_t pattern = 0x0101010101010101ull * c[1];
    std::memcpy(out + n, &pattern, 8);
    std::memcpy(out + n + 8, &pattern, 8);
    if (k > 16)
        for (size_t i = 16; i < 64; i += 8)
            std::memcpy(out + n + i, &pattern, 8);
    n += k;
}

// The most a block of 64 bytes makes: 32 counts of 63, or plain bytes.
constexpr size_t block_most = 32 * 63 + 64;

void pcx_decode_blocks(PcxCodes& d, size_t limit)
{
    const uint8_t* e = d.c;  // the next code not yet decoded
    uint8_t* const out = d.out;
    size_t n = d.n;
    uint64_t value_first = 0;
    // A block's last count has its value in the next block, and a copy of
    // plain bytes reads 16 at a time: 80 bytes must lie ahead.
    for (const uint8_t* b = d.c; d.end - b >= 80; b += 64) {
        uint64_t counts = count_bytes(high_bytes(b), value_first);
        if (n + block_most <= limit) {
            // Room for whatever the block makes: no code is measured.
            for (; counts; counts &= counts - 1) {
                const uint8_t* c = b + std::countr_zero(counts);
                put_count(out, n, e, c);
                e = c + 2;
            }
        }
        for (; counts; counts &= counts - 1) {
            const uint8_t* c = b + std::countr_zero(counts);
            if (n + size_t(c - e) + (size_t(*c) - 192) > limit) {
                d.c = e;
                d.n = n;
                return;
            }
            put_count(out, n, e, c);
            e = c + 2;
        }
        // The plain bytes to the block's end.
        const uint8_t* block_end = b + 64;
        if (e < block_end) {
            const size_t plain = size_t(block_end - e);
            if (n + plain > limit)
                break;
            for (size_t i = 0; i < plain; i += 16)
                copy16(out + n + i, e + i);
            n += plain;
            e = block_end;
        }
    }
    d.c = e;
    d.n = n;
}

void pcx_put_far(uint8_t* to, const uint8_t* from, size_t n)
{
#if defined(__SSE2__)
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        for (size_t i = 0; i < n; i += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        return;
    }
#endif
    std::memcpy(to, from, n);
}

void pcx_put_far_end()
{
#if defined(__SSE2__)
    // The copies past the caches are ordered only by a fence: before the
    // piece is marked done, another thread must see all of them.
    _mm_sfence();
#endif
}
