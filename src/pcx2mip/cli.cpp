#include "pcx2mip/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pipelines/pcx_to_mip.h"
#include "pipelines/mip_to_pcx.h"
#include "base/shown_name.h"
#include "command_line/command_line.h"
#include "command_line/file_list.h"
#include "command_line/options.h"
#include "core/jobs.h"
#include "formats/picture/open.h"
#include "formats/png/read.h"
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
                                     "  -T, --templates=DIR   find each template below DIR, at its picture's path\n"
                                     "                          below the directory walked (with -r), .mip in\n"
                                     "                          any case: pcx2mip -r -b -T textures out puts back\n"
                                     "                          what mip2pcx -r -d out textures took out\n"
                                     "      --keep-smaller    a picture of the first image alone keeps the\n"
                                     "                          template's smaller images (otherwise they are\n"
                                     "                          made anew from it)\n"
                                     "  -o, --output=NAME     name the output (one PICTURE only); otherwise the\n"
                                     "                          template; - is standard output, unless it is a\n"
                                     "                          terminal\n"
                                     "  -d, --output-dir=DIR  write the outputs into DIR, made as needed (with -r,\n"
                                     "                          the tree below each directory mirrored there),\n"
                                     "                          named as their templates, which stay as they are\n"
                                     "  -r, --recursive       a PICTURE that is a directory stands for the files\n"
                                     "                          ending in .pcx or .png below it, in any case\n"
                                     "                          (links to directories below it are not followed)\n"
                                     "      --files-from=LIST put back the pictures named in LIST, one a line\n"
                                     "                          (- is standard input), besides any PICTURE\n"
                                     "  -0, --null            names in LIST are separated by NUL, not lines\n"
                                     "  -p, --palette=FILE    take the colour table from FILE (default: " +
                                     reference_name +
                                     "\n"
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
                                     "  -q, --quiet           show no progress (warnings and failures still show),\n"
                                     "                          nor the summary of several pictures\n"
                                     "  -v, --verbose         say PICTURE -> OUTPUT on standard error for each\n"
                                     "                          picture put back\n"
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
    std::string templates;   // -T: the tree the templates are found in
    std::string output_dir;  // -d
    bool recursive = false;
    std::string files_from;
    bool null = false;
    bool verbose = false;
};

// A picture's template beside it: its name with the extension .mip.
std::string template_beside(const std::string& picture)
{
    const size_t base = name_start(picture);
    const size_t dot = picture.rfind('.');
    return (dot == std::string::npos || dot <= base ? picture : picture.substr(0, dot)) + ".mip";
}

// The options into `opt`, the pictures named into `pictures`.
int parse(const ProgramTexts& texts, int argc, char** argv, Options& opt, Operands& pictures)
{
    std::vector<OptionRule> rules = shared_options(texts, opt.shared);
    rules.insert(rules.end(), {
                                  name_option("template", 't', opt.tmpl),
                                  flag_option("keep-smaller", 0, opt.keep_smaller),
                                  flag_option("backup", 'b', opt.backup),
                                  name_option("templates", 'T', opt.templates),
                                  name_option("output-dir", 'd', opt.output_dir),
                                  flag_option("recursive", 'r', opt.recursive),
                                  name_option("files-from", 0, opt.files_from),
                                  flag_option("null", '0', opt.null),
                                  flag_option("verbose", 'v', opt.verbose),
                              });
    return parse_options(texts, argc, argv, rules, pictures);
}

