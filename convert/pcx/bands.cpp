#include "pcx/bands.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"

// A row of X pixels, `got` of them there, the rest missing or, `padded`,
// 255s: `next` is the pixel after the row.
static size_t encode_one(RowEncoder encode_row, const uint8_t* row, size_t X, size_t got, int next, bool padded,
                         uint8_t* dst)
{
    if (got == X)
        return encode_row(row, X, next, dst);
    if (!padded) {
        size_t n = encode_row(row, got, no_pixel, dst);
        return n + encode_missing(X - got, dst + n);
    }
    // The row's own 255s at its end are one run with the fill.
    size_t own = got;
    while (own > 0 && row[own - 1] == 255)
        --own;
    size_t n = encode_row(row, own, no_pixel, dst);
    return n + encode_fill(X - own, next == 255, dst + n);
}

// The first pixel of a row that has `got` of its own.
static int first_pixel(const uint8_t* row, size_t got, bool padded)
{
    return got ? row[0] : padded ? 255 : no_pixel;
}

static bool encode_in_order(const RowFeed& feed, RowEncoder encoder, size_t w, int64_t Z, Sink& out, Progress p)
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
        const int next = r + 1 < Z ? first_pixel(after, got_next, feed.padded) : no_pixel;
        out.used += encode_one(encoder, row, w, got, next, feed.padded, dst);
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
// A band whose code is less than this part of its pixels is cheap to
// encode: runs of 16 pixels or more on average.
static constexpr size_t cheap_ratio = 8;

EncodePlan band_plan(int32_t X, int64_t Z, ThreadBudget* budget, int64_t own)
{
    EncodePlan plan;
    plan.budget = budget;
    // Below eight million pixels of its own, starting threads and handing
    // bands over costs more than they save: 7 % at a million, 10 % at
    // 2048², 11 to 15 % on 65535 × 64 in 8 images stacked (5.7 million of
    // its own in 9.2 million). At 4096 × 2048 they are even, at 3072² they
    // gain 14 %, at 4096² 7 to 30 %. The 255s that fill a stacked
    // picture's smaller images are encoded as runs, at next to no cost.
    if (own < 0)
        own = int64_t(X) * Z;
    if (X <= 0 || own < (int64_t(1) << 23))
        return plan;
    const unsigned cores = usable_cores();
    if (cores < 2)
        return plan;
    // The caller's thread only hands rows on, most of them where they lie:
    // an encoder on every core.
    plan.threads = std::min(cores, max_band_threads);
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
    size_t piece = 0;       // then the source's piece the first of them lies in
    enum { free, filled, encoded } state = free;
};

// Bands are filled in order by the caller's thread and encoded by whichever
// encoder takes them. Whoever finishes encoding the band next in line to be
// written writes it, and those after it already encoded: nobody waits for
// its turn, and the caller's thread only takes rows.
struct Bands {
    size_t X = 0;
    bool padded = false;
    RowEncoder encoder = nullptr;
    std::vector<Band> ring;
    Sink* out = nullptr;
    std::mutex lock;
    std::condition_variable work, done;
    size_t filled = 0;     // bands handed to the encoders, in order
    size_t taken = 0;      // of those, bands an encoder has begun
    size_t written = 0;    // of those, bands written (or passed over after a failed write)
    int64_t rows_written = 0;
    bool writing = false;  // some thread is writing bands
    // The last band encoded: its pixels and its bytes of code, which tell
    // how much work a band is.
    size_t last_pixels = 0, last_size = 0;
    bool ok = true;        // no write failed
    bool stop = false;
};

// With the lock held: band b is encoded; writes it and those after it, in
// order, unless another thread is at it.
void encoded(Bands& k, Band& b, std::unique_lock<std::mutex>& g)
{
    b.state = Band::encoded;
    k.last_pixels = b.rows * k.X;
    k.last_size = b.size;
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

void encode_band(Band& b, RowEncoder encoder, size_t X, bool padded)
{
    uint8_t* o = b.code.get();
    for (size_t r = 0; r < b.rows; ++r) {
        const int next = r + 1 < b.rows ? first_pixel(b.row[r + 1], b.got[r + 1], padded) : b.next;
        o += encode_one(encoder, b.row[r], X, b.got[r], next, padded, o);
    }
    b.size = size_t(o - b.code.get());
}

void band_thread(Bands& k)
{
    std::unique_lock<std::mutex> g(k.lock);
    for (;;) {
        k.work.wait(g, [&] { return k.stop || k.taken < k.filled; });
        if (k.stop)
            return;
        Band& b = k.ring[k.taken++ % k.ring.size()];
        g.unlock();
        encode_band(b, k.encoder, k.X, k.padded);
        g.lock();
        encoded(k, b, g);
    }
}

}  // namespace

