#include "command_line/command_line.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "command_line/file_list.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/files.h"
#include "core/thread_budget.h"
#include "platform/process.h"
#include "base/shown_name.h"

int print_text(const char* program, const char* text, bool stdout_closed)
{
    errno = stdout_closed ? EBADF : 0;
    bool ok = !stdout_closed && std::fputs(text, stdout) != EOF;
    ok = std::fflush(stdout) == 0 && ok && !std::ferror(stdout);
    if (ok)
        return 0;
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno ? errno : EIO));
    return 1;
}

Failure load_table(const char* program, const std::string& palette, Reference& ref)
{
    const std::string name = palette.empty() ? find_reference() : palette;
    // Where it was looked for, and how to name another: the first line a
    // newcomer in the wrong folder meets. Nameless, as no file was found.
    if (name.empty())
        return failure(Failure::reference, "",
                       std::string("no ") + reference_name + " in the current folder (name another with --palette)");
    const ReferenceRead read = load_palette(ref, name);
    const int e = errno;
    switch (read) {
    case ReferenceRead::ok: break;
    case ReferenceRead::not_a_palette: return failure(Failure::reference, name, ref.why);
    case ReferenceRead::not_found: return failure(Failure::reference, name, "reference picture not found");
    case ReferenceRead::device:
        return failure(Failure::reference, name,
                       "cannot read reference picture: not a regular file, but a device's name");
    case ReferenceRead::cannot_open:
    case ReferenceRead::failed: return failure(Failure::reference, name, "cannot read reference picture", e);
    case ReferenceRead::too_short:
        return failure(Failure::reference, name, "reference picture too short: a colour table needs 768 bytes");
    }
    if (!ref.marked)
        std::fputs(warning_line(program, name, "no 256-colour table marker; using its last 768 bytes anyway").c_str(),
                   stderr);
    return {};
}

bool gather_names(const char* program, Operands files, const std::string& files_from, bool nul,
                  const std::string& output_dir, FileList& names)
{
    for (const char* f : files)
        add_name(names, f);
    if (!files_from.empty()) {
        const std::string bad = read_name_list(program, files_from, nul, names);
        if (!bad.empty()) {
            std::fputs(bad.c_str(), stderr);
            return false;
        }
    }
    return output_dir.empty() || output_dir_usable(program, output_dir);
}

bool output_dir_usable(const char* program, const std::string& dir)
{
    if (!exists_any(dir) || is_folder(dir))
        return true;
    // Something stands there that is no folder: a file, or a link that
    // reaches none (to nothing, or where it may not be looked at).
    errno = 0;
    const bool reached = id_of(dir).known;
    const int e = errno;
    print_failure(program,
                  reached || e == 0 ? failure(Failure::output, dir, "cannot write into it: not a directory")
                  : e == ENOENT     ? failure(Failure::output, dir, "cannot write into it: a link that leads nowhere")
                                    : failure(Failure::output, dir, "cannot write into it", e),
                  stderr);
    return false;
}

Failure stdout_failure(const std::string& output, bool stdout_closed)
{
    if (output == "-" && stdout_closed)
        return failure(Failure::output, "-", "cannot write", EBADF);
    if (output == "-" && is_terminal(stdout_fd))
        return failure(Failure::output, "-", "standard output is a terminal: redirect it to a file or a pipe");
    return {};
}

