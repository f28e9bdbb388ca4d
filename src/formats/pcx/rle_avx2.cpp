// The AVX2 row encoder. This is the one file built with AVX2's flags
// (CMakeLists.txt); nothing here runs unless row_encoder has found AVX2 on
// the processor. Not on Windows: its compilers do not keep the stack
// aligned for 32-byte registers.
#include "formats/pcx/rle_avx2.h"

#ifdef MIP2PCX_HAS_AVX2_PATH
#ifndef __AVX2__
#error "pcx/rle_avx2.cpp is built with -mavx2 (see CMakeLists.txt)"
#endif

#include <immintrin.h>

#include "formats/pcx/runs.h"
#include "formats/pcx/shuffles.h"

namespace {

// The bytes of the first eight of `v` that `keep` marks, stored at o. The
// store is eight bytes whatever it keeps: never more than the pairs of
// the four pixels it stands for.
inline void put_kept(uint8_t* o, __m128i v, unsigned keep)
{
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(compact.shuffle[keep]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, s));
}

inline uint8_t* put_lone8(uint8_t* o, __m128i v, unsigned high)
{
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[high]));
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(spread.counts[high]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(_mm_shuffle_epi8(v, s), c));
    return o + spread.size[high];
}

// Thirty-two lone pixels, as in noise: at most 64 bytes.
inline uint8_t* put_lone32(uint8_t* o, __m256i a)
{
    const uint32_t high =
        uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, _mm256_set1_epi8(char(0xC0))), a)));
    const __m128i l = _mm256_castsi256_si128(a), h = _mm256_extracti128_si256(a, 1);
    o = put_lone8(o, l, high & 0xFF);
    o = put_lone8(o, _mm_srli_si128(l, 8), high >> 8 & 0xFF);
    o = put_lone8(o, h, high >> 16 & 0xFF);
    return put_lone8(o, _mm_srli_si128(h, 8), high >> 24);
}

inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The 32 bytes of v moved up by one lane across the halves, lane 0 zero.
inline __m256i up1(__m256i v) { return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 15); }

// Thirty-two pixels `a` whose runs end where `ends` has a bit; the run
// through lane 0 began at lane `from0` (negative where it began before the
// block, never so far that a run here is longer than 63). `counted` marks
// ends written as a count even where lone (a run left open at the row's
// end). Each run's length is its end's position less the end before it: a
// running maximum of the end positions across the lanes gives the end
// before each. Every run is written as a count and its value, the count
// left out for a lone pixel below 192; the pairs are gathered by shuffles.
// Writes at most 64 bytes from o, whatever it keeps.
inline uint8_t* put_block(uint8_t* o, __m256i a, uint32_t ends, ptrdiff_t from0, uint32_t counted)
{
    // Lane t's bit of a 32-bit mask, as a whole lane.
    const __m256i select = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                                            32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                            3, 3, 3, 3, 3, 3, 3);
    auto lanes = [&](uint32_t m) {
        const __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(int(m)), spread);
        return _mm256_cmpeq_epi8(_mm256_and_si256(b, select), select);
    };
    const __m256i differ = lanes(ends);
    // Positions count from 64, so that the run's start, 64 + from0, is
    // above zero and every lane's maximum an unsigned one.
    const __m256i pos = _mm256_setr_epi8(65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84,
                                         85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96);
    __m256i last = _mm256_and_si256(differ, pos);  // one past each run's end
    last = _mm256_max_epu8(last, _mm256_slli_si256(last, 1));
    last = _mm256_max_epu8(last, _mm256_slli_si256(last, 2));
    last = _mm256_max_epu8(last, _mm256_slli_si256(last, 4));
    last = _mm256_max_epu8(last, _mm256_slli_si256(last, 8));
    // The low half's maximum carried into the high half.
    const __m256i low_top = _mm256_shuffle_epi8(_mm256_permute2x128_si256(last, last, 0x08), _mm256_set1_epi8(15));
    last = _mm256_max_epu8(last, low_top);
    const __m256i from = _mm256_max_epu8(up1(last), _mm256_set1_epi8(char(64 + from0)));
    const __m256i code = _mm256_add_epi8(_mm256_sub_epi8(pos, from), _mm256_set1_epi8(char(192)));  // 192 + length
    const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(a, _mm256_set1_epi8(char(0xC0))), a);
    const __m256i lone = _mm256_cmpeq_epi8(code, _mm256_set1_epi8(char(193)));
    const __m256i bare = _mm256_andnot_si256(_mm256_or_si256(high, lanes(counted)), lone);
    const __m256i keep_code = _mm256_andnot_si256(bare, differ);
    // Each half: count and value of its lanes 0-7, then of 8-15. The
    // eight groups of eight bytes go out in pixel order, each where the
    // bytes kept before it end: those offsets are counted at once, not one
    // after the other.
    const __m256i lo = _mm256_unpacklo_epi8(code, a), hi = _mm256_unpackhi_epi8(code, a);
    const uint64_t klo = uint32_t(_mm256_movemask_epi8(_mm256_unpacklo_epi8(keep_code, differ)));
    const uint64_t khi = uint32_t(_mm256_movemask_epi8(_mm256_unpackhi_epi8(keep_code, differ)));
    const uint64_t keep = (klo & 0xFFFF) | (khi & 0xFFFF) << 16 | (klo >> 16) << 32 | (khi >> 16) << 48;
    const __m128i l0 = _mm256_castsi256_si128(lo), h0 = _mm256_castsi256_si128(hi);
    const __m128i l1 = _mm256_extracti128_si256(lo, 1), h1 = _mm256_extracti128_si256(hi, 1);
    put_kept(o, l0, unsigned(keep) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFF), _mm_srli_si128(l0, 8), unsigned(keep >> 8) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFF), h0, unsigned(keep >> 16) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFFFF), _mm_srli_si128(h0, 8), unsigned(keep >> 24) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFFFFFF), l1, unsigned(keep >> 32) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFFFFFFFF), _mm_srli_si128(l1, 8), unsigned(keep >> 40) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFFFFFFFFFF), h1, unsigned(keep >> 48) & 0xFF);
    put_kept(o + __builtin_popcountll(keep & 0xFFFFFFFFFFFFFF), _mm_srli_si128(h1, 8), unsigned(keep >> 56));
    return o + __builtin_popcountll(keep);
}

