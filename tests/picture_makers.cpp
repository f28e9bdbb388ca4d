/*
 * Builds PCX and PNG files in memory from descriptions of their pixels, and decodes PNG bytes
 * again. The PCX maker fills a 128-byte header, lays the pixels out plane by plane, run-length
 * codes them and appends the table. The PNG maker gives libpng whole rows, and a write callback
 * gathers what libpng produces. Decoding goes the other way: a read callback feeds libpng from the
 * given bytes. A libpng error is thrown when writing, but becomes text in the result when reading.
 */
#include "picture_makers.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

// Low byte first, as PCX stores its numbers; bits above the sixteenth are dropped.
static void put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

Bytes make_pcx(const PcxMade& p)
{
    const size_t bpl = size_t(p.width) + p.padding;
    Bytes f(128, 0);
    f[0] = 10;
    f[1] = uint8_t(p.version);
    f[2] = 1;
    f[3] = uint8_t(p.bits);
    put16(f, 4, p.xmin);
    put16(f, 6, p.ymin);
    // The window's far corner is inclusive: xmin 5 and width 10 give 14.
    put16(f, 8, unsigned(p.xmin + p.width - 1));
    put16(f, 10, unsigned(p.ymin + p.height - 1));
    f[65] = uint8_t(p.planes);
    put16(f, 66, unsigned(bpl));
    put16(f, 68, 1);
    // Scan lines: each plane's bytes, then padding (which a reader must
    // pass over; 0x5A, so that a reader that took it would show it).
    Bytes lines;
    // Pixels come interleaved but leave by plane: a row of two RGB pixels becomes R R, G G, B B.
    for (int64_t r = 0; r < p.height; ++r)
        for (int plane = 0; plane < p.planes; ++plane) {
            for (int64_t c = 0; c < p.width; ++c)
                lines.push_back(p.pixels[size_t((r * p.width + c) * p.planes + plane)]);
            lines.insert(lines.end(), p.padding, 0x5A);
        }
    // Runs of up to 63, cut at each line's end unless they may cross it.
    const size_t line = bpl * size_t(p.planes);
    for (size_t i = 0; i < lines.size();) {
        size_t n = 1;
        // The end of the line that holds i: with lines of 12 bytes, i = 13 gives (13 / 12 + 1) *
        // 12 = 24.
        const size_t limit = p.runs_cross_lines ? lines.size() : (i / line + 1) * line;
        while (i + n < limit && n < 63 && lines[i + n] == lines[i])
            ++n;
        // A byte of 192 or more reads as a count, so even a single one needs a count before it:
        // 200 is written as 193, 200. The count has six bits, hence the limit of 63.
        if (n > 1 || lines[i] >= 192)
            f.push_back(uint8_t(192 + n));
        f.push_back(lines[i]);
        i += n;
    }
    // The marker 12 and the 768 table bytes come last, because readers look for them 769 bytes
    // from the end.
    if (p.planes == 1 && p.bits == 8) {
        f.push_back(12);
        f.insert(f.end(), p.table.begin(), p.table.end());
    }
    return f;
}

// Red equals the index, so no two entries can match. Entry 7 is 7, 14, 248: the green 7 * 37 + 11
// = 270 wraps to 14.
Bytes unique_table()
{
    Bytes t(768);
    for (int i = 0; i < 256; ++i) {
        t[size_t(3 * i)] = uint8_t(i);
        t[size_t(3 * i + 1)] = uint8_t(i * 37 + 11);
        t[size_t(3 * i + 2)] = uint8_t(255 - i);
    }
    return t;
}

// libpng is Linux's here: the Windows build has none.
#ifndef _WIN32
#include <png.h>

static void keep_written(png_structp png, png_bytep data, size_t n)
{
    auto& out = *static_cast<Bytes*>(png_get_io_ptr(png));
    out.insert(out.end(), data, data + n);
}

static void no_flush(png_structp) {}

// libpng does not allow an error handler to return, so this one leaves by an exception.
[[noreturn]] static void write_failed(png_structp, png_const_charp message) { throw std::runtime_error(message); }

