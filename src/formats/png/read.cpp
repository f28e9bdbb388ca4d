#include "formats/png/read.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/ordered.h"
#include "formats/png/libpng.h"

// Told apart without libpng, so that a PCX picture does not load it.
bool png_signature(const uint8_t* b, size_t n)
{
    static const uint8_t mark[png_signature_size] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return n >= png_signature_size && std::memcmp(b, mark, png_signature_size) == 0;
}

bool png_supported() { return true; }

// libpng reports errors by a long jump back into the function that set it
// up: those functions hold nothing that needs a destructor.
[[noreturn]] static void on_error(png_structp png, png_const_charp message)
{
    auto& r = *static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(r.why, sizeof r.why, "%s", message);
    png_longjmp(png, 1);
}

static void on_warning(png_structp, png_const_charp) {}

static void read_from_source(png_structp png, png_bytep data, size_t n)
{
    auto& r = *static_cast<PngReader*>(png_get_io_ptr(png));
    Source& s = *r.in;
    // A chunk's length and type are read together, 8 bytes.
    uint8_t* const head = n == 8 ? data : nullptr;
    while (n > 0) {
        if (s.avail == 0 && !(s.refill && s.refill(s, false) && s.avail > 0)) {
            r.cut = true;  // told apart from libpng's own errors: a cut file
            png_error(png, "the file ends");
        }
        const size_t part = s.avail < n ? s.avail : n;
        std::memcpy(data, s.next, part);
        s.next += part;
        s.avail -= part;
        data += part;
        n -= part;
    }
    if (head)
        std::memcpy(r.chunk_head, head, 8);
}

static PictureError error_of(const PngReader& r)
{
    if (r.cut)
        return picture_error(PictureVerdict::cut, "the PNG picture is cut short");
    return picture_error(PictureVerdict::malformed, std::string("damaged PNG picture: ") + r.why);
}

static png_structp png_of(PngReader& r) { return static_cast<png_structp>(r.png); }
static png_infop info_of(PngReader& r) { return static_cast<png_infop>(r.info); }

// Sets up the transformations; false after a long jump.
static bool read_header(PngReader& r)
{
    png_structp png = png_of(r);
    png_infop info = info_of(r);
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    const png_byte type = png_get_color_type(png, info);
    const png_byte depth = png_get_bit_depth(png, info);
    r.stored_type = type;
    r.stored_depth = depth;
    // Indices are given as they are, not turned into colours by libpng:
    // they may pass to the MIP file unchanged, and libpng makes an index
    // past the palette black, where it is a damaged picture.
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &pal, &n) && pal)
            for (int i = 0; i < n && i < 256; ++i) {
                r.pic.table[3 * i] = pal[i].red;
                r.pic.table[3 * i + 1] = pal[i].green;
                r.pic.table[3 * i + 2] = pal[i].blue;
            }
        r.pic.indexed = true;
        r.colours = n < 256 ? n : 256;
        if (depth < 8)
            png_set_packing(png);
    }
    if ((type & PNG_COLOR_MASK_COLOR) == 0) {
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (depth == 16)
        png_set_strip_16(png);
    png_set_strip_alpha(png);
    r.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (r.interlaced)
        png_set_interlace_handling(png);
    png_read_update_info(png, info);
    r.channels = png_get_channels(png, info);
    r.pic.width = png_get_image_width(png, info);
    r.pic.height = png_get_image_height(png, info);
    return true;
}

