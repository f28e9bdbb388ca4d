/*
 * Turns the command line into one run: the options are parsed into Options, checked against each
 * other, and made with the file names into a Plan, from which the files are either looked at or
 * converted. Each step returns go_on to let the next one begin; another status ends the run and is
 * its exit status. The Plan holds names and rules only, and a job's input and output names are
 * worked out from its index when they are needed, both for the conversion and for the page that
 * shows it. With --index, the results gather in one Index while the jobs run, and the pages are
 * written from it after the last job.
 */
#include "mip2pcx/cli.h"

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
#include "command_line/options.h"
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
// The empty string in front makes each + a joining of strings, since two literals or character
// pointers cannot be added. The reference picture's name comes from its constant, so the help
// follows it when it changes.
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
                                     "  -p, --palette=FILE    take the colour table from FILE (default: " +
                                     reference_name +
                                     "\n"
                                     "                          in the current directory, in any case): a PCX\n"
                                     "                          picture, a raw table of 768 bytes, or a palette\n"
                                     "                          of 256 colours (GIMP .gpl, JASC .pal, .act)\n"
                                     "  -f, --force           replace an existing output file (never an input\n"
                                     "                          or the reference picture)\n"
                                     "  -u, --update          convert a FILE only when its output is missing or\n"
                                     "                          older than it (even with -f, a newer output is\n"
                                     "                          passed over, as up to date)\n"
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
// The help spells the range out as "0 to 1024" inside a literal, which cannot follow the constant;
// a new jobs_max stops the build until the text is changed too.
static_assert(jobs_max == 1024, "the help names the largest job count");

// Filled by parse through references to its fields, and only read after that. The initial values
// are those of a run without options.
struct Options {
    SharedOptions shared;  // -o, -p, -f, -u, -q, -j
    // --single and --multi both write this field, one false and one true, so giving both is no
    // error and the one handled last stands.
    bool multi = false;
    bool verbose = false;
    bool recursive = false;
    bool null = false;
    // For this name and the two below it, empty means not given: the later steps test nothing but
    // empty().
    std::string output_dir;
    std::string files_from;
    std::string write_palette;
    OutputFormat format = OutputFormat::pcx;
    // Tells a --format=pcx that was asked for from the pcx that is merely the default; only the
    // default gives way to an --output name ending in .png.
    bool format_given = false;
    // convert doubles as "no mode chosen yet", which is how set_mode knows the first choice from a
    // second one.
    enum Mode { convert, info, show } mode = convert;
    bool json = false;
    bool index = false;                   // the pages of the pictures, after the run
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
    // The result carries no names, so they are worked out again from the same list, rules and
    // index that the job was made from.
    Planned p = planned(list, rules, i);
    // A reference into p or into opt, not a copy, so p must stay whole until the last use of
    // output below.
    const std::string& output = opt.shared.output.empty() ? p.output : opt.shared.output;
    // A failed input has no picture to measure: its line goes to the page of the folder its output
    // was meant for, and the sizes in r.made are not read.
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
    // Searching again from the start after each erase finds the prefix of every line. The note
    // gets shorter each time, so the loop ends: "mip2pcx: a\nmip2pcx: b\n" becomes "a\nmip2pcx:
    // b\n", then "a\nb\n".
    for (size_t at; (at = item.note.find(head)) != std::string::npos;)
        item.note.erase(at, head.size());
    // Only the line ends at the back go, so "a\nb\n" becomes "a\nb" and several warnings stay on
    // lines of their own. The test for empty comes first, as back() needs a character; a picture
    // without warnings has none.
    while (!item.note.empty() && item.note.back() == '\n')
        item.note.pop_back();
    // With --output the user spelled the whole path, so the named part reaches up to the file's
    // own name; otherwise the plan knows how much of the path was given. It bounds how far up the
    // folders get pages.
    index_picture(index, output, opt.shared.output.empty() ? p.named : name_start(output), std::move(item));
}

// --info or --show: one of them, which each says as it comes.
static int set_mode(Options& opt, Options::Mode mode)
{
    // The same option twice passes, since the mode is then already the one asked for; only --info
    // and --show together are refused, in either order.
    if (opt.mode != Options::convert && opt.mode != mode)
        return usage_error(program, "--info and --show go one at a time");
    opt.mode = mode;
    return go_on;
}

