#include "formats/pcx/bands.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>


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

// About this many pixels a band of the densest code: enough to make a
// hand-over cheap, few enough that all bands in flight stay a few MiB.
// Bands of sparser code (flat faces, holes) grow, up to `band_growth`
// times, so that their hand-overs stay as few as their work.
static constexpr size_t band_pixels = size_t(1) << 17;
static constexpr size_t band_growth = 8;
static constexpr unsigned max_band_threads = 4;
// With the AVX-512 encoder, a band thread beside the calling thread keeps
// up with reading the rows and writing the code; more only took CPU time
// from the machine (and, on a busy one, wall time: 4096² texture -s,
// 39-42 ms with none, 42-44 with one, 45 with two, 47-48 with four).
static constexpr unsigned max_band_threads_avx512 = 1;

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
    // The caller's thread encodes too, whenever it would otherwise wait:
    // one encoder fewer than the cores.
    const bool fast = plan.encoder == row_encoder(RowPath::avx512);
    plan.threads = threads_beside(fast ? max_band_threads_avx512 : max_band_threads);
    if (plan.threads == 0)
        return plan;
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
    size_t spares = 0;    // rows copied into `pixels`
    bool borrowed = false;  // some rows are the feed's
    size_t piece = 0;       // then the source's piece they lie in
    enum { free, filled, encoded } state = free;
};

// Bands are filled in order by the caller's thread and encoded by whichever
// thread takes them first: an encoder, or the caller's thread itself where
// it would otherwise wait. Whoever finishes encoding the band next in line
// to be written writes it, and those after it already encoded; a band
// begun when it is next in line is encoded straight into the sink.
struct Bands {
    size_t X = 0;
    bool padded = false;
    RowEncoder encoder = nullptr;
    size_t code_room = 0;  // each band's buffer of code
    std::vector<Band> ring;
    Sink* out = nullptr;
    std::mutex lock;
    std::condition_variable work, done;
    size_t filled = 0;     // bands handed to the encoders, in order
    size_t taken = 0;      // of those, bands begun
    size_t written = 0;    // of those, bands written (or passed over after a failed write)
    int64_t rows_written = 0;
    bool writing = false;  // some thread is writing bands
    unsigned idle = 0;     // encoders waiting for a band
    unsigned busy = 0;     // encoders encoding one
    // The last band encoded: its rows and bytes of code, which tell how
    // much work a band is.
    size_t last_rows = 0, last_size = 0;
    bool ok = true;        // no write failed
    bool stop = false;
};

// With the lock held and the writing taken: writes the bands next in line
// that are encoded, then lets the writing go.
void write_encoded(Bands& k, std::unique_lock<std::mutex>& g)
{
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
    }
    k.writing = false;
    k.done.notify_all();
}

// Encodes band n, which this thread has taken: into its buffer, or, when
// it is next in line to be written and nobody is writing, straight into
// the sink. A band whose code outgrows its buffer waits for its turn and
// goes on into the sink. Called and returns with the lock held.
void run_band(Bands& k, size_t n, std::unique_lock<std::mutex>& g)
{
    Band& b = k.ring[n % k.ring.size()];
    auto my_turn = [&] { return k.written == n && !k.writing; };
    bool direct = my_turn();
    bool ok = k.ok;
    if (direct)
        k.writing = true;
    g.unlock();
    const size_t most = max_encoded_row(k.X);
    uint8_t* const code = b.code.get();
    size_t used = 0, bytes = 0;
    for (size_t r = 0; r < b.rows && ok; ++r) {
        const int next = r + 1 < b.rows ? first_pixel(b.row[r + 1], b.got[r + 1], k.padded) : b.next;
        if (!direct && k.code_room - used < most) {
            g.lock();
            k.done.wait(g, [&] { return my_turn() || k.stop; });
            if (k.stop)
                return;
            k.writing = true;
            ok = k.ok;
            g.unlock();
            ok = ok && put(*k.out, code, used);
            direct = true;
        }
        uint8_t* dst = direct ? room(*k.out, most) : code + used;
        if (!dst) {
            ok = false;
            break;
        }
        const size_t len = encode_one(k.encoder, b.row[r], k.X, b.got[r], next, k.padded, dst);
        bytes += len;
        if (direct)
            k.out->used += len;
        else
            used += len;
    }
    g.lock();
    k.last_rows = b.rows;
    k.last_size = bytes;
    if (direct) {
        k.ok = k.ok && ok;
        k.rows_written += int64_t(b.rows);
        b.state = Band::free;
        ++k.written;
        write_encoded(k, g);
        return;
    }
    b.size = used;
    b.state = Band::encoded;
    if (k.writing) {
        k.done.notify_all();
        return;
    }
    k.writing = true;
    write_encoded(k, g);
}

