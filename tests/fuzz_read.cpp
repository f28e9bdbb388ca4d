// Any bytes as an edited picture, PCX or PNG, read in pieces of the
// fuzzer's size and put back into a MIP file of its size with four images,
// the smaller ones made anew. A PCX picture's rows must be what a plain
// decoder written here gives, and so must those the reader's threads decode
// in pieces; whatever the picture, the MIP file made must keep its
// template's header and length, or a verdict must say why not.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_rules.h"
#include "formats/mip/unstack.h"
#include "formats/picture/palette_map.h"
#include "formats/pcx/read.h"
#include "formats/picture/picture_rows.h"
#include "pieces.h"
#include "formats/png/read.h"
#include "base/source.h"

namespace {

// A PCX picture's scan lines, one byte at a time: rows of `width` indices
// or R, G, B; false where the data end first.
bool plain_pcx_rows(const uint8_t* f, size_t n, const PcxHeader& h, Bytes& rows)
{
    size_t i = pcx_header_size;
    const size_t end = n - (pcx_needs_table(h) ? pcx_tail_size : 0);
    const size_t line = h.bytes_per_line * size_t(h.planes);
    Bytes all;
    size_t run = 0;
    uint8_t value = 0;
    for (int64_t r = 0; r < h.info.height; ++r) {
        Bytes scan;
        while (scan.size() < line) {
            if (run) {
                scan.push_back(value);
                --run;
                continue;
            }
            if (i >= end)
                return false;
            uint8_t v = f[i++];
            if (h.rle && v >= 192) {
                if (i >= end)
                    return false;
                run = v - 192u;
                value = f[i++];
            } else {
                scan.push_back(v);
            }
        }
        for (int64_t c = 0; c < h.info.width; ++c)
            for (int plane = 0; plane < (h.planes == 1 ? 1 : 3); ++plane)  // RGBA's alpha read past
                rows.push_back(scan[size_t(plane) * h.bytes_per_line + size_t(c)]);
    }
    return true;
}

// The rows decoded in pieces of `piece` bytes by `workers` threads must be
// those of one code after another, and stop where they stop, for the same
// reason.
void check_threads(const uint8_t* pic, size_t n, const PcxHeader& h, uint64_t data_bytes, size_t source_piece,
                   unsigned workers, size_t piece)
{
    Pieces one, par;
    PcxReader a, b;
    pieces_open(one, pic + pcx_header_size, n - pcx_header_size, {source_piece});
    pieces_open(par, pic + pcx_header_size, n - pcx_header_size, {source_piece});
    pcx_begin(a, one.s, h, data_bytes);
    pcx_begin(b, par.s, h, data_bytes);
    FUZZ_CHECK(pcx_parallel(b, workers, piece) == h.rle, "threads refused for a picture of encoding %d", int(h.rle));
    Bytes ra(pcx_row_bytes(h)), rb(pcx_row_bytes(h));
    PictureError ea, eb;
    for (;;) {
        const uint8_t* x = pcx_row(a, ra.data(), ea);
        const uint8_t* y = pcx_row(b, rb.data(), eb);
        FUZZ_CHECK(!x == !y, "row %lld: %s by threads", (long long)a.row, x ? "missing" : "given");
        FUZZ_CHECK(ea.why == eb.why, "\"%s\" by threads, \"%s\" otherwise", eb.why.c_str(), ea.why.c_str());
        if (!x)
            break;
        FUZZ_CHECK(std::memcmp(x, y, ra.size()) == 0, "row %lld differs when decoded by threads", (long long)a.row);
    }
    pcx_end(b);
}

// A PNG picture's rows inflated in bands by `workers` threads, the file
// read anew where the bands' reader doubts, must be libpng's rows, and stop
// with libpng's reason, no sooner than libpng stops.
void check_bands(const uint8_t* pic, size_t n, size_t source_piece, unsigned workers)
{
    struct Again {
        const uint8_t* pic;
        size_t n, piece;
        Pieces p;
    } again{pic, n, source_piece, {}};
    Pieces one, par;
    PngReader a, b;
    pieces_open(one, pic, n, {source_piece});
    pieces_open(par, pic, n, {source_piece});
    PictureError ea, eb;
    if (failed(ea = png_begin(a, one.s)) || failed(eb = png_begin(b, par.s)) ||
        a.pic.width * a.pic.height > fuzz_max_pixels) {
        png_close(a);
        png_close(b);
        return;
    }
    b.reopen = [](void* ctx) -> Source* {
        auto& g = *static_cast<Again*>(ctx);
        g.p = Pieces{};
        pieces_open(g.p, g.pic, g.n, {g.piece});
        return &g.p.s;
    };
    b.reopen_ctx = &again;
    png_read_bands(b, workers);
    const size_t row_bytes = size_t(a.pic.width) * (a.pic.indexed ? 1 : 3);
    for (;;) {
        const uint8_t* x = png_row(a, ea);
        const uint8_t* y = png_row(b, eb);
        if (!x) {
            FUZZ_CHECK(!y || failed(ea), "row %lld given in bands past the picture", (long long)a.row);
            while (y)
                y = png_row(b, eb);
            FUZZ_CHECK(ea.why == eb.why, "\"%s\" in bands, \"%s\" by libpng", eb.why.c_str(), ea.why.c_str());
            break;
        }
        FUZZ_CHECK(y, "row %lld missing in bands: %s", (long long)a.row, eb.why.c_str());
        FUZZ_CHECK(std::memcmp(x, y, row_bytes) == 0, "row %lld differs in bands", (long long)a.row);
    }
    png_close(a);
    png_close(b);
}

}  // namespace