PictureError png_begin(PngReader& r, Source& in)
{
    png_close(r);
    r.in = &in;
    r.row = 0;
    r.why[0] = 0;
    r.cut = false;
    r.pic = PictureInfo{};
    r.colours = 0;
    r.stored_type = -1;
    r.stored_depth = 0;
    std::memset(r.chunk_head, 0, sizeof r.chunk_head);
    std::string why;
    if (!png_library_open(&why))
        return picture_error(PictureVerdict::unsupported, "PNG pictures cannot be read: " + why);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    r.png = png;
    r.info = info;
    if (!info)
        return picture_error(PictureVerdict::malformed, "no memory for the PNG library");
    png_set_read_fn(png, &r, read_from_source);
    png_set_user_limits(png, uint32_t(max_picture_side), uint32_t(max_picture_side));
    if (!read_header(r))
        return error_of(r);
    const bool indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (png_get_bit_depth(png, info) != 8 || (indexed ? r.channels != 1 : r.channels != 3 && r.channels != 4))
        return picture_error(PictureVerdict::unsupported, "a kind of PNG picture not read here");
    if (r.interlaced && uint64_t(r.pic.width) * uint64_t(r.pic.height) > max_interlaced_pixels)
        return picture_error(PictureVerdict::unsupported,
                             "an interlaced PNG picture this large is not read: save it without interlacing");
    r.raw.resize(size_t(r.pic.width) * size_t(r.channels) * size_t(r.interlaced ? r.pic.height : 1));
    r.rgb.resize(r.pic.indexed ? 0 : size_t(r.pic.width) * 3);
    return {};
}

static bool read_whole(PngReader& r)
{
    png_structp png = png_of(r);
    if (setjmp(png_jmpbuf(png)))
        return false;
    const int passes = png_set_interlace_handling(png);
    const size_t stride = size_t(r.pic.width) * size_t(r.channels);
    for (int p = 0; p < passes; ++p)
        for (int64_t y = 0; y < r.pic.height; ++y)
            png_read_row(png, r.raw.data() + size_t(y) * stride, nullptr);
    return true;
}

static bool read_one(PngReader& r, uint8_t* into)
{
    png_structp png = png_of(r);
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, into, nullptr);
    return true;
}

static bool read_end(PngReader& r)
{
    png_structp png = png_of(r);
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_end(png, nullptr);
    return true;
}

// Whether every index of a row lies in the palette: its largest, which
// the compiler takes 32 at a time, against the palette's length.
static bool indices_in_palette(const uint8_t* raw, size_t n, int colours)
{
    if (colours >= 256)
        return true;
    uint8_t most = 0;
    for (size_t i = 0; i < n; ++i)
        most = raw[i] > most ? raw[i] : most;
    return most < colours;
}

// Row `y` of a picture that is not interlaced into `out` (width indices,
// or width times R, G, B), the rest of the file read behind the last: the
// one way rows are read, on the caller's thread or ahead of it.
static PictureError decode_row(PngReader& r, int64_t y, uint8_t* out)
{
    const size_t W = size_t(r.pic.width);
    uint8_t* into = r.channels == 4 ? r.raw.data() : out;
    if (!read_one(r, into) || (y + 1 == r.pic.height && !read_end(r)))
        return error_of(r);
    if (r.channels == 1 && !indices_in_palette(into, W, r.colours))
        // The words of the Windows build's reader.
        return picture_error(PictureVerdict::malformed,
                             "damaged PNG picture: a pixel's index is past the end of the palette");
    if (r.channels == 4)
        for (size_t i = 0; i < W; ++i)
            std::memcpy(out + 3 * i, into + 4 * i, 3);
    return {};
}

// The rows decoded on a thread of their own into a ring of rows: the
// thread fills the slots behind those png_row still holds, png_row gives
// them in order. Each side sleeps until half the ring is ready for it, not
// for every row: a picture's rows take microseconds each.
struct PngAhead {
    PngReader* r = nullptr;
    size_t stride = 0, slots = 0;
    std::unique_ptr<uint8_t[]> ring;
    std::mutex m;
    std::condition_variable made_more, freed_more;
    int64_t made = 0;        // rows decoded into the ring
    int64_t freed = 0;       // rows before it given and done with
    int64_t want_made = 0;   // png_row sleeps until `made` reaches it
    int64_t want_freed = 0;  // the thread sleeps until `freed` reaches it
    bool row_waits = false, thread_waits = false;
    bool stop = false;
    bool failed = false;  // the row `made` did not come, for `err`
    PictureError err;
    std::thread t;
    ~PngAhead()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        freed_more.notify_one();
        if (t.joinable())
            t.join();
    }
};

