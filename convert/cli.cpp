#include "cli.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "convert.h"
#include "mip/header.h"
#include "mip/stack.h"
#include "pcx/header.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/file_sink.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "platform/outputs.h"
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
static const char help_text[] =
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
    "  -p, --palette=FILE    take the colour table from FILE (default: sunny.pcx\n"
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
    return std::string(program) + ": " + shown_name(name) + ": " + reason + "\n";
}

// A failed allocation: the line is made once the memory of the conversion
// is given back. Should even that fail, a mark short enough to need no
// memory stands for it, and the line goes out without the name.
static const char no_memory_mark[] = "\x01";
static const char no_memory_line[] = "mip2pcx: out of memory\n";

static std::string out_of_memory(const std::string& name) noexcept
{
    try {
        return failure(name, "out of memory");
    } catch (const std::bad_alloc&) {
        return no_memory_mark;
    }
}

static std::string failure(const std::string& name, const char* what, int err)
{
    return failure(name, std::string(what) + ": " + std::strerror(err));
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

// The file the colour table comes from, which no output may replace.
struct Reference {
    std::string name;
    FileId id;
};

// The files given to convert, none of which an output may replace: a
// conversion must not destroy a picture that another one is still to read,
// or has read.
struct Inputs {
    std::vector<std::pair<uint64_t, uint64_t>> ids;  // sorted
};

static Inputs inputs_of(const std::vector<std::string>& files)
{
    Inputs in;
    for (const std::string& f : files) {
        const FileId id = f == "-" ? id_of_fd(STDIN_FILENO) : id_of(f);
        if (id.known)
            in.ids.emplace_back(id.dev, id.ino);
    }
    std::sort(in.ids.begin(), in.ids.end());
    return in;
}

static bool is_input(const Inputs& in, const FileId& id)
{
    return id.known && std::binary_search(in.ids.begin(), in.ids.end(), std::make_pair(id.dev, id.ino));
}

// What --force may replace when it appears under an output's name during
// the conversion: no input, and not the reference picture.
struct Kept {
    const Inputs* inputs;
    const Reference* ref;
};

static bool may_replace(const FileId& id, const void* ctx)
{
    auto* k = static_cast<const Kept*>(ctx);
    return !is_input(*k->inputs, id) && !same_id(id, k->ref->id);
}

// The folder a failure to make a file there is the fault of, as shown.
static std::string folder_named(const std::string& name)
{
    const size_t at = name_start(name);
    std::string folder = name.substr(0, at);
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return at == 0 ? std::string("the current folder") : "the folder " + shown_name(folder);
}

// Why an output could not be opened.
static std::string open_failure(const Output& out, const std::string& out_name, int e)
{
    if (e == EEXIST)
        return failure(out_name, "already exists (use --force to replace it)");
    if (out.in_folder && e == EACCES)
        return failure(out_name, "cannot write into " + folder_named(out_name) + ": " + std::strerror(e));
    return failure(out_name, "cannot write", e);
}

// Why a complete output could not be given its name.
static std::string commit_failure(const Output& out, const std::string& out_name, const Reference& ref,
                                  const Inputs& inputs, int e)
{
    if (e != EEXIST || !out.force)
        return open_failure(out, out_name, e);
    // Something --force does not replace took the name meanwhile.
    const FileId id = id_of(out_name);
    if (same_id(id, ref.id))
        return failure(out_name, "the output would replace the reference picture");
    if (is_input(inputs, id))
        return failure(out_name, "the output would replace another input");
    return failure(out_name, "appeared during the conversion, not as a file to replace; left as it is");
}

static std::string warning(const std::string& name, const std::string& what)
{
    return failure(name, "warning: " + what);
}

// Converts one file. Returns its failure line, if any; `warn` gets the
// warning lines of a conversion that went through.
static std::string convert_file(const Options& opt, const std::string& in_name, const std::string& out_name,
                                const uint8_t* table, const Reference& ref, const Inputs& inputs,
                                ThreadBudget* threads, Progress progress, std::string& warn)
{
    Stream in;
    const bool from_stdin = in_name == "-";
    if (!from_stdin && names_device(in_name))
        return failure(in_name, "not a regular file, but a device's name");
    if (!(from_stdin ? open_stdin(in) : open_read(in, in_name)))
        return errno == ENOENT ? failure(in_name, "not found") : failure(in_name, "cannot read", errno);
    ConversionState st;
    uint8_t head[mip_header_size];
    const size_t head_len = std::fread(head, 1, sizeof head, in.f);
    bool good = parse_header(head, head_len, st) && judge(st);
    if (std::ferror(in.f)) {
        int e = errno;
        close_stream(in);
        return failure(in_name, "cannot read", e);
    }
    if (!good) {
        close_stream(in);
        return failure(in_name, "not a MIP picture");
    }
    if (!opt.multi)
        st.img = 1;
    total_rows(st, pcx_max_rows);
    if (!fits_pcx(st.X, st.Z)) {
        close_stream(in);
        return failure(in_name, too_large_for_pcx(st.X, st.Z));
    }
    // Checked before anything is written, --force or not: a link or a
    // second name may lead to the very file that is being read.
    const bool to_stdout = out_name == "-";
    const FileId out_id = to_stdout ? id_of_fd(STDOUT_FILENO) : id_of(out_name);
    if (same_id(out_id, id_of_fd(fileno(in.f)))) {
        close_stream(in);
        return failure(out_name, "the output would replace the input");
    }
    if (same_id(out_id, ref.id)) {
        close_stream(in);
        return failure(out_name, "the output would replace the reference picture");
    }
    if (is_input(inputs, out_id)) {
        close_stream(in);
        return failure(out_name, "the output would replace another input");
    }
    Output out;
    if (!(to_stdout ? output_open_stdout(out) : output_open(out, out_name, opt.force))) {
        int e = errno;
        close_stream(in);
        return open_failure(out, out_name, e);
    }
    const Kept kept{&inputs, &ref};
    out.may_replace = may_replace;
    out.keep = &kept;
    FileSource pixels;
    FileSink sink;
    int64_t missing = 0;
    bool written = false;
    unsigned writer = 0;
    try {
        source_open_input(pixels, in.f, uint64_t(st.start), head, head_len);
        writer = worth_a_writer(st) ? take_threads(threads, 1) : 0;
        sink_open(sink, out.s.f, writer != 0);
        written = write_pcx(pixels.s, sink.s, st, table, progress, &missing, threads);
    } catch (const std::bad_alloc&) {
        sink_close(sink);
        give_threads(threads, writer);
        source_close(pixels);
        close_stream(in);
        output_discard(out);
        return out_of_memory(in_name);
    }
    written = sink_close(sink) && written;
    give_threads(threads, writer);
    int write_err = sink.s.err;
    source_close(pixels);
    int read_err = pixels.err;
    close_stream(in);
    if (read_err || !written) {
        output_discard(out);
        if (read_err == ENOMEM)
            return out_of_memory(in_name);
        return read_err ? failure(in_name, std::string("cannot read: ") + source_error_text(read_err))
                        : failure(out_name, "cannot write", write_err);
    }
    if (!output_commit(out))
        return commit_failure(out, out_name, ref, inputs, errno);
    if (missing)
        warn = warning(in_name,
                       std::to_string(missing) + " pixel bytes missing (file ends early); filled with colour 255");
    if (const std::string past = past_signed_pcx(st.X, st.Z); !past.empty())
        warn += warning(in_name, past);
    return "";
}

// Reads the colour table once for all files. Returns the failure, if any.
static std::string load_table(const Options& opt, uint8_t table[colour_table_size], Reference& ref)
{
    std::string name = opt.palette.empty() ? find_ignoring_case("sunny.pcx") : opt.palette;
    if (name.empty())
        return failure("sunny.pcx", "reference picture not found");
    Stream pal;
    if (names_device(name))
        return failure(name, "cannot read reference picture: not a regular file, but a device's name");
    if (!open_read(pal, name))
        return errno == ENOENT ? failure(name, "reference picture not found")
                               : failure(name, "cannot read reference picture", errno);
    bool marked = false;
    TableRead r = read_colour_table(pal.f, table, &marked);
    int e = errno;
    ref = {name, id_of_fd(fileno(pal.f))};
    close_stream(pal);
    if (r == TableRead::too_short)
        return failure(name, "reference picture too short: a colour table needs 768 bytes");
    if (r == TableRead::failed)
        return failure(name, "cannot read reference picture", e);
    if (!marked)
        std::fputs(warning(name, "no 256-colour table marker; using its last 768 bytes anyway").c_str(), stderr);
    return "";
}

// Results come out in the order of the files given, each line whole, while
// the files themselves are converted by several threads.
struct Results {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::string> text, warn;
    std::vector<bool> done;
};

static int convert_all(const Options& opt, const std::vector<std::string>& files, const uint8_t* table,
                       const Reference& ref)
{
    const Inputs inputs = inputs_of(files);
    const bool tty = !opt.quiet && is_terminal(STDERR_FILENO);
    const size_t n = files.size();
    unsigned jobs = opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
    if (jobs > n)
        jobs = unsigned(n);
    ThreadBudget budget{spare_threads(jobs)};  // shared by all files' band encoders and writers

    // Two files that would make one output (tex.mip and tex.MIP, x/a.mip
    // and ./x/a.MIP): the later one is refused, or its picture would
    // replace the other's unseen. Outputs are one when their folders are
    // one and their names there are, or when they are one existing file.
    std::vector<std::string> clash(n);
    {
        std::map<std::tuple<uint64_t, uint64_t, bool, std::string>, size_t> by_name;
        std::map<std::pair<uint64_t, uint64_t>, size_t> by_id;
        for (size_t i = 0; i < n; ++i) {
            const std::string out = opt.output.empty() ? output_name(files[i]) : opt.output;
            const FileId id = id_of(out);
            if (is_input(inputs, id) || same_id(id, ref.id))
                continue;  // refused as such
            const OutputPlace place = output_place(out);
            auto named = by_name.emplace(std::make_tuple(place.folder.dev, place.folder.ino, place.folder.known, place.name), i);
            size_t first = named.first->second;
            if (id.known && named.second) {
                auto same = by_id.emplace(std::make_pair(id.dev, id.ino), i);
                first = same.first->second;
            }
            if (first != i)
                clash[i] = failure(out, "the output of " + shown_name(files[i]) + " would replace that of " +
                                            shown_name(files[first]));
        }
    }
    auto convert = [&](size_t i, Progress p, std::string& warn) -> std::string {
        try {
            if (!clash[i].empty())
                return clash[i];
            return convert_file(opt, files[i], opt.output.empty() ? output_name(files[i]) : opt.output, table, ref,
                                inputs, &budget, p, warn);
        } catch (const std::bad_alloc&) {
            return out_of_memory(files[i]);
        }
    };
    int status = 0;
    if (tty)
        std::setlocale(LC_CTYPE, "");  // the locale's character widths
    Terminal term = tty ? terminal_open(STDERR_FILENO) : Terminal{};
    size_t width = 0;  // of the progress line shown
    // Made before any thread starts: a report allocates nothing.
    const std::string spaces(size_t(std::max(term.columns, 1)) + 1024, ' ');  // a wider window after a resize too
    auto report = [&](size_t i, const std::string& warn, const std::string& line) {
        if (tty && !term.clear_eol.empty())
            std::fprintf(stderr, "\r%s", term.clear_eol.c_str());
        else if (tty)
            std::fprintf(stderr, "\r%.*s\r", int(std::min(width, spaces.size())), spaces.c_str());
        std::fputs(warn.c_str(), stderr);
        if (!line.empty()) {
            status = 1;
            std::fputs(line == no_memory_mark ? no_memory_line : line.c_str(), stderr);
        }
        if (tty && jobs > 1 && i + 1 < n)
            width = size_t(std::max(0, std::fprintf(stderr, "%s: %zu of %zu files", program, i + 1, n)));
        std::fflush(stderr);
    };

    if (jobs == 1) {
        // One file at a time, with its percentage on a terminal.
        for (size_t i = 0; i < n; ++i) {
            Shown shown{&files[i], &term, &width};
            std::string warn;
            std::string line = convert(i, tty ? Progress{show_percent, &shown} : Progress{}, warn);
            report(i, warn, line);
        }
        return status;
    }

    Results res;
    res.text.resize(n);
    res.warn.resize(n);
    res.done.resize(n, false);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < n;) {
            std::string warn;
            std::string r = convert(i, {}, warn);
            std::lock_guard<std::mutex> g(res.lock);
            res.text[i] = std::move(r);
            res.warn[i] = std::move(warn);
            res.done[i] = true;
            res.ready.notify_all();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    try {
        for (unsigned t = 0; t < jobs; ++t)
            threads.emplace_back(work);
    } catch (const std::exception&) {
        // No more threads to be had (a process limit): fewer jobs, and at
        // the least this thread converting.
        if (threads.empty())
            work();
    }
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> g(res.lock);
        res.ready.wait(g, [&] { return bool(res.done[i]); });
        std::string line = std::move(res.text[i]), warn = std::move(res.warn[i]);
        g.unlock();
        report(i, warn, line);
    }
    for (auto& t : threads)
        t.join();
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
            return print(help_text, stdout_closed);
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
        case 'h': return print(help_text, stdout_closed);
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
    uint8_t table[colour_table_size];
    Reference ref;
    std::string bad = load_table(opt, table, ref);
    if (!bad.empty()) {
        std::fputs(bad.c_str(), stderr);
        return 1;
    }
    return convert_all(opt, files, table, ref);
}
