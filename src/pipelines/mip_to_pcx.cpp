#include "pipelines/mip_to_pcx.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "formats/mip/stack.h"
#include "formats/palette/palette.h"
#include "formats/pcx/bands.h"
#include "formats/pcx/read.h"
#include "formats/png/read.h"
#include "platform/files.h"
#include "formats/pcx/rle.h"

// A row is handed on whole: the widest encoded one fits a file's buffer.
static_assert(file_sink_buffer >= widest_encoded_row);

// The length of a file whose first `head_read` bytes have been read from
// `f`, or -1 where it cannot be positioned (a pipe).
static int64_t length_from_header(std::FILE* f, size_t head_read)
{
    // Counted from where the header was read (standard input may have been
    // read into); the stream is left where it was.
    const long at = std::ftell(f);
    int64_t length = -1;
    if (at >= long(head_read) && std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        if (end >= at)
            length = end - (at - long(head_read));
        std::fseek(f, at, SEEK_SET);
    }
    return length;
}

bool mip_open(MipFile& m, const std::string& name)
{
    mip_close(m);  // one opened before, in the dialogue
    int64_t size = -1;
    if (!(name == "-" ? open_stdin(m.in) : open_read_file(m.in, m.file, size, name)))
        return false;
    if (m.file.fd >= 0) {
        int e = 0;
        m.head_len = read_at(m.file.fd, 0, m.head, sizeof m.head, e);
        if (e) {
            mip_close(m);
            errno = e;
            return false;
        }
        m.length = size;
        return true;
    }
    m.head_len = std::fread(m.head, 1, sizeof m.head, m.in.f);
    if (std::ferror(m.in.f)) {
        const int e = errno;
        close_stream(m.in);
        errno = e;
        return false;
    }
    m.length = length_from_header(m.in.f, m.head_len);
    return true;
}

Failure mip_open_input(MipFile& m, const std::string& name)
{
    if (name != "-" && names_device(name))
        return failure(Failure::input, name, "not a regular file, but a device's name");
    if (!mip_open(m, name))
        return errno == ENOENT ? failure(Failure::input, name, "not found")
                               : failure(Failure::input, name, "cannot read", errno);
    return {};
}

void mip_close(MipFile& m)
{
    close_fd(m.file);
    close_stream(m.in);
}

int mip_fd(const MipFile& m) { return m.file.fd >= 0 ? m.file.fd : fileno(m.in.f); }

void mip_source(FileSource& f, MipFile& m, uint64_t start)
{
    // The length the file was judged by: a cut since then is a read error,
    // not a file that was short all along.
    if (m.file.fd >= 0)
        source_open(f, m.file.fd, start, m.length);
    else
        source_open_input(f, m.in.f, start, m.head, m.head_len);
}

int64_t mip_bytes_needed(const ConversionState& st)
{
    int64_t bytes = st.start;
    for (const ImageSize& s : image_sizes(st))
        bytes += s.x * s.y;
    return bytes;
}

Verdict mip_judge(const MipFile& m, bool all, ConversionState& st, int64_t* missing)
{
    if (missing)
        *missing = 0;
    st = ConversionState{};
    if (!(parse_header(m.head, m.head_len, st) && judge(st)))
        return Verdict::not_mip;
    // The first image is there whatever the count says: the single export
    // always takes it, and the stacked picture always has its rows. A count
    // below 1 is that image alone, in every mode, so that no mode fills its
    // rows with 255 nor calls a file without its pixels whole.
    if (!all || !(st.img >= 1))
        st.img = 1;
    total_rows(st, pcx_max_rows);
    if (!fits_pcx(st.X, st.Z))
        return Verdict::too_large;
    const int64_t lack = m.length < 0 ? 0 : mip_bytes_needed(st) - m.length;
    if (lack <= 0)
        return Verdict::good;
    if (missing)
        *missing = lack;
    return Verdict::cut;
}

std::string counted(int64_t n, const char* what) { return std::to_string(n) + ' ' + what + (n == 1 ? "" : "s"); }

std::string verdict_text(Verdict v, const ConversionState& st, int64_t missing)
{
    switch (v) {
    case Verdict::good: return "good";
    case Verdict::not_mip: return "not a MIP picture";
    case Verdict::too_large: return too_large_for_pcx(st.X, st.Z);
    case Verdict::cut: return "cut: " + counted(missing, "byte") + " missing";
    }
    return "";
}