static void decode_ahead(PngAhead& a)
{
    PngReader& r = *a.r;
    const int64_t H = r.pic.height;
    for (int64_t y = 0; y < H; ++y) {
        {
            std::unique_lock<std::mutex> lock(a.m);
            if (!a.stop && y - a.freed >= int64_t(a.slots)) {
                a.want_freed = y - int64_t(a.slots) + 1 + int64_t(a.slots / 2);
                a.thread_waits = true;
                a.freed_more.wait(lock, [&] { return a.stop || a.freed >= a.want_freed; });
                a.thread_waits = false;
            }
            if (a.stop)
                return;
        }
        const PictureError e = decode_row(r, y, a.ring.get() + size_t(y) % a.slots * a.stride);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(a.m);
            if (failed(e)) {
                a.failed = true;
                a.err = e;
            } else {
                a.made = y + 1;
            }
            wake = a.row_waits && (a.failed || a.made >= a.want_made);
        }
        if (wake)
            a.made_more.notify_one();
        if (failed(e))
            return;
    }
}

// Row r.row from the ring, the one before it let go.
static const uint8_t* row_ahead(PngReader& r, PictureError& err)
{
    PngAhead& a = *r.ahead;
    const int64_t y = r.row;
    std::unique_lock<std::mutex> lock(a.m);
    a.freed = y;
    if (a.thread_waits && a.freed >= a.want_freed) {
        lock.unlock();
        a.freed_more.notify_one();
        lock.lock();
    }
    if (a.made <= y && !a.failed) {
        a.want_made = std::min(r.pic.height, y + int64_t(a.slots / 2));
        a.row_waits = true;
        a.made_more.wait(lock, [&] { return a.failed || a.made >= a.want_made; });
        a.row_waits = false;
    }
    if (a.made <= y) {
        err = a.err;
        return nullptr;
    }
    ++r.row;
    return a.ring.get() + size_t(y) % a.slots * a.stride;
}

// The image data cut where its writer flushed: the bands of rows that
// mip2pcx writes are each deflated on their own, ending in an empty stored
// block (0, 0, 255, 255) behind which nothing refers back, so each can be
// inflated by itself. Anything that is not so, or not plainly right, is
// left to libpng, which reads the file anew: the bands' reader never
// refuses a picture, nor gives a row that libpng would not.
struct PngBand {
    std::vector<uint8_t> in;  // its codes
    std::unique_ptr<uint8_t[]> out;
    size_t cap = 0, made = 0;  // of `out`: its size, the bytes inflated
    bool last = false;         // ends the stream, its check behind it
    bool ok = false;           // inflated, and ending as a band must
    uint32_t check = 0;        // the stream's, behind the last band
    uLong adler = 0;           // of what it inflated to
};

// A band's codes or what they inflate to past these are not a band of
// ours: libpng reads the picture.
constexpr size_t band_in_most = size_t(1) << 20, band_out_most = size_t(4) << 20;

struct PngBands {
    uint64_t idat_left = 0;  // of the current IDAT chunk's bytes
    uLong crc = 0;           // of the current chunk so far
    int header_left = 2;     // of the stream's two header bytes
    uint8_t header[2] = {};
    uint32_t recent = 1;             // the last four bytes of codes, the newest lowest
    bool ended = false;              // IEND read: no band follows
    bool doubt = false;              // libpng must read the picture
    size_t bpp = 1, stride = 0;      // bytes a pixel, and a row's behind its filter byte
    std::vector<uint8_t> cur, prev;  // the row being made and the one before, filter byte first
    std::vector<uint8_t> rgb;        // a row of R, G, B from R, G, B, alpha
    size_t at = 0;                   // of the oldest band's bytes, those taken
    bool ready = false;              // the oldest band is inflated
    bool finished = false;           // the last band has been taken whole
    uLong adler = 1;                 // of the bands taken
    uint32_t check = 0;
    std::unique_ptr<PngBand[]> ring;
    Ordered o;  // last: its crew stops before the bands go
};