// Holds the bands as long as the caller does: the caller does not wait
// for the thread to end, only for it to be done with the rows.
void band_thread(std::shared_ptr<Bands> shared)  // NOLINT(performance-unnecessary-value-param): the thread's own hold
{
    Bands& k = *shared;
    std::unique_lock<std::mutex> g(k.lock);
    while (!k.stop) {
        if (k.taken < k.filled) {
            ++k.busy;
            run_band(k, k.taken++, g);
            if (--k.busy == 0 && k.stop)
                k.done.notify_all();
            continue;
        }
        ++k.idle;
        k.work.wait(g);
        --k.idle;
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
    // Rows used where the feed has them need room for a copy only where
    // they straddle its pieces; rows the feed does not keep are all copied.
    const size_t most_rows = feed.from ? plan.rows * band_growth : plan.rows;
    const size_t spare_rows = feed.from ? std::min<size_t>(2, plan.rows) : plan.rows;
    const std::shared_ptr<Bands> shared = std::make_shared<Bands>();
    Bands& k = *shared;
    k.X = w;
    k.padded = feed.padded;
    k.encoder = plan.encoder;
    k.out = &out;
    k.code_room = plan.rows * max_encoded_row(w);
    try {
        k.ring.resize(granted + 3);  // one being filled, one waiting to be written, one for the caller to encode
        for (Band& b : k.ring) {
            b.pixels.reset(new uint8_t[spare_rows * w]);
            b.code.reset(new uint8_t[k.code_room]);
            b.row.reset(new const uint8_t*[most_rows]);
            b.got.reset(new uint32_t[most_rows]);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the bands: the same bytes, a row at a time.
        k.ring.clear();
        give_threads(plan.budget, granted);
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    }
    unsigned started = 0;
    for (; started < granted; ++started) {
        try {
            std::thread(band_thread, shared).detach();
        } catch (const std::exception&) {
            break;  // the bands are encoded by fewer threads, or this one
        }
    }
    give_threads(plan.budget, granted - started);
    // Whatever ends this call, an exception included (a row feed or the
    // progress out of memory), the encoders are stopped and waited for
    // until none is encoding a band, and their threads given back. They
    // end by themselves: waiting for an idle thread to wake up and end
    // cost as much as a flat picture's last millisecond.
    struct Stopped {
        Bands& k;
        unsigned threads;
        ThreadBudget* budget;
        ~Stopped()
        {
            std::unique_lock<std::mutex> g(k.lock);
            k.stop = true;
            k.work.notify_all();
            k.done.notify_all();
            k.done.wait(g, [&] { return k.busy == 0; });
            g.unlock();
            give_threads(budget, threads);
        }
    } stopped{k, started, plan.budget};
    const size_t S = k.ring.size();
    ProgressMeter meter{p, Z};
    int64_t shown = 0;
    // Every percentage up to `done` rows, none skipped though a band's rows
    // are written at once.
    auto show = [&](int64_t done) {
        for (; shown < done; ++shown)
            progress_rows(meter, shown + 1);
    };
    std::unique_lock<std::mutex> g(k.lock, std::defer_lock);
    // With the lock held: until `ready`, encodes the oldest band nobody
    // has begun, or, with none, waits for the encoders.
    auto encode_until = [&](auto ready) {
        while (!ready()) {
            if (k.taken < k.filled)
                run_band(k, k.taken++, g);
            else
                k.done.wait(g);
        }
    };
    // Rows are used where the feed has them, which stays so until its
    // source moves on twice: pieces are counted as it moves on. Before it
    // may move on, the bands with rows in the piece before the current
    // one, which goes, are encoded; a band being filled ends where the
    // source moves on, so that its rows lie in one piece.
    size_t pieces = 0;
    auto uses_before = [&](size_t piece) {
        for (const Band& c : k.ring)
            if (c.state == Band::filled && c.borrowed && c.piece < piece)
                return true;
        return false;
    };
    auto may_move = [&] { return feed.from && feed.from->avail < w; };
    auto take_row = [&](size_t n, size_t r) {
        Band& b = k.ring[n % S];
        if (r == 0) {
            b.borrowed = false;
            b.spares = 0;
        }
        // Counted as moved on whenever it may have: a refill that fails
        // lets the piece before go too.
        const bool moves = may_move();
        if (moves) {
            g.lock();
            encode_until([&] { return !uses_before(pieces); });
            g.unlock();
        }
        size_t got = 0;
        uint8_t* spare = b.pixels.get() + std::min(b.spares, spare_rows - 1) * w;
        const uint8_t* row = feed.next(feed.ctx, spare, got);
        pieces += moves;
        if (row == spare && got) {
            ++b.spares;
        } else if (got) {
            if (feed.from) {
                if (!b.borrowed)
                    b.piece = pieces;
                b.borrowed = true;
            } else {
                std::memcpy(spare, row, got);
                row = spare;
                ++b.spares;
            }
        }
        b.row[r] = row;
        b.got[r] = uint32_t(got);
    };
    // A band ends before a row that may need a copy it has no room for, or
    // that may move the source on while it has rows there.
    auto ends_before = [&](const Band& b) {
        if (!feed.from)
            return b.spares == spare_rows;
        return may_move() && (b.borrowed || b.spares == spare_rows);
    };
    int64_t left = Z;
    take_row(0, 0);
    for (size_t n = 0; left > 0; ++n) {
        Band& b = k.ring[n % S];
        // As many rows as make about half a buffer of code, as the last
        // band encoded had.
        size_t rows = plan.rows;
        if (feed.from) {
            g.lock();
            const uint64_t last_rows = k.last_rows, last_size = k.last_size;
            g.unlock();
            if (last_rows)
                rows = last_size == 0 ? most_rows
                                      : size_t(std::clamp<uint64_t>(k.code_room / 2 * last_rows / last_size, plan.rows,
                                                                    most_rows));
        }
        rows = size_t(std::min<int64_t>(left, int64_t(rows)));
        size_t r = 1;
        for (; r < rows && !ends_before(b); ++r)
            take_row(n, r);
        b.rows = r;
        left -= int64_t(r);
        b.next = no_pixel;
        if (left > 0) {
            g.lock();
            encode_until([&] { return k.written + S > n + 1; });
            g.unlock();
            take_row(n + 1, 0);
            const Band& after = k.ring[(n + 1) % S];
            b.next = first_pixel(after.row[0], after.got[0], feed.padded);
        }
        g.lock();
        b.state = Band::filled;
        ++k.filled;
        if (k.idle)
            k.work.notify_one();
        const bool ok = k.ok;
        const int64_t done = k.rows_written;
        g.unlock();
        show(done);
        if (!ok)
            break;
    }
    g.lock();
    encode_until([&] { return k.written == k.filled; });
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
