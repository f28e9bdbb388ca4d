// The AVX-512 row encoder. This is the one file built with AVX-512's flags
// (CMakeLists.txt); nothing here runs unless row_encoder has found them on
// the processor.
#include "formats/pcx/rle_avx512.h"

#ifdef MIP2PCX_HAS_AVX512_PATH
#if !defined(__AVX512BW__) || !defined(__AVX512VBMI__) || !defined(__AVX512VBMI2__) || !defined(__BMI2__)
#error "pcx/rle_avx512.cpp is built with -mavx512bw -mavx512vbmi -mavx512vbmi2 -mbmi2 (see CMakeLists.txt)"
#endif

#include <immintrin.h>

#include "formats/pcx/rle.h"
#include "formats/pcx/runs.h"

namespace {

inline uint64_t low_lanes(size_t n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }

// Lane t: t.
inline __m512i lane_numbers()
{
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                           40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                           17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Lane t of a two-register permute: lane t - 1 of the first, lane 0 of the
// second for t = 0.
inline __m512i lane_before()
{
    return _mm512_set_epi8(62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                           39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                           16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 64);
}

// Lane 2j: lane j + half of the first register; lane 2j + 1: the same of
// the second.
inline __m512i pairs_from(int half)
{
    alignas(64) uint8_t idx[64];
    for (int j = 0; j < 32; ++j) {
        idx[2 * j] = uint8_t(j + half);
        idx[2 * j + 1] = uint8_t(64 + j + half);
    }
    return _mm512_load_si512(idx);
}

// The runs of the block `a` whose ends `ends` marks (at least one), the
// first having begun at lane `from0` (negative where it began before the
// block), never so far back that a run here is longer than 63. `counted` marks an end
// written as a count even where lone (a run left open at the row's end).
// The ends' lanes, compressed to the front, give each run's length as the
// difference to the end before it, the values compressed the same way;
// each run is a count and its value, the count left out for a lone pixel
// below 192, the pairs compressed once more. Each store is 64 bytes
// where `room` (the bytes from o that may be written) allows, otherwise
// only the bytes kept.
inline uint8_t* put_block(uint8_t* o, __m512i a, uint64_t ends, ptrdiff_t from0, uint64_t counted,
                          const __m512i& to_pairs0, const __m512i& to_pairs1, size_t room)
{
    const unsigned k = unsigned(__builtin_popcountll(ends));
    const __m512i at = _mm512_maskz_compress_epi8(ends, lane_numbers());  // the ends' lanes, in order
    const __m512i before = _mm512_permutex2var_epi8(at, lane_before(), _mm512_set1_epi8(char(from0 - 1)));
    const __m512i length = _mm512_sub_epi8(at, before);
    const __m512i code = _mm512_add_epi8(length, _mm512_set1_epi8(char(192)));
    const __m512i value = _mm512_maskz_compress_epi8(ends, a);
    const uint64_t valid = low_lanes(k);
    // The counted end is always the block's last run.
    const uint64_t lone = _mm512_cmpeq_epi8_mask(length, _mm512_set1_epi8(1)) &
                          _mm512_cmplt_epu8_mask(value, _mm512_set1_epi8(char(192))) &
                          ~(counted ? uint64_t(1) << (k - 1) : 0);
    const uint64_t with_count = valid & ~lone;
    const __m512i p0 = _mm512_permutex2var_epi8(code, to_pairs0, value);
    const uint64_t keep0 = _pdep_u64(with_count, 0x5555555555555555ull) | _pdep_u64(valid, 0xAAAAAAAAAAAAAAAAull);
    const unsigned n0 = unsigned(__builtin_popcountll(keep0));
    const __m512i c0 = _mm512_maskz_compress_epi8(keep0, p0);
    if (room >= 64)
        _mm512_storeu_si512(o, c0);
    else
        _mm512_mask_storeu_epi8(o, low_lanes(n0), c0);
    o += n0;
    if (k <= 32)
        return o;
    const __m512i p1 = _mm512_permutex2var_epi8(code, to_pairs1, value);
    const uint64_t keep1 = _pdep_u64(with_count >> 32, 0x5555555555555555ull) |
                           _pdep_u64(valid >> 32, 0xAAAAAAAAAAAAAAAAull);
    const unsigned n1 = unsigned(__builtin_popcountll(keep1));
    const __m512i c1 = _mm512_maskz_compress_epi8(keep1, p1);
    if (room - n0 >= 64)
        _mm512_storeu_si512(o, c1);
    else
        _mm512_mask_storeu_epi8(o, low_lanes(n1), c1);
    return o + n1;
}

// Sixty-four lone pixels, as in noise: each pixel, with a count of one
// before those of 192 or more. At most 128 bytes, which the caller has.
inline uint8_t* put_lone64(uint8_t* o, __m512i a, const __m512i& to_pairs0, const __m512i& to_pairs1)
{
    const uint64_t high = _mm512_cmpge_epu8_mask(a, _mm512_set1_epi8(char(192)));
    const __m512i ones = _mm512_set1_epi8(char(193));
    const uint64_t keep0 = _pdep_u64(high, 0x5555555555555555ull) | 0xAAAAAAAAAAAAAAAAull;
    const uint64_t keep1 = _pdep_u64(high >> 32, 0x5555555555555555ull) | 0xAAAAAAAAAAAAAAAAull;
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep0, _mm512_permutex2var_epi8(ones, to_pairs0, a)));
    o += __builtin_popcountll(keep0);
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep1, _mm512_permutex2var_epi8(ones, to_pairs1, a)));
    return o + __builtin_popcountll(keep1);
}

}  // namespace

