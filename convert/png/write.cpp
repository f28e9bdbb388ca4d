#include "png/write.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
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

// Everything libpng may jump out of, with nothing here that needs a
// destructor: the rows and their buffer belong to the caller.
bool write_all(png_structp png, png_infop info, const ConversionState& st, const uint8_t* table,
               const PngCompression& how, Stacker& s, uint8_t* spare, ProgressMeter& meter)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, png_get_io_ptr(png), on_write, on_flush);
    // A stacked picture may be taller than the readers' usual limits,
    // which are for reading anyway.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, png_uint_32(st.X), png_uint_32(st.Z), 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = png_color{table[3 * i], table[3 * i + 1], table[3 * i + 2]};
    png_set_PLTE(png, info, colours, 256);
    png_set_compression_level(png, how.level);
    png_set_compression_strategy(png, how.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, how.filters ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_write_info(png, info);
    int64_t done = 0;
    while (const uint8_t* row = stack_row(s, spare)) {
        png_write_row(png, row);
        progress_rows(meter, ++done);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool write_png(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
               Progress p, int64_t* missing, const PngCompression& how, std::string* why)
{
    Writing w{&out};
    if (!fits_png(st.X, st.Z)) {
        out.err = EFBIG;
        if (why)
            *why = "too large for PNG";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        out.err = ENOMEM;
        if (why)
            *why = std::strerror(ENOMEM);
        return false;
    }
    png_set_write_fn(png, &w, on_write, on_flush);
    Stacker s;
    stack_begin(s, in, st);
    std::vector<uint8_t> spare(size_t(st.X));
    ProgressMeter meter{p, st.Z};
    bool ok = write_all(png, info, st, table, how, s, spare.data(), meter) && drain(out);
    png_destroy_write_struct(&png, &info);
    if (missing)
        *missing = s.missing;
    if (!ok && why)
        *why = w.sink_failed || w.why[0] == 0 ? std::strerror(out.err) : w.why;
    if (!ok && !w.sink_failed && out.err == 0)
        out.err = EINVAL;
    return ok;
}
