// The SSSE3 row encoders and their shuffle tables. This is the one file
// built with the instruction set's flags (CMakeLists.txt); nothing here runs
// unless row_encoder has found SSSE3 on the processor.
#include "formats/pcx/rle_ssse3.h"

#if defined(__x86_64__) || defined(__i386__)
#ifndef __SSSE3__
#error "pcx/rle_ssse3.cpp is built with -mssse3 (see CMakeLists.txt)"
#endif

#include <immintrin.h>

#include "formats/pcx/runs.h"
#include "formats/pcx/shuffles.h"

// The first k of eight lone pixels; `high` marks which of them are 192 or more.
static inline uint8_t* put_lone8(uint8_t* o, __m128i v, unsigned high, unsigned k = 8)
{
    high &= (1u << k) - 1;
    __m128i out = _mm_or_si128(_mm_shuffle_epi8(v,
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[high]))),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(spread.counts[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    return o + spread.size[high] - 8 + k;  // the spread of all eight, less those not taken
}

static inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Which of sixteen pixels are 192 or more.
static inline unsigned high16(__m128i a)
{
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, _mm_set1_epi8(char(0xC0))), a)));
}

static inline uint8_t* put_lone16(uint8_t* o, __m128i a)
{
    unsigned high = high16(a);
    o = put_lone8(o, a, high & 0xFF);
    return put_lone8(o, _mm_srli_si128(a, 8), high >> 8);
}

// The runs ending in a block that begins at pixel i: bit t of `ends` set
// where pixel i + t differs from the one after it.
static inline uint8_t* put_ends(const uint8_t* p, size_t i, uint64_t ends, size_t& start, uint8_t* o)
{
    for (; ends; ends &= ends - 1) {
        const size_t j = i + size_t(__builtin_ctzll(ends));
        o = put_closed(o, p[j], j + 1 - start);
        start = j + 1;
    }
    return o;
}

// The run starting at p[i], as long as it goes: its pixels are written and
// the index behind it returned.
static inline size_t put_run_at(const uint8_t* p, size_t X, size_t i, int next, uint8_t*& o)
{
    const uint8_t v = p[i];
    const uint64_t vv = 0x0101010101010101ull * v;
    size_t j = i + 1;
    while (j + 8 <= X && load64(p + j) == vv)
        j += 8;
    while (j < X && p[j] == v)
        ++j;
    o = put_run(o, v, j - i, j == X && next == v);
    return j;
}

// The bytes of the first eight of `v` that `keep` marks, stored at o.
static inline uint8_t* put_kept(uint8_t* o, __m128i v, unsigned keep)
{
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(compact.shuffle[keep]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, s));
    return o + compact.size[keep];
}

// Sixteen pixels from p[i] whose runs end where `differ` is set (their
// lanes 0xFF), the run still open having begun at i - carried, carried at
// most 47, so that no run here is longer than 63. Each run's length is its
// end's position less the end before it: a running maximum of the end
// positions, across the lanes, gives the end before each. Every run ending
// here is written as a count and its value, the count left out where it is
// a lone pixel below 192; those pairs are gathered by shuffles.
static inline uint8_t* put_mixed16(uint8_t* o, __m128i a, __m128i differ, size_t carried)
{
    // Positions count from 64, so that the open run's start, 64 - carried,
    // is above zero and every lane's maximum an unsigned one.
    const __m128i pos = _mm_setr_epi8(65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80);
    __m128i last = _mm_and_si128(differ, pos);  // one past each run's end
    last = _mm_max_epu8(last, _mm_slli_si128(last, 1));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 2));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 4));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 8));
    const __m128i begun = _mm_set1_epi8(char(64 - carried));
    // Where the run through each lane begins: the end before it, or the open run's start.
    const __m128i from = _mm_max_epu8(_mm_slli_si128(last, 1), begun);
    const __m128i code = _mm_add_epi8(_mm_sub_epi8(pos, from), _mm_set1_epi8(char(192)));  // 192 + length
    const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(a, _mm_set1_epi8(char(0xC0))), a);
    const __m128i lone_low = _mm_andnot_si128(high, _mm_cmpeq_epi8(code, _mm_set1_epi8(char(193))));
    const __m128i keep_code = _mm_andnot_si128(lone_low, differ);
    const unsigned k0 = unsigned(_mm_movemask_epi8(_mm_unpacklo_epi8(keep_code, differ)));
    const unsigned k1 = unsigned(_mm_movemask_epi8(_mm_unpackhi_epi8(keep_code, differ)));
    const __m128i lo = _mm_unpacklo_epi8(code, a), hi = _mm_unpackhi_epi8(code, a);
    o = put_kept(o, lo, k0 & 0xFF);
    o = put_kept(o, _mm_srli_si128(lo, 8), k0 >> 8);
    o = put_kept(o, hi, k1 & 0xFF);
    return put_kept(o, _mm_srli_si128(hi, 8), k1 >> 8);
}

static inline bool at_least_two(unsigned bits) { return (bits & (bits - 1)) != 0; }

// As the portable encoder, sixteen pixels at a time. Each test is about a
// whole block, so that it goes the same way block after block on noise, on
// flat faces and on texture alike. The stores write sixteen bytes where
// they may keep fewer, which stays inside the 2X of `dst`: a block is taken
// only with a pixel of the row behind it. `Mixed` adds the two branches of
// encode_row_mixed; the others are the same code in both.
template <bool Mixed>
static size_t encode_blocks(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    uint8_t* o = dst;
    size_t i = 0, start = 0;
    while (i + 17 <= X) {
        const __m128i a = load16(p + i);
        const __m128i same = _mm_cmpeq_epi8(a, load16(p + i + 1));
        const unsigned equal = unsigned(_mm_movemask_epi8(same));
        if (equal == 0 && start == i) {
            // Sixteen pixels that each differ from the one after them: lone.
            o = put_lone16(o, a);
            start = i += 16;
        } else if ((equal & (equal - 1)) == 0 && start == i) {
            // One pixel equal to the next, as in noise: the lone pixels
            // before it spread out at once, then its run.
            const unsigned lone = unsigned(__builtin_ctz(equal)), high = high16(a);
            o = put_lone8(o, a, high & 0xFF, lone < 8 ? lone : 8);
            if (lone > 8)
                o = put_lone8(o, _mm_srli_si128(a, 8), high >> 8, lone - 8);
            start = i = put_run_at(p, X, i + lone, next, o);
        } else if (Mixed && equal == 0xFFFF) {
            i += 16;  // the open run goes on
        } else if (Mixed && i - start <= 47 && at_least_two(~equal & 0xFFFFu)) {
            // Two runs end here or more: at once. One, as on flat faces, is
            // cheaper by itself.
            o = put_mixed16(o, a, _mm_xor_si128(same, _mm_set1_epi8(char(0xFF))), i - start);
            start = i + 16 - size_t(__builtin_clz(~equal & 0xFFFFu) - 16);
            i += 16;
        } else {
            o = put_ends(p, i, ~equal & 0xFFFFu, start, o);
            i += 16;
        }
    }
    return size_t(finish_row(p, X, i, start, next, o) - dst);
}

size_t encode_row_ssse3(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    return encode_blocks<false>(p, X, next, dst);
}

size_t encode_row_mixed(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    return encode_blocks<true>(p, X, next, dst);
}
#endif
