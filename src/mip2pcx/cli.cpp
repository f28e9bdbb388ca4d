#include "mip2pcx/cli.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "command_line/file_list.h"
#include "command_line/command_line.h"
#include "command_line/palette_out.h"
#include "core/jobs.h"
#include "mip2pcx/modes.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "formats/png/write.h"
#include "index/index.h"
#include "base/shown_name.h"

static const char program[] = "mip2pcx";
static const std::string version_text = "mip2pcx " MIP2PCX_VERSION "\n" + std::string(version_notice);
static const std::string help_text = std::string() +
    "Usage: mip2pcx [OPTION]... FILE...\n"
    "Convert MIP pictures into 256-colour PCX pictures.\n"
    "With no arguments at all, talk the user through conversions on the terminal.\n"
    "A FILE of - is standard input (name the output with -o then).\n"
    "An extension in capitals gives one in capitals: WALL.MIP makes WALL.PCX.\n"
    "\n"
    "  -s, --single          the first image alone (the default)\n"
    "  -m, --multi           all images, one below the other\n"
    "  -o, --output=NAME     name the output (one FILE only); otherwise FILE\n"
    "                          with its extension replaced by .pcx (.png); - is\n"
    "                          standard output, unless it is a terminal\n"
    "  -d, --output-dir=DIR  write the outputs into DIR, made as needed (with -r,\n"
    "                          the tree below each directory mirrored there)\n"
    "  -r, --recursive       a FILE that is a directory stands for the files\n"
    "                          ending in .mip below it, in any case (links to\n"
    "                          directories below it are not followed)\n"
    "      --files-from=LIST convert the files named in LIST, one a line\n"
    "                          (- is standard input), besides any FILE\n"
    "  -0, --null            names in LIST are separated by NUL, not lines\n"
    "      --format=FORMAT   write pcx (the default) or png, an indexed PNG;\n"
    "                          an output NAME ending in .png means png\n"
    "      --index           with png, also write index.html in each folder\n"
    "                          that received pictures: them all, for a browser\n"
    "  -p, --palette=FILE    take the colour table from FILE (default: " + reference_name + "\n"
    "                          in the current directory, in any case): a PCX\n"
    "                          picture, a raw table of 768 bytes, or a palette\n"
    "                          of 256 colours (GIMP .gpl, JASC .pal, .act)\n"
    "  -f, --force           replace an existing output file (never an input\n"
    "                          or the reference picture)\n"
    "  -j, --jobs=N          convert N files at once, 0 to 1024 (0, the default:\n"
    "                          one per core)\n"
    "  -q, --quiet           show no progress (warnings and failures still show),\n"
    "                          nor the summary of several files\n"
    "  -v, --verbose         say NAME -> OUTPUT on standard error for each\n"
    "                          file converted\n"
    "  -i, --info            convert nothing: one line for each FILE with its\n"
    "                          sizes, length and verdict\n"
    "      --json            with --info, one JSON object a line instead\n"
    "      --show[=WxH]      convert nothing: draw each FILE (MIP, PCX or PNG)\n"
    "                          in the terminal, W by H character cells at most\n"
    "      --write-palette=FILE\n"
    "                        convert nothing: write the colour table (see -p)\n"
    "                          to FILE as a .gpl, .pal, .act or .pcx (1 x 1)\n"
    "                          file, to load in a picture editor\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Exit status: 0 if every FILE was converted, 1 if any failed, 2 for a\n"
    "wrong command line.\n"
    "\n"
    "Environment: MIP2PCX_SOUND=speaker|console|card|bell|none picks where the\n"
    "dialogue's tones sound; unset or anything else, the first that works.\n";
static_assert(jobs_max == 1024, "the help names the largest job count");

struct Options {
    bool multi = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool recursive = false;
    bool null = false;
    std::string output;
    std::string output_dir;
    std::string files_from;
    std::string palette;
    std::string write_palette;
    unsigned jobs = 0;
    OutputFormat format = OutputFormat::pcx;
    bool format_given = false;
    enum Mode { convert, info, show } mode = convert;
    bool json = false;
    bool index = false;  // the pages of the pictures, after the run
    int show_columns = 0, show_rows = 0;  // 0: fitted to the terminal
};

