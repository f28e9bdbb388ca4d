#include "pcx/rle.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Eight pixels as a number whose lowest byte is the first pixel, whatever
// the processor's byte order: bit masks below count pixels from bit 0.
static uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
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

// The encoders below go through a row a block of pixels at a time, keeping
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

// Pixels i to X - 1. The row's last pixel closes its run in any case: as a
// count when it equals `next`, the pixel after the row.
static uint8_t* finish_row(const uint8_t* p, size_t X, size_t i, size_t start, int next, uint8_t* o)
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

// One bit per byte of x that is not zero, at the byte's lowest bit.
static uint64_t nonzero_bytes(uint64_t x)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ((((x & low7) + low7) | x) >> 7) & 0x0101010101010101ull;
}

size_t encode_row_portable(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    uint8_t* o = dst;
    size_t i = 0, start = 0;
    for (; i + 9 <= X; i += 8) {
        const uint64_t differ = load64(p + i) ^ load64(p + i + 1);
        if (!has_zero_byte(differ) && start == i) {
            // Eight pixels that each differ from the one after them: lone.
            for (size_t t = 0; t < 8; ++t)
                o = put_lone(o, p[i + t]);
            start = i + 8;
            continue;
        }
        // Byte t of the word is pixel i + t: its bit is bit 8t.
        for (uint64_t ends = nonzero_bytes(differ); ends; ends &= ends - 1) {
            const size_t j = i + size_t(__builtin_ctzll(ends)) / 8;
            o = put_closed(o, p[j], j + 1 - start);
            start = j + 1;
        }
    }
    return size_t(finish_row(p, X, i, start, next, o) - dst);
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

// The first k of eight lone pixels; `high` marks which of them are 192 or more.
__attribute__((target("ssse3"))) static inline uint8_t* put_lone8(uint8_t* o, __m128i v, unsigned high, unsigned k = 8)
{
    high &= (1u << k) - 1;
    __m128i out = _mm_or_si128(_mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[high]))),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(spread.counts[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    return o + spread.size[high] - 8 + k;  // the spread of all eight, less those not taken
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
    o = put_lone8(o, a, high & 0xFF);
    return put_lone8(o, _mm_srli_si128(a, 8), high >> 8);
}

// As encode_row_portable, sixteen pixels at a time, lone pixels spread out
// by shuffles. Each test is about a whole block, so that it goes the same
// way block after block on noise, on flat faces and on texture alike. The
// stores write sixteen bytes where they may keep fewer, which stays inside
// the 2X of `dst`: a block is taken only with a pixel of the row behind it.
__attribute__((target("ssse3"))) size_t encode_row_ssse3(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    if (X == 0)
        return 0;
    uint8_t* o = dst;
    size_t i = 0, start = 0;
    while (i + 17 <= X) {
        const __m128i a = load16(p + i);
        const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, load16(p + i + 1))));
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
        } else {
            o = put_ends(p, i, ~equal & 0xFFFFu, start, o);
            i += 16;
        }
    }
    return size_t(finish_row(p, X, i, start, next, o) - dst);
}

// For each mask of which of eight bytes to keep: a shuffle that gathers
// them at the front, and how many there are.
struct Compact {
    alignas(16) uint8_t shuffle[256][16];
    uint8_t size[256];
};

static constexpr Compact make_compact()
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

static constexpr Compact compact = make_compact();

// The bytes of the first eight of `v` that `keep` marks, stored at o.
__attribute__((target("ssse3"))) static inline uint8_t* put_kept(uint8_t* o, __m128i v, unsigned keep)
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
__attribute__((target("ssse3"))) static inline uint8_t* put_mixed16(uint8_t* o, __m128i a, __m128i differ,
                                                                     size_t carried)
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

