#include "formats/png/write.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "core/ordered.h"
#include "formats/mip/stack.h"
#include "formats/png/libpng.h"

// Where libpng or zlib cannot be opened, the loader's reason.
const char* png_write_unsupported()
{
    static const std::string line = [] {
        std::string why;
        return png_library_open(&why) ? std::string() : "PNG cannot be written: " + why;
    }();
    return line.empty() ? nullptr : line.c_str();
}

namespace {

// What libpng's callbacks reach: the sink, and why the last error happened.
struct Writing {
    Sink* out;
    bool sink_failed = false;
    char why[200] = {};
};

void on_error(png_structp png, png_const_charp message)
{
    auto* w = static_cast<Writing*>(png_get_error_ptr(png));
    std::snprintf(w->why, sizeof w->why, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, size_t n)
{
    auto* w = static_cast<Writing*>(png_get_io_ptr(png));
    if (!put(*w->out, data, n)) {
        w->sink_failed = true;
        png_error(png, "write failed");
    }
}

void on_flush(png_structp) {}

// A band of rows, each behind its filter byte (0: none), and what deflate
// made of it.
struct Band {
    std::vector<uint8_t> raw, packed;
    size_t used = 0, packed_size = 0;
    uLong adler = 1;
    bool last = false;
    bool ok = true;
};

void pack(Band& b, const PngCompression& how)
{
    z_stream z{};
    b.ok = false;
    if (deflateInit2(&z, how.level, Z_DEFLATED, -15, 8, how.strategy) != Z_OK)
        return;
    z.next_in = b.raw.data();
    z.avail_in = uInt(b.used);
    z.next_out = b.packed.data();
    z.avail_out = uInt(b.packed.size());
    // Every band but the last ends on a byte boundary with its blocks
    // open, so that the next band's stream follows as if it were one.
    const int r = deflate(&z, b.last ? Z_FINISH : Z_SYNC_FLUSH);
    b.ok = b.last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0;
    b.packed_size = b.packed.size() - z.avail_out;
    b.adler = adler32(1, b.raw.data(), uInt(b.used));
    deflateEnd(&z);
}

// A chunk of the PNG file, framed by hand: its length, its name, the
// bytes and their check sum.
bool put_chunk(Sink& out, const char name[4], const uint8_t* data, size_t n)
{
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name), 4);
    crc = crc32(crc, data, uInt(n));
    const uint8_t sum[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    return put(out, length, 4) && put(out, name, 4) && (n == 0 || put(out, data, n)) && put(out, sum, 4);
}

// What the packers reach: the bands of the ring and the settings.
struct Packing {
    std::vector<Band>* bands;
    const PngCompression* how;
};

bool pack_slot(void* ctx, size_t slot)
{
    auto& k = *static_cast<Packing*>(ctx);
    Band& b = (*k.bands)[slot];
    pack(b, *k.how);
    return b.ok;
}

// The rows as IDAT chunks: this thread fills bands in order while the
// others pack them, and writes each packed band as soon as those before it
// are written. A ring of twice as many bands as threads keeps them busy.
// False when a write failed (the sink's err says why) or deflate did
// (`broken`).
bool write_rows(Sink& out, const ConversionState& st, Stacker& s, uint8_t* spare, ProgressMeter& meter,
                std::vector<Band>& bands, size_t band_rows, Ordered& o, bool& broken)
{
    const uint8_t head[2] = {0x78, 0x01};  // deflate, a 32 KiB window, check bits
    if (!put_chunk(out, "IDAT", head, 2))
        return false;
    uLong adler = 1;
    bool ok = true;
    // Writes the oldest band once it is packed; with `wait`, waits for it.
    auto write_oldest = [&](bool wait) {
        size_t slot;
        if (!ordered_oldest(o, wait, slot)) {
            if (o.failed)
                broken = true, ok = false;
            return false;
        }
        const Band& b = bands[slot];
        if (!b.ok) {
            broken = true;
            ok = false;
        } else if (b.packed_size && !put_chunk(out, "IDAT", b.packed.data(), b.packed_size)) {
            ok = false;
        }
        adler = adler32_combine(adler, b.adler, z_off_t(b.used));
        ordered_hand_on(o);
        return true;
    };
    int64_t done = 0;
    for (bool more = true; more && ok;) {
        if (ordered_full(o))
            write_oldest(true);
        if (!ok)
            break;
        Band& b = bands[ordered_next_slot(o)];
        b.used = 0;
        for (size_t r = 0; r < band_rows && done < st.Z; ++r) {
            const uint8_t* row = stack_row(s, spare);
            if (!row) {
                // Rows the images do not give (a header's count below 1
                // still counts the first image's): 255, as the PCX file has.
                std::memset(spare, 255, size_t(st.X));
                row = spare;
            }
            b.raw[b.used] = 0;  // no filter
            std::memcpy(&b.raw[b.used + 1], row, size_t(st.X));
            b.used += size_t(st.X) + 1;
            progress_rows(meter, ++done);
        }
        more = done < st.Z;
        b.last = !more;
        ordered_cut(o, !more);
        while (ok && write_oldest(false)) {
        }
    }
    while (ok && write_oldest(true)) {
    }
    ordered_stop(o);
    if (!ok)
        return false;
    const uint8_t tail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    return put_chunk(out, "IDAT", tail, 4);
}

// What libpng writes, in functions of their own with nothing that needs
// a destructor, since its errors jump out of them.
bool write_head(png_structp png, png_infop info, const ConversionState& st, const uint8_t* table)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    // A stacked picture may be taller than the readers' usual limits,
    // which are for reading anyway.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, png_uint_32(st.X), png_uint_32(st.Z), 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = png_color{table[3 * i], table[3 * i + 1], table[3 * i + 2]};
    png_set_PLTE(png, info, colours, 256);
    png_write_info(png, info);
    return true;
}

