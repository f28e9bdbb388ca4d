#include "cli.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conversion.h"
#include "jobs.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shown_name.h"

static const char program[] = "mip2pcx";
// The GNU form: the version, then the copyright and the licence.
static const char version_text[] =
    "mip2pcx " MIP2PCX_VERSION "\n"
    "Copyright (C) 2026 The mip2pcx developers.\n"
    "License MIT: the MIT License <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";
static const std::string help_text = std::string() +
    "Usage: mip2pcx [OPTION]... FILE...\n"
    "Convert MIP pictures into 256-colour PCX pictures.\n"
    "With no arguments at all, talk the user through conversions on the terminal.\n"
    "A FILE of - is standard input (name the output with -o then).\n"
    "\n"
    "  -s, --single          the first image alone (the default)\n"
    "  -m, --multi           all images, one below the other\n"
    "  -o, --output=NAME     name the output (one FILE only); otherwise FILE\n"
    "                          with its extension replaced by .pcx; - is\n"
    "                          standard output, unless it is a terminal\n"
    "  -p, --palette=FILE    take the colour table from FILE (default: " + reference_name + "\n"
    "                          in the current directory, in any case)\n"
    "  -f, --force           replace an existing output file (never an input\n"
    "                          or the reference picture)\n"
    "  -j, --jobs=N          convert N files at once, 0 to 1024 (0, the default:\n"
    "                          one per core)\n"
    "  -q, --quiet           show no progress (warnings and failures still show)\n"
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
    std::string output;
    std::string palette;
    unsigned jobs = 0;
};

int usage_error(const char* what)
{
    if (what)
        std::fprintf(stderr, "%s: %s\n", program, what);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return 2;
}

static std::string failure(const std::string& name, const std::string& reason)
{
    return failure_line(program, name, reason);
}

static std::string failure(const std::string& name, const char* what, int err)
{
    return failure_line(program, name, what, err);
}

// The input's name with its extension, if any, replaced by ".pcx".
static std::string output_name(const std::string& in)
{
    size_t base = name_start(in);
    size_t dot = in.rfind('.');
    if (dot == std::string::npos || dot <= base)
        return in + ".pcx";
    return in.substr(0, dot) + ".pcx";
}

// Progress on a terminal: one line, rewritten as the percentage grows.
struct Shown {
    const std::string* name;
    Terminal* term;
    size_t* width;  // columns the line took
};

// Columns a name as shown takes on the terminal.
static size_t columns_of(std::string_view s)
{
    size_t n = 0;
    for (size_t len = 0; !s.empty(); s.remove_prefix(len))
        n += size_t(char_columns(s, len));
    return n;
}

// The name as the progress line shows it: its end alone, behind "...", where
// the line would be wider than the terminal. A line that wraps is not
// rewritten by a return: every percentage would begin a new line.
static std::string fitted(const std::string& shown, size_t room)
{
    if (columns_of(shown) <= room)
        return shown;
    const size_t keep = room > 3 ? room - 3 : 0;
    // Where each character begins, and its columns.
    std::vector<std::pair<size_t, size_t>> chars;
    for (size_t at = 0, len = 0; at < shown.size(); at += len)
        chars.emplace_back(at, size_t(char_columns(std::string_view(shown).substr(at), len)));
    size_t at = shown.size(), cols = 0;
    for (size_t i = chars.size(); i > 0 && cols + chars[i - 1].second <= keep; --i) {
        cols += chars[i - 1].second;
        at = chars[i - 1].first;
    }
    return "..." + shown.substr(at);
}

static void show_percent(void* ctx, int percent)
{
    auto* s = static_cast<Shown*>(ctx);
    const std::string head = std::string(program) + ": ";
    const size_t fixed = head.size() + std::strlen(": 100%");
    // The last column stays free: a terminal may wrap as soon as it is
    // written. The width is read again: the window may have been resized.
    const size_t cols = size_t(std::max(terminal_columns(*s->term, STDERR_FILENO), 1));
    const size_t room = cols > fixed + 1 ? cols - 1 - fixed : 0;
    const std::string line = head + fitted(shown_name(*s->name), room) + ": " + std::to_string(percent) + "%";
    std::fprintf(stderr, "\r%s%s", line.c_str(), s->term->clear_eol.c_str());
    *s->width = columns_of(line);
}