static int set_format(Options& opt, const char* format)
{
    // The match is exact, so "PNG" in capitals is refused like any other word.
    if (std::strcmp(format, "pcx") == 0)
        opt.format = OutputFormat::pcx;
    else if (std::strcmp(format, "png") == 0)
        opt.format = OutputFormat::png;
    else
        return usage_error(program, ("invalid format: '" + shown_name(format) + "' (pcx or png)").c_str());
    // Set only once the word is known to be good. plan_list reads it to let this choice win over
    // the ending of the output's name.
    opt.format_given = true;
    return go_on;
}

// --show, with its size in character cells or none.
static int set_show(Options& opt, const char* cells)
{
    // The mode comes before the size, so --info with a malformed --show=WxH is told about the two
    // options, not about the size.
    if (const int status = set_mode(opt, Options::show); status != go_on)
        return status;
    // cells is null for a bare --show, which leaves both numbers as they are: 0 and so fitted to
    // the terminal, unless an earlier --show gave a size. 80x24 gives 80 columns and 24 rows.
    if (cells && !parse_cells(cells, opt.show_columns, opt.show_rows))
        return usage_error(program,
                           ("invalid size for --show: '" + shown_name(cells) + "' (character cells WxH, each 1 to " +
                            std::to_string(cells_max) + ", such as 80x24)")
                               .c_str());
    return go_on;
}

// The options into `opt`, the files named into `files`.
static int parse(const ProgramTexts& texts, int argc, char** argv, Options& opt, Operands& files)
{
    // The rules hold references to the fields of opt, and the lambdas capture opt itself, so they
    // are good only while opt lives; they are built for this one call and dropped after it. An
    // acting option returns a status of its own, which is how a bad value or a clash of modes is
    // reported from within the parsing.
    std::vector<OptionRule> rules = shared_options(texts, opt.shared);
    rules.insert(rules.end(),
                 {
                     flag_option("single", 's', opt.multi, false),
                     flag_option("multi", 'm', opt.multi),
                     name_option("output-dir", 'd', opt.output_dir),
                     flag_option("recursive", 'r', opt.recursive),
                     name_option("files-from", 0, opt.files_from),
                     flag_option("null", '0', opt.null),
                     flag_option("verbose", 'v', opt.verbose),
                     acting_option("info", 'i', Takes::nothing,
                                   [&opt](const char*) { return set_mode(opt, Options::info); }),
                     flag_option("json", 0, opt.json),
                     acting_option("format", 0, Takes::value, [&opt](const char* f) { return set_format(opt, f); }),
                     acting_option("show", 0, Takes::maybe, [&opt](const char* cells) { return set_show(opt, cells); }),
                     name_option("write-palette", 0, opt.write_palette),
                     flag_option("index", 0, opt.index),
                 });
    return parse_options(texts, argc, argv, rules, files);
}

// --write-palette: the colour table written, converting nothing.
static int write_palette(const Options& opt, Operands files)
{
    // Refuses whatever names an input, an output or another mode, rather than passing over it in
    // silence: a user who gave a FILE here would otherwise expect it to be converted.
    if (!files.empty() || !opt.files_from.empty() || !opt.shared.output.empty() || !opt.output_dir.empty() ||
        opt.shared.update || opt.mode != Options::convert)
        return usage_error(program, "--write-palette converts nothing: it goes with --palette and --force alone");
    return write_palette_file(program, opt.write_palette, opt.shared.palette, opt.shared.force);
}