static std::string failure(const std::string& name, const std::string& reason)
{
    return failure_line(program, name, reason);
}

static std::string failure(const std::string& name, const char* what, int err)
{
    return failure_line(program, name, what, err);
}

// What the `i`th job made, for its folder's page.
static void index_job(Index& index, const Options& opt, const FileList& list, const ListRules& rules, size_t i,
                      const JobResult& r)
{
    Planned p = planned(list, rules, i);
    const std::string& output = opt.output.empty() ? p.output : opt.output;
    if (r.failure) {
        index_failed(index, output, p.input, failure_text(program, r.failure));
        return;
    }
    IndexItem item;
    item.width = r.made.width;
    item.rows = r.made.rows;
    item.first_rows = r.made.first_rows;
    item.images = r.made.images;
    item.note = r.warnings;
    // Each warning's line, without the program's name before it.
    const std::string head = std::string(program) + ": ";
    for (size_t at; (at = item.note.find(head)) != std::string::npos;)
        item.note.erase(at, head.size());
    while (!item.note.empty() && item.note.back() == '\n')
        item.note.pop_back();
    index_picture(index, output, opt.output.empty() ? p.named : name_start(output), std::move(item));
}

// A look at each file: MIP files through the reference table, read once
// when the first of them needs it.
static int show_mode(const Options& opt, const std::vector<std::string>& files)
{
    Reference ref;
    Failure bad;
    bool loaded = false;
    auto table = [&]() -> const uint8_t* {
        if (!loaded) {
            loaded = true;
            bad = load_table(program, opt.palette, ref);
            print_failure(program, bad, stderr);  // once, before the first MIP file's line
        }
        return bad ? nullptr : ref.table;
    };
    return show_files(program, files, opt.show_columns, opt.show_rows, table);
}

