#include "formats/png/read.h"

#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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
    int64_t made = 0;       // rows decoded into the ring
    int64_t freed = 0;      // rows before it given and done with
    int64_t want_made = 0;  // png_row sleeps until `made` reaches it
    int64_t want_freed = 0; // the thread sleeps until `freed` reaches it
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

const uint8_t* png_row(PngReader& r, PictureError& err)
{
    err = {};
    if (r.row >= r.pic.height)
        return nullptr;
    if (r.ahead)
        return row_ahead(r, err);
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

void png_end(PngReader& r) { r.ahead.reset(); }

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