// The options that go together, before any file is looked at.
static int check(const Options& opt, Operands files, bool stdout_closed)
{
    const std::string& output = opt.shared.output;
    // A list given by --files-from stands in for operands, even if it turns out to name nothing.
    if (files.empty() && opt.files_from.empty())
        return usage_error(program, "missing file operand");
    // This counts operands alone. One operand can still be a folder, or come with a list, and so
    // stand for many files; plan_list counts again once they are known.
    if (!output.empty() && files.size() > 1)
        return usage_error(program, "--output names one file, but several were given");
    if (!output.empty() && !opt.output_dir.empty())
        return usage_error(program, "--output and --output-dir cannot be given together");
    if (opt.json && opt.mode != Options::info)
        return usage_error(program, "--json goes with --info");
    if (opt.mode != Options::convert && !output.empty())
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --output"
                                                              : "--show converts nothing: it takes no --output");
    if (opt.mode != Options::convert && !opt.output_dir.empty())
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --output-dir"
                                                              : "--show converts nothing: it takes no --output-dir");
    if (opt.index && opt.mode != Options::convert)
        return usage_error(program, opt.mode == Options::info ? "--info converts nothing: it takes no --index"
                                                              : "--show converts nothing: it takes no --index");
    // A page needs a folder to lie in and a picture file to link to, and standard output gives
    // neither.
    if (opt.index && output == "-")
        return usage_error(program, "--index writes a page beside the pictures: not with --output=-");
    if (opt.null && opt.files_from.empty())
        return usage_error(program, "--null is for the names of --files-from");
    // Standard input can be read through only once, so it cannot give both the names and a
    // picture's bytes.
    if (opt.files_from == "-" && names_stdin(files))
        return usage_error(program, "standard input cannot be both the list of names and a FILE");
    // What --info and --show say goes nowhere with standard output closed.
    if (opt.mode != Options::convert && stdout_closed) {
        // Status 1 and not 2, as the command line itself is right. No call has failed yet that
        // would have set errno, so EBADF, the error of a closed descriptor, is given by hand. For
        // conversions check_outputs asks about standard output instead, as only --output=- needs
        // it.
        std::fputs(failure("standard output", "cannot write", EBADF).c_str(), stderr);
        return 1;
    }
    return go_on;
}

// The files to convert or look at, and how each one's output is named.
struct Plan {
    // Reached by index from 0 to file_count(list) - 1; the same index means the same file for the
    // jobs, their results and the pages.
    FileList list;
    // Kept beside the list because each output's name is made from the two together, as long as
    // the run lasts.
    ListRules rules;
    // Settled by plan_list, and it can differ from opt.format; the steps after that one go by this
    // field alone.
    OutputFormat format = OutputFormat::pcx;
    bool from_stdin = false;  // a FILE is -
};

// The files named, those of the list, and those below the folders given.
static int plan_list(const Options& opt, Operands files, Plan& plan)
{
    // Each name is held once from here on, in the list, and each job is
    // made from it as it runs: a list of hundreds of thousands of files
    // holds little more than its names.
    plan.from_stdin = names_stdin(files);
    FileList names;
    if (!gather_names(program, files, opt.files_from, opt.null, opt.output_dir, names))
        return 1;
    ListRules& rules = plan.rules;
    rules.program = program;
    rules.in_ext = ".mip";
    // Without --format, --output=wall.png gives PNG; with --format=pcx the same name is written as
    // PCX, since what was asked for outright wins over the ending.
    plan.format = !opt.format_given && names_png(opt.shared.output) ? OutputFormat::png : opt.format;
    // Without a dot, unlike in_ext above.
    rules.out_ext = plan.format == OutputFormat::png ? "png" : "pcx";
    rules.recursive = opt.recursive;
    rules.output_dir = opt.output_dir;
    // This cannot be tested in check, because the format is settled only a few lines above:
    // --index with --output=wall.png is right without any --format.
    if (opt.index && plan.format != OutputFormat::png)
        return usage_error(program,
                           "--index shows PNG pictures, which browsers draw and PCX ones they do not: "
                           "add --format=png");
    // The rules must be complete by now, as the plan is made by them. The names are moved into it,
    // so `names` is not to be used after this.
    plan.list = plan_files(std::move(names), rules);
    // The second count, after folders and the list have been opened out: one FILE that is a folder
    // with two .mip files passes the count in check and is stopped here, before anything is
    // written.
    if (!opt.shared.output.empty() && file_count(plan.list) > 1)
        return usage_error(program, "--output names one file, but several were given");
    return go_on;
}