static uint32_t be32(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

static bool take_exactly(Source& s, uint8_t* into, size_t n)
{
    size_t got = 0;
    const uint8_t* p = take(s, n, into, got);
    if (got != n)
        return false;
    if (p != into)
        std::memcpy(into, p, n);
    return true;
}

// The chunk's CRC behind its data, then the next chunk's header: true
// where it is more image data or the end mark (`q.ended`).
static bool next_chunk(Source& s, PngBands& q)
{
    uint8_t b[12];
    if (!take_exactly(s, b, 4) || be32(b) != uint32_t(q.crc) || !take_exactly(s, b, 8))
        return false;
    const uint32_t len = be32(b);
    q.crc = crc32(crc32(0, nullptr, 0), b + 4, 4);
    // An empty one, which may follow the stream's end, is libpng's to judge.
    if (std::memcmp(b + 4, "IDAT", 4) == 0 && len > 0 && len < (uint32_t(1) << 31)) {
        q.idat_left = len;
        return true;
    }
    // The end mark, whole: libpng reads nothing behind it.
    if (std::memcmp(b + 4, "IEND", 4) != 0 || len != 0 || !take_exactly(s, b, 4) || be32(b) != uint32_t(q.crc))
        return false;
    q.ended = true;
    return true;
}

// The next band's codes into `b`: up to and with the next 0, 0, 255, 255,
// or to the end of the image data. False where it cannot be cut so.
static bool cut_band(PngReader& r, PngBands& q, PngBand& b)
{
    Source& s = *r.in;
    b.in.clear();
    b.last = b.ok = false;
    b.made = 0;
    for (;;) {
        if (q.idat_left == 0) {
            if (!next_chunk(s, q))
                return false;
            if (q.ended) {
                b.last = true;
                return q.header_left == 0;
            }
            continue;
        }
        if (s.avail == 0 && !(s.refill && s.refill(s, false) && s.avail > 0))
            return false;
        // No more than a band may hold, and a byte.
        size_t n = std::min({s.avail, size_t(q.idat_left), band_in_most + 3 - b.in.size()});
        const uint8_t* p = s.next;
        size_t skip = 0;
        while (q.header_left > 0 && skip < n) {
            q.header[2 - q.header_left--] = p[skip++];
            // Deflate, a window of 32 KiB (libpng's largest: a stream that
            // declares less is libpng's to judge), no dictionary.
            if (q.header_left == 0 &&
                (q.header[0] != 0x78 || (q.header[1] & 0x20) != 0 || (q.header[0] * 256 + q.header[1]) % 31 != 0))
                return false;
        }
        // Where the flush mark ends, in these bytes or across the last.
        size_t cut = 0;
        uint32_t recent = q.recent;
        for (size_t i = skip; i < n && i < skip + 3 && !cut; ++i)
            if ((recent = recent << 8 | p[i]) == 0x0000FFFFu)
                cut = i + 1;
        // The last of its bytes found first: one byte in 256 of codes is
        // 255, and memchr passes over the rest fastest.
        for (size_t i = skip + 3; !cut && i < n;) {
            const void* f = std::memchr(p + i, 0xFF, n - i);
            if (!f)
                break;
            i = size_t(static_cast<const uint8_t*>(f) - p);
            if (p[i - 1] == 0xFF && p[i - 2] == 0 && p[i - 3] == 0)
                cut = i + 1;
            ++i;
        }
        const size_t used = cut ? cut : n;
        for (size_t i = std::max(skip, used >= 4 ? used - 4 : 0); i < used; ++i)
            q.recent = q.recent << 8 | p[i];
        q.crc = crc32(q.crc, p, uInt(used));
        b.in.insert(b.in.end(), p + skip, p + used);
        s.next += used;
        s.avail -= used;
        q.idat_left -= used;
        if (b.in.size() > band_in_most)
            return false;
        if (cut)
            return true;
    }
}

// The crew's work: a band inflated by itself. Whether it ends as it must
// is the owner's to judge, in order.
static bool inflate_band(void* ctx, size_t slot)
{
    PngBand& b = static_cast<PngBands*>(ctx)->ring[slot];
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return true;  // not ok: libpng reads it
    z.next_in = b.in.data();
    z.avail_in = uInt(b.in.size());
    int ret = Z_OK;
    for (;;) {
        if (b.made == b.cap) {
            if (b.cap >= band_out_most)
                break;
            const size_t cap = std::min(band_out_most, std::max(b.cap * 2, b.in.size() * 4 + 4096));
            std::unique_ptr<uint8_t[]> more(new (std::nothrow) uint8_t[cap]);
            if (!more)
                break;
            if (b.made)
                std::memcpy(more.get(), b.out.get(), b.made);
            b.out = std::move(more);
            b.cap = cap;
        }
        z.next_out = b.out.get() + b.made;
        z.avail_out = uInt(b.cap - b.made);
        ret = inflate(&z, Z_NO_FLUSH);
        b.made = size_t(z.next_out - b.out.get());
        if (ret != Z_OK || (z.avail_in == 0 && z.avail_out != 0))
            break;
    }
    // The last band ends the stream, its check behind it; any other, all
    // its codes taken, stands where a block begins, on a byte's bound, the
    // stream not at its last block.
    if (b.last)
        b.ok = ret == Z_STREAM_END && z.avail_in == 4;
    else
        b.ok = (ret == Z_OK || ret == Z_BUF_ERROR) && z.avail_in == 0 && z.data_type == 128;
    if (b.ok && b.last)
        b.check = be32(z.next_in);
    if (b.ok)
        b.adler = adler32(adler32(0, nullptr, 0), b.out.get(), uInt(b.made));
    inflateEnd(&z);
    return true;
}

// Cuts bands into the free slots once half of them are free, and gives
// them to the crew together. False where one cannot be cut.
static bool cut_bands(PngReader& r, PngBands& q)
{
    Ordered& o = q.o;
    const size_t free = o.slots - size_t(o.cut - o.handed);
    if (q.ended || (free < o.slots / 2 && o.cut > o.handed))
        return true;
    size_t n = 0;
    bool ok = true;
    for (; n < free && !q.ended; ++n)
        if (!(ok = cut_band(r, q, q.ring[size_t((o.cut + n) % o.slots)])))
            break;
    ordered_cut_some(o, n, q.ended);
    return ok;
}

// The file read anew by libpng from its start, the rows given passed
// over: the rest of the rows, and the error, are libpng's.
static const uint8_t* read_anew(PngReader& r, PictureError& err)
{
    const int64_t given = r.row;
    r.bands.reset();
    Source* in = r.reopen ? r.reopen(r.reopen_ctx) : nullptr;
    if (!in) {
        err = picture_error(PictureVerdict::cut, "the PNG picture is cut short");
        return nullptr;
    }
    if (err = png_begin(r, *in); failed(err))
        return nullptr;
    while (r.row < given)
        if (!png_row(r, err))
            return nullptr;
    return png_row(r, err);
}

// The filters undone, as PNG defines them, into `row` (filter byte first)
// from the row before.
static bool unfilter(uint8_t* row, const uint8_t* before, size_t n, size_t bpp)
{
    uint8_t* x = row + 1;
    const uint8_t* b = before + 1;
    switch (row[0]) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < n; ++i)
            x[i] = uint8_t(x[i] + x[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < n; ++i)
            x[i] = uint8_t(x[i] + b[i]);
        return true;
    case 3:
        for (size_t i = 0; i < n; ++i)
            x[i] = uint8_t(x[i] + ((i >= bpp ? x[i - bpp] : 0) + b[i]) / 2);
        return true;
    case 4:
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? x[i - bpp] : 0, c = i >= bpp ? b[i - bpp] : 0, up = b[i];
            const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
            x[i] = uint8_t(x[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? up : c));
        }
        return true;
    default: return false;
    }
}