// The options that go together, and the pictures and output they name,
// before any file is read.
int check(const Options& opt, Operands pictures, bool stdout_closed)
{
    const std::string& output = opt.shared.output;
    if (pictures.empty() && opt.files_from.empty())
        return usage_error(program, "missing picture operand");
    if (!output.empty() && pictures.size() > 1)
        return usage_error(program, "--output names one picture, but several were given");
    if (!opt.tmpl.empty() && pictures.size() > 1)
        return usage_error(program, "--template names one picture's, but several pictures were given");
    if (!opt.tmpl.empty() && opt.recursive)
        return usage_error(program, "--template names one picture's: not with --recursive");
    if (!opt.tmpl.empty() && !opt.templates.empty())
        return usage_error(program, "--template and --templates cannot be given together");
    if (!output.empty() && !opt.output_dir.empty())
        return usage_error(program, "--output and --output-dir cannot be given together");
    if (opt.null && opt.files_from.empty())
        return usage_error(program, "--null is for the names of --files-from");
    const bool from_stdin = names_stdin(pictures);
    if (opt.files_from == "-" && from_stdin)
        return usage_error(program, "standard input cannot be both the list of names and a PICTURE");
    if (const Failure bad = stdout_failure(output, stdout_closed)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    if (opt.tmpl.empty() && from_stdin) {
        std::fputs(
            failure_line(program, "-", "standard input has no name to find its template by: use --template").c_str(),
            stderr);
        return 1;
    }
    return go_on;
}

// The pictures, and where each one's template and output are: the list
// of names, and the rules that mirror a picture's path below the folder
// given into the templates' tree (-T) and the output folder (-d).
struct Plan {
    Reference ref;
    FileList list;
    ListRules rules;      // the walk, and the templates' places
    ListRules out_rules;  // the outputs' places, with -d
    Guard guard;
    FailedFolders failed_folders;  // of -d's tree: one line each
};

int plan_list(const Options& opt, Operands pictures, Plan& plan)
{
    // Each name is held once, in the list; each job is made from it when
    // it is needed: many pictures hold little more than their names.
    FileList names;
    if (!gather_names(program, pictures, opt.files_from, opt.null, opt.output_dir, names))
        return 1;
    ListRules& rules = plan.rules;
    rules.program = program;
    rules.in_ext = ".pcx";
    rules.in_exts = {".pcx", ".png"};
    rules.out_ext = "mip";
    rules.recursive = opt.recursive;
    rules.output_dir = opt.templates;
    plan.out_rules = rules;
    plan.out_rules.output_dir = opt.output_dir;
    plan.list = plan_files(std::move(names), rules);
    if (!opt.shared.output.empty() && file_count(plan.list) > 1)
        return usage_error(program, "--output names one picture, but several were given");
    if (!opt.tmpl.empty() && file_count(plan.list) > 1)
        return usage_error(program, "--template names one picture's, but several pictures were given");
    return go_on;
}

// Whether `name` is plainly no picture: not named as one, and its first
// bytes are not a PCX or PNG picture's (a MIP file, or the NAME.mip~ of a
// backup, caught by a wildcard). It is refused as such, and takes no
// output from a picture of its template.
bool plainly_no_picture(const std::string& name)
{
    // Only a regular file is looked into: a pipe's bytes are read once.
    if (name == "-" || ends_ignoring_case(name, ".pcx") || ends_ignoring_case(name, ".png") || !is_file(name))
        return false;
    Stream s;
    if (!open_read(s, name))
        return false;
    uint8_t head[png_signature_size];
    const size_t n = std::fread(head, 1, sizeof head, s.f);
    return !std::ferror(s.f) && !picture_signature(head, n);
}

// The `i`th picture's job: its template, the file that name stands for in
// any case of its extension (left as spelt where there is none, or
// several: the job is refused then), and its output.
Job job_of(const Options& opt, Plan& plan, size_t i)
{
    Planned p = planned(plan.list, plan.rules, i);
    Job job;
    job.program = program;
    job.input = std::move(p.input);
    job.force = opt.shared.force || opt.backup;  // a backup makes replacing safe: -b replaces as -f does
    job.backup = opt.backup;
    job.update = opt.shared.update;
    job.guard = &plan.guard;
    if (!opt.tmpl.empty()) {
        job.tmpl = opt.tmpl;
    } else {
        job.tmpl = opt.templates.empty() ? template_beside(job.input) : p.output;
        const std::vector<std::string> found = files_in_any_case(job.tmpl);
        if (found.size() > 1) {
            // Refused when it runs; it claims no output meanwhile.
            job.output = job.input;
            return job;
        }
        if (found.size() == 1)
            job.tmpl = found.front();
    }
    if (plainly_no_picture(job.input)) {
        job.output = job.input;
        return job;
    }
    if (!opt.output_dir.empty()) {
        // The template's name (the case of its .mip) at the picture's place below the folder.
        const Planned o = planned(plan.list, plan.out_rules, i);
        job.output = o.output.substr(0, name_start(o.output)) + job.tmpl.substr(name_start(job.tmpl));
        job.output_named = o.named;
        job.make_folders = true;
        job.failed_folders = &plan.failed_folders;
        return job;  // the templates stay as they are: none is its output
    }
    job.output = opt.shared.output.empty() ? job.tmpl : opt.shared.output;
    // The template itself, which only --backup or --force can take: the hint names the safer first.
    job.offers_backup = opt.shared.output.empty();
    job.own = id_of(job.tmpl);
    return job;
}

// The line of a picture whose template's name stands for several files:
// which one it came from is the user's to say.
Failure ambiguous_line(const Job& job, const std::vector<std::string>& found)
{
    std::string names;
    for (size_t k = 0; k < found.size(); ++k)
        names += (k == 0 ? "" : k + 1 == found.size() ? " and " : ", ") + shown_name(found[k]);
    return failure(Failure::template_file, job.input,
                   "templates " + names + (found.size() == 2 ? " both" : " all") + " fit: name one with -t");
}

// Every picture put back, each job made from the list as it runs.
int convert(const Options& opt, Plan& plan)
{
    if (const Failure bad = load_table(program, opt.shared.palette, plan.ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    const size_t n = file_count(plan.list);
    const JobSource jobs{n, [&](size_t i) { return job_of(opt, plan, i); }};
    // No output may replace a picture or a template: both are inputs. A
    // file that is no picture is only looked at, and may be replaced as a
    // backup.
    const JobSource inputs{2 * n, [&](size_t i) {
                               if (i >= n) {
                                   Job job = jobs.job(i - n);
                                   job.input = std::move(job.tmpl);
                                   return job;
                               }
                               Job job;
                               job.input = planned_input(plan.list, i);
                               if (plainly_no_picture(job.input))
                                   job.input.clear();
                               return job;
                           }};
    plan.guard = guard_of(inputs, plan.ref.id);
    const ToMip how{opt.keep_smaller, plan.ref.table};
    JobsShown shown;
    shown.jobs = opt.shared.jobs;
    // The picture and the output, the template while it is read, and the
    // two of a backup copied where there are no links.
    shown.descriptors = 4;
    shown.quiet = opt.shared.quiet;
    shown.verbose = opt.verbose;
    shown.failed_among = plan.list.failures;
    return convert_jobs(program, jobs, shown, [&how, &opt](const Job& job) {
        if (job.output == job.input && opt.tmpl.empty()) {
            const std::vector<std::string> found = files_in_any_case(job.tmpl);
            if (found.size() > 1 && exists_any(job.input))
                return JobResult{ambiguous_line(job, found), ""};
        }
        return pcx_to_mip(job, how);
    });
}

}  // namespace

int run_pcx2mip(int argc, char** argv, bool stdout_closed)
{
    const ProgramTexts texts{program, help_text.c_str(), version_text.c_str(), stdout_closed};
    Options opt;
    Operands pictures;
    Plan plan;
    int status = parse(texts, argc, argv, opt, pictures);
    if (status == go_on)
        status = check(opt, pictures, stdout_closed);
    if (status == go_on)
        status = plan_list(opt, pictures, plan);
    if (status == go_on)
        status = convert(opt, plan);
    return status;
}