// --info and --show: a look at each file, converting nothing. MIP files are
// shown through the reference table, read once when the first of them
// needs it.
static int look(const Options& opt, const Plan& plan)
{
    const LookedAt named{file_count(plan.list), [&](size_t i) { return planned_input(plan.list, i); }};
    // What the planning could not use is told before the first file. A noted entry is shown only
    // with --verbose.
    for (const ListFailure& f : plan.list.failures)
        if (opt.verbose || !f.noted)
            std::fputs(f.line.c_str(), stderr);
    Reference ref;
    Failure bad;
    bool loaded = false;
    // Handed to show_files to be called when a table is needed, so a run over other pictures never
    // fails for want of a reference. The pointer returned leads into ref, which lives until look
    // returns.
    auto table = [&]() -> const uint8_t* {
        if (!loaded) {
            // Set before the attempt, not after a success: a table that could not be read is
            // neither tried nor reported again, and later calls get null from the kept failure.
            loaded = true;
            bad = load_table(program, opt.shared.palette, ref);
            if (bad)
                print_failure(program, bad, stderr);  // once, before the first MIP file's line
        }
        return bad ? nullptr : ref.table;
    };
    // Only --show is given the table; --info runs without the reference picture.
    const int status = opt.mode == Options::info ? info_files(program, named, opt.json)
                                                 : show_files(program, named, opt.show_columns, opt.show_rows, table);
    const auto& failures = plan.list.failures;
    // True for an empty list as well, so a run with no failures keeps the status of the look
    // itself.
    const bool passed_over = std::all_of(failures.begin(), failures.end(),
                                         [](const ListFailure& f) { return f.passed_over; });
    return passed_over ? status : 1;  // a folder that could not be read fails
}