// Reads the colour table once for all files. Returns the failure, if any.
static std::string load_table(const Options& opt, Reference& ref)
{
    const std::string name = opt.palette.empty() ? find_reference() : opt.palette;
    if (name.empty())
        return failure(reference_name, "reference picture not found");
    switch (load_reference(ref, name)) {
    case ReferenceRead::ok: break;
    case ReferenceRead::not_found: return failure(name, "reference picture not found");
    case ReferenceRead::device:
        return failure(name, "cannot read reference picture: not a regular file, but a device's name");
    case ReferenceRead::cannot_open:
    case ReferenceRead::failed: return failure(name, "cannot read reference picture", errno);
    case ReferenceRead::too_short: return failure(name, "reference picture too short: a colour table needs 768 bytes");
    }
    if (!ref.marked)
        std::fputs(warning_line(program, name, "no 256-colour table marker; using its last 768 bytes anyway").c_str(),
                   stderr);
    return "";
}

static int convert_all(const Options& opt, const std::vector<std::string>& files, const Reference& ref)
{
    const Guard guard = guard_of(files, ref.id);
    const bool tty = !opt.quiet && is_terminal(STDERR_FILENO);
    const size_t n = files.size();
    // One per core, but never more than the clean-up can track: a file that a
    // signal must delete always has a slot.
    unsigned threads = opt.jobs ? opt.jobs : std::clamp(usable_cores(), 1u, unsigned(jobs_max));
    if (threads > n)
        threads = unsigned(n);
    ThreadBudget budget{spare_threads(threads)};  // shared by all files' band encoders and writers

    int status = 0;
    if (tty)
        std::setlocale(LC_CTYPE, "");  // the locale's character widths
    Terminal term = tty ? terminal_open(STDERR_FILENO) : Terminal{};
    size_t width = 0;  // of the progress line shown
    std::vector<Shown> shown(n);
    std::vector<Job> jobs(n);
    for (size_t i = 0; i < n; ++i) {
        Job& job = jobs[i];
        job.program = program;
        job.input = files[i];
        job.output = opt.output.empty() ? output_name(files[i]) : opt.output;
        job.force = opt.force;
        job.guard = &guard;
        job.threads = &budget;
        // One file at a time shows its percentage on a terminal.
        shown[i] = Shown{&files[i], &term, &width};
        if (tty && threads == 1)
            job.progress = Progress{show_percent, &shown[i]};
    }
    // Made before any thread starts: a report allocates nothing.
    const std::string spaces(size_t(std::max(term.columns, 1)) + 1024, ' ');  // a wider window after a resize too
    auto report = [&](size_t i, const JobResult& r) {
        if (tty && !term.clear_eol.empty())
            std::fprintf(stderr, "\r%s", term.clear_eol.c_str());
        else if (tty)
            std::fprintf(stderr, "\r%.*s\r", int(std::min(width, spaces.size())), spaces.c_str());
        std::fputs(r.warnings.c_str(), stderr);
        if (!r.failure.empty()) {
            status = 1;
            print_line(program, r.failure, stderr);
        }
        if (tty && threads > 1 && i + 1 < n)
            width = size_t(std::max(0, std::fprintf(stderr, "%s: %zu of %zu files", program, i + 1, n)));
        std::fflush(stderr);
    };
    const ToPcx how{opt.multi, ref.table};
    run_jobs(jobs, threads, [&how](const Job& job) { return mip_to_pcx(job, how); }, report);
    return status;
}

// The option as the user typed it, for a message: "--out" for an
// abbreviation of --output, without any "=value".
static std::string typed_option(const char* element)
{
    std::string e = element;
    return e.substr(0, e.find('='));
}

// Prints --help or --version; a failed write is a failure like any other.
static int print(const char* text, bool stdout_closed)
{
    errno = stdout_closed ? EBADF : 0;
    bool ok = !stdout_closed && std::fputs(text, stdout) != EOF;
    ok = std::fflush(stdout) == 0 && ok && !std::ferror(stdout);
    if (ok)
        return 0;
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno ? errno : EIO));
    return 1;
}

