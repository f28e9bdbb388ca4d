#include "mip2pcx/show_file.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "core/jobs.h"
#include "formats/pcx/read.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "formats/png/read.h"
#include "base/shown_name.h"
#include "show/canvas.h"

namespace {

constexpr size_t head_size = 128;  // a PCX header; a MIP header and a PNG signature fit in it

struct Opened {
    Stream in;
    uint8_t head[head_size] = {};
    size_t got = 0;
};

std::string size_of(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The canvas's pixels at most: about what the cells can show, in the
// pixels of a cell of the picture forms.
int32_t most(int cells, int per_cell) { return int32_t(std::min<int64_t>(int64_t(cells) * per_cell, 1 << 14)); }

std::string picture_failure(const char* program, const std::string& name, const PictureError& e)
{
    return failure_line(program, name, e.why.empty() ? "cannot read the picture" : e.why);
}

std::string show_png(const char* program, const std::string& name, Opened& o, const ShowSettings& how,
                     Canvas& c, std::string& head)
{
    FileSource src;
    source_open_input(src, o.in.f, 0, o.head, o.got);
    PngReader r;
    PictureError e = png_begin(r, src.s);
    std::string bad;
    if (failed(e))
        bad = picture_failure(program, name, e);
    else if (!canvas_begin(c, r.pic.width, r.pic.height, most(how.columns, 10), most(how.rows, 20)))
        bad = out_of_memory_line(program, name);
    else {
        head = "PNG " + size_of(r.pic.width, r.pic.height);
        int64_t y = 0;
        while (const uint8_t* row = png_row(r, e))
            canvas_row(c, 0, y++, row, r.pic.width, nullptr);
        if (failed(e))
            bad = picture_failure(program, name, e);
    }
    png_close(r);
    source_close(src);
    if (bad.empty() && src.err)
        bad = failure_line(program, name, std::string("cannot read: ") + source_error_text(src.err));
    return bad;
}

std::string show_pcx(const char* program, const std::string& name, Opened& o, const ShowSettings& how,
                     Canvas& c, std::string& head)
{
    PcxHeader h;
    PictureError e = pcx_parse_header(o.head, o.got, h);
    if (failed(e))
        return picture_failure(program, name, e);
    // The table lies behind the rows: it is read from the end of a file,
    // and a pipe is copied into a scratch file first to be read so.
    // Rows without one are read as they come.
    FileSource file;
    PcxReader r;
    Stream spooled;
    std::FILE* f = o.in.f;
    // Where the file began in the stream (standard input may have been
    // read into), and its size from there.
    const long at = std::ftell(f);
    long base = at - long(o.got);
    long end = at >= long(o.got) && std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (end < 0 && !pcx_needs_table(h)) {
        // Without a table behind them, the rows are read as they come.
        std::clearerr(f);
        source_open_input(file, f, head_size, o.head, o.got);
        pcx_begin(r, file.s, h, UINT64_MAX);
    } else {
        if (end < 0) {
            std::clearerr(f);
            if (const std::string why = spool_input(f, o.head, o.got, spooled); !why.empty())
                return failure_line(program, name, why);
            f = spooled.f;
            base = 0;
            end = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
        }
        if (end - base < long(head_size))
            return failure_line(program, name, "cannot read", errno ? errno : EIO);
        const uint64_t size = uint64_t(end - base);
        uint8_t tail[pcx_tail_size] = {};
        const size_t n = size_t(std::min<uint64_t>(size - head_size, pcx_tail_size));
        size_t got = std::fseek(f, end - long(n), SEEK_SET) == 0 ? std::fread(tail, 1, n, f) : 0;
        if (pcx_needs_table(h) && failed(e = pcx_take_table(h, tail, got)))
            return picture_failure(program, name, e);
        const uint64_t tail_bytes = pcx_needs_table(h) ? pcx_tail_size : 0;
        source_open(file, fileno(f), uint64_t(base) + head_size);
        pcx_begin(r, file.s, h, size - head_size > tail_bytes ? size - head_size - tail_bytes : 0);
    }
    std::string bad;
    if (!canvas_begin(c, h.info.width, h.info.height, most(how.columns, 10), most(how.rows, 20)))
        bad = out_of_memory_line(program, name);
    else {
        head = "PCX " + size_of(h.info.width, h.info.height);
        std::vector<uint8_t> row(pcx_row_bytes(h));
        for (int64_t y = 0; const uint8_t* px = pcx_row(r, row.data(), e); ++y)
            canvas_row(c, 0, y, px, h.info.width, h.info.indexed ? r.h.info.table : nullptr);
        if (failed(e))
            bad = picture_failure(program, name, e);
    }
    source_close(file);
    if (bad.empty() && file.err)
        bad = failure_line(program, name, std::string("cannot read: ") + source_error_text(file.err));
    return bad;
}

std::string show_mip(const char* program, const std::string& name, Opened& o, const ShowSettings& how,
                     Canvas& c, std::string& head, std::string& warning)
{
    MipFile m;
    std::memcpy(m.head, o.head, std::min(o.got, mip_header_size));
    m.head_len = std::min(o.got, mip_header_size);
    m.length = length_from_header(o.in.f, o.got);
    ConversionState st;
    // Too large for PCX is no matter here: the images are drawn side by
    // side, those that have a width.
    const Verdict v = mip_judge(m, true, st);
    if (v == Verdict::not_mip)
        return failure_line(program, name, verdict_text(v, st, 0));
    const uint8_t* table = how.table ? how.table() : nullptr;
    if (!table)
        return failure_line(program, name, "not shown: no reference picture for its colours");
    FileSource src;
    source_open_input(src, o.in.f, uint64_t(st.start), o.head, o.got);
    int64_t missing = 0;
    std::string bad;
    if (!mip_canvas(src.s, st, table, most(how.columns, 10), most(how.rows, 20), c, &missing))
        bad = out_of_memory_line(program, name);
    source_close(src);
    if (bad.empty() && src.err)
        bad = failure_line(program, name, std::string("cannot read: ") + source_error_text(src.err));
    const int64_t count = header_image_count(m.head);
    head = "MIP " + size_of(st.X, st.Y) + ", " + counted(count, "image") + (count < 1 ? " (taken as 1)" : "");
    if (missing)
        warning = warning_line(program, name, counted(missing, "pixel byte") +
                                                  " missing (file ends early); shown in colour 255");
    return bad;
}

}  // namespace

std::string show_file(const char* program, const std::string& name, const ShowSettings& how, std::string& text,
                      std::string& warnings)
{
    if (name != "-" && names_device(name))
        return failure_line(program, name, "not a regular file, but a device's name");
    Opened o;
    if (!(name == "-" ? open_stdin(o.in) : open_read(o.in, name)))
        return errno == ENOENT ? failure_line(program, name, "not found") : failure_line(program, name, "cannot read", errno);
    o.got = std::fread(o.head, 1, head_size, o.in.f);
    if (std::ferror(o.in.f))
        return failure_line(program, name, "cannot read", errno);
    Canvas c;
    std::string head, warning, bad;
    try {
        if (png_signature(o.head, o.got))
            bad = show_png(program, name, o, how, c, head);
        else if (pcx_signature(o.head, o.got))
            bad = show_pcx(program, name, o, how, c, head);
        else
            bad = show_mip(program, name, o, how, c, head, warning);
        if (bad.empty())
        {
            text = shown_name(name) + ": " + head + "\n" + draw_look(c, how.columns, how.rows, how.look);
            if (text.back() != '\n')
                text += '\n';
        }
    } catch (const std::bad_alloc&) {
        c = Canvas{};
        bad = out_of_memory_line(program, name);
    }
    close_stream(o.in);
    if (!bad.empty())
        return bad;
    warnings = warning;
    return "";
}