// The next row from the bands: gathered, unfiltered and judged; where
// anything is not as it must be, the file is read anew by libpng.
static const uint8_t* band_row(PngReader& r, PictureError& err)
{
    PngBands& q = *r.bands;
    if (q.doubt)
        return read_anew(r, err);
    Ordered& o = q.o;
    size_t got = 0;
    while (got < q.stride) {
        if (!q.ready) {
            if (q.finished || (o.handed == o.cut && (!cut_bands(r, q) || o.handed == o.cut)))
                return read_anew(r, err);
            size_t slot = 0;
            if (!ordered_oldest(o, true, slot) || !q.ring[slot].ok)
                return read_anew(r, err);
            const PngBand& b = q.ring[slot];
            q.adler = adler32_combine(q.adler, b.adler, z_off_t(b.made));
            q.check = b.check;
            q.ready = true;
            q.at = 0;
        }
        PngBand& b = q.ring[size_t(o.handed % o.slots)];
        const size_t k = std::min(b.made - q.at, q.stride - got);
        std::memcpy(q.cur.data() + got, b.out.get() + q.at, k);
        got += k;
        q.at += k;
        if (q.at == b.made) {
            q.finished = b.last;
            ordered_hand_on(o);
            q.ready = false;
            if (!cut_bands(r, q))
                return read_anew(r, err);
        }
    }
    const size_t W = size_t(r.pic.width);
    if (!unfilter(q.cur.data(), q.prev.data(), W * q.bpp, q.bpp))
        return read_anew(r, err);
    const uint8_t* px = q.cur.data() + 1;
    if (r.channels == 1 && !indices_in_palette(px, W, r.colours))
        return read_anew(r, err);
    // Behind the last row: the stream's end and its check, nothing more.
    if (r.row + 1 == r.pic.height && !(q.finished && q.adler == q.check))
        return read_anew(r, err);
    q.cur.swap(q.prev);
    ++r.row;
    if (q.bpp == 4) {
        for (size_t i = 0; i < W; ++i)
            std::memcpy(&q.rgb[3 * i], q.prev.data() + 1 + 4 * i, 3);
        return q.rgb.data();
    }
    return q.prev.data() + 1;
}

