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
// Threads that inflate the bands of a large PNG picture: inflating is
// most of its reading.
constexpr unsigned png_inflaters = 5;
// Threads that make the smaller images anew beside the one that reads the
// rows: past about this many the rows come no faster.
constexpr unsigned shrink_bands = 7;

std::string size_text(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Whether a template begins as a PNG or a PCX picture does (its mark, an
// encoding and a depth ZSoft gave out): a picture given for its template,
// whose header would read as a MIP header of nonsense sizes.
bool begins_as_picture(const uint8_t* b, size_t n)
{
    return png_signature(b, n) || (pcx_signature(b, n) && n >= 4 && (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8));
}

// Opens the template and judges its header and length: none or the
// failure. `opened` is its stamp, to be compared before the output takes its
// place: another program that rewrote or replaced the template meanwhile
// would get a file of its header and our tail, or lose its own.
Failure open_template(const Job& job, MipFile& m, MipLayout& L, FileStamp& opened)
{
    if (!mip_open(m, job.tmpl)) {
        if (const int e = errno; e != ENOENT)
            return failure(Failure::template_file, job.tmpl, "cannot read template", e);
        // A picture that is not there has no template either: the
        // picture is what the user has to find.
        if (job.input != "-" && !exists_any(job.input))
            return failure(Failure::input, job.input, "not found");
        return failure(Failure::template_file, job.tmpl, "template not found");
    }
    opened = stamp_of_fd(mip_fd(m));
    ConversionState st;
    if (!(parse_header(m.head, m.head_len, st) && judge(st)) || begins_as_picture(m.head, m.head_len))
        return failure(Failure::template_file, job.tmpl, "template is not a MIP picture");
    mip_layout(st, L);
    if (m.length >= 0 && m.length < L.end)
        return failure(Failure::template_file, job.tmpl,
                       "template cut: " + counted(L.end - m.length, "byte") +
                           " short of its images; nothing written into it");
    return {};
}

// How the picture went into the template's copy.
struct Unstacked {
    UnstackVerdict v = UnstackVerdict::write_failed;
    bool no_memory = false;
    int tmpl_err = 0, pic_err = 0;  // the sources' errors
    int write_err = 0;
};

// Writes the template, its pixels those of `rows`, into `out`, on threads
// of the job's where the picture is large; everything read is let go.
Unstacked unstack_into(const Job& job, MipFile& m, PictureFile& pic, PictureRows& rows, UnstackJob& uj, Output& out)
{
    Unstacked u;
    const MipLayout& L = *uj.layout;
    // Read from the first byte: everything that is not pixels is kept.
    FileSource t;
    FileSink sink;
    unsigned writer = 0, decoders = 0;
    try {
        mip_source(t, m, 0);
        uj.pass_over = [](Source& s, int64_t n) {
            return source_pass_over(*static_cast<FileSource*>(s.owner), uint64_t(n));
        };
        writer = large_enough_for_threads(L.end) ? take_threads(job.threads, 1) : 0;
        sink_open(sink, output_fd(out), writer != 0);
        // The decoding threads: never more of them than the cores beside
        // this thread's. The writer's is not counted, since it mostly waits
        // on the disk: on two cores, one decoder beside this thread made a
        // 4096² texture's way back about a tenth faster than none.
        // Of rows read as they come, what they decode to stands for the codes' size.
        const PcxHeader& ph = pic.pcx.h;
        const uint64_t codes = pic.pcx.left != UINT64_MAX
                                   ? pic.pcx.left
                                   : uint64_t(ph.bytes_per_line) * uint64_t(ph.planes) * uint64_t(ph.info.height);
        if (!pic.is_png && ph.rle && codes >= pcx_parallel_from &&
            (decoders = take_threads(job.threads, threads_beside(pcx_decoders))) != 0)
            pcx_parallel(pic.pcx, decoders);
        // A PNG picture mip2pcx wrote is inflated in bands on threads;
        // any other's rows one after another, by one thread ahead of this
        // one, which hands them on.
        const PictureInfo& pi = pic.png.pic;
        if (pic.is_png && large_enough_for_threads(pi.width * pi.height * (pi.indexed ? 1 : 3)) &&
            (decoders = take_threads(job.threads, threads_beside(png_inflaters, 1))) != 0 &&
            !png_read_bands(pic.png, decoders)) {
            give_threads(job.threads, decoders - 1);
            decoders = 1;
            if (!png_read_ahead(pic.png)) {
                give_threads(job.threads, 1);
                decoders = 0;
            }
        }
        // Smaller images made anew: their bands beside the rest.
        uj.threads = job.threads;
        uj.shrink_threads = large_enough_for_threads(L.X * L.Y) ? threads_beside(shrink_bands, writer + decoders) : 0;
        u.v = unstack(t.s, index_rows(rows), sink.s, uj);
    } catch (const std::bad_alloc&) {
        u.no_memory = true;
    }
    pcx_end(pic.pcx);  // the decoders stop before their threads are given back
    png_end(pic.png);
    const bool closed = sink_close(sink);
    give_threads(job.threads, writer + decoders);
    source_close(t);
    u.tmpl_err = t.err;
    u.pic_err = picture_close(pic);
    u.write_err = sink.s.err;
    if (u.v == UnstackVerdict::ok && !closed)
        u.v = UnstackVerdict::write_failed;
    return u;
}

// Whether the picture's pixels are all the template's, read through without
// writing anything: with update, a template whose folder takes no new file
// need not take one when it would stay as it is.
bool unedited(MipFile& m, PictureFile& pic, PictureRows& rows, UnstackJob& uj)
{
    FileSource t;
    std::vector<uint8_t> room;
    Sink none;
    bool same = false;
    try {
        room.resize(size_t(1) << 16);
        none.buf = room.data();
        none.cap = room.size();
        none.hand_on = [](Sink& s) {
            s.used = 0;
            return true;
        };
        mip_source(t, m, 0);
        uj.compare = true;
        same = unstack(t.s, index_rows(rows), none, uj) == UnstackVerdict::ok && !uj.differs;
    } catch (const std::bad_alloc&) {
    }
    source_close(t);
    return same && !t.err && picture_close(pic) == 0;
}

// Why the copy cannot be kept: none when it can.
Failure unstack_failure(const Job& job, const Unstacked& u, const UnstackJob& uj, const PictureRows& rows)
{
    if (u.no_memory || u.tmpl_err == ENOMEM || u.pic_err == ENOMEM)
        return out_of_memory(Failure::input, job.input);
    if (u.tmpl_err)
        return failure(Failure::template_file, job.tmpl, "cannot read template", u.tmpl_err);
    if (u.pic_err)
        return failure(Failure::input, job.input, "cannot read", u.pic_err);
    switch (u.v) {
    case UnstackVerdict::ok: return {};
    case UnstackVerdict::template_cut:
        return failure(Failure::template_file, job.tmpl, "template cut: it ends before its images do");
    case UnstackVerdict::header_changed:
        return failure(Failure::input, job.input,
                       "would change byte " + std::to_string(uj.header_offset) + " of the template's header " +
                           "(its first pixels lie in the header), and with it the file's sizes");
    case UnstackVerdict::picture_failed: return failure(Failure::input, job.input, rows.err.why);
    case UnstackVerdict::scratch_failed:
        return failure(Failure::output, job.output, "cannot write the scratch file the smaller images are made in",
                       uj.scratch_err);
    default: return failure(Failure::output, job.output, "cannot write", u.write_err ? u.write_err : EIO);
    }
}

// The warnings of a conversion that went through.
JobResult warnings_of(const Job& job, const ToMip& how, const ColourMap& colours, const UnstackJob& uj)
{
    JobResult r;
    const MipLayout& L = *uj.layout;
    if (colours.inexact)
        r.warnings = warning_line(job.program, job.input,
                                  std::to_string(colours.inexact) + (colours.inexact == 1 ? " pixel" : " pixels") +
                                      " had no exact match in the colour table; each took the nearest colour");
    // Apart from those: their colour stays, but the MIP file's index does
    // not, which matters where a game gives indices a meaning of their own.
    if (colours.moved)
        r.warnings += warning_line(job.program, job.input,
                                   std::to_string(colours.moved) + (colours.moved == 1 ? " pixel" : " pixels") +
                                       " took another index of the same colour: the picture's table is unlike "
                                       "the reference's, which repeats that colour");
    if (how.keep_smaller && uj.fit == PictureLayout::every_image && L.Z != L.Y)
        r.once = warning_line(job.program, job.input, "--keep-smaller ignored: the picture holds every image");
    return r;
}

// Whether an indexed picture's table is the reference's at every index
// its pixels use, where the layout reads them: then they keep their
// indices, else every pixel is mapped through its table (`im.mapping`).
// Rows that agree may come before the first that does not, so a picture
// in a file is read through once first, and the same colour gets the same
// index in every row. A pipe cannot be read twice: its rows are judged as
// they come.
void judge_indices(const std::string& name, const PictureFile& first, const MipLayout& L, PictureLayout fit,
                   IndexMap& im)
{
    if (!first.info.indexed || im.identity || im.mapping || name == "-" || !is_file(name))
        return;
    // Past a PNG's palette an index is refused as damaged in any case.
    const int entries = first.is_png ? std::min(first.png.colours, 256) : 256;
    if (std::all_of(im.agrees, im.agrees + entries, [](bool a) { return a; }))
        return;
    auto again = std::make_unique<PictureFile>();
    if (!picture_open(*again, name).empty())
        return;  // the conversion's own reading says why
    // The images' rows come first, the fill (never read) after them.
    LayoutRows walk{&L, fit};
    PictureError err;
    for (int64_t used; !im.mapping && (used = next_row_used(walk)) != 0;) {
        const uint8_t* row = picture_row(*again, err);
        if (!row)
            break;
        im.mapping = std::any_of(row, row + used, [&im](uint8_t v) { return !im.agrees[v]; });
    }
    picture_close(*again);
}

}  // namespace

JobResult pcx_to_mip(const Job& job, const ToMip& how)
{
    const std::string& in = job.input;
    auto fail = [](Failure f) { return JobResult{std::move(f), ""}; };
    if (in != "-" && names_device(in))
        return fail(failure(Failure::input, in, "not a regular file, but a device's name"));
    if (names_device(job.tmpl))
        return fail(failure(Failure::template_file, job.tmpl, "template: not a regular file, but a device's name"));

    // The template first: a picture is never read for a file that cannot
    // take it.
    MipFile m;
    MipLayout L;
    FileStamp opened;
    if (Failure bad = open_template(job, m, L, opened))
        return fail(std::move(bad));

    auto pic = std::make_unique<PictureFile>();
    if (const std::string bad = picture_open(*pic, in); !bad.empty())
        return fail(failure(Failure::input, in, bad));
    UnstackJob uj;
    uj.layout = &L;
    uj.fit = fit_picture(L, pic->info.width, pic->info.height);
    uj.keep_smaller = how.keep_smaller;
    if (uj.fit == PictureLayout::neither)
        return fail(failure(Failure::input, in,
                            size_text(pic->info.width, pic->info.height) + " fits neither layout of " +
                                shown_name(job.tmpl) + ": " + sizes_that_fit(L)));
    auto colours = std::make_unique<ColourMap>();
    colour_map_init(*colours, how.table);
    uj.colours = colours.get();
    PictureRows rows;
    picture_rows(rows, *pic, *colours);
    judge_indices(in, *pic, L, uj.fit, rows.indices);

    Output out;  // discarded on every way out but the commit
    JobResult::Kind kind;
    if (Failure bad = job_open_output(job, out, fileno(pic->in.f), kind); bad || kind == JobResult::up_to_date) {
        if (bad && job.update && out.in_folder && same_id(stamp_of(job.output).id, opened.id) &&
            unedited(m, *pic, rows, uj)) {
            JobResult r = warnings_of(job, how, *colours, uj);
            r.kind = JobResult::up_to_date;
            return r;
        }
        JobResult r = fail(std::move(bad));
        r.kind = kind;
        return r;
    }
    // With update, a picture put back into its own template changes it only
    // where it was edited: one just exported is newer, but holds what the
    // template holds (and the smaller images it would make anew are not
    // an edit of the user's).
    uj.compare = job.update && out.replace && same_id(stamp_of(job.output).id, opened.id);
    const Unstacked u = unstack_into(job, m, *pic, rows, uj, out);
    mip_close(m);  // let go before the output may take its place
    if (Failure bad = unstack_failure(job, u, uj, rows))
        return fail(std::move(bad));
    // Left as it is, the picture's warnings are said still: an edit in
    // colours the table lacks may come back as the very indices it holds.
    if (uj.compare && !uj.differs) {
        output_discard(out);
        JobResult r = warnings_of(job, how, *colours, uj);
        r.kind = JobResult::up_to_date;
        return r;
    }
    if (!same_stamp(stamp_of(job.tmpl), opened))
        return fail(failure(Failure::template_file, job.tmpl,
                            out.kind == Output::in_place ? "template changed during the conversion"
                                                         : "template changed during the conversion; nothing written"));
    if (Failure bad = job_commit_output(job, out, kind))
        return fail(std::move(bad));
    JobResult r = warnings_of(job, how, *colours, uj);
    r.kind = kind;
    return r;
}