Bytes make_png(const PngMade& p)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, write_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, keep_written, no_flush);
    int type = PNG_COLOR_TYPE_RGB, depth = 8;
    size_t in_channels = 3;
    switch (p.kind) {
    case PngKind::indexed:
        type = PNG_COLOR_TYPE_PALETTE;
        in_channels = 1;
        depth = p.depth;
        break;
    case PngKind::grey:
        type = PNG_COLOR_TYPE_GRAY;
        in_channels = 1;
        break;
    case PngKind::rgb: break;
    case PngKind::rgb_alpha: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case PngKind::rgb16: depth = 16; break;
    }
    png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), depth, type,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (p.kind == PngKind::indexed) {
        png_color colours[256];
        for (int i = 0; i < 256; ++i)
            colours[i] = {p.table[size_t(3 * i)], p.table[size_t(3 * i + 1)], p.table[size_t(3 * i + 2)]};
        png_set_PLTE(png, info, colours, p.colours);
        png_set_check_for_invalid_index(png, -1);  // written as asked, past the palette too
    }
    png_write_info(png, info);
    // The rows hold one index per byte; libpng packs them into the smaller depth.
    if (depth < 8)
        png_set_packing(png);
    // Seven passes for Adam7, otherwise one. Each pass must be given every full row, which is why
    // the rows are all built before any is written.
    const int passes = png_set_interlace_handling(png);
    std::vector<Bytes> rows;
    for (int64_t r = 0; r < p.height; ++r) {
        const uint8_t* src = p.pixels.data() + size_t(r * p.width) * in_channels;
        Bytes row;
        for (int64_t c = 0; c < p.width; ++c) {
            const uint8_t* px = src + size_t(c) * in_channels;
            switch (p.kind) {
            case PngKind::indexed:
            case PngKind::grey: row.push_back(px[0]); break;
            case PngKind::rgb: row.insert(row.end(), px, px + 3); break;
            case PngKind::rgb_alpha:
                row.insert(row.end(), px, px + 3);
                // The input has only three bytes per pixel, so alpha is made from the column:
                // column 7 gives 259, stored as 3.
                row.push_back(uint8_t(c * 37));
                break;
            case PngKind::rgb16:
                // The low byte differs from the high one, so that keeping
                // anything but the high byte shows.
                for (int ch = 0; ch < 3; ++ch) {
                    // PNG puts the high byte first: 0x12 becomes 0x12, 0xB7.
                    row.push_back(px[ch]);
                    row.push_back(uint8_t(px[ch] ^ 0xA5));
                }
                break;
            }
        }
        rows.push_back(row);
    }
    for (int pass = 0; pass < passes; ++pass)
        for (Bytes& row : rows)
            png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

struct Reading {
    const Bytes* file;
    size_t at = 0;
};

void read_from(png_structp png, png_bytep data, size_t n)
{
    auto* r = static_cast<Reading*>(png_get_io_ptr(png));
    // png_error does not return, so the copy runs only when n bytes remain.
    if (r->file->size() - r->at < n)
        png_error(png, "the file ends early");
    std::memcpy(data, r->file->data() + r->at, n);
    r->at += n;
}

void decode_into(png_structp png, png_infop info, Png& p)
{
    png_read_info(png, info);
    p.X = png_get_image_width(png, info);
    p.Z = png_get_image_height(png, info);
    p.bit_depth = png_get_bit_depth(png, info);
    p.colour_type = png_get_color_type(png, info);
    png_colorp colours = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &colours, &n))
        for (int i = 0; i < n; ++i)
            p.table.insert(p.table.end(), {colours[i].red, colours[i].green, colours[i].blue});
    p.pixels.resize(size_t(p.X * p.Z));
    for (int64_t y = 0; y < p.Z; ++y)
        png_read_row(png, p.pixels.data() + y * p.X, nullptr);
    png_read_end(png, nullptr);
}

}  // namespace

Png decode_png(const Bytes& file)
{
    Png p;
    Reading r{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &r, read_from);
    // Raises libpng's default limit of a million pixels a side to the largest size PNG permits.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // setjmp first returns 0 and decoding starts; a libpng error jumps back here with a nonzero
    // value. Both ways go on to the destroy call.
    if (setjmp(png_jmpbuf(png)))
        p.error = "libpng refused it";
    else
        decode_into(png, info, p);
    png_destroy_read_struct(&png, &info, nullptr);
    return p;
}
#endif