// As encode_row_ssse3, with blocks of short runs, as in textures, encoded
// by put_mixed16 instead of run by run.
__attribute__((target("ssse3"))) size_t encode_row_mixed(const uint8_t* p, size_t X, int next, uint8_t* dst)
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
            o = put_lone16(o, a);
            start = i += 16;
        } else if ((equal & (equal - 1)) == 0 && start == i) {
            const unsigned lone = unsigned(__builtin_ctz(equal)), high = high16(a);
            o = put_lone8(o, a, high & 0xFF, lone < 8 ? lone : 8);
            if (lone > 8)
                o = put_lone8(o, _mm_srli_si128(a, 8), high >> 8, lone - 8);
            start = i = put_run_at(p, X, i + lone, next, o);
        } else if (equal == 0xFFFF) {
            i += 16;  // the open run goes on
        } else if (i - start <= 47 && at_least_two(~equal & 0xFFFFu)) {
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
#endif

using RowEncoder = size_t (*)(const uint8_t*, size_t, int, uint8_t*);

static RowEncoder path_encoder(RowPath path)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // this may run before the library's own constructors
    const bool ssse3 = __builtin_cpu_supports("ssse3");
    switch (path) {
    case RowPath::best:
        return ssse3 ? encode_row_mixed : encode_row_portable;
    case RowPath::ssse3:
        return ssse3 ? encode_row_ssse3 : nullptr;
    case RowPath::mixed:
        return ssse3 ? encode_row_mixed : nullptr;
    case RowPath::portable:
        break;
    }
    return encode_row_portable;
#else
    return path == RowPath::ssse3 || path == RowPath::mixed ? nullptr : encode_row_portable;
#endif
}

static RowEncoder encode_best = path_encoder(RowPath::best);

bool force_row_path(RowPath path)
{
    RowEncoder e = path_encoder(path);
    if (e)
        encode_best = e;
    return e != nullptr;
}

size_t encode_row(const uint8_t* p, size_t X, int next, uint8_t* dst) { return encode_best(p, X, next, dst); }

size_t encode_missing(size_t n, uint8_t* dst)
{
    return n ? size_t(put_run(dst, 255, n, true) - dst) : 0;
}

// Row r of `rows` rows of X pixels, `got[r]` of them there: `next` is the
// pixel after the row where it is whole.
static size_t encode_one(const uint8_t* row, size_t X, size_t got, int next, uint8_t* dst)
{
    if (got == X)
        return encode_row(row, X, next, dst);
    size_t n = encode_row(row, got, no_pixel, dst);
    return n + encode_missing(X - got, dst + n);
}

static bool encode_in_order(RowFeed feed, size_t w, int64_t Z, Sink& out, Progress p)
{
    std::unique_ptr<uint8_t[]> spares(new uint8_t[2 * w]);  // not cleared: written before read
    uint8_t* spare[2] = {spares.get(), spares.get() + w};
    ProgressMeter meter{p, Z};
    size_t got = 0;
    const uint8_t* row = Z > 0 ? feed.next(feed.ctx, spare[0], got) : nullptr;
    for (int64_t r = 0; r < Z; ++r) {
        size_t got_next = 0;
        const uint8_t* after = r + 1 < Z ? feed.next(feed.ctx, spare[(r + 1) & 1], got_next) : nullptr;
        uint8_t* dst = room(out, max_encoded_row(w));
        if (!dst)
            return false;
        out.used += encode_one(row, w, got, got_next ? after[0] : no_pixel, dst);
        progress_rows(meter, r + 1);
        row = after;
        got = got_next;
    }
    return true;
}

// About this many pixels a band: enough to make a hand-over cheap, few
// enough that all bands in flight stay a few MiB.
static constexpr size_t band_pixels = size_t(1) << 17;
static constexpr unsigned max_band_threads = 4;

BandPlan band_plan(int32_t X, int64_t Z)
{
    BandPlan plan;
    if (X <= 0 || int64_t(X) * Z < (int64_t(1) << 20))
        return plan;  // threads would cost more than they save
    unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2)
        return plan;
    plan.threads = std::min(cores - 1, max_band_threads);
    plan.rows = std::clamp<size_t>(band_pixels / size_t(X), 1, 4096);
    return plan;
}

