#include "pcx2mip/cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pipelines/pcx_to_mip.h"
#include "pipelines/mip_to_pcx.h"
#include "command_line/command_line.h"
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
    bool keep_smaller = false;
    bool force = false;
    bool backup = false;
    bool quiet = false;
    std::string output, palette, tmpl;
    unsigned jobs = 0;
};

enum { keep_smaller_option = 256, version_option };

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

}  // namespace

int run_back_cli(int argc, char** argv, bool stdout_closed)
{
    static const option longs[] = {
        {"template", required_argument, nullptr, 't'},
        {"keep-smaller", no_argument, nullptr, keep_smaller_option},
        {"output", required_argument, nullptr, 'o'},
        {"palette", required_argument, nullptr, 'p'},
        {"force", no_argument, nullptr, 'f'},
        {"backup", no_argument, nullptr, 'b'},
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0},
    };
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (asks_for_help(argv[i]))
            return print_text(program, (help_text + help_for_system()).c_str(), stdout_closed);
    charset_open_names();
    Options opt;
    opterr = 0;
    optind = 1;
    for (;;) {
        int longindex = -1;
        const int c = getopt_long(argc, argv, ":t:o:p:fbj:qh", longs, &longindex);
        if (c == -1)
            break;
        switch (c) {
        case 't':
        case 'o':
        case 'p': {
            if (!*optarg) {
                const char* e = long_element(argv, longindex);
                const std::string named = e ? typed_option(e) : std::string("-") + char(c);
                return usage_error(program, ("option '" + named + "' needs a name, not an empty one").c_str());
            }
            (c == 't' ? opt.tmpl : c == 'o' ? opt.output : opt.palette) = optarg;
            break;
        }
        case keep_smaller_option: opt.keep_smaller = true; break;
        case 'f': opt.force = true; break;
        case 'b': opt.backup = true; break;
        case 'q': opt.quiet = true; break;
        case 'j':
            if (!parse_jobs(optarg, opt.jobs))
                return jobs_error(program, optarg);
            break;
        case 'h': return print_text(program, (help_text + help_for_system()).c_str(), stdout_closed);
        case version_option: return print_text(program, version_text.c_str(), stdout_closed);
        default: return option_error(program, c, argv, longs);
        }
    }
    std::vector<std::string> pictures(argv + optind, argv + argc);
    if (pictures.empty())
        return usage_error(program, "missing picture operand");
    if (!opt.output.empty() && pictures.size() > 1)
        return usage_error(program, "--output names one picture, but several were given");
    if (!opt.tmpl.empty() && pictures.size() > 1)
        return usage_error(program, "--template names one picture's, but several pictures were given");
    if (const Failure bad = stdout_failure(opt.output, stdout_closed)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    if (opt.tmpl.empty() && pictures.front() == "-") {
        std::fputs(failure_line(program, "-", "standard input has no name to find its template by: use --template")
                       .c_str(),
                   stderr);
        return 1;
    }
    Reference ref;
    if (const Failure bad = load_table(program, opt.palette, ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    // A backup makes replacing safe: -b replaces as -f does.
    const bool force = opt.force || opt.backup;
    std::vector<std::string> inputs = pictures;  // and their templates: no output may replace another's
    std::vector<Job> jobs(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        Job& job = jobs[i];
        job.program = program;
        job.input = pictures[i];
        job.tmpl = opt.tmpl.empty() ? template_of(pictures[i]) : opt.tmpl;
        job.output = opt.output.empty() ? job.tmpl : opt.output;
        job.force = force;
        job.backup = opt.backup;
        job.own = id_of(job.tmpl);
        inputs.push_back(job.tmpl);
    }
    const Guard guard = guard_of(inputs, ref.id);
    for (Job& job : jobs)
        job.guard = &guard;
    const ToMip how{opt.keep_smaller, ref.table};
    JobsShown shown;
    shown.jobs = opt.jobs;
    // The picture and the output, the template while it is read, and the
    // two of a backup copied where there are no links.
    shown.descriptors = 4;
    shown.quiet = opt.quiet;
    return convert_jobs(program, jobs_of(jobs), shown, [&how](const Job& job) { return pcx_to_mip(job, how); });
}
