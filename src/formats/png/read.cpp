#include "formats/png/read.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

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

static bool read_one(PngReader& r)
{
    png_structp png = png_of(r);
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, r.raw.data(), nullptr);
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

const uint8_t* png_row(PngReader& r, PictureError& err)
{
    err = {};
    if (r.row >= r.pic.height)
        return nullptr;
    if (r.interlaced ? r.row == 0 && !read_whole(r) : !read_one(r)) {
        err = error_of(r);
        return nullptr;
    }
    const size_t W = size_t(r.pic.width);
    const uint8_t* raw = r.raw.data() + (r.interlaced ? size_t(r.row) * W * size_t(r.channels) : 0);
    ++r.row;
    if (r.row == r.pic.height && !read_end(r)) {
        err = error_of(r);
        return nullptr;
    }
    if (r.channels == 3)
        return raw;
    if (r.channels == 1) {
        for (size_t i = 0; i < W; ++i)
            if (raw[i] >= r.colours) {
                // The words of the Windows build's reader.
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

void png_close(PngReader& r)
{
    if (r.png) {
        png_structp png = png_of(r);
        png_infop info = info_of(r);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    r.png = nullptr;
    r.info = nullptr;
}