namespace {

// A band's rows, where the feed has them or copied in, and their encoding.
// The band after it is taken from the feed only once this one's last row
// has its `next`.
struct Band {
    std::unique_ptr<uint8_t[]> pixels, code;
    std::unique_ptr<const uint8_t*[]> row;
    std::unique_ptr<uint32_t[]> got;
    size_t rows = 0;
    int next = no_pixel;  // the pixel after the band's last row
    size_t size = 0;      // bytes of code
    bool borrowed = false;  // some rows are the feed's
    enum { free, filled, encoded } state = free;
};

// Bands are filled in order by the caller's thread and encoded by whichever
// encoder takes them. Whoever finishes encoding the band next in line to be
// written writes it, and those after it already encoded: nobody waits for
// its turn, and the caller's thread only takes rows.
struct Bands {
    size_t X = 0;
    std::vector<Band> ring;
    Sink* out = nullptr;
    std::mutex lock;
    std::condition_variable work, done;
    size_t filled = 0;     // bands handed to the encoders, in order
    size_t taken = 0;      // of those, bands an encoder has begun
    size_t written = 0;    // of those, bands written (or passed over after a failed write)
    size_t borrowing = 0;  // of those, bands with rows of the feed's not yet encoded
    int64_t rows_written = 0;
    bool writing = false;  // some thread is writing bands
    bool ok = true;        // no write failed
    bool stop = false;
};

// With the lock held: band b is encoded; writes it and those after it, in
// order, unless another thread is at it.
void encoded(Bands& k, Band& b, std::unique_lock<std::mutex>& g)
{
    b.state = Band::encoded;
    k.borrowing -= b.borrowed;
    k.done.notify_all();
    if (k.writing)
        return;
    k.writing = true;
    for (;;) {
        Band& c = k.ring[k.written % k.ring.size()];
        if (k.written == k.filled || c.state != Band::encoded)
            break;
        const bool ok = k.ok;
        g.unlock();
        const bool wrote = ok && put(*k.out, c.code.get(), c.size);
        g.lock();
        k.ok = wrote;
        k.rows_written += int64_t(c.rows);
        c.state = Band::free;
        ++k.written;
        k.done.notify_all();
    }
    k.writing = false;
}

void encode_band(Band& b, size_t X)
{
    uint8_t* o = b.code.get();
    for (size_t r = 0; r < b.rows; ++r) {
        const int next = r + 1 < b.rows ? (b.got[r + 1] ? b.row[r + 1][0] : no_pixel) : b.next;
        o += encode_one(b.row[r], X, b.got[r], next, o);
    }
    b.size = size_t(o - b.code.get());
}

void encoder(Bands& k)
{
    std::unique_lock<std::mutex> g(k.lock);
    for (;;) {
        k.work.wait(g, [&] { return k.stop || k.taken < k.filled; });
        if (k.stop)
            return;
        Band& b = k.ring[k.taken++ % k.ring.size()];
        g.unlock();
        encode_band(b, k.X);
        g.lock();
        encoded(k, b, g);
    }
}

}  // namespace

