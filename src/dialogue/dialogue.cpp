#include "dialogue/dialogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pipelines/mip_to_pcx.h"
#include "dialogue/ring.h"
#include "dialogue/texts.h"
#include "formats/pcx/header.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "core/file_sink.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "base/shown_name.h"

namespace {

const char scratch[] = "convert.bin";

enum class Step { input_prompt, analysis, output_prompt, export_mode, conversion };

// One pass of the dialogue, one conversion: nothing in it outlives the pass.
struct Pass {
    std::string mip;
    std::string pcx;
    MipFile in;
    bool all = false;  // all images, or the first alone
    ConversionState st;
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
    console_gather();
    for (const std::string& name : list_files(ext)) {
        put_name(name);
        cputs("\r\n");
    }
    console_flush();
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

// Whether a typed name would be the scratch file, which the clean-up deletes.
bool names_scratch(const std::string& name)
{
    size_t start = name_start(name);
    std::string base = name.substr(start);
    for (char& c : base)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');  // in any case, as the prompts compare names
    if (base != scratch)
        return false;
    // The folder with its separator: "/" and a drive's "C:" stay whole.
    return same_file(start == 0 ? "." : name.substr(0, start), ".");
}

// Whether a typed output name is taken: by a name that differs only in
// case, too, so that no two pictures differ in case alone, which a folder
// that ignores case (a game's, a FAT stick) could not hold.
bool name_taken(const std::string& name) { return exists_any(name) || any_match_ignoring_case(name); }

// Whether a typed input name stands for a file: as typed, or else the one
// file whose name differs only in case, which it becomes (the games' files
// are mostly named in capitals, and are typed in any case).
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
    name = find_reference();
    if (name.empty())
        return "missing";
    Reference ref;
    switch (load_reference(ref, name)) {
    case ReferenceRead::ok: return "";
    case ReferenceRead::too_short: return "shorter than a colour table of 768 bytes";
    case ReferenceRead::failed: return "cannot be read";
    default: return std::strerror(errno);
    }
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
    if (!mip_open(p.in, p.mip)) {
        failed("Cannot read", p.mip, errno);
        refuse("", 2);
        return Step::input_prompt;
    }
    // What can be known before a name is asked for: a first image too large
    // for PCX, and a convert.bin of the user's, which the clean-up would
    // delete.
    ConversionState first;
    const Verdict v = mip_judge(p.in, false, first);
    if (v == Verdict::not_mip)
        leave(bad_mip);
    std::string found;
    std::string problem = reference_problem(found);
    if (problem == "missing")
        leave(no_reference);
    if (!problem.empty())
        leave(std::string(no_reference) + shown_name(found) + ": " + problem + "\r\n");
    if (v == Verdict::too_large) {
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
    case 's':
        p.all = false;
        cputs(single_rest);
        return Step::conversion;
    case 'm':
        p.all = true;
        cputs(multi_rest);
        return Step::conversion;
    default: Ring(1); return Step::export_mode;
    }
}

// A phase's failure: its line.
bool failed(const Pass& p, const TwoPass& t)
{
    const std::string why = failure_words(t.failure);
    switch (t.fault) {
    case TwoPass::cannot_create: return failed("Cannot create", t.failure.name, why);
    case TwoPass::cannot_read:
    case TwoPass::no_table: return failed("Cannot read", t.failure.name, why);
    case TwoPass::cannot_write: return failed("Cannot write", t.failure.name, why);
    case TwoPass::no_memory: return failed("Cannot convert", p.mip, why);
    case TwoPass::none: break;
    }
    return false;
}

const Progress progress{show_progress, nullptr};

// The four phases, each a title, its work and a closing line. False when one
// failed; its line is on the screen then.
template <class Work>
bool phase(const Pass& p, const TwoPass& t, const char* title, Work work, const char* closing)
{
    cputs(title);
    if (!work())
        return failed(p, t);
    cputs(closing);
    return true;
}

bool stacking(Pass& p, TwoPass& t)
{
    return phase(
        p, t, stacking_title, [&] { return pass_stack(t, p.in, progress); }, done_after_progress);
}

bool header(const Pass& p, TwoPass& t)
{
    return phase(
        p, t, header_title, [&] { return pass_header(t); }, done_line);
}

bool encoding(const Pass& p, TwoPass& t)
{
    return phase(
        p, t, encoding_title, [&] { return pass_encode(t, progress); }, done_after_progress);
}

bool colour_table(const Pass& p, TwoPass& t)
{
    return phase(
        p, t, table_title, [&] { return pass_table(t); }, done_after_progress);
}

Step conversion(Pass& p)
{
    if (mip_judge(p.in, p.all, p.st) == Verdict::too_large) {
        // The first image fits (the analysis saw to it); all of them do not.
        failed("Cannot convert", p.mip, too_large_for_pcx(p.st.X, p.st.Z));
        refuse("", 2);
        return Step::input_prompt;
    }
    bool ok = false, no_memory = false;
    {
        TwoPass t;
        t.st = &p.st;
        t.mip = p.mip;
        t.scratch = scratch;
        t.pcx = p.pcx;
        try {
            ok = stacking(p, t) && header(p, t) && encoding(p, t) && colour_table(p, t);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }  // the scratch file and an unfinished picture deleted, their memory given back
    mip_close(p.in);
    if (no_memory)
        failed("Cannot convert", p.mip, "out of memory");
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
    }
}