bool write_end(png_structp png)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

}  // namespace

bool write_png(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size], Progress p,
               int64_t* missing, const PngCompression& how, std::string* why, ThreadBudget* budget)
{
    auto fail = [&](int err, const char* reason) {
        out.err = err;
        if (why)
            *why = reason;
        return false;
    };
    if (!fits_png(st.X, st.Z))
        return fail(EFBIG, "too large for PNG");
    if (const char* line = png_write_unsupported())
        return fail(ENOTSUP, line);
    // Bands of about 256 KiB: with a few threads as fast as bands of a
    // megabyte and a quarter of the memory; much smaller ones keep threads
    // waiting on each other. Each band in flight holds its rows and
    // deflate's output.
    const size_t row_bytes = size_t(st.X) + 1;
    const size_t band_rows = std::max<size_t>(1, (size_t(1) << 18) / row_bytes);
    const int64_t nbands_picture = (st.Z + int64_t(band_rows) - 1) / int64_t(band_rows);
    unsigned wanted = 1 + threads_beside(how.threads ? how.threads - 1 : ~0u);
    wanted = unsigned(std::min<int64_t>(wanted, nbands_picture));
    // Rows wider than a band: fewer threads, so that the ring of bands
    // stays within about 64 MiB where more than one thread works.
    const size_t per_thread = 4 * band_rows * row_bytes;
    wanted = unsigned(std::clamp<size_t>((size_t(64) << 20) / per_thread, 1, wanted));
    std::vector<Band> bands;
    Ordered o;  // the packers, stopped before the bands go, their threads given back
    const unsigned threads = 1 + (wanted > 1 ? ordered_take(o, budget, wanted - 1) : 0);
    Packing k{&bands, &how};
    try {
        bands.resize(threads > 1 ? 2 * size_t(threads) : 1);
        for (Band& b : bands) {
            b.raw.resize(band_rows * row_bytes);
            b.packed.resize(size_t(compressBound(uLong(b.raw.size()))) + 64);
        }
        ordered_start(o, bands.size(), pack_slot, &k);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, std::strerror(ENOMEM));
    }

    Writing w{&out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail(ENOMEM, std::strerror(ENOMEM));
    }
    png_set_write_fn(png, &w, on_write, on_flush);
    Stacker s;
    stack_begin(s, in, st);
    std::vector<uint8_t> spare(size_t(st.X));
    ProgressMeter meter{p, st.Z};
    bool broken = false;
    bool ok = write_head(png, info, st, table) &&
              write_rows(out, st, s, spare.data(), meter, bands, band_rows, o, broken) && write_end(png) && drain(out);
    if (broken)
        std::snprintf(w.why, sizeof w.why, "the compressor failed");
    png_destroy_write_struct(&png, &info);
    if (missing)
        *missing = s.missing;
    // A failed write is the sink's, with its errno; anything else is
    // libpng's or zlib's.
    if (!ok && out.err == 0)
        out.err = EINVAL;
    if (!ok && why)
        *why = w.why[0] && !w.sink_failed ? w.why : std::strerror(out.err);
    return ok;
}