const char* picture_instead(const MipFile& m, Verdict v)
{
    if (v != Verdict::not_mip && v != Verdict::too_large)
        return nullptr;
    if (png_signature(m.head, m.head_len))
        return "PNG";
    return pcx_signature(m.head, m.head_len) ? "PCX" : nullptr;
}

std::string refusal_text(const MipFile& m, Verdict v, const ConversionState& st, int64_t missing)
{
    if (const char* kind = picture_instead(m, v))
        return std::string("a ") + kind + " picture, not a MIP file";
    return verdict_text(v, st, missing);
}

std::string find_reference(const FileId& a, const FileId& b)
{
    auto usable = [&](const std::string& name) {
        const FileId id = id_of(name);
        return !same_id(id, a) && !same_id(id, b);
    };
    // Mostly the first spelling found is the one, without a look at the
    // whole folder.
    std::string first = find_ignoring_case(reference_name);
    if (first.empty() || (!a.known && !b.known) || usable(first))
        return first;
    std::vector<std::string> names = matches_ignoring_case(reference_name, true);
    if (is_file(reference_name))
        names.insert(names.begin(), reference_name);
    for (const std::string& name : names)
        if (usable(name))
            return name;
    return "";
}

// Opens the reference `name` for its table: ok, or why not.
static ReferenceRead open_reference(Reference& r, const std::string& name, Stream& pal)
{
    r.name = name;
    if (names_device(name))
        return ReferenceRead::device;
    if (!open_read(pal, name))
        return errno == ENOENT ? ReferenceRead::not_found : ReferenceRead::cannot_open;
    // A device such as /dev/zero has no end to take the table from.
    if (is_device_fd(fileno(pal.f))) {
        close_stream(pal);
        return ReferenceRead::device;
    }
    r.id = id_of_fd(fileno(pal.f));
    return ReferenceRead::ok;
}

static ReferenceRead table_read(TableRead t)
{
    if (t == TableRead::too_short)
        return ReferenceRead::too_short;
    return t == TableRead::ok ? ReferenceRead::ok : ReferenceRead::failed;
}

ReferenceRead load_reference(Reference& r, const std::string& name)
{
    Stream pal;
    if (const ReferenceRead opened = open_reference(r, name, pal); opened != ReferenceRead::ok)
        return opened;
    const TableRead t = read_colour_table(pal.f, r.table, &r.marked);
    const int e = errno;
    close_stream(pal);
    errno = e;
    return table_read(t);
}

ReferenceRead load_palette(Reference& r, const std::string& name)
{
    Stream pal;
    if (const ReferenceRead opened = open_reference(r, name, pal); opened != ReferenceRead::ok)
        return opened;
    uint8_t head[palette_head_size];
    const size_t n = std::fread(head, 1, sizeof head, pal.f);
    if (std::ferror(pal.f)) {
        const int e = errno;
        close_stream(pal);
        errno = e;
        return ReferenceRead::failed;
    }
    PaletteForm form = text_palette_form(head, n);
    const PaletteForm named = palette_form_of(name);
    if (form == PaletteForm::none && (named == PaletteForm::gpl || named == PaletteForm::act))
        form = named;
    if (form == PaletteForm::none) {
        // A picture or a raw table, from its start again; a pipe from
        // behind the bytes read.
        TableRead t;
        if (std::fseek(pal.f, 0, SEEK_SET) == 0)
            t = read_colour_table(pal.f, r.table, &r.marked);
        else if (errno == ESPIPE || errno == EINVAL)
            t = read_colour_table_behind(pal.f, head, n, r.table, &r.marked);
        else
            t = TableRead::failed;
        const int e = errno;
        close_stream(pal);
        errno = e;
        return table_read(t);
    }
    std::vector<uint8_t> data(head, head + n);
    // One byte past the largest tells a file too large.
    const bool failed = !read_to_end(
        pal.f,
        [&data](const uint8_t* piece, size_t got) {
            data.insert(data.end(), piece, piece + got);
            return true;
        },
        palette_file_max + 1 - std::min<uint64_t>(n, palette_file_max + 1));
    const int e = errno;
    close_stream(pal);
    errno = e;
    if (failed)
        return ReferenceRead::failed;
    if (data.size() > palette_file_max) {
        r.why = "too large for a palette file: more than 1 MiB";
        return ReferenceRead::not_a_palette;
    }
    r.why = read_palette(form, data.data(), data.size(), r.table);
    r.marked = true;
    return r.why.empty() ? ReferenceRead::ok : ReferenceRead::not_a_palette;
}

