#include "formats/mip/unstack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/ordered.h"
#include "platform/files.h"

#include "formats/mip/stack.h"
#include "formats/picture/picture.h"

void mip_layout(const ConversionState& st, MipLayout& L)
{
    L = MipLayout{};
    L.X = st.X;
    L.Y = st.Y;
    L.start = st.start;
    // A count below 1 holds no image by the header, but a single-image
    // export still takes image 0 from it: that is the one given back.
    ConversionState s = st;
    if (!(s.img >= 1))
        s.img = 1;
    total_rows(s, max_picture_side);
    L.Z = s.Z;
    int64_t at = L.start;
    for (const ImageSize& i : image_sizes(s)) {
        L.x.push_back(i.x);
        L.y.push_back(i.y);
        at += i.x * i.y;
    }
    L.end = at;
}

PictureLayout fit_picture(const MipLayout& L, int64_t width, int64_t height)
{
    if (width != L.X)
        return PictureLayout::neither;
    if (height == L.Z)
        return PictureLayout::every_image;
    if (height == L.Y)
        return PictureLayout::first_image;
    return PictureLayout::neither;
}

std::string sizes_that_fit(const MipLayout& L)
{
    std::string first = std::to_string(L.X) + " x " + std::to_string(L.Y);
    if (L.Z == L.Y)
        return first;
    const std::string every = L.Z > max_picture_side ? "more than " + std::to_string(max_picture_side) + " rows"
                                                     : std::to_string(L.X) + " x " + std::to_string(L.Z);
    return every + " (every image) or " + first + " (the first image)";
}

void shrink_begin(Shrinker& s, const MipLayout& L, const ColourMap& colours, size_t bands, int64_t batch)
{
    s = Shrinker{};
    s.L = &L;
    s.colours = &colours;
    for (size_t k = 1; k < L.x.size(); ++k) {
        Shrinker::Image im;
        im.x = L.x[k];
        im.y = L.y[k];
        // A batch finishes at most ceil(batch y / Y) rows.
        im.ring = std::min(im.y, (batch * im.y + L.Y - 1) / L.Y + 1);
        im.rows.assign(size_t(im.ring * im.x), 0);
        s.img.push_back(std::move(im));
    }
    s.band.resize(bands);
    for (size_t b = 0; b < bands; ++b) {
        ShrinkBand& band = s.band[b];
        band.lo = L.X;
        band.hi = 0;
        for (const Shrinker::Image& im : s.img) {
            ShrinkBand::Part p;
            p.c0 = int64_t(b) * im.x / int64_t(bands);
            p.c1 = int64_t(b + 1) * im.x / int64_t(bands);
            if (p.c1 > p.c0) {
                const int64_t t = p.c1 * L.X;
                band.lo = std::min(band.lo, p.c0 * L.X / im.x);
                band.hi = std::max(band.hi, t / im.x + (t % im.x != 0));
                p.colsum.assign(size_t(p.c1 - p.c0) * 3, 0);
                p.acc.resize(im.y <= L.Y ? 2 : 4);
                for (auto& a : p.acc)
                    a.assign(size_t(p.c1 - p.c0) * 3, 0);
            }
            band.part.push_back(std::move(p));
        }
        if (band.hi <= band.lo)
            continue;  // no pixel of any image
        band.prefix.assign(size_t(band.hi - band.lo + 1) * 3, 0);
    }
    near_grid_init(s.grid, uint64_t(L.X) * uint64_t(L.Y));
}

static void finish_row(Shrinker& s, ShrinkBand::Part& p, Shrinker::Image& im, int64_t r, std::vector<uint64_t>& acc)
{
    uint8_t* out = im.rows.data() + size_t(r % im.ring) * size_t(im.x);
    for (int64_t c = p.c0; c < p.c1; ++c)
        out[c] = nearest_to_sum(s.grid, *s.colours, &acc[size_t(3 * (c - p.c0))]);
    std::fill(acc.begin(), acc.end(), 0);
}