// Progress on a terminal: one line, rewritten as the percentage grows;
// of several files, with the count of those done.
struct Shown {
    const char* program;
    const std::string* name;
    Terminal* term;
    size_t* width;  // columns the line took
    size_t done = 0, total = 1;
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

// "PROGRAM: " and, of several files, "N of M files: ".
static std::string progress_head(const Shown& s)
{
    std::string head = std::string(s.program) + ": ";
    if (s.total > 1)
        head += thousands(s.done) + " of " + thousands(s.total) + " files: ";
    return head;
}

static void show_percent(void* ctx, int percent)
{
    auto* s = static_cast<Shown*>(ctx);
    const std::string head = progress_head(*s);
    const size_t fixed = head.size() + std::strlen(": 100%");
    // The last column stays free: a terminal may wrap as soon as it is
    // written. The width is read again: the window may have been resized.
    const size_t cols = size_t(std::max(terminal_columns(*s->term, stderr_fd), 1));
    const size_t room = cols > fixed + 1 ? cols - 1 - fixed : 0;
    const std::string line = head + fitted(shown_name(*s->name), room) + ": " + std::to_string(percent) + "%";
    std::fprintf(stderr, "\r%s%s", line.c_str(), s->term->clear_eol.c_str());
    *s->width = columns_of(line);
}

// The line of many files converted at once: how many are done, and the
// name of the one next in line.
static void show_count(const Shown& s, size_t cols_now)
{
    const std::string head = progress_head(s);
    const size_t cols = std::max<size_t>(cols_now, 1);
    const size_t room = cols > head.size() + 1 ? cols - 1 - head.size() : 0;
    const std::string line = head + fitted(shown_name(*s.name), room);
    std::fprintf(stderr, "\r%s%s", line.c_str(), s.term->clear_eol.c_str());
    *s.width = columns_of(line);
}

std::string summary_line(const char* program, size_t converted, size_t up_to_date, size_t failed, size_t passed,
                         size_t exist)
{
    std::string line = std::string(program) + ": " + thousands(converted) + " converted";
    if (up_to_date)
        line += ", " + thousands(up_to_date) + " up to date";
    line += ", " + thousands(failed) + " failed";
    if (passed)
        line += ", " + thousands(passed) + " passed over";
    // Once, for the lines of outputs refused as they exist.
    if (exist == 1)
        line += " (1 output exists: --update converts what changed, --force replaces it)";
    else if (exist)
        line += " (" + thousands(exist) + " outputs exist: --update converts what changed, --force replaces them)";
    return line + "\n";
}

int convert_jobs(const char* program, const JobSource& jobs, const JobsShown& how,
                 const std::function<JobResult(const Job&)>& convert)
{
    const bool tty = !how.quiet && is_terminal(stderr_fd);
    const size_t n = jobs.count;
    // One per core, but never more than the clean-up can track: a file that a
    // signal must delete always has a slot.
    unsigned threads = how.jobs ? how.jobs : one_per_core(unsigned(jobs_max));
    if (threads > n)
        threads = unsigned(n);
    // Nor more than the files they may open (ulimit -n): a few kept for the
    // terminal and the reports. One job runs whatever the count, which is
    // not asked for then (a folder read in /proc, a run's start-up).
    if (threads > 1) {
        const unsigned spare = spare_descriptors();
        const unsigned room = (spare > 4 ? spare - 4 : 0) / std::max(how.descriptors, 1u);
        threads = std::max(1u, std::min(threads, room));
    }
    ThreadBudget budget{spare_threads(threads)};  // shared by all files' band encoders and writers

    // Files passed over are said, and fail nothing.
    const size_t passed = size_t(std::count_if(how.failed_among.begin(), how.failed_among.end(),
                                               [](const ListFailure& f) { return f.passed_over; }));
    size_t converted = 0, failed = how.failed_among.size() - passed;
    size_t up_to_date = 0, exist = 0;  // exist: failed as their outputs are there
    int status = failed == 0 ? 0 : 1;
    size_t folders_shown = 0;  // of how.failed_among
    auto show_folders = [&](size_t before) {
        for (; folders_shown < how.failed_among.size() && how.failed_among[folders_shown].before <= before;
             ++folders_shown)
            if (how.verbose || !how.failed_among[folders_shown].noted)
                std::fputs(how.failed_among[folders_shown].line.c_str(), stderr);
    };
    if (tty)
        std::setlocale(LC_CTYPE, "");  // the locale's character widths
    Terminal term = tty ? terminal_open(stderr_fd) : Terminal{};
    size_t width = 0;  // of the progress line shown
    // The file next in line, whose percentage one job at a time shows on a
    // terminal: the jobs run in their order then, each after the report
    // of the one before it. Nothing is kept for each file.
    std::string next = n ? jobs.job(0).input : std::string();
    Shown shown{program, n ? &next : nullptr, &term, &width, 0, n};
    const JobSource ready{n, [&](size_t i) {
                              Job job = jobs.job(i);
                              job.threads = &budget;
                              if (tty && threads == 1)
                                  job.progress = Progress{show_percent, &shown};
                              return job;
                          }};
    // Made before any thread starts: a report allocates nothing.
    const std::string spaces(size_t(std::max(term.columns, 1)) + 1024, ' ');  // a wider window after a resize too
    bool once_said = false;
    // The output folders that could not be made, whose line is said once,
    // with the first file below them; a few are kept.
    std::vector<std::string> folders_said;
    folders_said.reserve(256);
    auto folder_said = [&](const std::string& folder) {
        if (folder.empty())
            return false;
        if (std::find(folders_said.begin(), folders_said.end(), folder) != folders_said.end())
            return true;
        try {
            if (folders_said.size() < folders_said.capacity())
                folders_said.push_back(folder);
        } catch (const std::bad_alloc&) {
        }
        return false;
    };
    auto report = [&](size_t i, const JobResult& r) {
        if (tty && !term.clear_eol.empty())
            std::fprintf(stderr, "\r%s", term.clear_eol.c_str());
        else if (tty)
            std::fprintf(stderr, "\r%.*s\r", int(std::min(width, spaces.size())), spaces.c_str());
        show_folders(i);
        if (r.failure) {
            status = 1;
            ++failed;
            exist += r.kind == JobResult::exists;
            if (!folder_said(r.failure.folder))
                print_failure(program, r.failure, stderr);
        } else if (r.kind == JobResult::up_to_date) {
            ++up_to_date;
        } else {
            ++converted;
            if (how.verbose) {
                const Job job = jobs.job(i);
                std::fprintf(stderr, "%s -> %s\n", shown_name(job.input).c_str(), shown_name(job.output).c_str());
            }
        }
        std::fputs(r.warnings.c_str(), stderr);
        if (how.seen)
            how.seen(i, r);
        if (!r.once.empty() && !once_said) {
            once_said = true;
            std::fputs(r.once.c_str(), stderr);
        }
        if (i + 1 < n) {
            try {
                next = jobs.job(i + 1).input;
            } catch (const std::bad_alloc&) {
                next.clear();  // the count is shown still
            }
            shown.done = i + 1;
        }
        if (tty && threads > 1 && i + 1 < n)
            show_count(shown, size_t(terminal_columns(term, stderr_fd)));
        std::fflush(stderr);
    };
    if (tty && threads > 1 && n > 1) {
        show_count(shown, size_t(terminal_columns(term, stderr_fd)));
        std::fflush(stderr);
    }
    run_jobs(ready, threads, convert, report);
    show_folders(SIZE_MAX);
    if (!how.quiet && n + how.failed_among.size() > 1)
        std::fputs(summary_line(program, converted, up_to_date, failed, passed, exist).c_str(), stderr);
    return status;
}
