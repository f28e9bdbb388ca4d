/*
 * Turns the reference table into a palette file's bytes and puts them in place through the job
 * functions. The form is settled from the output's name first, so a wrong extension ends the call
 * before the table is loaded. The bytes are complete in memory before the output is opened.
 */
#include "command_line/palette_out.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/shown_name.h"
#include "command_line/command_line.h"
#include "command_line/options.h"
#include "core/jobs.h"
#include "formats/palette/palette.h"
#include "platform/files.h"
#include "platform/outputs.h"

// The name a text palette is shown under: the output's, without folder
// and extension.
static std::string title_of(const std::string& output)
{
    std::string t = output.substr(name_start(output));
    // Only the last dot counts, and a leading one belongs to the name: out/my.game.pal gives
    // my.game, .pal stays .pal.
    const size_t dot = t.rfind('.');
    return dot == 0 || dot == std::string::npos ? t : t.substr(0, dot);
}

int write_palette_file(const char* program, const std::string& output, const std::string& palette, bool force)
{
    const PaletteForm form = palette_form_of(output);
    if (form == PaletteForm::none)
        return usage_error(program, ("--write-palette: the extension of '" + shown_name(output) +
                                     "' names no palette file (.gpl, .pal, .act or .pcx)")
                                        .c_str());
    Reference ref;
    if (const Failure bad = load_table(program, palette, ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    const std::vector<uint8_t> bytes = palette_file(form, ref.table, title_of(output));
    const Guard guard = guard_of(std::vector<std::string>(), ref.id);
    Job job;
    job.program = program;
    job.output = output;
    job.force = force;
    job.guard = &guard;
    // Opening leaves a pointer to job in it, and job points to guard: declared after both, it is
    // destroyed before them.
    Output out;  // discarded unless committed
    JobResult::Kind kind;
    Failure bad = job_open_output(job, out, -1, kind);
    if (!bad && !write_fd(output_fd(out), bytes.data(), bytes.size()))
        bad = failure(Failure::output, output, "cannot write", errno);
    else if (!bad)
        bad = job_commit_output(job, out, kind);
    if (bad)
        print_failure(program, bad, stderr);
    return bad ? 1 : 0;
}