void shrink_rows(Shrinker& s, size_t b, const uint8_t* rows, int64_t n)
{
    ShrinkBand& band = s.band[b];
    if (band.hi <= band.lo)
        return;
    const int64_t X = s.L->X, Y = s.L->Y, lo = band.lo;
    const uint8_t* table = s.colours->table;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* row = rows + i * X;
        const int64_t j = s.j + i;
        // The colours of the band's part of the row summed from its left
        // end, so that what any span of it holds is a difference:
        // prefix[i - lo] is the sum of pixels lo to i - 1.
        uint32_t* prefix = band.prefix.data();
        for (int64_t c = lo; c < band.hi; ++c) {
            const uint8_t* rgb = table + 3 * row[c];
            uint32_t* at = prefix + 3 * (c - lo);
            for (int ch = 0; ch < 3; ++ch)
                at[3 + ch] = at[ch] + rgb[ch];
        }
        for (size_t k = 0; k < s.img.size(); ++k) {
            ShrinkBand::Part& p = band.part[k];
            if (p.c1 <= p.c0)
                continue;
            Shrinker::Image& im = s.img[k];
            // Columns: pixel c of image k spans [c X, (c + 1) X) in units
            // of 1/x of image 0's pixels. The sum up to a point t = q x + m
            // of them (q whole pixels and m units of pixel q) is
            // x prefix[q] + m times pixel q's colour.
            const int64_t x = im.x, step = X / x, part = X % x;
            uint32_t* sum = p.colsum.data();
            int64_t q0 = p.c0 * X / x, m0 = p.c0 * X % x;  // where pixel c starts
            int64_t q1 = q0, m1 = m0;                      // and ends: (c + 1) X = q1 x + m1
            // Where x divides X (widths of powers of two), a pixel spans
            // whole columns: its sum is a difference alone, and x goes
            // into the rows' weights instead, where they stay below 2^32
            // (as they do below 65536 x 65536).
            const bool whole = part == 0 && x * im.y < (int64_t(1) << 32);
            if (whole) {
                for (int64_t c = p.c0; c < p.c1; ++c, q0 += step) {
                    uint32_t* to = sum + 3 * (c - p.c0);
                    const uint32_t* from = prefix + 3 * (q0 - lo);
                    const uint32_t* upto = from + 3 * step;
                    for (int ch = 0; ch < 3; ++ch)
                        to[ch] = upto[ch] - from[ch];
                }
            }
            for (int64_t c = whole ? p.c1 : p.c0; c < p.c1; ++c) {
                q1 += step;
                m1 += part;
                if (m1 >= x) {
                    m1 -= x;
                    ++q1;
                }
                const uint8_t* at0 = table + 3 * row[q0];
                const uint8_t* at1 = m1 ? table + 3 * row[q1] : at0;  // q1 may be X where m1 is 0
                uint32_t* to = sum + 3 * (c - p.c0);
                const uint32_t* from = prefix + 3 * (q0 - lo);
                const uint32_t* upto = prefix + 3 * (q1 - lo);
                for (int ch = 0; ch < 3; ++ch)
                    to[ch] = uint32_t(x) * (upto[ch] - from[ch]) + uint32_t(m1) * at1[ch] - uint32_t(m0) * at0[ch];
                q0 = q1;
                m0 = m1;
            }
            // Rows: image-0 row j spans [j y, (j + 1) y), row r of image k
            // spans [r Y, (r + 1) Y).
            const int64_t y = im.y, from = j * y, to = from + y;
            for (int64_t r = from / Y; r < y && r * Y < to; ++r) {
                // Both factors below 2^32: one multiplication of 32 bits.
                const uint32_t w = uint32_t(std::min(to, (r + 1) * Y) - std::max(from, r * Y)) *
                                   uint32_t(whole ? x : 1);
                std::vector<uint64_t>& acc = p.acc[size_t(r) % p.acc.size()];
                const uint32_t* sum = p.colsum.data();
                uint64_t* a = acc.data();
                for (size_t e = 0, n = acc.size(); e < n; ++e)
                    a[e] += uint64_t(w) * sum[e];
                if ((r + 1) * Y <= to)
                    finish_row(s, p, im, r, acc);
            }
        }
    }
}