// The runs of thirty-two pixels from p[i], the row going on behind them:
// `ends` marks those ending here, at least one. A run open from before that would be longer than 63 is
// written first by itself; it is rare, a run of 64 pixels at least.
inline uint8_t* put_runs(const uint8_t* p, size_t i, __m256i a, uint32_t ends, size_t& start, uint8_t* o)
{
    const size_t first = i + size_t(__builtin_ctz(ends));
    if (__builtin_expect(first + 1 - start > 63, 0)) {
        o = put_run(o, p[first], first + 1 - start, false);
        start = first + 1;
        ends &= ends - 1;
        if (!ends)
            return o;
    }
    o = put_block(o, a, ends, ptrdiff_t(start) - ptrdiff_t(i), 0);
    start = i + 32 - size_t(__builtin_clz(ends));
    return o;
}

}  // namespace

// Thirty-two pixels at a time, a block taken only with a pixel of the row
// behind it; the last 32 or fewer from a copy, so that nothing is read or
// written past the row and its room in `dst`.
size_t encode_row_avx2(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    uint8_t* o = dst;
    size_t i = 0, start = 0;
    while (i + 33 <= X) {
        const __m256i a = load32(p + i);
        const uint32_t ends = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, load32(p + i + 1))));
        // Blocks of lone pixels (noise) and blocks where few runs end
        // (flat faces) are cheaper by themselves; textures, whose blocks
        // are neither, rarely meet these branches.
        if (ends == ~0u && start == i) {
            o = put_lone32(o, a);
            start = i += 32;
            continue;
        }
        if (ends && __builtin_popcount(ends) <= 3) {
            for (uint32_t e = ends; e; e &= e - 1) {
                const size_t j = i + size_t(__builtin_ctz(e));
                o = put_closed(o, p[j], j + 1 - start);
                start = j + 1;
            }
            i += 32;
            continue;
        }
        if (ends) {
            o = put_runs(p, i, a, ends, start, o);
            i += 32;
            continue;
        }
        // Thirty-two pixels equal to the one after them: the open run goes
        // on, scanned for at once.
        const __m256i v = _mm256_set1_epi8(char(p[i]));
        i += 32;
        while (i + 33 <= X && _mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(p + i + 1), v)) == -1)
            i += 32;
    }
    // The rest, 1 to 32 pixels: the last ends its run in any case, as a
    // count where it equals the pixel after the row.
    const size_t r = X - i;
    alignas(32) uint8_t in[64] = {};
    std::memcpy(in, p + i, r);
    const __m256i a = load32(in);
    const uint32_t lastbit = 1u << (r - 1);
    uint32_t ends = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, load32(in + 1))));
    ends = (ends & (lastbit - 1)) | lastbit;
    const uint32_t counted = next == p[X - 1] ? lastbit : 0;
    // A run open from before the copy counts from there; one too long for
    // the block goes straight to dst, which has its room.
    const size_t first = i + size_t(__builtin_ctz(ends));
    if (first + 1 - start > 63) {
        o = put_run(o, p[first], first + 1 - start, first + 1 == X && counted);
        start = first + 1;
        ends &= ends - 1;
        if (!ends)
            return size_t(o - dst);
    }
    alignas(32) uint8_t out[64];
    const size_t n = size_t(put_block(out, a, ends, ptrdiff_t(start) - ptrdiff_t(i), counted) - out);
    std::memcpy(o, out, n);
    return size_t(o + n - dst);
}
#endif
