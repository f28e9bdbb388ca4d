#include "formats/mip/unstack.h"

#include <algorithm>
#include <cstring>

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

void shrink_begin(Shrinker& s, const MipLayout& L, ColourMap& colours)
{
    s = Shrinker{};
    s.L = &L;
    s.colours = &colours;
    s.prefix.assign(size_t(L.X + 1) * 3, 0);
    for (size_t k = 1; k < L.x.size(); ++k) {
        Shrinker::Image im;
        im.x = L.x[k];
        im.y = L.y[k];
        im.colsum.assign(size_t(im.x) * 3, 0);
        for (auto& a : im.acc)
            a.assign(size_t(im.x) * 3, 0);
        // Not reserved: it grows with the rows that come, so that a header
        // that promises more than the picture holds costs nothing.
        s.img.push_back(std::move(im));
    }
}

static int64_t squared(const uint8_t* a, const uint8_t* b)
{
    int64_t d = 0;
    for (int ch = 0; ch < 3; ++ch)
        d += (int64_t(a[ch]) - b[ch]) * (int64_t(a[ch]) - b[ch]);
    return d;
}

// The colours that may be the nearest to a point p within half a unit of
// `q` in each channel, `c` the nearest to q: p lies within sqrt(3)/2 of q,
// so any colour nearer p than c lies within |q - c| + sqrt(3) of q. Of
// those, each colour's lowest index, in order; none for more than fit.
static void candidates_round(ColourMap& m, const uint8_t q[3], uint8_t c, Shrinker::Near& e)
{
    const int64_t d1 = squared(q, m.table + 3 * c);
    e.n = 0;
    for (int i = 0; i < 256; ++i) {
        const uint8_t* t = m.table + 3 * i;
        // sqrt(d) <= sqrt(d1) + sqrt(3), in integers.
        const int64_t gap = squared(q, t) - d1 - 3;
        if (gap > 0 && gap * gap > 12 * d1)
            continue;
        bool exact;
        if (nearest_index(m, t[0], t[1], t[2], exact) != i)
            continue;  // a colour repeated: its lowest index stands for it
        if (e.n == sizeof e.index) {
            e.n = 0;
            return;
        }
        e.index[e.n++] = uint8_t(i);
    }
}

// The table's nearest colour to acc / area, ties to the lowest index.
static uint8_t nearest_to_average(Shrinker& s, const uint64_t* acc, uint64_t area)
{
    uint8_t q[3];
    int64_t rest[3];  // acc - area q: area times the average's part past q
    bool whole = true;
    for (int ch = 0; ch < 3; ++ch) {
        q[ch] = uint8_t((acc[ch] + area / 2) / area);
        rest[ch] = int64_t(acc[ch]) - int64_t(area * q[ch]);
        whole &= rest[ch] == 0;
    }
    bool exact;
    const uint8_t c = nearest_index(*s.colours, q[0], q[1], q[2], exact);
    if (whole)
        return c;
    // The colours that can be nearest are found once for each rounding:
    // most often c alone, else a few, compared exactly.
    if (!s.near)
        s.near.reset(new Shrinker::Near[size_t(1) << Shrinker::near_bits]());
    const uint32_t key = (uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2]) + 1;
    Shrinker::Near& e = s.near[size_t(((key - 1) * 2654435761u) >> (32 - Shrinker::near_bits))];
    if (e.key != key) {
        e.key = key;
        candidates_round(*s.colours, q, c, e);
    }
    if (e.n == 1)
        return c;
    // area |p - t|^2 = area |q - t|^2 + 2 rest . (q - t) + area |p - q|^2,
    // whose last term is the same for every t: the rest is compared, in
    // integers (area below 2^40: no overflow).
    const uint8_t* table = s.colours->table;
    int best = 0;
    int64_t best_d = INT64_MAX;
    for (unsigned k = 0; k < (e.n ? e.n : 256u); ++k) {
        const int i = e.n ? e.index[k] : int(k);
        const uint8_t* t = table + 3 * i;
        int64_t d = int64_t(area) * squared(q, t);
        for (int ch = 0; ch < 3; ++ch)
            d += 2 * rest[ch] * (int64_t(q[ch]) - t[ch]);
        if (d < best_d) {  // strictly, in index order: ties keep the lower index
            best_d = d;
            best = i;
        }
    }
    return uint8_t(best);
}

static void finish_row(Shrinker& s, Shrinker::Image& im, std::vector<uint64_t>& acc)
{
    const uint64_t area = uint64_t(s.L->X) * uint64_t(s.L->Y);
    for (int64_t c = 0; c < im.x; ++c)
        im.pixels.push_back(nearest_to_average(s, &acc[size_t(3 * c)], area));
    std::fill(acc.begin(), acc.end(), 0);
}

