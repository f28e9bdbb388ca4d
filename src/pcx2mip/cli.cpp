#include "pcx2mip/cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pipelines/pcx_to_mip.h"
#include "pipelines/mip_to_pcx.h"
#include "command_line/command_line.h"
#include "command_line/options.h"
#include "core/jobs.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

static const char program[] = "pcx2mip";
static const std::string version_text = "pcx2mip (mip2pcx) " MIP2PCX_VERSION "\n" + std::string(version_notice);
static const std::string help_text = std::string() +
    "Usage: pcx2mip [OPTION]... PICTURE...\n"
    "Put edited PCX or PNG pictures back into the MIP files they came from.\n"
    "Each PICTURE's pixels replace the images of its template, a MIP file whose\n"
    "other bytes are kept as they are; the template is PICTURE's name with the\n"
    "extension .mip (in any case, in the same folder) and, by default, the\n"
    "output too. A PICTURE of - is standard input (name the template with -t).\n"
    "\n"
    "  -t, --template=FILE   the template (one PICTURE only)\n"
    "      --keep-smaller    a picture of the first image alone keeps the\n"
    "                          template's smaller images (otherwise they are\n"
    "                          made anew from it)\n"
    "  -o, --output=NAME     name the output (one PICTURE only); otherwise the\n"
    "                          template; - is standard output, unless it is a\n"
    "                          terminal\n"
    "  -p, --palette=FILE    take the colour table from FILE (default: " + reference_name + "\n"
    "                          in the current directory, in any case): a PCX\n"
    "                          picture, a raw table of 768 bytes, or a palette\n"
    "                          of 256 colours (GIMP .gpl, JASC .pal, .act)\n"
    "  -f, --force           replace an existing output file, the template\n"
    "                          included (never a picture, another template or\n"
    "                          the reference picture)\n"
    "  -b, --backup          as --force, keeping the replaced file as NAME~\n"
    "  -u, --update          put a PICTURE back only when it is newer than its\n"
    "                          output (edited since its template was written);\n"
    "                          even with -f or -b, a newer output is passed over\n"
    "  -j, --jobs=N          convert N pictures at once, 0 to 1024 (0, the\n"
    "                          default: one per core)\n"
    "  -q, --quiet           show no progress (warnings and failures still show)\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "A picture of the multi-image layout gives every image; one of the first\n"
    "image's size gives that image. Colours not in the table take the nearest.\n"
    "\n"
    "Exit status: 0 if every PICTURE went back, 1 if any failed, 2 for a\n"
    "wrong command line.\n";
static_assert(jobs_max == 1024, "the help names the largest job count");

namespace {

struct Options {
    SharedOptions shared;  // -o, -p, -f, -u, -q, -j
    bool keep_smaller = false;
    bool backup = false;
    std::string tmpl;
};

// The template of a picture: its name with the extension .mip, as spelt,
// or else in any case in its folder (the first in name order).
std::string template_of(const std::string& picture)
{
    const size_t base = name_start(picture);
    const size_t dot = picture.rfind('.');
    std::string name = (dot == std::string::npos || dot <= base ? picture : picture.substr(0, dot)) + ".mip";
    if (is_file(name))
        return name;
    const std::vector<std::string> found = matches_ignoring_case(name, true);
    return found.empty() ? name : found.front();
}

// The options into `opt`, the pictures named into `pictures`.
int parse(const ProgramTexts& texts, int argc, char** argv, Options& opt, std::vector<std::string>& pictures)
{
    std::vector<OptionRule> rules = shared_options(texts, opt.shared);
    rules.insert(rules.end(), {
        name_option("template", 't', opt.tmpl),
        flag_option("keep-smaller", 0, opt.keep_smaller),
        flag_option("backup", 'b', opt.backup),
    });
    return parse_options(texts, argc, argv, rules, pictures);
}

// The options that go together, and the pictures and output they name,
// before any file is read.
int check(const Options& opt, const std::vector<std::string>& pictures, bool stdout_closed)
{
    const std::string& output = opt.shared.output;
    if (pictures.empty())
        return usage_error(program, "missing picture operand");
    if (!output.empty() && pictures.size() > 1)
        return usage_error(program, "--output names one picture, but several were given");
    if (!opt.tmpl.empty() && pictures.size() > 1)
        return usage_error(program, "--template names one picture's, but several pictures were given");
    if (const Failure bad = stdout_failure(output, stdout_closed)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    if (opt.tmpl.empty() && pictures.front() == "-") {
        std::fputs(failure_line(program, "-", "standard input has no name to find its template by: use --template")
                       .c_str(),
                   stderr);
        return 1;
    }
    return go_on;
}

// The reference table, and a job for each picture: its template and its
// output, which may replace no other job's picture or template.
struct Plan {
    Reference ref;
    std::vector<Job> jobs;
    Guard guard;
};

int plan_jobs(const Options& opt, const std::vector<std::string>& pictures, Plan& plan)
{
    if (const Failure bad = load_table(program, opt.shared.palette, plan.ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    // A backup makes replacing safe: -b replaces as -f does.
    const bool force = opt.shared.force || opt.backup;
    std::vector<std::string> inputs = pictures;  // and their templates: no output may replace another's
    plan.jobs.resize(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        Job& job = plan.jobs[i];
        job.program = program;
        job.input = pictures[i];
        job.tmpl = opt.tmpl.empty() ? template_of(pictures[i]) : opt.tmpl;
        job.output = opt.shared.output.empty() ? job.tmpl : opt.shared.output;
        job.force = force;
        job.update = opt.shared.update;
        job.backup = opt.backup;
        job.own = id_of(job.tmpl);
        inputs.push_back(job.tmpl);
    }
    plan.guard = guard_of(inputs, plan.ref.id);
    for (Job& job : plan.jobs)
        job.guard = &plan.guard;
    return go_on;
}

// Every picture put back.
int run(const Options& opt, const Plan& plan)
{
    const ToMip how{opt.keep_smaller, plan.ref.table};
    JobsShown shown;
    shown.jobs = opt.shared.jobs;
    // The picture and the output, the template while it is read, and the
    // two of a backup copied where there are no links.
    shown.descriptors = 4;
    shown.quiet = opt.shared.quiet;
    return convert_jobs(program, jobs_of(plan.jobs), shown, [&how](const Job& job) { return pcx_to_mip(job, how); });
}

}  // namespace

int run_back_cli(int argc, char** argv, bool stdout_closed)
{
    const ProgramTexts texts{program, help_text.c_str(), version_text.c_str(), stdout_closed};
    Options opt;
    std::vector<std::string> pictures;
    Plan plan;
    int status = parse(texts, argc, argv, opt, pictures);
    if (status == go_on)
        status = check(opt, pictures, stdout_closed);
    if (status == go_on)
        status = plan_jobs(opt, pictures, plan);
    if (status == go_on)
        status = run(opt, plan);
    return status;
}
