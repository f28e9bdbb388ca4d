#include "png/write.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "mip/stack.h"

const char* png_write_unsupported() { return nullptr; }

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

// Bands [0, n) packed on up to `threads` threads, this one among them;
// in this one alone where no other can start.
void pack_all(Band* bands, size_t n, unsigned threads, const PngCompression& how)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < n;)
            pack(bands[k], how);
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads && i < n; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
}

// Everything libpng may jump out of, with nothing here that needs a
// destructor: the bands belong to the caller.
bool write_all(png_structp png, png_infop info, const ConversionState& st, const uint8_t* table,
               const PngCompression& how, Stacker& s, uint8_t* spare, ProgressMeter& meter, Band* bands,
               size_t nbands, size_t band_rows, unsigned threads)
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

    // The zlib stream's header: deflate, a 32 KiB window, check bits.
    const uint8_t head[2] = {0x78, 0x01};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), head, 2);
    uLong adler = 1;
    int64_t done = 0;
    bool more = true;
    while (more) {
        // Fill as many bands as there are threads, then pack them at once.
        size_t filled = 0;
        for (; filled < nbands && more; ++filled) {
            Band& b = bands[filled];
            b.used = 0;
            for (size_t r = 0; r < band_rows && more; ++r) {
                const uint8_t* row = stack_row(s, spare);
                if (!row) {
                    more = false;
                    break;
                }
                b.raw[b.used] = 0;
                std::memcpy(&b.raw[b.used + 1], row, size_t(st.X));
                b.used += size_t(st.X) + 1;
                progress_rows(meter, ++done);
            }
            more = more && done < st.Z;
            b.last = !more;
        }
        pack_all(bands, filled, threads, how);
        for (size_t k = 0; k < filled; ++k) {
            Band& b = bands[k];
            if (!b.ok)
                png_error(png, "the compressor failed");
            if (b.packed_size)
                png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), b.packed.data(), b.packed_size);
            adler = adler32_combine(adler, b.adler, z_off_t(b.used));
        }
    }
    const uint8_t tail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), tail, 4);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

}  // namespace

bool write_png(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
               Progress p, int64_t* missing, const PngCompression& how, std::string* why, ThreadBudget* budget)
{
    auto fail = [&](int err, const char* reason) {
        out.err = err;
        if (why)
            *why = reason;
        return false;
    };
    if (!fits_png(st.X, st.Z))
        return fail(EFBIG, "too large for PNG");
    // Bands of about half a megabyte: large enough that deflate finds its
    // matches, small enough that all of them in flight stay a few megabytes.
    const size_t row_bytes = size_t(st.X) + 1;
    const size_t band_rows = std::max<size_t>(1, (size_t(1) << 19) / row_bytes);
    const int64_t nbands_picture = (st.Z + int64_t(band_rows) - 1) / int64_t(band_rows);
    unsigned wanted = how.threads ? how.threads : std::max(1u, std::thread::hardware_concurrency());
    wanted = unsigned(std::min<int64_t>(wanted, nbands_picture));
    const unsigned extra = wanted > 1 ? take_threads(budget, wanted - 1) : 0;
    const unsigned threads = extra + 1;
    std::vector<Band> bands;
    try {
        bands.resize(threads);
        for (Band& b : bands) {
            b.raw.resize(band_rows * row_bytes);
            b.packed.resize(size_t(compressBound(uLong(b.raw.size()))) + 64);
        }
    } catch (const std::bad_alloc&) {
        give_threads(budget, extra);
        return fail(ENOMEM, std::strerror(ENOMEM));
    }

    Writing w{&out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        give_threads(budget, extra);
        return fail(ENOMEM, std::strerror(ENOMEM));
    }
    png_set_write_fn(png, &w, on_write, on_flush);
    Stacker s;
    stack_begin(s, in, st);
    std::vector<uint8_t> spare(size_t(st.X));
    ProgressMeter meter{p, st.Z};
    bool ok = write_all(png, info, st, table, how, s, spare.data(), meter, bands.data(), bands.size(), band_rows,
                        threads) &&
              drain(out);
    png_destroy_write_struct(&png, &info);
    give_threads(budget, extra);
    if (missing)
        *missing = s.missing;
    if (!ok && why)
        *why = w.sink_failed || w.why[0] == 0 ? std::strerror(out.err) : w.why;
    if (!ok && !w.sink_failed && out.err == 0)
        out.err = EINVAL;
    return ok;
}