enum class Copied { ok, ended, write_failed };

// Template bytes copied through, in pieces as they come: n of them, or
// with n < 0 all to the end of the file.
static Copied copy_through(Source& in, Sink& out, int64_t n, uint8_t* spare, size_t spare_size)
{
    const bool to_end = n < 0;
    while (to_end || n > 0) {
        const size_t want = to_end ? spare_size : size_t(std::min<int64_t>(n, int64_t(spare_size)));
        size_t got = 0;
        const uint8_t* p = take(in, want, spare, got);
        if (got && !put(out, p, got))
            return Copied::write_failed;
        if (got < want)
            return to_end ? Copied::ok : Copied::ended;
        n -= int64_t(got);
    }
    return Copied::ok;
}

namespace {
struct Writer {
    Source& tmpl;
    Sink& out;
    UnstackJob& job;
    int64_t at;  // file offset of the next pixel
    std::vector<uint8_t> spare;
    UnstackVerdict verdict = UnstackVerdict::ok;

    // Puts x new bytes where the template has x bytes of pixels: the
    // picture's (`given`), or the smaller images made anew.
    bool image_row(const uint8_t* row, int64_t x, bool given)
    {
        if (row && at >= int64_t(mip_header_size) && job.pass_over && !job.compare) {
            // Replaced whole: the template's bytes need not be read.
            if (!job.pass_over(tmpl, x)) {
                verdict = UnstackVerdict::template_cut;
                return false;
            }
            at += x;
            if (!put(out, row, size_t(x))) {
                verdict = UnstackVerdict::write_failed;
                return false;
            }
            return true;
        }
        size_t got = 0;
        const uint8_t* old = take(tmpl, size_t(x), spare.data(), got);
        if (int64_t(got) < x) {
            verdict = UnstackVerdict::template_cut;
            return false;
        }
        if (row && given && job.compare && !job.differs)
            job.differs = std::memcmp(row, old, size_t(x)) != 0;
        if (row && at < int64_t(mip_header_size)) {
            const int64_t n = std::min<int64_t>(x, int64_t(mip_header_size) - at);
            for (int64_t i = 0; i < n; ++i)
                if (row[i] != old[i]) {
                    job.header_offset = at + i;
                    verdict = UnstackVerdict::header_changed;
                    return false;
                }
        }
        at += x;
        if (!put(out, row ? row : old, size_t(x))) {
            verdict = UnstackVerdict::write_failed;
            return false;
        }
        return true;
    }
};
}  // namespace

