#include "mip2pcx/modes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "pipelines/info.h"
#include "core/jobs.h"
#include "platform/console.h"
#include "mip2pcx/show_file.h"

// What tells the terminal and its colours apart, as chafa looks at them.
static const char* const terminal_variables[] = {
    "TERM",
    "COLORTERM",
    "LC_ALL",
    "LC_CTYPE",
    "LANG",
    "TERM_PROGRAM",
    "TERM_PROGRAM_VERSION",
    "VTE_VERSION",
    "KITTY_WINDOW_ID",
    "KONSOLE_VERSION",
    "WT_SESSION",
    "MLTERM",
    "TMUX",
    "TERMINOLOGY",
    "ALACRITTY_LOG",
};

// A failed write to standard output is a failure like any other.
static int flushed(const char* program, int status)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno ? errno : EIO));
    return 1;
}

int info_files(const char* program, const LookedAt& files, bool json)
{
    int status = 0;
    for (size_t i = 0; i < files.count; ++i) {
        const std::string name = files.name(i);
        MipFacts f;
        if (const Failure bad = mip_facts(name, f)) {
            print_failure(program, bad, stderr);
            status = 1;
            continue;
        }
        if (f.verdict != Verdict::good)
            status = 1;
        const std::string line = json ? info_json(f) : info_line(f);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return flushed(program, status);
}

int show_files(const char* program, const LookedAt& files, int columns, int rows,
               const std::function<const uint8_t*()>& table)
{
    if (const char* no = look_unsupported()) {
        std::fprintf(stderr, "%s: %s\n", program, no);
        return 1;
    }
    const bool tty = is_terminal(stdout_fd);
    std::vector<std::string> env;
    for (const char* name : terminal_variables)
        if (const char* v = std::getenv(name))
            env.push_back(std::string(name) + "=" + v);
    ShowSettings how;
    how.look = pick_look(env, tty);
    how.table = table;
    how.columns = look_columns_not_terminal;
    int window_rows = 0;
    if (tty) {
        Terminal term = terminal_open(stdout_fd);
        how.columns = std::max(terminal_columns(term, stdout_fd), 1);
        window_rows = terminal_rows(stdout_fd);
    }
    if (columns > 0)
        how.columns = columns;
    // Fitted to the width: a square picture takes half as many rows as
    // columns, a tall one up to as many. On a terminal, to its height
    // too, less the name line above and the prompt below, so that neither
    // the name nor the picture's top scrolls away.
    how.rows = rows > 0 ? rows : how.columns;
    if (rows <= 0 && window_rows > 0)
        how.rows = std::max(window_rows - 2, 1);
    int status = 0;
    for (size_t i = 0; i < files.count; ++i) {
        const std::string name = files.name(i);
        std::string text, warnings;
        const Failure bad = show_file(program, name, how, text, warnings);
        std::fputs(warnings.c_str(), stderr);
        if (bad) {
            print_failure(program, bad, stderr);
            status = 1;
            continue;
        }
        write_text_out(text);
    }
    return flushed(program, status);
}

bool parse_cells(const char* s, int& columns, int& rows)
{
    if (!std::isdigit(static_cast<unsigned char>(s[0])))
        return false;  // no sign, no spaces
    char* end = nullptr;
    errno = 0;
    const long w = std::strtol(s, &end, 10);
    if (errno || end == s || (*end != 'x' && *end != 'X') || w < 1 || w > cells_max ||
        !std::isdigit(static_cast<unsigned char>(end[1])))
        return false;
    const long h = std::strtol(end + 1, &end, 10);
    if (errno || *end || h < 1 || h > cells_max)
        return false;
    columns = int(w);
    rows = int(h);
    return true;
}