bool encode_rows(RowFeed feed, int32_t X, int64_t Z, Sink& out, Progress p, BandPlan plan)
{
    const size_t w = size_t(X);
    if (plan.threads == 0 || plan.rows == 0 || Z <= 0 || w == 0)
        return encode_in_order(feed, w, Z, out, p);
    Bands k;
    k.X = w;
    k.out = &out;
    try {
        k.ring.resize(plan.threads + 2);  // one being filled, one waiting to be written
        for (Band& b : k.ring) {
            b.pixels.reset(new uint8_t[plan.rows * w]);
            b.code.reset(new uint8_t[plan.rows * max_encoded_row(w)]);
            b.row.reset(new const uint8_t*[plan.rows]);
            b.got.reset(new uint32_t[plan.rows]);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the bands: the same bytes, a row at a time.
        k.ring.clear();
        return encode_in_order(feed, w, Z, out, p);
    }
    std::vector<std::thread> threads;
    threads.reserve(plan.threads);
    for (unsigned t = 0; t < plan.threads; ++t) {
        try {
            threads.emplace_back(encoder, std::ref(k));
        } catch (const std::exception&) {
            break;  // the bands are encoded by fewer threads, or this one
        }
    }
    // Whatever ends this call, an exception included (a row feed or the
    // progress out of memory), the encoders are stopped and waited for.
    struct Joined {
        Bands& k;
        std::vector<std::thread>& threads;
        ~Joined()
        {
            {
                std::lock_guard<std::mutex> g(k.lock);
                k.stop = true;
                k.work.notify_all();
            }
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joined{k, threads};
    const size_t S = k.ring.size();
    const size_t count = size_t((Z + int64_t(plan.rows) - 1) / int64_t(plan.rows));
    ProgressMeter meter{p, Z};
    int64_t shown = 0;
    // Every percentage up to `done` rows, none skipped though a band's rows
    // are written at once.
    auto show = [&](int64_t done) {
        for (; shown < done; ++shown)
            progress_rows(meter, shown + 1);
    };
    std::unique_lock<std::mutex> g(k.lock);
    // Waits until band n's place in the ring is free, the band S before it
    // written, and shows the progress so far. Returns with the lock free.
    auto make_room = [&](size_t n) {
        k.done.wait(g, [&] { return k.written + S > n; });
        const int64_t done = k.rows_written;
        g.unlock();
        show(done);
    };
    // Rows are used where the feed has them, which stays so until its
    // source moves on twice. Before it may move on at all, the bands in the
    // encoders' hands are let finish and the others' rows copied in.
    auto own = [&](Band& b, size_t rows) {
        if (!b.borrowed)
            return;
        for (size_t r = 0; r < rows; ++r) {
            uint8_t* mine = b.pixels.get() + r * w;
            if (b.row[r] != mine)
                std::memcpy(mine, b.row[r], b.got[r]);
            b.row[r] = mine;
        }
        b.borrowed = false;
    };
    auto take_row = [&](size_t n, size_t r) {
        Band& b = k.ring[n % S];
        if (feed.from && feed.from->avail < w) {
            g.lock();
            k.done.wait(g, [&] { return k.borrowing == 0; });
            g.unlock();
            own(b, r);
            if (r == 0 && n > 0)
                own(k.ring[(n - 1) % S], k.ring[(n - 1) % S].rows);
        }
        size_t got = 0;
        uint8_t* spare = b.pixels.get() + r * w;
        const uint8_t* row = feed.next(feed.ctx, spare, got);
        if (r == 0)
            b.borrowed = false;
        if (row != spare && got) {
            if (feed.from) {
                b.borrowed = true;
            } else {
                std::memcpy(spare, row, got);
                row = spare;
            }
        }
        b.row[r] = row;
        b.got[r] = uint32_t(got);
    };
    int64_t left = Z;
    make_room(0);
    take_row(0, 0);
    for (size_t n = 0; n < count; ++n) {
        Band& b = k.ring[n % S];
        b.rows = size_t(std::min<int64_t>(left, int64_t(plan.rows)));
        left -= int64_t(b.rows);
        for (size_t r = 1; r < b.rows; ++r)
            take_row(n, r);
        b.next = no_pixel;
        if (n + 1 < count) {
            g.lock();
            make_room(n + 1);
            Band& after = k.ring[(n + 1) % S];
            take_row(n + 1, 0);
            if (after.got[0])
                b.next = after.row[0][0];
        }
        g.lock();
        b.state = Band::filled;
        k.borrowing += b.borrowed;
        ++k.filled;
        if (threads.empty()) {
            ++k.taken;
            g.unlock();
            encode_band(b, w);
            g.lock();
            encoded(k, b, g);
        } else {
            k.work.notify_one();
        }
        const bool ok = k.ok;
        g.unlock();
        if (!ok)
            break;
    }
    g.lock();
    k.done.wait(g, [&] { return k.written == k.filled; });
    k.stop = true;
    k.work.notify_all();
    const bool ok = k.ok;
    g.unlock();
    for (auto& t : threads)
        t.join();
    if (ok)
        show(Z);
    return ok;
}

bool encode(Source& in, Sink& out, const ConversionState& st, Progress p)
{
    auto next_row = [&in, X = size_t(st.X)](uint8_t* spare, size_t& got) { return take(in, X, spare, got); };
    return encode_rows(next_row, st.X, st.Z, out, p, &in);
}