namespace {
// The smaller images made anew: rows of image 0 gathered in batches, each
// batch taken by every band (on the crew's threads, where there are, while
// the next is gathered), and the rows they finish put away until image 0
// has been written.
struct Remake {
    Shrinker s;
    int64_t batch = 0;             // rows of image 0 a batch holds
    std::vector<uint8_t> rows[2];  // the batch being gathered, and the one being taken
    int gathering = 0;
    int64_t gathered = 0, sent = 0;   // rows of the batch gathered; rows of image 0 sent before it
    const uint8_t* taking = nullptr;  // the batch being taken
    int64_t taking_n = 0;
    bool in_flight = false;
    struct Store {
        std::vector<uint8_t> held;
        Stream disk;
        bool spool = false;  // to a scratch file
    };
    std::vector<Store> store;  // of images 1 on
    int err = 0;               // why a scratch file failed
    // Where there are bands on threads, they first fill the grid they
    // share, a part each.
    bool filling = false;
    std::atomic<bool> no_memory{false};
    std::vector<std::vector<uint8_t>> parts;
    Ordered crew;  // last: it stops before the rest goes
};

bool remake_work(void* ctx, size_t slot)
{
    Remake& r = *static_cast<Remake*>(ctx);
    if (r.filling) {
        // The one part that takes memory on the crew's threads: told to
        // the owner, which throws it where it can be caught.
        try {
            if (slot < r.parts.size())
                near_grid_fill_part(r.s.grid, *r.s.colours, r.parts[slot], slot, r.parts.size());
        } catch (const std::bad_alloc&) {
            r.no_memory = true;
        }
    } else {
        shrink_rows(r.s, slot, r.taking, r.taking_n);
    }
    return true;
}

// Waits for the bands' work cut last.
void remake_wait(Remake& r)
{
    for (size_t b = 0; b < r.s.band.size(); ++b) {
        size_t slot;
        ordered_oldest(r.crew, true, slot);  // the work never fails
        ordered_hand_on(r.crew);
    }
}

void remake_begin(Remake& r, const UnstackJob& job)
{
    const MipLayout& L = *job.layout;
    // Batches of about half a MiB: few enough to hand out, small enough to
    // stay in the cache.
    r.batch = std::min(L.Y, job.shrink_batch > 0 ? job.shrink_batch
                                                 : std::clamp<int64_t>((int64_t(1) << 19) / L.X, 16, 1024));
    const unsigned crew = ordered_take(r.crew, job.threads, job.shrink_threads);
    // Three bands a thread: one that is held up (a busy machine) leaves its
    // others to the rest instead of holding up the batch.
    const size_t bands = crew > 0 ? 3 * size_t(crew + 1) : 1;
    shrink_begin(r.s, L, *job.colours, bands, r.batch);
    for (auto& b : r.rows)
        b.resize(size_t(r.batch * L.X));
    r.store.resize(L.x.size() - 1);
    for (size_t k = 1; k < L.x.size(); ++k)
        r.store[k - 1].spool = L.x[k] * L.y[k] > job.hold_smaller;
    ordered_start(r.crew, bands, remake_work, &r, true);
    if (crew > 0) {
        r.filling = true;
        r.parts.resize(std::min<size_t>(bands, NearGrid::coarse_side));
        ordered_cut_some(r.crew, bands);
        remake_wait(r);
        if (r.no_memory)
            throw std::bad_alloc();
        near_grid_join(r.s.grid, r.parts.data(), r.parts.size());
        r.parts = {};
        r.filling = false;
    }
}

bool put_smaller(Remake& r, size_t k, const uint8_t* row, int64_t x)
{
    Remake::Store& st = r.store[k - 1];
    if (st.spool && !st.disk.f && !open_scratch(st.disk))
        st.spool = false;  // held instead, as where the system has no scratch files
    if (!st.spool) {
        st.held.insert(st.held.end(), row, row + x);
        return true;
    }
    if (std::fwrite(row, 1, size_t(x), st.disk.f) != size_t(x)) {
        r.err = errno ? errno : EIO;
        return false;
    }
    return true;
}

// Waits for the batch being taken, and puts away the rows it finished.
bool remake_settle(Remake& r)
{
    if (!r.in_flight)
        return true;
    remake_wait(r);
    r.in_flight = false;
    std::vector<int64_t> before(r.s.img.size());
    for (size_t k = 1; k <= r.s.img.size(); ++k)
        before[k - 1] = shrink_finished(r.s, k);
    shrink_taken(r.s, r.taking_n);
    for (size_t k = 1; k <= r.s.img.size(); ++k)
        for (int64_t row = before[k - 1]; row < shrink_finished(r.s, k); ++row)
            if (!put_smaller(r, k, shrunk_row(r.s, k, row), r.s.img[k - 1].x))
                return false;
    return true;
}

// The rows gathered go to the bands, once the batch before is settled.
bool remake_send(Remake& r)
{
    if (!remake_settle(r))
        return false;
    r.taking = r.rows[r.gathering].data();
    r.taking_n = r.gathered;
    r.sent += r.gathered;
    r.gathering ^= 1;
    r.gathered = 0;
    r.in_flight = true;
    ordered_cut_some(r.crew, r.s.band.size(), r.sent == r.s.L->Y);
    return true;
}

bool remake_row(Remake& r, const uint8_t* row)
{
    const int64_t X = r.s.L->X;
    std::memcpy(r.rows[r.gathering].data() + r.gathered * X, row, size_t(X));
    if (++r.gathered < r.batch && r.sent + r.gathered < r.s.L->Y)
        return true;
    return remake_send(r) && (r.sent < r.s.L->Y || remake_settle(r));
}

// Image k, put away, into the MIP file.
bool remake_write(Remake& r, Writer& w, size_t k)
{
    Remake::Store& st = r.store[k - 1];
    const int64_t x = r.s.img[k - 1].x, y = r.s.img[k - 1].y;
    if (!st.disk.f) {
        for (int64_t row = 0; row < y; ++row)
            if (!w.image_row(st.held.data() + row * x, x, false))
                return false;
        return true;
    }
    if (std::fflush(st.disk.f) != 0 || std::fseek(st.disk.f, 0, SEEK_SET) != 0) {
        r.err = errno ? errno : EIO;
        return false;
    }
    // Read back in pieces of whole rows.
    const int64_t per = std::max<int64_t>(1, (int64_t(1) << 16) / x);
    std::vector<uint8_t> piece(size_t(per * x));
    for (int64_t row = 0; row < y; row += per) {
        const int64_t n = std::min(per, y - row);
        if (std::fread(piece.data(), size_t(x), size_t(n), st.disk.f) != size_t(n)) {
            r.err = std::ferror(st.disk.f) && errno ? errno : EIO;
            return false;
        }
        for (int64_t i = 0; i < n; ++i)
            if (!w.image_row(piece.data() + i * x, x, false))
                return false;
    }
    close_stream(st.disk);  // its space given back at once
    return true;
}
}  // namespace