bool encode_rows(RowFeed feed, int32_t X, int64_t Z, Sink& out, Progress p, const EncodePlan& plan)
{
    const size_t w = size_t(X);
    const unsigned granted =
        plan.threads == 0 || plan.rows == 0 || Z <= 0 || w == 0 ? 0 : take_threads(plan.budget, plan.threads);
    if (granted == 0)
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    Bands k;
    k.X = w;
    k.padded = feed.padded;
    k.encoder = plan.encoder;
    k.out = &out;
    try {
        k.ring.resize(granted + 2);  // one being filled, one waiting to be written
        for (Band& b : k.ring) {
            b.pixels.reset(new uint8_t[plan.rows * w]);
            b.code.reset(new uint8_t[plan.rows * max_encoded_row(w)]);
            b.row.reset(new const uint8_t*[plan.rows]);
            b.got.reset(new uint32_t[plan.rows]);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the bands: the same bytes, a row at a time.
        k.ring.clear();
        give_threads(plan.budget, granted);
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    }
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < granted; ++t) {
        try {
            threads.emplace_back(band_thread, std::ref(k));
        } catch (const std::exception&) {
            break;  // the bands are encoded by fewer threads, or this one
        }
    }
    give_threads(plan.budget, granted - unsigned(threads.size()));
    // Whatever ends this call, an exception included (a row feed or the
    // progress out of memory), the encoders are stopped, waited for, and
    // their threads given back.
    struct Joined {
        Bands& k;
        std::vector<std::thread>& threads;
        ThreadBudget* budget;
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
            give_threads(budget, unsigned(threads.size()));
        }
    } joined{k, threads, plan.budget};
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
    // source moves on twice: pieces are counted as it moves on. Before it
    // may move on, the bands with rows in the piece before the current
    // one, which goes, are let finish if the encoders have them and
    // copied in if not; the others go on.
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
    size_t pieces = 0;
    auto uses_before = [&](size_t piece) {
        for (const Band& c : k.ring)
            if (c.state == Band::filled && c.borrowed && c.piece < piece)
                return true;
        return false;
    };
    auto take_row = [&](size_t n, size_t r) {
        Band& b = k.ring[n % S];
        if (r == 0)
            b.borrowed = false;
        // A row takes at most w bytes: with fewer left the source may move on.
        const bool moves = feed.from && feed.from->avail < w;
        if (moves) {
            g.lock();
            k.done.wait(g, [&] { return !uses_before(pieces); });
            g.unlock();
            if (b.piece < pieces)
                own(b, r);
            Band& before = k.ring[(n + S - 1) % S];
            if (r == 0 && n > 0 && before.piece < pieces)
                own(before, before.rows);
        }
        size_t got = 0;
        uint8_t* spare = b.pixels.get() + r * w;
        const uint8_t* row = feed.next(feed.ctx, spare, got);
        if (row != spare && got) {
            if (feed.from) {
                if (!b.borrowed)
                    b.piece = pieces;
                b.borrowed = true;
            } else {
                std::memcpy(spare, row, got);
                row = spare;
            }
        }
        b.row[r] = row;
        b.got[r] = uint32_t(got);
        pieces += moves;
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
            b.next = first_pixel(after.row[0], after.got[0], feed.padded);
        }
        g.lock();
        b.state = Band::filled;
        ++k.filled;
        // Long runs (flat faces, holes) encode at about the speed the rows
        // are read: handing such a band over costs more than encoding it,
        // so this thread encodes it, where no band before it waits for an
        // encoder.
        const bool cheap = k.last_pixels > 0 && k.last_size * cheap_ratio < k.last_pixels;
        if (threads.empty() || (cheap && k.taken + 1 == k.filled)) {
            ++k.taken;
            g.unlock();
            encode_band(b, k.encoder, w, k.padded);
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
    const bool ok = k.ok;
    g.unlock();
    if (ok)
        show(Z);
    return ok;
}

bool encode(Source& in, Sink& out, const ConversionState& st, Progress p, const EncodePlan& plan)
{
    auto next_row = [&in, X = size_t(st.X)](uint8_t* spare, size_t& got) { return take(in, X, spare, got); };
    return encode_rows(next_row, st.X, st.Z, out, p, plan, &in);
}
