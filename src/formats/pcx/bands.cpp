#include "formats/pcx/bands.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/ordered.h"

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
static int first_pixel(const uint8_t* row, size_t got, bool padded) { return got ? row[0] : padded ? 255 : no_pixel; }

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
    // From 4 Mi pixels of their own (large_enough_for_threads, a byte a
    // pixel), bands pay, on all cores and on two alike; below, starting
    // threads and handing bands over costs more than they save. Texture -s,
    // bands ÷ none, medians of 31-61 interleaved runs at load 11-15:
    // 1024² 1.18 (2 cores 1.03), 1536² 1.04 (0.90), 1800² 1.06 (1.00),
    // 2048² 0.93 (0.95), 2304² 0.93 (0.93), 8192² 0.75 (0.85); 65535 × 64
    // -m (5.7 Mi of its own in 9.2 stacked) 0.90 (0.92). The 255s that fill
    // a stacked picture's smaller images are encoded as runs, at next to
    // no cost, and are not counted.
    if (own < 0)
        own = int64_t(X) * Z;
    if (X <= 0 || !large_enough_for_threads(own))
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
    int next = no_pixel;    // the pixel after the band's last row
    size_t size = 0;        // bytes of code
    size_t encoded = 0;     // rows whose code it holds: the rest go straight into the sink
    size_t spares = 0;      // rows copied into `pixels`
    bool borrowed = false;  // some rows are the feed's
    size_t piece = 0;       // then the source's piece they lie in
};

// Bands are filled in order by the caller's thread, encoded by the crew of
// an ordered pipeline (or by the caller's thread itself where it would
// otherwise wait), and written by the caller's thread in order.
struct Bands {
    size_t X = 0;
    bool padded = false;
    RowEncoder encoder = nullptr;
    size_t code_room = 0;  // each band's buffer of code
    std::vector<Band> ring;
};

// The pixel after row r of a band.
int row_next(const Band& b, size_t r, bool padded)
{
    return r + 1 < b.rows ? first_pixel(b.row[r + 1], b.got[r + 1], padded) : b.next;
}

// Encodes a band's rows into its buffer, as many as it holds: a band of
// sparse code grown long, followed by dense rows, leaves the rest for the
// writing.
bool encode_band(void* ctx, size_t slot)
{
    Bands& k = *static_cast<Bands*>(ctx);
    Band& b = k.ring[slot];
    uint8_t* const code = b.code.get();
    const size_t most = max_encoded_row(k.X);
    size_t used = 0, r = 0;
    for (; r < b.rows && k.code_room - used >= most; ++r)
        used += encode_one(k.encoder, b.row[r], k.X, b.got[r], row_next(b, r, k.padded), k.padded, code + used);
    b.size = used;
    b.encoded = r;
    return true;
}

// Where the bands written so far stand: their rows and bytes of code, the
// last band's telling how much work a band is; and whether a write failed.
struct Written {
    int64_t rows = 0;
    uint64_t bytes = 0;
    size_t last_rows = 0, last_size = 0;
    bool ok = true;
};

// Where the caller's thread stands in the feed and the bands.
struct Filling {
    const RowFeed& feed;
    Bands& k;
    Ordered& o;
    Sink& out;
    size_t w = 0;
    int64_t Z = 0;  // the picture's rows
    size_t spare_rows = 0;
    size_t pieces = 0;  // times the feed's source moved on
    Written done;
};

// Writes the oldest band once it is encoded, and encodes its rows that
// its buffer had no room for into the sink; with `wait`, waits for it
// (encoding bands meanwhile). False when there is none to write.
bool write_oldest(Filling& f, bool wait)
{
    size_t slot;
    if (!ordered_oldest(f.o, wait, slot))
        return false;
    const Band& b = f.k.ring[slot];
    Written& done = f.done;
    // The bytes to come, at those a row the bands so far took, or this
    // one where fewer (a stacked picture's smaller images come last): at
    // least one, so that the last band says none follow.
    const int64_t rows = done.rows + int64_t(b.rows);
    const double per_row = std::min(double(done.bytes + b.size) / double(rows), double(b.size) / double(b.rows));
    f.out.more = std::max<uint64_t>(1, uint64_t(per_row * double(f.Z - rows)));
    // Written from here where the sink can: no copy of each band.
    done.ok = done.ok && put_lent(f.out, b.code.get(), b.size);
    size_t bytes = b.size;
    for (size_t r = b.encoded; r < b.rows && done.ok; ++r) {
        uint8_t* dst = room(f.out, max_encoded_row(f.w));
        if (!dst) {
            done.ok = false;
            break;
        }
        const size_t len = encode_one(f.k.encoder, b.row[r], f.w, b.got[r], row_next(b, r, f.k.padded), f.k.padded,
                                      dst);
        f.out.used += len;
        bytes += len;
    }
    done.rows += int64_t(b.rows);
    done.bytes += bytes;
    done.last_rows = b.rows;
    done.last_size = bytes;
    ordered_hand_on(f.o);
    return true;
}

// Whether the next row may move the feed's source on, after which the
// rows of the piece before the current one are gone.
bool may_move(const Filling& f) { return f.feed.from && f.feed.from->avail < f.w; }

// Rows are used where the feed has them, which stays so until its source
// moves on twice: pieces are counted as it moves on. Before it may move
// on, the bands with rows in the piece before the current one, which
// goes, are encoded.
void encode_rows_before(Filling& f, size_t piece)
{
    uint64_t last = f.o.cut;
    for (uint64_t i = f.o.handed; i < f.o.cut; ++i) {
        const Band& c = f.k.ring[size_t(i % f.o.slots)];
        if (c.borrowed && c.piece < piece)
            last = i;
    }
    // Written, not only encoded: a band's rows its buffer had no room for
    // are encoded as it is written.
    while (last != f.o.cut && f.o.handed <= last && write_oldest(f, true)) {
    }
}