int64_t next_row_used(LayoutRows& w)
{
    const MipLayout& L = *w.layout;
    if (w.k >= L.x.size() || (w.k > 0 && w.fit != PictureLayout::every_image))
        return 0;
    const int64_t used = L.x[w.k];
    if (++w.in_image == L.y[w.k]) {
        ++w.k;
        w.in_image = 0;
    }
    return used;
}

UnstackVerdict unstack(Source& tmpl, IndexRows rows, Sink& out, UnstackJob& job)
{
    const MipLayout& L = *job.layout;
    Writer w{tmpl, out, job, L.start, std::vector<uint8_t>(size_t(L.X))};
    std::vector<uint8_t> copy(size_t(std::max<int64_t>(L.X, 1 << 16)));
    job.header_offset = -1;
    job.scratch_err = 0;
    job.differs = false;
    switch (copy_through(tmpl, out, L.start, copy.data(), copy.size())) {
    case Copied::ok: break;
    case Copied::ended: return UnstackVerdict::template_cut;
    case Copied::write_failed: return UnstackVerdict::write_failed;
    }

    const int64_t height = job.fit == PictureLayout::every_image ? L.Z : L.Y;
    const bool remake = job.fit == PictureLayout::first_image && !job.keep_smaller && L.x.size() > 1;
    Remake again;
    if (remake)
        remake_begin(again, job);
    const auto scratch_failed = [&] {
        job.scratch_err = again.err;
        return UnstackVerdict::scratch_failed;
    };

    // The picture's rows in order: image k's band, then the next; every
    // row is taken, fill included, so that a cut picture is always seen.
    LayoutRows walk{&L, job.fit};
    for (int64_t r = 0; r < height; ++r) {
        const int64_t used = next_row_used(walk);
        const uint8_t* row = rows.next(rows.ctx, used);
        if (!row)
            return UnstackVerdict::picture_failed;
        if (used) {
            if (!w.image_row(row, used, true))
                return w.verdict;
            if (remake && !remake_row(again, row))
                return scratch_failed();
        }
    }
    if (job.fit == PictureLayout::first_image)
        for (size_t i = 1; i < L.x.size(); ++i) {
            if (remake) {
                if (!remake_write(again, w, i))
                    return again.err ? scratch_failed() : w.verdict;
                continue;
            }
            for (int64_t r = 0; r < L.y[i]; ++r)
                if (!w.image_row(nullptr, L.x[i], false))
                    return w.verdict;
        }
    if (copy_through(tmpl, out, -1, copy.data(), copy.size()) != Copied::ok || !drain(out))
        return UnstackVerdict::write_failed;
    return UnstackVerdict::ok;
}