bool write_pcx(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size], Progress p,
               int64_t* missing, ThreadBudget* threads)
{
    Stacker s;
    stack_begin(s, in, st);
    auto next_row = [&s](uint8_t* spare, size_t& got) { return stack_row_pixels(s, spare, got); };
    bool ok = write_header(out, st.X, st.Z) &&
              encode_rows(next_row, st.X, st.Z, out, p, band_plan(st.X, st.Z, threads, mip_bytes_needed(st) - st.start),
                          &in, true) &&
              write_colour_table(out, table) && drain(out);
    if (missing)
        *missing = s.missing;
    return ok;
}

bool names_png(const std::string& output)
{
    if (output.size() < 4)
        return false;
    std::string ext = output.substr(output.size() - 4);
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
    return ext == ".png";
}

Converted convert_one_pass(MipFile& m, const ConversionState& st, int out, const uint8_t table[colour_table_size],
                           Progress p, ThreadBudget* threads, PictureWriter write, bool fresh)
{
    Converted c;
    FileSource pixels;
    FileSink sink;
    unsigned writer = 0;
    try {
        mip_source(pixels, m, uint64_t(st.start));
        writer = worth_a_writer(st) ? take_threads(threads, 1) : 0;
        sink_open(sink, out, writer != 0, fresh);
        c.written = write(pixels.s, sink.s, st, table, p, &c.missing, threads);
    } catch (const std::bad_alloc&) {
        c.no_memory = true;
    }
    c.written = sink_close(sink) && c.written;
    give_threads(threads, writer);
    c.write_err = sink.s.err;
    source_close(pixels);
    c.read_err = pixels.err;
    return c;
}

static bool fail(TwoPass& t, TwoPass::Fault f, Failure::What what, const std::string& file, int err)
{
    t.fault = f;
    if (f == TwoPass::no_memory)
        t.failure = out_of_memory(what, file);
    else if (f == TwoPass::no_table)
        t.failure = failure(what, file, "no colour table in it");
    else {
        t.failure = failure(what, file, "");
        t.failure.err = err;
    }
    return false;
}

// A source's error: no memory for its buffers is the conversion's failure;
// any other is the file's it was reading.
static bool read_fail(TwoPass& t, Failure::What what, const std::string& file, int err)
{
    return fail(t, err == ENOMEM ? TwoPass::no_memory : TwoPass::cannot_read, what, file, err);
}

bool pass_stack(TwoPass& t, MipFile& m, Progress p)
{
    const ConversionState& st = *t.st;
    if (!create_scratch(t.bin, t.scratch, t.scratch_slot))
        return fail(t, TwoPass::cannot_create, Failure::scratch, t.scratch, errno);
    mip_source(t.pixels, m, uint64_t(st.start));
    sink_open(t.sink, fileno(t.bin.f), worth_a_writer(st), true);
    bool wrote = stack(t.pixels.s, t.sink.s, st, p);
    wrote = sink_close(t.sink) && wrote;
    source_close(t.pixels);
    if (t.pixels.err)
        return read_fail(t, Failure::input, t.mip, t.pixels.err);
    if (!wrote)
        return fail(t, TwoPass::cannot_write, Failure::scratch, t.scratch, t.sink.s.err);
    mip_close(m);
    return true;
}

bool pass_header(TwoPass& t)
{
    // The scratch file is read back through the descriptor that wrote it:
    // in a shared folder, another file could stand under its name by now.
    if (!output_open(t.out, t.pcx, false))
        return fail(t, TwoPass::cannot_create, Failure::output, t.pcx, errno);
    t.out_open = true;
    sink_open(t.sink, output_fd(t.out), worth_a_writer(*t.st), t.out.kind != Output::in_place);
    if (!write_header(t.sink.s, t.st->X, t.st->Z))
        return fail(t, TwoPass::cannot_write, Failure::output, t.pcx, t.sink.s.err);
    return true;
}