bool png_read_bands(PngReader& r, unsigned workers)
{
    if (!r.png || !r.reopen || r.interlaced || r.row != 0 || r.ahead || r.bands || r.pic.height < 1 ||
        r.stored_depth != 8 || std::memcmp(r.chunk_head + 4, "IDAT", 4) != 0)
        return false;
    const size_t bpp = r.stored_type == PNG_COLOR_TYPE_PALETTE ? 1
                       : r.stored_type == PNG_COLOR_TYPE_RGB   ? 3
                       : r.stored_type == PNG_COLOR_TYPE_RGBA  ? 4
                                                               : 0;
    const uint32_t first = be32(r.chunk_head);
    if (!bpp || first >= (uint32_t(1) << 31))
        return false;
    auto q = std::make_shared<PngBands>();
    q->bpp = bpp;
    q->stride = 1 + size_t(r.pic.width) * bpp;
    q->cur.assign(q->stride, 0);
    q->prev.assign(q->stride, 0);  // the row above the first: zeros
    q->rgb.resize(bpp == 4 ? size_t(r.pic.width) * 3 : 0);
    q->idat_left = first;
    q->crc = crc32(crc32(0, nullptr, 0), r.chunk_head + 4, 4);
    // A band being inflated for each thread and one being handed on, in
    // a few MiB: bands of very wide rows are fewer.
    constexpr size_t ring_most = size_t(3) << 20;
    const size_t slots = std::min(size_t(workers) + 1,
                                  std::max(size_t(2), ring_most / std::max(size_t(512) << 10, 2 * q->stride)));
    workers = unsigned(slots - 1);
    q->ring.reset(new PngBand[slots]);
    // Room for a band of mip2pcx's codes at once: grown a piece at a
    // time, each band's codes would leave the smaller blocks behind.
    for (size_t i = 0; i < slots; ++i)
        q->ring[i].in.reserve(size_t(256) << 10);
    // The caller's budget counts the threads; none started are none used.
    ordered_take(q->o, nullptr, workers);
    // This thread cuts the bands as well as handing their rows on: were it
    // to inflate one while it waits, the crew would soon wait for it.
    ordered_start(q->o, slots, inflate_band, q.get(), false);
    r.bands = q;
    if (cut_bands(r, *q))
        return true;
    // A picture whose first band is not one is read by libpng from the
    // start, before any row (where it cannot be, its first row tells why).
    r.bands.reset();
    Source* in = r.reopen(r.reopen_ctx);
    if (in && !failed(png_begin(r, *in)))
        return false;
    r.bands = std::make_shared<PngBands>();
    r.bands->doubt = true;
    return true;
}