// The input: a byte for the pieces' size (1 to 256), a byte of flags
// (bit 0: the smaller images kept; bits 1 and 2: threads to decode a PCX
// picture with; bits 3 to 5: its pieces' size, 1 to 128), then the picture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t piece = size_t(data[0]) + 1;
    const bool keep_smaller = data[1] & 1;
    const uint8_t* pic = data + 2;
    const size_t n = size - 2;

    static uint8_t table[colour_table_size];
    fuzz_table(table);
    static ColourMap colours;
    colour_map_init(colours, table);

    Pieces in;
    PcxReader pcx;
    PngReader png;
    PictureRows rows;
    PictureInfo info;
    Bytes plain;
    bool plain_whole = false;
    if (png_signature(pic, n)) {
        check_bands(pic, n, piece, (data[1] >> 1) & 3);
        pieces_open(in, pic, n, {piece});
        if (failed(png_begin(png, in.s))) {
            png_close(png);
            return 0;
        }
        info = png.pic;
        picture_rows_png(rows, png, colours);
    } else {
        PcxHeader h;
        if (failed(pcx_parse_header(pic, n, h)))
            return 0;
        uint64_t data_bytes = n - pcx_header_size;
        if (pcx_needs_table(h)) {
            if (failed(pcx_take_table(h, pic + pcx_header_size, n - pcx_header_size)))
                return 0;
            data_bytes -= pcx_tail_size;
        }
        if (h.info.width * h.info.height > fuzz_max_pixels)
            return 0;
        plain_whole = plain_pcx_rows(pic, n, h, plain);
        check_threads(pic, n, h, data_bytes, piece, (data[1] >> 1) & 3, size_t(1) << ((data[1] >> 3) & 7));
        pieces_open(in, pic + pcx_header_size, n - pcx_header_size, {piece});
        pcx_begin(pcx, in.s, h, data_bytes);
        info = h.info;
        picture_rows_pcx(rows, pcx, colours);
    }
    FUZZ_CHECK(info.width >= 1 && info.height >= 1, "a picture of %lld x %lld", (long long)info.width,
               (long long)info.height);
    if (info.width * info.height > fuzz_max_pixels || info.height < 2) {
        png_close(png);
        return 0;
    }

    // The template: a MIP file of the picture's size and four images.
    Bytes tmpl(36, 0);
    auto put32 = [&](size_t at, int64_t v) {
        for (int b = 0; b < 4; ++b)
            tmpl[at + size_t(b)] = uint8_t(uint64_t(v) >> (8 * b));
    };
    put32(8, info.width);
    put32(12, info.height - 2);
    put32(16, 4);
    put32(32, 33);
    ConversionState st;
    FUZZ_CHECK(parse_header(tmpl.data(), tmpl.size(), st) && judge(st), "template refused");
    MipLayout L;
    mip_layout(st, L);
    tmpl.resize(size_t(L.end) + 3, 0x3C);
    UnstackJob job;
    job.layout = &L;
    job.fit = fit_picture(L, info.width, info.height);
    FUZZ_CHECK(job.fit == PictureLayout::first_image, "a picture of the first image's size does not fit");
    job.keep_smaller = keep_smaller;
    job.colours = &colours;

    // The PCX rows as the plain decoder gives them, to compare.
    struct Compare {
        IndexRows inner;
        PictureRows* rows;
        const Bytes* plain;
        size_t at = 0;
        size_t row_bytes = 0;
    } cmp{index_rows(rows), &rows, &plain, 0, size_t(info.width) * (info.indexed ? 1 : 3)};
    IndexRows checked{[](void* ctx, int64_t used) -> const uint8_t* {
                          auto& c = *static_cast<Compare*>(ctx);
                          const uint8_t* row = c.inner.next(c.inner.ctx, used);
                          if (row && c.rows->pcx && c.rows->pcx->h.info.indexed) {
                              // Indices of a table unlike the reference's are mapped: compare
                              // the decoded line, which the reader keeps.
                              FUZZ_CHECK(c.at + c.row_bytes <= c.plain->size(), "a row the plain decoder lacks");
                              FUZZ_CHECK(std::memcmp(c.rows->pcx->last, c.plain->data() + c.at, c.row_bytes) == 0,
                                         "row differs from the plain decoder's");
                          } else if (row && c.rows->pcx) {
                              FUZZ_CHECK(c.at + c.row_bytes <= c.plain->size(), "a row the plain decoder lacks");
                              FUZZ_CHECK(std::memcmp(c.rows->rgb.data(), c.plain->data() + c.at, c.row_bytes) == 0,
                                         "RGB row differs from the plain decoder's");
                          }
                          c.at += c.row_bytes;
                          return row;
                      },
                      &cmp};

    MemorySink out;
    memory_sink(out, 64 + data[0]);
    Source t = memory_source(tmpl.data(), tmpl.size());
    const int64_t inexact_before = colours.inexact;
    const UnstackVerdict v = unstack(t, checked, out.s, job);
    png_close(png);
    FUZZ_CHECK(colours.inexact >= inexact_before, "inexact count went down");
    if (rows.pcx)
        FUZZ_CHECK((v == UnstackVerdict::ok) == plain_whole, "verdict %d, the plain decoder %s the rows", int(v),
                   plain_whole ? "has" : "lacks");
    if (v != UnstackVerdict::ok) {
        FUZZ_CHECK(v == UnstackVerdict::picture_failed, "verdict %d", int(v));
        FUZZ_CHECK(failed(rows.err), "a failed picture without a reason");
        return 0;
    }
    FUZZ_CHECK(out.bytes.size() == tmpl.size(), "%zu bytes made of a template of %zu", out.bytes.size(), tmpl.size());
    FUZZ_CHECK(std::memcmp(out.bytes.data(), tmpl.data(), 36) == 0, "header changed");
    FUZZ_CHECK(std::memcmp(out.bytes.data() + L.end, tmpl.data() + L.end, 3) == 0, "bytes after the images changed");
    if (keep_smaller)
        FUZZ_CHECK(std::memcmp(out.bytes.data() + 36 + L.X * L.Y, tmpl.data() + 36 + L.X * L.Y,
                               size_t(L.end - 36 - L.X * L.Y)) == 0,
                   "smaller images not kept");
    return 0;
}
