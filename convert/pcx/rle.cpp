#include "pcx/rle.h"

#include <cstring>

static uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static bool has_zero_byte(uint64_t v)
{
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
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
    size_t full = open ? n / 63 : (n - 1) / 63;
    for (size_t q = 0; q < full; ++q) {
        *o++ = 255;
        *o++ = v;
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

// The run starting at p[i]: its pixels are written and the index behind
// it returned.
static inline size_t put_run_at(const uint8_t* p, size_t X, size_t i, int next, uint8_t*& o)
{
    uint8_t v = p[i];
    size_t j = i + 1;
    const uint64_t vv = 0x0101010101010101ull * v;
    while (j + 8 <= X && load64(p + j) == vv)
        j += 8;
    while (j < X && p[j] == v)
        ++j;
    o = put_run(o, v, j - i, j == X && next == v);
    return j;
}

size_t encode_row_portable(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    uint8_t* o = dst;
    size_t i = 0;
    while (i < X) {
        // Eight pixels that each differ from the one after them, inside the
        // row, are eight lone pixels: the common case of a noisy picture.
        while (i + 9 <= X && !has_zero_byte(load64(p + i) ^ load64(p + i + 1))) {
            for (size_t t = 0; t < 8; ++t)
                o = put_lone(o, p[i + t]);
            i += 8;
        }
        i = put_run_at(p, X, i, next, o);
    }
    return size_t(o - dst);
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// For each mask of which of eight pixels are 192 or more: a shuffle that
// spreads the eight out, leaving a zero before each such pixel, and the
// count of one (193) that goes into that zero.
struct Spread {
    alignas(16) uint8_t shuffle[256][16];
    alignas(16) uint8_t counts[256][16];
    uint8_t size[256];
};

static constexpr Spread make_spread()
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

static constexpr Spread spread = make_spread();

// The first k of eight pixels (k <= 8), all lone; `high` marks which of
// them are 192 or more.
__attribute__((target("ssse3"))) static inline uint8_t* put_lone8(uint8_t* o, __m128i v, unsigned high, unsigned k)
{
    high &= (1u << k) - 1;
    __m128i out = _mm_or_si128(_mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[high]))),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(spread.counts[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    return o + spread.size[high] - 8 + k;  // the spread of all eight, less the pixels not taken
}

static inline __attribute__((target("ssse3"))) __m128i load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Which of sixteen pixels are 192 or more.
static inline __attribute__((target("ssse3"))) unsigned high16(__m128i a)
{
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, _mm_set1_epi8(char(0xC0))), a)));
}

static inline __attribute__((target("ssse3"))) uint8_t* put_lone16(uint8_t* o, __m128i a)
{
    unsigned high = high16(a);
    o = put_lone8(o, a, high & 0xFF, 8);
    return put_lone8(o, _mm_srli_si128(a, 8), high >> 8, 8);
}

// As encode_row_portable, sixteen pixels at a time: the pixels before the
// first one that equals its successor are lone, and the run starting there
// is taken as usual. While no pixel equals its successor the next position
// is known before the pixels are looked at, so the loads run ahead. The
// stores write sixteen bytes where they may keep fewer, which stays inside
// the 2X of `dst`: a block is taken only with a pixel of the row behind it.
__attribute__((target("ssse3"))) static size_t encode_row_ssse3(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    uint8_t* o = dst;
    size_t i = 0;
    while (i + 17 <= X) {
        __m128i a = load16(p + i);
        unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, load16(p + i + 1))));
        if (__builtin_expect(equal == 0, 1)) {
            o = put_lone16(o, a);
            i += 16;
            continue;
        }
        unsigned lone = unsigned(__builtin_ctz(equal)), high = high16(a);
        o = put_lone8(o, a, high & 0xFF, lone < 8 ? lone : 8);
        if (lone > 8)
            o = put_lone8(o, _mm_srli_si128(a, 8), high >> 8, lone - 8);
        i = put_run_at(p, X, i + lone, next, o);
    }
    while (i < X)
        i = put_run_at(p, X, i, next, o);
    return size_t(o - dst);
}

static size_t (*const encode_best)(const uint8_t*, size_t, int, uint8_t*) = [] {
    __builtin_cpu_init();  // this may run before the library's own constructors
    return __builtin_cpu_supports("ssse3") ? encode_row_ssse3 : encode_row_portable;
}();
#else
static size_t (*const encode_best)(const uint8_t*, size_t, int, uint8_t*) = encode_row_portable;
#endif

size_t encode_row(const uint8_t* p, size_t X, int next, uint8_t* dst) { return encode_best(p, X, next, dst); }

size_t encode_missing(size_t n, uint8_t* dst)
{
    return n ? size_t(put_run(dst, 255, n, true) - dst) : 0;
}

bool encode(Source& in, std::FILE* out, const ConversionState& st, Progress p)
{
    auto next_row = [&in, X = size_t(st.X)](uint8_t* spare, size_t& got) { return take(in, X, spare, got); };
    return encode_rows(next_row, st.X, st.Z, out, p);
}