int run_cli(int argc, char** argv, bool stdout_closed)
{
    static const option longs[] = {
        {"single", no_argument, nullptr, 's'},   {"multi", no_argument, nullptr, 'm'},
        {"output", required_argument, nullptr, 'o'}, {"palette", required_argument, nullptr, 'p'},
        {"force", no_argument, nullptr, 'f'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},    {"help", no_argument, nullptr, 'h'},
        {"output-dir", required_argument, nullptr, 'd'}, {"recursive", no_argument, nullptr, 'r'},
        {"files-from", required_argument, nullptr, 'F'}, {"null", no_argument, nullptr, '0'},
        {"verbose", no_argument, nullptr, 'v'},  {"info", no_argument, nullptr, 'i'},
        {"json", no_argument, nullptr, 'J'},     {"format", required_argument, nullptr, 'E'},
        {"show", optional_argument, nullptr, 'S'}, {"write-palette", required_argument, nullptr, 'P'},
        {"index", no_argument, nullptr, 'I'},
        {"version", no_argument, nullptr, 'V'},  {nullptr, 0, nullptr, 0},
    };
    // Windows' /? anywhere before a "--", as its own programs take it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (asks_for_help(argv[i]))
            return print_text(program, (help_text + help_for_system()).c_str(), stdout_closed);
    charset_open_names();  // the messages show names as the locale does
    Options opt;
    opterr = 0;
    optind = 1;
    for (;;) {
        int longindex = -1;
        const int c = getopt_long(argc, argv, ":smo:p:fj:qhd:r0vi", longs, &longindex);
        if (c == -1)
            break;
        auto named = [&] {
            const char* e = long_element(argv, longindex);
            return e ? typed_option(e) : std::string("-") + char(c);
        };
        switch (c) {
        case 's': opt.multi = false; break;
        case 'm': opt.multi = true; break;
        case 'o':
        case 'p':
        case 'd':
        case 'F':
            // getopt_long sets optarg for every option that takes an argument.
            if (!*optarg)  // NOLINT(clang-analyzer-core.NullDereference)
                return usage_error(program, ("option '" + named() + "' needs a name, not an empty one").c_str());
            (c == 'o' ? opt.output : c == 'p' ? opt.palette : c == 'd' ? opt.output_dir : opt.files_from) = optarg;
            break;
        case 'r': opt.recursive = true; break;
        case '0': opt.null = true; break;
        case 'v': opt.verbose = true; break;
        case 'f': opt.force = true; break;
        case 'q': opt.quiet = true; break;
        case 'j':
            if (!parse_jobs(optarg, opt.jobs))
                return jobs_error(program, optarg);
            break;
        case 'i':
            if (opt.mode == Options::show)
                return usage_error(program, "--info and --show go one at a time");
            opt.mode = Options::info;
            break;
        case 'J': opt.json = true; break;
        case 'I': opt.index = true; break;
        case 'E':
            if (std::strcmp(optarg, "pcx") == 0)  // NOLINT(clang-analyzer-core.NonNullParamChecker): as above
                opt.format = OutputFormat::pcx;
            else if (std::strcmp(optarg, "png") == 0)
                opt.format = OutputFormat::png;
            else
                return usage_error(program, ("invalid format: '" + shown_name(optarg) + "' (pcx or png)").c_str());
            opt.format_given = true;
            break;
        case 'S':
            if (opt.mode == Options::info)
                return usage_error(program, "--info and --show go one at a time");
            opt.mode = Options::show;
            if (optarg && !parse_cells(optarg, opt.show_columns, opt.show_rows))
                return usage_error(program, ("invalid size for --show: '" + shown_name(optarg) +
                                             "' (character cells WxH, each 1 to " + std::to_string(cells_max) +
                                             ", such as 80x24)")
                                                .c_str());
            break;
        case 'P':
            if (!*optarg)  // NOLINT(clang-analyzer-core.NullDereference): as above
                return usage_error(program, ("option '" + named() + "' needs a name, not an empty one").c_str());
            opt.write_palette = optarg;
            break;
        case 'h': return print_text(program, (help_text + help_for_system()).c_str(), stdout_closed);
        case 'V': return print_text(program, version_text.c_str(), stdout_closed);
        default: return option_error(program, c, argv, longs);
        }
    }
    if (!opt.write_palette.empty()) {
        if (optind < argc || !opt.files_from.empty() || !opt.output.empty() || !opt.output_dir.empty() ||
            opt.mode != Options::convert)
            return usage_error(program, "--write-palette converts nothing: it goes with --palette and --force alone");
        return write_palette_file(program, opt.write_palette, opt.palette, opt.force);
    }
    std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty() && opt.files_from.empty())
        return usage_error(program, "missing file operand");
    if (!opt.output.empty() && files.size() > 1)
        return usage_error(program, "--output names one file, but several were given");
    if (!opt.output.empty() && !opt.output_dir.empty())
        return usage_error(program, "--output and --output-dir cannot be given together");
    if (opt.json && opt.mode != Options::info)
        return usage_error(program, "--json goes with --info");
    if (opt.mode != Options::convert && !opt.output.empty())
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --output"
                                                              : "--show converts nothing: it takes no --output");
    if (opt.mode != Options::convert && !opt.output_dir.empty())
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --output-dir"
                                                              : "--show converts nothing: it takes no --output-dir");
    if (opt.index && opt.mode != Options::convert)
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --index"
                                                              : "--show converts nothing: it takes no --index");
    if (opt.index && opt.output == "-")
        return usage_error(program, "--index writes a page beside the pictures: not with --output=-");
    if (opt.null && opt.files_from.empty())
        return usage_error(program, "--null is for the names of --files-from");
    if (opt.files_from == "-" && std::find(files.begin(), files.end(), "-") != files.end())
        return usage_error(program, "standard input cannot be both the list of names and a FILE");
    // What --info and --show say goes nowhere with standard output closed.
    if (opt.mode != Options::convert && stdout_closed) {
        std::fputs(failure("standard output", "cannot write", EBADF).c_str(), stderr);
        return 1;
    }
    // Each name is held once from here on, in the list, and each job is
    // made from it as it runs: a list of hundreds of thousands of files
    // holds little more than its names.
    const bool from_stdin = std::find(files.begin(), files.end(), "-") != files.end();
    FileList names;
    for (const std::string& f : files)
        add_name(names, f);
    std::vector<std::string>().swap(files);
    if (!opt.files_from.empty()) {
        const std::string bad = read_name_list(program, opt.files_from, opt.null, names);
        if (!bad.empty()) {
            std::fputs(bad.c_str(), stderr);
            return 1;
        }
    }
    if (!opt.output_dir.empty() && exists_any(opt.output_dir) && !is_folder(opt.output_dir)) {
        // Something stands there that is no folder: a file, or a link that
        // reaches none (to nothing, or where it may not be looked at).
        errno = 0;
        const bool reached = id_of(opt.output_dir).known;
        const int e = errno;
        std::fputs((reached || e == 0 ? failure(opt.output_dir, "cannot write into it: not a directory")
                    : e == ENOENT     ? failure(opt.output_dir, "cannot write into it: a link that leads nowhere")
                                      : failure(opt.output_dir, "cannot write into it", e))
                       .c_str(),
                   stderr);
        return 1;
    }
    ListRules rules;
    rules.program = program;
    rules.in_ext = ".mip";
    if (!opt.format_given && names_png(opt.output))
        opt.format = OutputFormat::png;
    rules.out_ext = opt.format == OutputFormat::png ? "png" : "pcx";
    rules.recursive = opt.recursive;
    rules.output_dir = opt.output_dir;
    if (opt.index && opt.format != OutputFormat::png)
        return usage_error(program, "--index shows PNG pictures, which browsers draw and PCX ones they do not: "
                                    "add --format=png");
    FileList list = plan_files(std::move(names), rules);
    if (!opt.output.empty() && file_count(list) > 1)
        return usage_error(program, "--output names one file, but several were given");
    if (opt.mode != Options::convert) {
        const std::vector<std::string> named = inputs_of(list);
        for (const ListFailure& f : list.failures)
            std::fputs(f.line.c_str(), stderr);
        const int status = opt.mode == Options::info ? info_files(program, named, opt.json) : show_mode(opt, named);
        return std::all_of(list.failures.begin(), list.failures.end(), [](const ListFailure& f) { return f.passed_over; })
                   ? status
                   : 1;
    }
    if (opt.format == OutputFormat::png && png_write_unsupported()) {
        std::fprintf(stderr, "%s: %s\n", program, png_write_unsupported());
        return 1;
    }

    if (const Failure bad = stdout_failure(opt.output, stdout_closed)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    if (opt.output.empty() && from_stdin) {
        std::fputs(failure("-", "standard input has no name to make the output's from: use --output").c_str(), stderr);
        return 1;
    }
    Reference ref;
    if (const Failure bad = load_table(program, opt.palette, ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    Guard guard;
    const JobSource jobs{file_count(list), [&](size_t i) {
                             Planned p = planned(list, rules, i);
                             Job job;
                             job.program = program;
                             job.input = std::move(p.input);
                             job.output = opt.output.empty() ? std::move(p.output) : opt.output;
                             job.force = opt.force;
                             job.make_folders = !opt.output_dir.empty();
                             job.tell_made = opt.index;
                             if (opt.output.empty())
                                 job.output_named = p.named;
                             job.guard = &guard;
                             return job;
                         }};
    guard = guard_of(jobs, ref.id);
    JobsShown shown;
    shown.jobs = opt.jobs;
    shown.descriptors = 3;  // the input, the output, and the copy that gives it its name
    shown.quiet = opt.quiet;
    shown.verbose = opt.verbose;
    shown.failed_among = list.failures;
    Index index;
    if (opt.index)
        shown.seen = [&](size_t i, const JobResult& r) { index_job(index, opt, list, rules, i, r); };
    const ToPcx how{opt.multi, ref.table, opt.format == OutputFormat::png ? write_png_picture : write_pcx};
    int status = convert_jobs(program, jobs, shown, [&how](const Job& job) { return mip_to_pcx(job, how); });
    if (opt.index) {
        for (const ListFailure& f : list.failures)
            if (!f.path.empty()) {
                const std::string out = planned_output(rules, f.path, f.walked);
                (f.passed_over ? index_passed_over : index_failed)(index, out, f.path, f.line);
            }
        IndexRules page_rules;
        page_rules.program = program;
        page_rules.force = opt.force;
        page_rules.guard = &guard;
        const std::string bad_pages = index_write(index, page_rules);
        std::fputs(bad_pages.c_str(), stderr);
        if (!bad_pages.empty())
            status = 1;
    }
    return status;
}
