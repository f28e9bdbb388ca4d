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
#include "formats/picture/open.h"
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

    auto pic = std::make_unique<PictureFile>();
    if (const std::string bad = picture_open(*pic, in); !bad.empty()) {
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
    picture_rows(rows, *pic, *colours);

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
        writer = L.end >= (int64_t(1) << 22) ? take_threads(job.threads, 1) : 0;
        sink_open(sink, output_fd(out), writer != 0);
        // The decoding threads wait a moment before they sleep: never more
        // of them than the cores beside this thread's and the writer's.
        const unsigned cores = usable_cores();
        // Of rows read as they come, what they decode to stands for the codes' size.
        const PcxHeader& ph = pic->pcx.h;
        const uint64_t codes = pic->pcx.left != UINT64_MAX ? pic->pcx.left
                                                           : uint64_t(ph.bytes_per_line) * uint64_t(ph.planes) * uint64_t(ph.info.height);
        if (!pic->is_png && ph.rle && codes >= pcx_parallel_from && cores > 2 &&
            (decoders = take_threads(job.threads, std::min(pcx_decoders, cores - 2))) != 0)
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
    const int pic_err = picture_close(*pic);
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
