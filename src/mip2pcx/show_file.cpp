#include "mip2pcx/show_file.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "core/jobs.h"
#include "formats/picture/open.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "base/shown_name.h"
#include "show/canvas.h"

namespace {

std::string size_of(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The canvas's pixels at most: about what the cells can show, in the
// pixels of a cell of the picture forms.
int32_t most(int cells, int per_cell) { return int32_t(std::min<int64_t>(int64_t(cells) * per_cell, 1 << 14)); }

Failure picture_failure(const std::string& name, const PictureError& e)
{
    return failure(Failure::input, name, e.why.empty() ? "cannot read the picture" : e.why);
}

// A PCX or PNG picture, whose first bytes mip_open has read.
Failure show_picture(const std::string& name, MipFile& m, const ShowSettings& how, Canvas& c, std::string& head)
{
    // A file read at offsets has given the stream nothing yet.
    const bool read_from_stream = m.in.f != nullptr;
    Stream in = std::move(m.in);
    if (!read_from_stream && !stream_of_file(in, m.file))
        return failure(Failure::input, name, "cannot read", errno);
    PictureFile p;
    if (const std::string why = picture_begin(p, std::move(in), m.head, read_from_stream ? m.head_len : 0);
        !why.empty())
        return failure(Failure::input, name, why);
    if (!canvas_begin(c, p.info.width, p.info.height, most(how.columns, 10), most(how.rows, 20)))
        return out_of_memory(Failure::input, name);
    head = (p.is_png ? "PNG " : "PCX ") + size_of(p.info.width, p.info.height);
    PictureError e;
    const uint8_t* table = p.info.indexed ? p.info.table : nullptr;
    for (int64_t y = 0; const uint8_t* row = picture_row(p, e); ++y)
        canvas_row(c, 0, y, row, p.info.width, table);
    if (const int err = picture_close(p))
        return failure(Failure::input, name, std::string("cannot read: ") + source_error_text(err));
    return failed(e) ? picture_failure(name, e) : Failure{};
}

Failure show_mip(const char* program, const std::string& name, MipFile& m, const ShowSettings& how, Canvas& c,
                 std::string& head, std::string& warning)
{
    ConversionState st;
    // Too large for PCX is no matter here: the images are drawn side by
    // side, those that have a width.
    const Verdict v = mip_judge(m, true, st);
    if (v == Verdict::not_mip)
        return failure(Failure::input, name, refusal_text(m, v, st, 0));
    const uint8_t* table = how.table ? how.table() : nullptr;
    if (!table)
        return failure(Failure::input, name, "not shown: no reference picture for its colours");
    FileSource src;
    mip_source(src, m, uint64_t(st.start));
    int64_t missing = 0;
    Failure bad;
    if (!mip_canvas(src.s, st, table, most(how.columns, 10), most(how.rows, 20), c, &missing))
        bad = out_of_memory(Failure::input, name);
    source_close(src);
    if (!bad && src.err)
        bad = failure(Failure::input, name, std::string("cannot read: ") + source_error_text(src.err));
    const int64_t count = header_image_count(m.head);
    head = "MIP " + size_of(st.X, st.Y) + ", " + counted(count, "image") + (count < 1 ? " (taken as 1)" : "");
    if (missing)
        warning = warning_line(program, name,
                               counted(missing, "pixel byte") + " missing (file ends early); shown in colour 255");
    return bad;
}

}  // namespace

Failure show_file(const char* program, const std::string& name, const ShowSettings& how, std::string& text,
                  std::string& warnings)
{
    MipFile m;
    if (Failure bad = mip_open_input(m, name))
        return bad;
    Canvas c;
    std::string head, warning;
    Failure bad;
    try {
        // A picture is shown as one where --info calls it one: a header
        // that makes a MIP file is shown as a MIP file.
        ConversionState st;
        if (picture_instead(m, mip_judge(m, true, st)))
            bad = show_picture(name, m, how, c, head);
        else
            bad = show_mip(program, name, m, how, c, head, warning);
        if (!bad) {
            text = shown_name(name) + ": " + head + "\n" + draw_look(c, how.columns, how.rows, how.look);
            if (text.back() != '\n')
                text += '\n';
        }
    } catch (const std::bad_alloc&) {
        c = Canvas{};
        bad = out_of_memory(Failure::input, name);
    }
    mip_close(m);
    if (bad)
        return bad;
    warnings = warning;
    return {};
}