// Sixty-four pixels at a time, a block taken only with a pixel of the row
// behind it; the last 64 or fewer by masked loads and stores, so that
// nothing is read or written past the row and its room in `dst`.
size_t encode_row_avx512(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    const __m512i to_pairs0 = pairs_from(0), to_pairs1 = pairs_from(32);
    uint8_t* o = dst;
    uint8_t* const end = dst + max_encoded_row(X);
    size_t i = 0, start = 0;
    while (i + 65 <= X) {
        const __m512i a = _mm512_loadu_si512(p + i);
        uint64_t ends = _mm512_cmpneq_epi8_mask(a, _mm512_loadu_si512(p + i + 1));
        if (ends == ~uint64_t(0) && start == i) {
            // Room: the pixels from `start` on have two bytes each.
            o = put_lone64(o, a, to_pairs0, to_pairs1);
            start = i += 64;
            continue;
        }
        if (ends) {
            // Only the run open from before the block can be longer than
            // 63, which is rare: a run of 64 pixels at least.
            const size_t first = i + size_t(__builtin_ctzll(ends));
            if (__builtin_expect(first + 1 - start > 63, 0)) {
                o = put_run(o, p[first], first + 1 - start, false);
                start = first + 1;
                ends &= ends - 1;
            }
            if (ends) {
                o = put_block(o, a, ends, ptrdiff_t(start) - ptrdiff_t(i), 0, to_pairs0, to_pairs1, size_t(end - o));
                start = i + 64 - size_t(__builtin_clzll(ends));
            }
            i += 64;
            continue;
        }
        // Sixty-four pixels equal to the one after them: the open run goes
        // on, scanned for at once.
        const __m512i v = _mm512_set1_epi8(char(p[i]));
        i += 64;
        while (i + 65 <= X && _mm512_cmpneq_epi8_mask(_mm512_loadu_si512(p + i + 1), v) == 0)
            i += 64;
    }
    // The rest, 1 to 64 pixels: the last ends its run in any case, as a
    // count where it equals the pixel after the row.
    const size_t r = X - i;
    const uint64_t lastbit = uint64_t(1) << (r - 1);
    const __m512i a = _mm512_maskz_loadu_epi8(low_lanes(r), p + i);
    const __m512i b = _mm512_maskz_loadu_epi8(low_lanes(r - 1), p + i + 1);
    uint64_t ends = (_mm512_cmpneq_epi8_mask(a, b) & (lastbit - 1)) | lastbit;
    const uint64_t counted = next == p[X - 1] ? lastbit : 0;
    const size_t first = i + size_t(__builtin_ctzll(ends));
    if (first + 1 - start > 63) {
        o = put_run(o, p[first], first + 1 - start, first + 1 == X && counted);
        start = first + 1;
        ends &= ends - 1;
        if (!ends)
            return size_t(o - dst);
    }
    o = put_block(o, a, ends, ptrdiff_t(start) - ptrdiff_t(i), counted, to_pairs0, to_pairs1, size_t(end - o));
    return size_t(o - dst);
}
#endif
