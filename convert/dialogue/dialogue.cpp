#include "dialogue/dialogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "convert.h"
#include "dialogue/ring.h"
#include "dialogue/texts.h"
#include "mip/header.h"
#include "mip/stack.h"
#include "pcx/header.h"
#include "pcx/bands.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cleanup.h"
#include "platform/file_sink.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "platform/outputs.h"
#include "shown_name.h"

namespace {

const char scratch[] = "convert.bin";
const char reference[] = "sunny.pcx";

enum class Step { input_prompt, analysis, output_prompt, export_mode, conversion };

// One pass of the dialogue, one conversion: nothing in it outlives the pass.
struct Pass {
    std::string mip;
    std::string pcx;
    ConversionState st;
    Stream in, pal;
    uint8_t head[mip_header_size] = {};  // the header as read, for a MIP file read as a stream
    size_t head_len = 0;
    Stream bin;             // convert.bin, written and read back through one descriptor
    int scratch_slot = -1;  // set while convert.bin is ours
    Output out;             // the picture, named only when complete
    bool out_open = false;
    FileSink sink;
    FileSource pixels;  // the MIP file, then convert.bin
};

void show_screen()
{
    clear_screen();
    cputs(banner());
}

[[noreturn]] void leave(const std::string& message)
{
    text_mode(3);
    clear_screen();
    cputs(message);
    console_flush();
    std::exit(1);
}

void list(const char* ext)
{
    for (const std::string& name : list_files(ext)) {
        put_name(name);
        cputs("\r\n");
    }
}

bool wants_exit(const std::string& answer) { return !answer.empty() && answer[0] == '*'; }

// A refused answer: its line, the tone, and time to read the line.
void refuse(const char* line, int seconds)
{
    cputs(line);
    Ring(1);
    if (seconds)
        wait_s(seconds);
}

// One line for a file that could not be used, naming it and the reason.
bool failed(const char* what, const std::string& name, const std::string& why)
{
    cputs("\r\n ");
    cputs(what);
    cputs(" ");
    put_name(name);
    cputs(": ");
    cputs(why);
    cputs(" !!!\r\n");
    return false;
}

bool failed(const char* what, const std::string& name, int err) { return failed(what, name, std::strerror(err)); }

// A source's error: no memory for its buffers is the conversion's failure,
// said of the picture; any other is the file's it was reading.
bool read_failed(const std::string& mip, int err, const std::string& reading = "")
{
    if (err == ENOMEM)
        return failed("Cannot convert", mip, "out of memory");
    return failed("Cannot read", reading.empty() ? mip : reading, source_error_text(err));
}

// Whether a typed name would be the scratch file, which the clean-up deletes.
bool names_scratch(const std::string& name)
{
    size_t start = name_start(name);
    std::string base = name.substr(start);
    for (char& c : base)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');  // as DOS saw names
    if (base != scratch)
        return false;
    // The folder with its separator: "/" and a drive's "C:" stay whole.
    return same_file(start == 0 ? "." : name.substr(0, start), ".");
}

// Whether a typed output name is taken, as DOS saw it: by a name that
// differs only in case, too.
bool name_taken(const std::string& name)
{
    return exists_any(name) || any_match_ignoring_case(name);
}

// Whether a typed input name stands for a file, as DOS found it: as typed,
// or else the one file whose name differs only in case, which it becomes.
bool find_input(std::string& name)
{
    if (is_file(name))
        return true;
    std::string found = only_match_ignoring_case(name);
    if (found.empty())
        return false;
    name = found;
    return true;
}

// What keeps the reference picture from giving a colour table, or "";
// `name` gets the name it was found under.
std::string reference_problem(std::string& name)
{
    name = find_ignoring_case(reference);
    if (name.empty())
        return "missing";
    Stream pal;
    if (!open_read(pal, name))
        return std::strerror(errno);
    uint8_t table[colour_table_size];
    TableRead r = read_colour_table(pal.f, table);
    close_stream(pal);
    if (r == TableRead::too_short)
        return "shorter than a colour table of 768 bytes";
    return r == TableRead::ok ? "" : "cannot be read";
}

void show_progress(void*, int percent)
{
    char line[24];
    std::snprintf(line, sizeof line, "\r %d%% ", percent);
    cputs(line);
    console_flush();
}

// A screen listing the files that end in `ext`, then a name asked for.
// Leaves by the farewell exit on '*' or at the end of the input. False,
// with the refusal made, for an answer that no name can be: too long, or
// with a NUL.
bool ask_name(const char* head, const char* ext, const char* question, std::string& answer, const char* prefer,
              int seconds)
{
    show_screen();
    cputs(head);
    cputs("\r\n");
    list(ext);
    cputs(list_end);
    cputs(question);
    switch (read_line(answer, prefer)) {
    case Answer::ended: leave(farewell);
    case Answer::too_long: refuse(name_too_long, seconds); return false;
    case Answer::not_text: refuse(not_a_name, seconds); return false;
    case Answer::given: break;
    }
    if (wants_exit(answer))
        leave(farewell);
    return true;
}

Step input_prompt(Pass& p)
{
    if (!ask_name(mip_list_head, ".mip", ask_input, p.mip, ".mip", 1))
        return Step::input_prompt;
    if (find_input(p.mip))
        return Step::analysis;
    refuse(not_available, 1);
    return Step::input_prompt;
}

Step analysis(Pass& p)
{
    show_screen();
    cputs(analysing);
    const bool opened = open_read(p.in, p.mip);
    if (opened)
        p.head_len = std::fread(p.head, 1, sizeof p.head, p.in.f);
    const bool good = opened && parse_header(p.head, p.head_len, p.st) && judge(p.st);
    if (!opened || std::ferror(p.in.f)) {
        failed("Cannot read", p.mip, errno);
        refuse("", 2);
        return Step::input_prompt;
    }
    if (!good)
        leave(bad_mip);
    std::string found;
    std::string problem = reference_problem(found);
    if (problem == "missing")
        leave(no_reference);
    if (!problem.empty())
        leave(std::string(no_reference) + shown_name(found) + ": " + problem + "\r\n");
    // What can be known before a name is asked for: a first image too large
    // for PCX, and a convert.bin of the user's, which the clean-up would
    // delete.
    ConversionState first = p.st;
    first.img = 1;
    total_rows(first, pcx_max_rows);
    if (!fits_pcx(first.X, first.Z)) {
        failed("Cannot convert", p.mip, too_large_for_pcx(first.X, first.Z));
        refuse("", 2);
        return Step::input_prompt;
    }
    if (exists_any(scratch)) {
        failed("Cannot create", scratch, "a file of that name is already here");
        refuse("", 2);
        return Step::input_prompt;
    }
    cputs(done_line);
    return Step::output_prompt;
}

Step output_prompt(Pass& p)
{
    if (!ask_name(pcx_list_head, ".pcx", ask_output, p.pcx, "", 2))
        return Step::output_prompt;
    if (p.pcx.empty()) {
        // No file can be made under no name: said now, not after the stacking.
        refuse(no_name, 2);
        return Step::output_prompt;
    }
    if (name_taken(p.pcx)) {
        refuse(already_present, 2);
        return Step::output_prompt;
    }
    if (names_scratch(p.pcx)) {
        refuse(scratch_name_refused, 2);
        return Step::output_prompt;
    }
    return Step::export_mode;
}

Step export_mode(Pass& p)
{
    show_screen();
    cputs(ask_export);
    switch (read_key()) {
    case key_end: leave(farewell);
    case 's': p.st.img = 1; cputs(single_rest); return Step::conversion;
    case 'm': cputs(multi_rest); return Step::conversion;
    default: Ring(1); return Step::export_mode;
    }
}

// The reference picture's name, never the picture being written nor the
// scratch file, whatever their names: "" when there is none.
std::string reference_for(const Pass& p)
{
    const FileId out = id_of_fd(fileno(p.out.s.f)), bin = id_of_fd(fileno(p.bin.f));
    std::vector<std::string> names = matches_ignoring_case(reference, true);
    if (is_file(reference))
        names.insert(names.begin(), reference);
    for (const std::string& name : names) {
        FileId id = id_of(name);
        if (!same_id(id, out) && !same_id(id, bin))
            return name;
    }
    return "";
}

// The four phases, each a title, its work and a closing line. False when one
// failed; its line is on the screen then.
bool phases(Pass& p)
{
    ConversionState& st = p.st;
    const Progress progress{show_progress, nullptr};

    cputs(stacking_title);
    const bool large = worth_a_writer(st);
    if (!create_scratch(p.bin, scratch, p.scratch_slot))
        return failed("Cannot create", scratch, errno == EEXIST ? "a file of that name is already here"
                                                                 : std::strerror(errno));
    FileSource& pixels = p.pixels;
    source_open_input(pixels, p.in.f, uint64_t(st.start), p.head, p.head_len);
    sink_open(p.sink, p.bin.f, large);
    bool wrote = stack(pixels.s, p.sink.s, st, progress);
    wrote = sink_close(p.sink) && wrote;
    source_close(pixels);
    if (pixels.err)
        return read_failed(p.mip, pixels.err);
    if (!wrote)
        return failed("Cannot write", scratch, p.sink.s.err);
    cputs(done_after_progress);
    close_stream(p.in);

    cputs(header_title);
    // convert.bin is read back through the descriptor that wrote it: in a
    // shared folder, another file could stand under its name by now.
    if (!output_open(p.out, p.pcx, false))
        return failed("Cannot create", p.pcx, errno);
    p.out_open = true;
    sink_open(p.sink, p.out.s.f, large);
    if (!write_header(p.sink.s, st.X, st.Z))
        return failed("Cannot write", p.pcx, p.sink.s.err);
    cputs(done_line);

    cputs(encoding_title);
    source_open(pixels, fileno(p.bin.f), 0);
    wrote = encode(pixels.s, p.sink.s, st, progress, band_plan(st.X, st.Z));
    source_close(pixels);
    if (pixels.err)
        return read_failed(p.mip, pixels.err, scratch);
    if (!wrote)
        return failed("Cannot write", p.pcx, p.sink.s.err);
    cputs(done_after_progress);

    cputs(table_title);
    std::string name = reference_for(p);
    if (name.empty() || !open_read(p.pal, name))
        return failed("Cannot read", reference, name.empty() ? ENOENT : errno);
    uint8_t table[colour_table_size];
    if (read_colour_table(p.pal.f, table) != TableRead::ok)
        return failed("Cannot read", name, "no colour table in it");
    if (!write_colour_table(p.sink.s, table) || !sink_close(p.sink))
        return failed("Cannot write", p.pcx, p.sink.s.err);
    p.out_open = false;
    if (!output_commit(p.out))
        return failed("Cannot write", p.pcx, errno);
    cputs(done_after_progress);
    close_stream(p.pal);
    return true;
}

Step conversion(Pass& p)
{
    total_rows(p.st, pcx_max_rows);
    if (!fits_pcx(p.st.X, p.st.Z)) {
        // The first image fits (the analysis saw to it); all of them do not.
        failed("Cannot convert", p.mip, too_large_for_pcx(p.st.X, p.st.Z));
        refuse("", 2);
        return Step::input_prompt;
    }
    bool ok;
    try {
        ok = phases(p);
    } catch (const std::bad_alloc&) {
        ok = false;
        sink_close(p.sink);  // memory is given back before the line is shown
        source_close(p.pixels);
        failed("Cannot convert", p.mip, "out of memory");
    }
    sink_close(p.sink);  // on a failure, its writer thread is still to be waited for
    if (p.out_open)
        output_discard(p.out);
    p.out_open = false;
    close_stream(p.in);
    drop_scratch(p.bin, scratch, p.scratch_slot);
    close_stream(p.bin);
    close_stream(p.pal);
    if (!ok) {
        refuse("", 2);
        return Step::input_prompt;
    }
    Ring(2);
    Ring(2);
    wait_s(1);
    return Step::input_prompt;
}

Step step(Step s, Pass& p)
{
    switch (s) {
    case Step::input_prompt: return input_prompt(p);
    case Step::analysis: return analysis(p);
    case Step::output_prompt: return output_prompt(p);
    case Step::export_mode: return export_mode(p);
    case Step::conversion: return conversion(p);
    }
    return Step::input_prompt;
}

}  // namespace

void run_dialogue()
{
    console_open();
    text_mode(64);
    for (;;) {
        Pass p;
        Step s = Step::input_prompt;
        do
            s = step(s, p);
        while (s != Step::input_prompt);
        close_stream(p.in);
    }
}