// Row r of the band in `slot`: where the feed has it, or copied in.
void take_row(Filling& f, size_t slot, size_t r)
{
    Band& b = f.k.ring[slot];
    if (r == 0) {
        b.borrowed = false;
        b.spares = 0;
    }
    // Counted as moved on whenever it may have: a refill that fails lets
    // the piece before go too.
    const bool moves = may_move(f);
    if (moves)
        encode_rows_before(f, f.pieces);
    size_t got = 0;
    uint8_t* spare = b.pixels.get() + std::min(b.spares, f.spare_rows - 1) * f.w;
    const uint8_t* row = f.feed.next(f.feed.ctx, spare, got);
    f.pieces += moves;
    if (row == spare && got) {
        ++b.spares;
    } else if (got) {
        if (f.feed.from) {
            if (!b.borrowed)
                b.piece = f.pieces;
            b.borrowed = true;
        } else {
            std::memcpy(spare, row, got);
            row = spare;
            ++b.spares;
        }
    }
    b.row[r] = row;
    b.got[r] = uint32_t(got);
}

// A band ends before a row that may need a copy it has no room for, or
// that may move the source on while it has rows there.
bool ends_before(const Filling& f, const Band& b)
{
    if (!f.feed.from)
        return b.spares == f.spare_rows;
    return may_move(f) && (b.borrowed || b.spares == f.spare_rows);
}

}  // namespace

bool encode_rows(RowFeed feed, int32_t X, int64_t Z, Sink& out, Progress p, const EncodePlan& plan)
{
    const size_t w = size_t(X);
    if (plan.threads == 0 || plan.rows == 0 || Z <= 0 || w == 0)
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    // Rows used where the feed has them need room for a copy only where
    // they straddle its pieces; rows the feed does not keep are all copied.
    const size_t most_rows = feed.from ? plan.rows * band_growth : plan.rows;
    const size_t spare_rows = feed.from ? std::min<size_t>(2, plan.rows) : plan.rows;
    const size_t aim = plan.rows * max_encoded_row(w) / 2;  // bytes of code a band is sized for
    Bands k;
    k.X = w;
    k.padded = feed.padded;
    k.encoder = plan.encoder;
    k.code_room = 2 * aim;
    Ordered o;  // stopped, whatever ends this call, before the bands go
    const unsigned granted = ordered_take(o, plan.budget, plan.threads);
    if (granted == 0)
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    try {
        k.ring.resize(granted + 3);  // one being filled, one waiting to be written, one for the caller to encode
        for (Band& b : k.ring) {
            b.pixels.reset(new uint8_t[spare_rows * w]);
            b.code.reset(new uint8_t[k.code_room]);
            b.row.reset(new const uint8_t*[most_rows]);
            b.got.reset(new uint32_t[most_rows]);
        }
        ordered_start(o, k.ring.size(), encode_band, &k, true);
    } catch (const std::bad_alloc&) {
        // No memory for the bands: the same bytes, a row at a time.
        ordered_stop(o);
        k.ring.clear();
        return encode_in_order(feed, plan.encoder, w, Z, out, p);
    }
    const size_t S = k.ring.size();
    Filling f{feed, k, o, out, w, Z, spare_rows, 0, {}};
    const Written& done = f.done;
    ProgressMeter meter{p, Z};
    int64_t shown = 0;
    // Every percentage up to the rows written, none skipped though a
    // band's rows are written at once.
    auto show = [&] {
        for (; shown < done.rows; ++shown)
            progress_rows(meter, shown + 1);
    };
    int64_t left = Z;
    take_row(f, 0, 0);
    for (uint64_t n = 0; left > 0 && done.ok; ++n) {
        const size_t slot = ordered_next_slot(o);
        Band& b = k.ring[slot];
        // As many rows as make about half a buffer of the densest code, as
        // the last band written had.
        size_t rows = plan.rows;
        if (feed.from && done.last_rows)
            rows = done.last_size == 0
                       ? most_rows
                       : size_t(std::clamp<uint64_t>(aim * done.last_rows / done.last_size, plan.rows, most_rows));
        rows = size_t(std::min<int64_t>(left, int64_t(rows)));
        size_t r = 1;
        for (; r < rows && !ends_before(f, b); ++r)
            take_row(f, slot, r);
        b.rows = r;
        left -= int64_t(r);
        b.next = no_pixel;
        if (left > 0) {
            // The next band's first row, for this one's `next`: its slot
            // is free once the band before it in the ring is written.
            while (o.handed + S <= n + 1 && write_oldest(f, true)) {
            }
            take_row(f, size_t((n + 1) % S), 0);
            const Band& after = k.ring[(n + 1) % S];
            b.next = first_pixel(after.row[0], after.got[0], feed.padded);
        }
        ordered_cut(o, left == 0);
        while (write_oldest(f, false)) {
        }
        show();
    }
    while (done.ok && write_oldest(f, true)) {
    }
    ordered_stop(o);
    if (done.ok)
        show();
    return done.ok;
}

bool encode(Source& in, Sink& out, const ConversionState& st, Progress p, const EncodePlan& plan)
{
    auto next_row = [&in, X = size_t(st.X)](uint8_t* spare, size_t& got) { return take(in, X, spare, got); };
    return encode_rows(next_row, st.X, st.Z, out, p, plan, &in);
}