int run_cli(int argc, char** argv, bool stdout_closed)
{
    static const option longs[] = {
        {"single", no_argument, nullptr, 's'},   {"multi", no_argument, nullptr, 'm'},
        {"output", required_argument, nullptr, 'o'}, {"palette", required_argument, nullptr, 'p'},
        {"force", no_argument, nullptr, 'f'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},    {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},  {nullptr, 0, nullptr, 0},
    };
    // A long option's element is always used up whole, so it is the one
    // before optind; a short one may sit inside a cluster still being read.
    auto long_element = [&](int longindex) -> const char* {
        if (longindex < 0)
            return nullptr;
        return optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
    };
    // Whether an error came from a long option: getopt_long names no
    // option for an unknown one, and the short letter of a known one.
    auto long_error = [&]() -> const char* {
        const char* e = argv[optind - 1];
        if (std::strncmp(e, "--", 2) != 0)
            return nullptr;
        if (optopt == 0)
            return e;
        std::string name = typed_option(e + 2);
        for (const option* o = longs; o->name; ++o)
            if (o->val == optopt && !name.empty() && std::strncmp(o->name, name.c_str(), name.size()) == 0)
                return e;
        return nullptr;
    };
    // Windows' /? anywhere before a "--", as its own programs take it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (asks_for_help(argv[i]))
            return print(help_text.c_str(), stdout_closed);
    charset_open_names();  // the messages show names as the locale does
    Options opt;
    opterr = 0;
    optind = 1;
    for (;;) {
        int longindex = -1;
        const int c = getopt_long(argc, argv, ":smo:p:fj:qh", longs, &longindex);
        if (c == -1)
            break;
        auto named = [&] {
            const char* e = long_element(longindex);
            return e ? typed_option(e) : std::string("-") + char(c);
        };
        switch (c) {
        case 's': opt.multi = false; break;
        case 'm': opt.multi = true; break;
        case 'o':
        case 'p':
            if (!*optarg)
                return usage_error(("option '" + named() + "' needs a name, not an empty one").c_str());
            (c == 'o' ? opt.output : opt.palette) = optarg;
            break;
        case 'f': opt.force = true; break;
        case 'q': opt.quiet = true; break;
        case 'j': {
            char* end = nullptr;
            errno = 0;
            long j = std::strtol(optarg, &end, 10);
            if (errno || end == optarg || *end || j < 0 || j > jobs_max)
                return usage_error(("invalid number of jobs: '" + std::string(optarg) + "' (0 to " +
                                    std::to_string(jobs_max) + "; 0 is one per core)")
                                       .c_str());
            opt.jobs = unsigned(j);
            break;
        }
        case 'h': return print(help_text.c_str(), stdout_closed);
        case 'V': return print(version_text, stdout_closed);
        case ':': {
            const char* e = long_error();
            std::string o = e ? typed_option(e) : std::string("-") + char(optopt);
            return usage_error(("option '" + o + "' requires an argument").c_str());
        }
        default: {
            const char* e = long_error();
            if (e && optopt)
                return usage_error(("option '" + typed_option(e) + "' doesn't allow an argument").c_str());
            std::string o = e ? std::string(e) : std::string("-") + char(optopt);
            return usage_error(("unrecognized option '" + o + "'").c_str());
        }
        }
    }
    std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty())
        return usage_error("missing file operand");
    if (!opt.output.empty() && files.size() > 1)
        return usage_error("--output names one file, but several were given");

    if (opt.output == "-" && stdout_closed) {
        std::fputs(failure("-", "cannot write", EBADF).c_str(), stderr);
        return 1;
    }
    if (opt.output == "-" && is_terminal(STDOUT_FILENO)) {
        std::fputs(failure("-", "standard output is a terminal: redirect it to a file or a pipe").c_str(), stderr);
        return 1;
    }
    if (opt.output.empty() && std::find(files.begin(), files.end(), "-") != files.end()) {
        std::fputs(failure("-", "standard input has no name to make the output's from: use --output").c_str(), stderr);
        return 1;
    }
    Reference ref;
    std::string bad = load_table(opt, ref);
    if (!bad.empty()) {
        std::fputs(bad.c_str(), stderr);
        return 1;
    }
    return convert_all(opt, files, ref);
}