const uint8_t* png_row(PngReader& r, PictureError& err)
{
    err = {};
    if (r.row >= r.pic.height)
        return nullptr;
    if (r.ahead)
        return row_ahead(r, err);
    if (r.bands)
        return band_row(r, err);
    if (!r.interlaced) {
        uint8_t* out = r.channels == 4 ? r.rgb.data() : r.raw.data();
        if (err = decode_row(r, r.row, out); failed(err))
            return nullptr;
        ++r.row;
        return out;
    }
    if (r.row == 0 && !read_whole(r)) {
        err = error_of(r);
        return nullptr;
    }
    const size_t W = size_t(r.pic.width);
    const uint8_t* raw = r.raw.data() + size_t(r.row) * W * size_t(r.channels);
    ++r.row;
    if (r.row == r.pic.height && !read_end(r)) {
        err = error_of(r);
        return nullptr;
    }
    if (r.channels == 3)
        return raw;
    if (r.channels == 1) {
        if (!indices_in_palette(raw, W, r.colours)) {
            err = picture_error(PictureVerdict::malformed,
                                "damaged PNG picture: a pixel's index is past the end of the palette");
            return nullptr;
        }
        return raw;
    }
    for (size_t i = 0; i < W; ++i)
        std::memcpy(&r.rgb[3 * i], raw + 4 * i, 3);
    return r.rgb.data();
}

bool png_read_ahead(PngReader& r)
{
    if (!r.png || r.interlaced || r.row != 0 || r.ahead || r.pic.height < 1)
        return false;
    auto a = std::make_shared<PngAhead>();
    a->r = &r;
    a->stride = size_t(r.pic.width) * (r.pic.indexed ? 1 : 3);
    // Enough rows that each side sleeps seldom, in a little memory.
    constexpr size_t ring_bytes = size_t(1) << 20;
    a->slots = std::clamp(ring_bytes / a->stride, size_t(4), size_t(64));
    a->ring.reset(new uint8_t[a->slots * a->stride]);  // unset: each row is written before it is given
    try {
        a->t = std::thread(decode_ahead, std::ref(*a));
    } catch (const std::system_error&) {
        return false;
    }
    r.ahead = std::move(a);
    return true;
}

void png_end(PngReader& r)
{
    r.ahead.reset();
    r.bands.reset();
}

void png_close(PngReader& r)
{
    png_end(r);  // its thread holds libpng's structures
    if (r.png) {
        png_structp png = png_of(r);
        png_infop info = info_of(r);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    r.png = nullptr;
    r.info = nullptr;
}