bool pass_encode(TwoPass& t, Progress p)
{
    const ConversionState& st = *t.st;
    source_open(t.pixels, fileno(t.bin.f), 0);
    const bool wrote = encode(t.pixels.s, t.sink.s, st, p, band_plan(st.X, st.Z));
    source_close(t.pixels);
    if (t.pixels.err)
        return read_fail(t, Failure::scratch, t.scratch, t.pixels.err);
    if (!wrote)
        return fail(t, TwoPass::cannot_write, Failure::output, t.pcx, t.sink.s.err);
    return true;
}

bool pass_table(TwoPass& t)
{
    // Never the picture being written nor the scratch file, whatever their
    // names.
    const std::string name = find_reference(id_of_fd(output_fd(t.out)), id_of_fd(fileno(t.bin.f)));
    Reference ref;
    const ReferenceRead r = name.empty() ? ReferenceRead::not_found : load_reference(ref, name);
    if (r == ReferenceRead::not_found || r == ReferenceRead::cannot_open || r == ReferenceRead::device)
        return fail(t, TwoPass::cannot_read, Failure::reference, reference_name, name.empty() ? ENOENT : errno);
    if (r != ReferenceRead::ok)
        return fail(t, TwoPass::no_table, Failure::reference, name, 0);
    if (!write_colour_table(t.sink.s, ref.table) || !sink_close(t.sink))
        return fail(t, TwoPass::cannot_write, Failure::output, t.pcx, t.sink.s.err);
    t.out_open = false;
    if (!output_commit(t.out))
        return fail(t, TwoPass::cannot_write, Failure::output, t.pcx, errno);
    return true;
}

void pass_end(TwoPass& t)
{
    sink_close(t.sink);  // on a failure, its writer thread is still to be waited for
    if (t.out_open)
        output_discard(t.out);
    t.out_open = false;
    drop_scratch(t.bin, t.scratch, t.scratch_slot);
    close_stream(t.bin);
}

TwoPass::~TwoPass() { pass_end(*this); }

JobResult mip_to_pcx(const Job& job, const ToPcx& how)
{
    const char* const program = job.program;
    const std::string& in = job.input;
    MipFile m;
    if (Failure bad = mip_open_input(m, in))
        return {std::move(bad), ""};
    ConversionState st;
    const Verdict v = mip_judge(m, how.all, st);
    if (v == Verdict::not_mip || v == Verdict::too_large)
        return {failure(Failure::input, in, refusal_text(m, v, st, 0)), ""};
    Output out;
    JobResult::Kind kind;
    Failure bad = job_open_output(job, out, mip_fd(m), kind);
    if (bad || kind == JobResult::up_to_date) {
        JobResult r{std::move(bad), ""};
        r.kind = kind;
        if (!r.failure && job.tell_made)  // its page shows it as it was made
            r.made = {st.X, st.Z, st.Y, header_image_count(m.head)};
        return r;
    }
    const Converted c = convert_one_pass(m, st, output_fd(out), how.table, job.progress, job.threads, how.write,
                                         out.kind != Output::in_place);
    if (c.no_memory || c.read_err || !c.written) {
        if (c.out_of_memory())
            return {out_of_memory(Failure::input, in), ""};
        return {c.read_err ? failure(Failure::input, in, "cannot read", c.read_err)
                           : failure(Failure::output, job.output, "cannot write", c.write_err),
                ""};
    }
    bad = job_commit_output(job, out, kind);
    if (bad)
        return {std::move(bad), ""};
    JobResult r;
    r.kind = kind;
    if (job.tell_made)
        r.made = {st.X, st.Z, st.Y, header_image_count(m.head)};
    // Also where the output is left as it is: the file was read, and its
    // damage is said whenever it is.
    if (c.missing)
        r.warnings = warning_line(program, in,
                                  counted(c.missing, "pixel byte") +
                                      " missing (file ends early); filled with colour 255");
    if (const std::string past = past_signed_pcx(st.X, st.Z); how.write == write_pcx && !past.empty())
        r.warnings += warning_line(program, in, past);
    return r;
}
