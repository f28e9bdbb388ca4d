// The command line's job of the way back: an edited picture into a copy of
// its template.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "pipelines/pcx_to_mip.h"
#include "pipelines/mip_to_pcx.h"
#include "formats/mip/unstack.h"
#include "formats/picture/palette_map.h"
#include "formats/pcx/read.h"
#include "formats/picture/picture_rows.h"
#include "platform/process.h"
#include "formats/png/read.h"
#include "base/shown_name.h"

namespace {

// Threads that decode a large PCX picture beside the one that hands its
// rows on: enough to keep ahead of writing the output.
constexpr unsigned pcx_decoders = 4;

// The picture being read, whichever kind it is, and its bytes.
struct Picture {
    Stream in;
    Stream spooled;  // a PCX picture from a pipe, copied to be read as a file
    FileSource file;
    bool file_open = false;
    PcxReader pcx;
    PngReader png;
    bool is_png = false;
    PictureInfo info;
    int read_err = 0;
    ~Picture()
    {
        pcx_end(pcx);  // its threads read the file
        png_close(png);
        if (file_open)
            source_close(file);
    }
};

// Opens the picture and reads its header (and, for a PCX picture with a
// colour table, that table): "" or the reason it cannot be read.
std::string open_picture(Picture& p, const std::string& name)
{
    if (!(name == "-" ? open_stdin(p.in) : open_read(p.in, name)))
        return errno == ENOENT ? "not found" : std::string("cannot read: ") + std::strerror(errno);
    uint8_t head[pcx_header_size];
    const size_t n = std::fread(head, 1, sizeof head, p.in.f);
    if (std::ferror(p.in.f))
        return std::string("cannot read: ") + std::strerror(errno);
    if (png_signature(head, n)) {
        p.is_png = true;
        source_open_input(p.file, p.in.f, 0, head, n);
        p.file_open = true;
        const PictureError e = png_begin(p.png, p.file.s);
        if (failed(e))
            return p.file.err ? std::string("cannot read: ") + source_error_text(p.file.err) : e.why;
        p.info = p.png.pic;
        return "";
    }
    if (!pcx_signature(head, n))
        return "not a PCX or PNG picture";
    PcxHeader h;
    if (const PictureError e = pcx_parse_header(head, n, h); failed(e))
        return e.why;
    // A file is read where it lies: its table from its end first, then its
    // rows from behind the header. A pipe is copied into a scratch file
    // first, and that read so, where the picture has a table.
    std::FILE* f = p.in.f;
    long at = std::ftell(f);
    long base = at - long(n);
    long end = -1;
    if (at >= long(n) && std::fseek(f, 0, SEEK_END) == 0)
        end = std::ftell(f);
    if (end < 0 && !pcx_needs_table(h)) {
        // Without a table behind them, the rows are read as they come.
        std::clearerr(f);
        source_open_input(p.file, f, pcx_header_size, head, n);
        p.file_open = true;
        pcx_begin(p.pcx, p.file.s, h, UINT64_MAX);
        p.info = h.info;
        return "";
    }
    if (end < 0) {
        std::clearerr(f);
        if (const std::string bad = spool_input(f, head, n, p.spooled); !bad.empty())
            return bad;
        f = p.spooled.f;
        at = long(n);
        base = 0;
        if (std::fseek(f, 0, SEEK_END) != 0 || (end = std::ftell(f)) < at)
            return std::string("cannot read the scratch file it is read through: ") + std::strerror(errno);
    }
    const uint64_t size = uint64_t(end - base);
    uint64_t data_bytes = size - pcx_header_size;
    if (pcx_needs_table(h)) {
        uint8_t tail[pcx_tail_size] = {};
        size_t got = 0;
        if (size >= pcx_header_size + pcx_tail_size && std::fseek(f, end - long(pcx_tail_size), SEEK_SET) == 0)
            got = std::fread(tail, 1, sizeof tail, f);
        if (std::ferror(f))
            return std::string("cannot read: ") + std::strerror(errno);
        if (const PictureError e = pcx_take_table(h, tail, got); failed(e))
            return e.why;
        data_bytes -= pcx_tail_size;
    }
    // Where the header had left it: the source counts from there.
    if (std::fseek(f, at, SEEK_SET) != 0)
        return std::string("cannot read: ") + std::strerror(errno);
    source_open_input(p.file, f, pcx_header_size, head, n);
    p.file_open = true;
    pcx_begin(p.pcx, p.file.s, h, data_bytes);
    p.info = h.info;
    return "";
}

std::string size_text(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Whether a template begins as a PNG or a PCX picture does (its mark, an
// encoding and a depth ZSoft gave out): a picture given for its template,
// whose header would read as a MIP header of nonsense sizes.
bool begins_as_picture(const uint8_t* b, size_t n)
{
    return png_signature(b, n) || (pcx_signature(b, n) && n >= 4 && (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8));
}

}  // namespace

JobResult pcx_to_mip(const Job& job, const ToMip& how)
{
    const char* const program = job.program;
    const std::string& in = job.input;
    auto fail = [&](const std::string& name, const std::string& why) { return JobResult{failure_line(program, name, why), ""}; };
    if (in != "-" && names_device(in))
        return fail(in, "not a regular file, but a device's name");
    if (names_device(job.tmpl))
        return fail(job.tmpl, "template: not a regular file, but a device's name");

    // The template first: a picture is never read for a file that cannot
    // take it.
    MipFile m;
    if (!mip_open(m, job.tmpl)) {
        if (errno != ENOENT)
            return JobResult{failure_line(program, job.tmpl, "cannot read template", errno), ""};
        // A picture that is not there has no template either: the
        // picture is what the user has to find.
        if (in != "-" && !exists_any(in))
            return fail(in, "not found");
        return fail(job.tmpl, "template not found");
    }
    // Checked again before the output takes its place: another program
    // that rewrote or replaced the template meanwhile would get a file of
    // its header and our tail, or lose its own.
    const FileStamp opened = stamp_of_fd(mip_fd(m));
    ConversionState st;
    if (!(parse_header(m.head, m.head_len, st) && judge(st)) || begins_as_picture(m.head, m.head_len)) {
        mip_close(m);
        return fail(job.tmpl, "template is not a MIP picture");
    }
    MipLayout L;
    mip_layout(st, L);
    if (m.length >= 0 && m.length < L.end) {
        mip_close(m);
        return fail(job.tmpl, "template cut: " + counted(L.end - m.length, "byte") +
                                  " short of its images; nothing written into it");
    }

    auto pic = std::make_unique<Picture>();
    if (const std::string bad = open_picture(*pic, in); !bad.empty()) {
        mip_close(m);
        return fail(in, bad);
    }
    UnstackJob uj;
    uj.layout = &L;
    uj.fit = fit_picture(L, pic->info.width, pic->info.height);
    uj.keep_smaller = how.keep_smaller;
    if (uj.fit == PictureLayout::neither) {
        mip_close(m);
        return fail(in, size_text(pic->info.width, pic->info.height) + " fits neither layout of " +
                            shown_name(job.tmpl) + ": " + sizes_that_fit(L));
    }
    auto colours = std::make_unique<ColourMap>();
    colour_map_init(*colours, how.table);
    uj.colours = colours.get();
    PictureRows rows;
    if (pic->is_png)
        picture_rows_png(rows, pic->png, *colours);
    else
        picture_rows_pcx(rows, pic->pcx, *colours);

    Output out;
    if (std::string bad = job_open_output(job, out, fileno(pic->in.f)); !bad.empty()) {
        mip_close(m);
        return {bad, ""};
    }
    // Read from the first byte: everything that is not pixels is kept.
    FileSource t;
    FileSink sink;
    unsigned writer = 0, decoders = 0;
    UnstackVerdict v = UnstackVerdict::write_failed;
    bool no_memory = false;
    try {
        mip_source(t, m, 0);
        uj.pass_over = [](Source& s, int64_t n) { return source_pass_over(*static_cast<FileSource*>(s.owner), uint64_t(n)); };
        writer = large_enough_for_threads(L.end) ? take_threads(job.threads, 1) : 0;
        sink_open(sink, output_fd(out), writer != 0);
        // The decoding threads wait a moment before they sleep: never more
        // of them than the cores beside this thread's and the writer's.
        // Of rows read as they come, what they decode to stands for the codes' size.
        const PcxHeader& ph = pic->pcx.h;
        const uint64_t codes = pic->pcx.left != UINT64_MAX ? pic->pcx.left
                                                           : uint64_t(ph.bytes_per_line) * uint64_t(ph.planes) * uint64_t(ph.info.height);
        if (!pic->is_png && ph.rle && codes >= pcx_parallel_from &&
            (decoders = take_threads(job.threads, threads_beside(pcx_decoders, 1))) != 0)
            pcx_parallel(pic->pcx, decoders);
        v = unstack(t.s, index_rows(rows), sink.s, uj);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    pcx_end(pic->pcx);
    const bool closed = sink_close(sink);
    give_threads(job.threads, writer + decoders);
    source_close(t);
    mip_close(m);
    const int pic_err = pic->file_open ? (source_close(pic->file), pic->file_open = false, pic->file.err) : 0;
    if (no_memory || t.err == ENOMEM || pic_err == ENOMEM) {
        output_discard(out);
        return {out_of_memory_line(program, in), ""};
    }
    if (v == UnstackVerdict::ok && !closed)
        v = UnstackVerdict::write_failed;
    if (v != UnstackVerdict::ok || t.err || pic_err) {
        output_discard(out);
        if (t.err)
            return fail(job.tmpl, std::string("cannot read template: ") + source_error_text(t.err));
        if (pic_err)
            return fail(in, std::string("cannot read: ") + source_error_text(pic_err));
        switch (v) {
        case UnstackVerdict::template_cut: return fail(job.tmpl, "template cut: it ends before its images do");
        case UnstackVerdict::header_changed:
            return fail(in, "would change byte " + std::to_string(uj.header_offset) + " of the template's header " +
                                "(its first pixels lie in the header), and with it the file's sizes");
        case UnstackVerdict::picture_failed: return fail(in, rows.err.why);
        default: return {failure_line(program, job.output, "cannot write", sink.s.err ? sink.s.err : EIO), ""};
        }
    }
    if (!same_stamp(stamp_of(job.tmpl), opened)) {
        const bool in_place = out.kind == Output::in_place;
        output_discard(out);
        return fail(job.tmpl, in_place ? "template changed during the conversion"
                                       : "template changed during the conversion; nothing written");
    }
    if (std::string bad = job_commit_output(job, out); !bad.empty())
        return {bad, ""};
    JobResult r;
    if (colours->inexact)
        r.warnings = warning_line(program, in,
                                  std::to_string(colours->inexact) +
                                      (colours->inexact == 1 ? " pixel" : " pixels") +
                                      " had no exact match in the colour table; each took the nearest colour");
    if (how.keep_smaller && uj.fit == PictureLayout::every_image && L.Z != L.Y)
        r.once = warning_line(program, in, "--keep-smaller ignored: the picture holds every image");
    return r;
}