void shrink_row(Shrinker& s, const uint8_t* row)
{
    const int64_t X = s.L->X, Y = s.L->Y, j = s.j++;
    const uint8_t* table = s.colours->table;
    // The colours of the row summed from its left end, so that what any
    // span of it holds is a difference: prefix[i] is the sum of pixels 0
    // to i - 1.
    uint64_t* prefix = s.prefix.data();
    prefix[0] = prefix[1] = prefix[2] = 0;
    for (int64_t i = 0; i < X; ++i) {
        const uint8_t* rgb = table + 3 * row[i];
        for (int ch = 0; ch < 3; ++ch)
            prefix[3 * (i + 1) + ch] = prefix[3 * i + ch] + rgb[ch];
    }
    for (Shrinker::Image& im : s.img) {
        // Columns: pixel c of image k spans [c X, (c + 1) X) in units of
        // 1/x of image 0's pixels. The sum up to a point t = q x + m of
        // them (q whole pixels and m units of pixel q) is x prefix[q] + m
        // times pixel q's colour.
        const int64_t x = im.x;
        uint64_t* sum = im.colsum.data();
        int64_t q0 = 0, m0 = 0;  // where pixel c starts
        for (int64_t c = 0; c < x; ++c) {
            const int64_t t = (c + 1) * X, q1 = t / x, m1 = t % x;
            const uint8_t* at0 = table + 3 * row[q0];
            const uint8_t* at1 = m1 ? table + 3 * row[q1] : at0;  // q1 may be X where m1 is 0
            for (int ch = 0; ch < 3; ++ch)
                sum[3 * c + ch] = uint64_t(x) * (prefix[3 * q1 + ch] - prefix[3 * q0 + ch]) + uint64_t(m1) * at1[ch] -
                                  uint64_t(m0) * at0[ch];
            q0 = q1;
            m0 = m1;
        }
        // Rows: image-0 row j spans [j y, (j + 1) y), row r of image k
        // spans [r Y, (r + 1) Y).
        const int64_t y = im.y, from = j * y, to = from + y;
        for (int64_t r = from / Y; r < y && r * Y < to; ++r) {
            const uint64_t w = uint64_t(std::min(to, (r + 1) * Y) - std::max(from, r * Y));
            std::vector<uint64_t>& acc = im.acc[r % 4];
            for (size_t n = 0; n < acc.size(); ++n)
                acc[n] += w * im.colsum[n];
            if ((r + 1) * Y <= to)
                finish_row(s, im, acc);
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

UnstackVerdict unstack(Source& tmpl, IndexRows rows, Sink& out, UnstackJob& job)
{
    const MipLayout& L = *job.layout;
    Writer w{tmpl, out, job, L.start, std::vector<uint8_t>(size_t(L.X))};
    std::vector<uint8_t> copy(size_t(std::max<int64_t>(L.X, 1 << 16)));
    job.header_offset = -1;
    job.differs = false;
    switch (copy_through(tmpl, out, L.start, copy.data(), copy.size())) {
    case Copied::ok: break;
    case Copied::ended: return UnstackVerdict::template_cut;
    case Copied::write_failed: return UnstackVerdict::write_failed;
    }

    const int64_t height = job.fit == PictureLayout::every_image ? L.Z : L.Y;
    const bool remake = job.fit == PictureLayout::first_image && !job.keep_smaller && L.x.size() > 1;
    Shrinker shrinker;
    if (remake)
        shrink_begin(shrinker, L, *job.colours);

    // The picture's rows in order: image k's band, then the next; every
    // row is taken, fill included, so that a cut picture is always seen.
    size_t k = 0;
    int64_t row_in_image = 0;
    for (int64_t r = 0; r < height; ++r) {
        const bool read = k < L.x.size() && (k == 0 || job.fit == PictureLayout::every_image);
        const uint8_t* row = rows.next(rows.ctx, read ? L.x[k] : 0);
        if (!row)
            return UnstackVerdict::picture_failed;
        if (read) {
            if (!w.image_row(row, L.x[k], true))
                return w.verdict;
            if (remake)
                shrink_row(shrinker, row);
            if (++row_in_image == L.y[k]) {
                ++k;
                row_in_image = 0;
            }
        }
    }
    if (job.fit == PictureLayout::first_image)
        for (size_t i = 1; i < L.x.size(); ++i) {
            const uint8_t* pixels = remake ? shrunk(shrinker, i).data() : nullptr;
            for (int64_t r = 0; r < L.y[i]; ++r)
                if (!w.image_row(pixels ? pixels + r * L.x[i] : nullptr, L.x[i], false))
                    return w.verdict;
        }
    if (copy_through(tmpl, out, -1, copy.data(), copy.size()) != Copied::ok || !drain(out))
        return UnstackVerdict::write_failed;
    return UnstackVerdict::ok;
}