// Whether the outputs can be written as asked, before any is.
static int check_outputs(const Options& opt, const Plan& plan, bool stdout_closed)
{
    const std::string& output = opt.shared.output;
    // Null means that PNG can be written; otherwise the text is the reason it cannot, shown as it
    // stands. A PCX run does not ask.
    if (plan.format == OutputFormat::png && png_write_unsupported()) {
        std::fprintf(stderr, "%s: %s\n", program, png_write_unsupported());
        return 1;
    }
    // Asked once here, so that a standard output that cannot take the picture stops the run before
    // the reference table or an input is read.
    if (const Failure bad = stdout_failure(output, stdout_closed)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    // An output's name is normally the input's with another extension, and "-" offers none. One
    // such FILE among others stops the whole run, before the rest are converted.
    if (output.empty() && plan.from_stdin) {
        std::fputs(failure("-", "standard input has no name to make the output's from: use --output").c_str(), stderr);
        return 1;
    }
    return go_on;
}

// --index: the pages of the folders that received pictures, after the run;
// the files that failed or were passed over among the list's are put on
// their folders' pages too.
static int write_index(const Options& opt, const Plan& plan, const Guard& guard, Index& index, int status)
{
    // These entries never became jobs, so index_job has not seen them. One without a path belongs
    // to no folder and gets no line on a page, nor does a noted one.
    for (const ListFailure& f : plan.list.failures)
        if (!f.path.empty() && !f.noted) {
            // The name the output would have had, worked out only to find the folder whose page
            // shows the line; no such file is made.
            const std::string out = planned_output(plan.rules, f.path, f.walked);
            (f.passed_over ? index_passed_over : index_failed)(index, out, f.path, f.line);
        }
    IndexRules page_rules;
    page_rules.program = program;
    // The pages follow the options given for the pictures: without --force or --update, an
    // index.html that is already there is not replaced.
    page_rules.force = opt.shared.force;
    page_rules.update = opt.shared.update;
    page_rules.guard = &guard;
    const std::string bad_pages = index_write(index, page_rules);
    std::fputs(bad_pages.c_str(), stderr);
    // A page that could not be written makes the run fail even when every picture was made;
    // otherwise the status of the conversions stands.
    return bad_pages.empty() ? status : 1;
}

// Every file converted, each job made from the list as it runs.
static int convert(const Options& opt, const Plan& plan)
{
    const std::string& output = opt.shared.output;
    Reference ref;
    // Read before any job is made, since all jobs share the one table: without it the run ends
    // with no output written.
    if (const Failure bad = load_table(program, opt.shared.palette, ref)) {
        print_failure(program, bad, stderr);
        return 1;
    }
    // Declared empty ahead of the jobs, because each job carries its address. It is filled further
    // down, and every job then sees the filled one through the pointer.
    Guard guard;
    // One for the whole run: every job gets the same address, so what is noted about a folder for
    // one file is there for the others.
    FailedFolders failed_folders;
    // Makes a job afresh for each call, so none is held before its turn. The lambda captures by
    // reference, so plan, guard, failed_folders and the options must outlive convert_jobs, as they
    // do in this frame.
    const JobSource jobs{file_count(plan.list), [&](size_t i) {
                             Planned p = planned(plan.list, plan.rules, i);
                             Job job;
                             job.program = program;
                             job.input = std::move(p.input);
                             job.force = opt.shared.force;
                             job.update = opt.shared.update;
                             // Folders are made only under --output-dir; otherwise an output goes
                             // beside its input or where --output says, and a missing folder there
                             // is a failure.
                             job.make_folders = !opt.output_dir.empty();
                             job.failed_folders = &failed_folders;
                             // index_job needs the sizes and image counts in the result; without
                             // --index nobody reads them.
                             job.tell_made = opt.index;
                             if (output.empty()) {
                                 job.output = std::move(p.output);
                                 // How much of the path the user gave travels with the planned
                                 // name. With --output it is left at its default, and index_job
                                 // works it out from the name.
                                 job.output_named = p.named;
                             } else {
                                 job.output = output;
                             }
                             job.guard = &guard;
                             return job;
                         }};
    // The inputs can be listed only once the job source exists, and the source needs the guard's
    // address, hence the two steps. This must come before convert_jobs, or the first jobs would
    // run against an empty guard.
    guard = guard_of(jobs, ref.id);
    JobsShown shown;
    shown.jobs = opt.shared.jobs;
    shown.descriptors = 3;  // the input, the output, and the copy that gives it its name
    shown.quiet = opt.shared.quiet;
    shown.verbose = opt.verbose;
    // The planning's failures go along with the jobs, so that they count and show in the same run.
    shown.failed_among = plan.list.failures;
    Index index;
    // Left unset without --index, so nothing is gathered then. index_job adds to the one index
    // without a lock of its own, and so counts on being called for one result at a time.
    if (opt.index)
        shown.seen = [&](size_t i, const JobResult& r) { index_job(index, opt, plan.list, plan.rules, i, r); };
    // Both formats take the same path through mip_to_pcx and differ only in the function that
    // writes the picture. The table is a pointer into ref, not a copy.
    const ToPcx how{opt.multi, ref.table, plan.format == OutputFormat::png ? write_png_picture : write_pcx};
    const int status = convert_jobs(program, jobs, shown, [&how](const Job& job) { return mip_to_pcx(job, how); });
    // The pages come last, as a folder's page lists all its pictures and the index is complete
    // only when every job has reported.
    return opt.index ? write_index(opt, plan, guard, index, status) : status;
}

int run_mip2pcx(int argc, char** argv, bool stdout_closed)
{
    // Holds pointers into the static strings, which last as long as the program.
    const ProgramTexts texts{program, help_text.c_str(), version_text.c_str(), stdout_closed};
    Options opt;
    Operands files;
    Plan plan;
    int status = parse(texts, argc, argv, opt, files);
    // Comes before check, which would refuse the run for having no FILE, just what --write-palette
    // requires.
    if (status == go_on && !opt.write_palette.empty())
        return write_palette(opt, files);
    if (status == go_on)
        status = check(opt, files, stdout_closed);
    if (status == go_on)
        status = plan_list(opt, files, plan);
    // Comes before check_outputs, since a look writes no picture and must not fail over a format
    // or an output it does not use.
    if (status == go_on && opt.mode != Options::convert)
        return look(opt, plan);
    if (status == go_on)
        status = check_outputs(opt, plan, stdout_closed);
    if (status == go_on)
        status = convert(opt, plan);
    return status;
}
