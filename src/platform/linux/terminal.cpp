#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>

// tinfo alone: setupterm and the capability strings, no curses screen.
#include <curses.h>
#include <term.h>

#include "platform/libraries.h"
// Names term.h takes for its own capabilities.
#undef columns
#undef bell

// tinfo is opened on the first terminal, not linked: a conversion whose
// messages go to a file or a pipe never loads it. Without it every
// terminal is one without an entry: text goes out plain.
struct Tinfo {
    decltype(&::setupterm) setupterm = nullptr;
    decltype(&::tigetstr) tigetstr = nullptr;
    decltype(&::tigetflag) tigetflag = nullptr;
    decltype(&::tigetnum) tigetnum = nullptr;
    decltype(&::tputs) tputs = nullptr;
    decltype(&::tiparm) tiparm = nullptr;
};
static Tinfo ti;

static bool tinfo_loaded()
{
    static const bool loaded = open_library(MIP2PCX_TINFO_SONAME, ti, [](void* lib, Tinfo& t) {
        return bind_symbol(lib, "setupterm", t.setupterm) && bind_symbol(lib, "tigetstr", t.tigetstr) &&
               bind_symbol(lib, "tigetflag", t.tigetflag) && bind_symbol(lib, "tigetnum", t.tigetnum) &&
               bind_symbol(lib, "tputs", t.tputs) && bind_symbol(lib, "tiparm", t.tiparm);
    });
    return loaded;
}

static std::string* expanding = nullptr;

static int append_char(int c)
{
    expanding->push_back(char(c));
    return c;
}

// A capability with its padding worked out, as it is to be written.
static std::string expanded(const char* s)
{
    std::string out;
    if (s == nullptr || s == reinterpret_cast<const char*>(-1))
        return out;
    expanding = &out;
    ti.tputs(s, 1, append_char);
    expanding = nullptr;
    return out;
}

static std::string capability(const char* name) { return expanded(ti.tigetstr(const_cast<char*>(name))); }

static bool has(const char* name)
{
    const char* s = ti.tigetstr(const_cast<char*>(name));
    return s != nullptr && s != reinterpret_cast<const char*>(-1);
}

bool is_terminal(int fd) { return isatty(fd); }

bool write_text_out(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

Terminal terminal_open(int fd)
{
    Terminal t;
    int err = 0;
    if (!tinfo_loaded() || ti.setupterm(nullptr, fd, &err) != OK)
        return t;
    const bool printing = ti.tigetflag(const_cast<char*>("hc")) > 0 || ti.tigetflag(const_cast<char*>("gn")) > 0;
    if (!printing && has("cub1")) {
        t.screen = true;
        t.full_on = capability("smcup");
        t.full_off = capability("rmcup");
        t.clear = capability("clear");
        t.cursor_show = capability("cnorm");
        t.clear_eol = capability("el");
        t.down = has("ind") ? capability("ind") : capability("cud1");
        if (has("hpa"))
            t.column_template = ti.tigetstr(const_cast<char*>("hpa"));
        else if (has("cuf"))
            t.column_template = ti.tigetstr(const_cast<char*>("cuf"));
        const int cols = ti.tigetnum(const_cast<char*>("cols"));
        winsize ws{};
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            t.columns = ws.ws_col;
        else if (cols > 0)
            t.columns = cols;
    }
    t.bell = capability("bel");
    if (t.down.empty())
        t.down.assign(1, '\n');
    // A line feed that the terminal driver turns into a return and a line
    // feed loses the column.
    termios tio{};
    if (t.down == "\n" && tcgetattr(fd, &tio) == 0)
        t.down_to_column_0 = (tio.c_oflag & OPOST) && (tio.c_oflag & ONLCR);
    return t;
}

std::string column_at(const Terminal& t, int col)
{
    if (t.column_template.empty() || col <= 0)
        return "";
    // hpa counts from the first column, cuf from where the cursor is, which
    // is the first column after a return.
    return expanded(ti.tiparm(t.column_template.c_str(), col));
}

static volatile sig_atomic_t resized = 1;  // the size is to be read (again)

static void on_resize(int) { resized = 1; }

int terminal_columns(Terminal& t, int fd)
{
    static bool watching = false;
    if (!watching) {
        struct sigaction sa = {};
        sa.sa_handler = on_resize;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, nullptr);
        watching = true;
    }
    if (resized) {
        resized = 0;
        winsize ws{};
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            t.columns = ws.ws_col;
    }
    return t.columns;
}

int terminal_rows(int fd)
{
    winsize ws{};
    return ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_row : 0;
}

int char_columns(std::string_view s, size_t& len)
{
    mbstate_t st{};
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, s.data(), s.size(), &st);
    if (n == 0 || n > s.size()) {
        // Not a character of the locale's (UTF-8 in the C locale): one
        // column, its continuation bytes with it.
        len = 1;
        if (static_cast<unsigned char>(s[0]) >= 0xC0)
            while (len < s.size() && len < 4 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80)
                ++len;
        return 1;
    }
    len = n;
    const int w = wcwidth(wc);
    return w < 0 ? 1 : w;
}
