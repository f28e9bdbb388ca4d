#include "platform/shared/line_editor.h"

#include <dirent.h>
#include <histedit.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "platform/libraries.h"
#include "base/shown_name.h"

// libedit is opened when the dialogue first reads a line on a terminal, not
// linked: the command line never loads it (nor the libraries it needs).
struct Libedit {
    decltype(&::el_init) init = nullptr;
    decltype(&::el_set) set = nullptr;
    decltype(&::el_source) source = nullptr;
    decltype(&::el_gets) gets = nullptr;
    decltype(&::el_getc) getc = nullptr;
    decltype(&::el_line) line = nullptr;
    decltype(&::el_wline) wline = nullptr;
    decltype(&::el_insertstr) insertstr = nullptr;
    decltype(&::el_resize) resize = nullptr;
    decltype(&::history_init) history_init = nullptr;
    decltype(&::history) history = nullptr;
};
static Libedit ed;

bool edit_line_available()
{
    static const bool loaded = open_library(MIP2PCX_LIBEDIT_SONAME, ed, [](void* lib, Libedit& e) {
        return bind_symbol(lib, "el_init", e.init) && bind_symbol(lib, "el_set", e.set) &&
               bind_symbol(lib, "el_source", e.source) && bind_symbol(lib, "el_gets", e.gets) &&
               bind_symbol(lib, "el_getc", e.getc) && bind_symbol(lib, "el_line", e.line) &&
               bind_symbol(lib, "el_wline", e.wline) && bind_symbol(lib, "el_insertstr", e.insertstr) &&
               bind_symbol(lib, "el_resize", e.resize) && bind_symbol(lib, "history_init", e.history_init) &&
               bind_symbol(lib, "history", e.history);
    });
    return loaded;
}

static EditLine* el = nullptr;
// A history for each prompt, known by its text: Up at the input prompt
// recalls input names, not the output names given in between.
static std::vector<std::pair<std::string, History*>> histories;
static History* hist = nullptr;  // the current prompt's
static std::string prompt;
static std::string preferred;
static volatile sig_atomic_t editing = 0;

// The line as the last Tab left it when it had several names to choose
// from: a Tab on the same line lists them, as a second Tab does in bash.
struct TabState {
    bool ambiguous = false;
    std::string line;
    size_t cursor = 0;
};
static TabState last_tab;

static void note_tab(EditLine* e, bool ambiguous)
{
    const LineInfo* li = ed.line(e);
    last_tab.ambiguous = ambiguous;
    last_tab.line.assign(li->buffer, size_t(li->lastchar - li->buffer));
    last_tab.cursor = size_t(li->cursor - li->buffer);
}

static bool tab_again(EditLine* e)
{
    const LineInfo* li = ed.line(e);
    return last_tab.ambiguous && size_t(li->cursor - li->buffer) == last_tab.cursor &&
           last_tab.line.compare(0, std::string::npos, li->buffer, size_t(li->lastchar - li->buffer)) == 0;
}

static char* prompt_text(EditLine*) { return const_cast<char*>(prompt.c_str()); }

static bool ends_with(const std::string& name, const std::string& ext)
{
    return !ext.empty() && name.size() > ext.size() &&
           strcasecmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0;
}

// The names in `dir` that begin with `start`, those ending in the preferred
// extension alone if there are any.
static std::vector<std::string> candidates(const std::string& dir, const std::string& start)
{
    std::vector<std::string> all, best;
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || n.compare(0, start.size(), start) != 0)
                continue;
            if (n[0] == '.' && (start.empty() || start[0] != '.'))
                continue;  // hidden, unless asked for
            (ends_with(n, preferred) ? best : all).push_back(n);
        }
        closedir(d);
    }
    return best.empty() ? all : best;
}

static void list_names(EditLine* e, const std::string& dir, std::vector<std::string> names);

// Tab: the name typed so far, completed as far as the folder's names agree;
// Tab again: the names it chooses from, listed.
static unsigned char complete(EditLine* e, int)
{
    const LineInfo* li = ed.line(e);
    std::string typed(li->buffer, size_t(li->cursor - li->buffer));
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
    std::string start = typed.substr(dir.size());
    std::vector<std::string> names = candidates(dir, start);
    if (names.empty()) {
        last_tab.ambiguous = false;
        return CC_REFRESH_BEEP;
    }
    if (names.size() > 1 && tab_again(e)) {
        list_names(e, dir, std::move(names));
        return CC_REFRESH;
    }
    std::string common = names[0];
    for (const std::string& n : names) {
        size_t i = 0;
        while (i < common.size() && i < n.size() && common[i] == n[i])
            ++i;
        common.resize(i);
    }
    std::string rest = common.substr(start.size());
    if (!rest.empty() && ed.insertstr(e, rest.c_str()) != 0)
        return CC_ERROR;
    note_tab(e, names.size() > 1);
    return names.size() == 1 ? CC_REFRESH : CC_REFRESH_BEEP;
}

static History* history_of(const std::string& shown)
{
    for (const auto& [text, h] : histories)
        if (text == shown)
            return h;
    History* h = ed.history_init();
    HistEvent ev;
    ed.history(h, &ev, H_SETSIZE, 100);
    ed.history(h, &ev, H_SETUNIQUE, 1);
    histories.emplace_back(shown, h);
    return h;
}

static void editor_open()
{
    el = ed.init("mip2pcx", stdin, stdout, stderr);
    ed.set(el, EL_EDITOR, "emacs");
    ed.set(el, EL_PROMPT, prompt_text);
    // Signals are the program's own: it puts the terminal back, and after
    // a stop draws the screen and the line again.
    ed.set(el, EL_SIGNAL, 0);
    ed.set(el, EL_ADDFN, "mip2pcx-complete", "Complete a file name", complete);
    ed.set(el, EL_BIND, "^I", "mip2pcx-complete", nullptr);
    ed.source(el, nullptr);  // the user's own ~/.editrc
}

bool edit_line(const std::string& shown, const char* prefer, std::string& line)
{
    if (!edit_line_available())
        return false;
    if (el == nullptr)
        editor_open();
    prompt = shown;
    preferred = prefer ? prefer : "";
    hist = history_of(shown);
    ed.set(el, EL_HIST, ed.history, hist);
    last_tab = TabState{};
    int count = 0;
    editing = 1;
    const char* got = ed.gets(el, &count);
    editing = 0;
    if (got == nullptr || count <= 0)
        return false;
    line.assign(got, size_t(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty()) {
        HistEvent ev;
        ed.history(hist, &ev, H_ENTER, line.c_str());
    }
    return true;
}

// Bytes out, in pieces of a buffer of its own: no allocation in a signal
// handler.
struct Redraw {
    char out[4096];
    size_t n = 0;
    void flush()
    {
        for (size_t at = 0; at < n;) {
            ssize_t w = write(STDOUT_FILENO, out + at, n - at);
            if (w <= 0)
                break;
            at += size_t(w);
        }
        n = 0;
    }
    void put(const char* s, size_t len)
    {
        if (n + len > sizeof out)
            flush();
        std::memcpy(out + n, s, len);
        n += len;
    }
};

// A character of the line as the editor itself shows it, so that the screen
// is what it believes it drew: a control as ^X, one it cannot show as
// \U+XXXX, never the character itself. Returns its columns.
static int visual(Redraw& r, wchar_t c)
{
    char mb[MB_LEN_MAX];
    mbstate_t st{};
    if ((c >= 0 && c < 0x20) || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        r.put("^", 1);
        size_t len = wcrtomb(mb, c == 0x7F ? L'?' : wchar_t(c | 0100), &st);
        if (len == size_t(-1))
            r.put("?", 1);
        else
            r.put(mb, len);
        return 2;
    }
    const int w = iswprint(wint_t(c)) ? wcwidth(c) : -1;
    const size_t len = w >= 0 ? wcrtomb(mb, c, &st) : size_t(-1);
    if (len != size_t(-1)) {
        r.put(mb, len);
        return w;
    }
    static const char hex[] = "0123456789ABCDEF";
    char u[8] = {'\\', 'U', '+'};
    int k = 3;
    const unsigned v = unsigned(c);  // NOLINT(bugprone-signed-char-misuse): a wide character, not a byte
    if (v > 0xFFFF)
        u[k++] = hex[(v >> 16) & 0xF];
    for (int shift = 12; shift >= 0; shift -= 4)
        u[k++] = hex[(v >> shift) & 0xF];
    r.put(u, size_t(k));
    return k;
}

void edit_line_redraw()
{
    if (!editing)
        return;
    // The editor's own wide line, read as it stands.
    const LineInfoW* li = ed.wline(el);
    static Redraw r;
    r.n = 0;
    size_t back = 0;  // columns from the cursor to the line's end
    for (const wchar_t* c = li->buffer; c < li->lastchar; ++c) {
        const int cols = visual(r, *c);
        if (c >= li->cursor)
            back += size_t(cols);
    }
    for (; back > 0; --back)
        r.put("\b", 1);  // back to the cursor
    r.flush();
}

// The columns a name as shown_name gave it takes on the terminal: a wide
// character two, a combining one none, one the locale cannot read one.
static size_t columns_of(std::string_view shown)
{
    size_t cols = 0;
    while (!shown.empty()) {
        const size_t n = shown_char_size(shown);
        wchar_t wc = 0;
        mbstate_t st{};
        const size_t got = mbrtowc(&wc, shown.data(), n, &st);
        const int w = got == n ? wcwidth(wc) : -1;
        cols += w < 0 ? 1 : size_t(w);
        shown.remove_prefix(n);
    }
    return cols;
}

static bool is_folder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As many names as this are listed only when asked for, as bash asks.
constexpr size_t ask_from = 100;

// A key pressed while a listing waits: its character, or -1 at the end of
// the input.
static int listing_key(EditLine* e)
{
    char c = 0;
    return ed.getc(e, &c) == 1 ? static_cast<unsigned char>(c) : -1;
}

// The names below the line, sorted, down the columns that fit the
// terminal's width, as bash lists them, a page at a time; then the prompt
// and the line drawn again below them. Hundreds of names are listed only
// once the user says so: they would scroll the screen away.
static void list_names(EditLine* e, const std::string& dir, std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    std::vector<std::string> shown;
    std::vector<size_t> widths;
    size_t widest = 0;
    for (const std::string& n : names) {
        shown.push_back(shown_name(n) + (is_folder((dir.empty() ? "./" : dir) + n) ? "/" : ""));
        widths.push_back(columns_of(shown.back()));
        widest = std::max(widest, widths.back());
    }
    winsize ws{};
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
    const size_t width = sized && ws.ws_col > 0 ? ws.ws_col : 80;
    const size_t page = (sized && ws.ws_row > 1 ? ws.ws_row : 24) - 1;  // and a line for --More--
    const size_t column = widest + 2;
    size_t across = width / column;
    if (across != 1 && across * column == width)
        --across;  // bash keeps the last column free
    across = std::max<size_t>(across, 1);
    const size_t rows = (names.size() + across - 1) / across;

    std::fflush(stdout);  // what the editor wrote, before ours
    Redraw r;             // each piece far shorter than its buffer: a name is at most 255 bytes
    // From the cursor to the line's end, drawn over as it stands, so that
    // the listing begins below the whole line.
    const LineInfoW* li = ed.wline(e);
    for (const wchar_t* c = li->cursor; c < li->lastchar; ++c)
        visual(r, *c);
    r.put("\r\n", 2);
    // Any answer but yes goes back to the line.
    if (names.size() >= ask_from) {
        const std::string ask = "Display all " + std::to_string(names.size()) + " possibilities? (y or n)";
        r.put(ask.data(), ask.size());
        r.flush();
        const int key = listing_key(e);
        r.put("\r\n", 2);
        if (key != 'y' && key != 'Y' && key != ' ') {
            r.flush();
            ed.resize(e);
            ed.set(e, EL_REFRESH);
            return;
        }
    }
    static const char spaces[] = "                ";
    static const char more[] = "--More--", unmore[] = "\r        \r";
    for (size_t row = 0, lines = 0; row < rows; ++row) {
        for (size_t i = row; i < names.size(); i += rows) {
            r.put(shown[i].data(), shown[i].size());
            if (i + rows >= names.size())
                break;
            for (size_t pad = column - widths[i]; pad > 0;) {
                const size_t k = std::min(pad, sizeof spaces - 1);
                r.put(spaces, k);
                pad -= k;
            }
        }
        r.put("\r\n", 2);
        // A full page: a space or y shows the next, Return one line more,
        // anything else stops.
        if (++lines >= page && row + 1 < rows) {
            r.put(more, sizeof more - 1);
            r.flush();
            const int key = listing_key(e);
            r.put(unmore, sizeof unmore - 1);
            if (key == ' ' || key == 'y' || key == 'Y')
                lines = 0;
            else if (key == '\r' || key == '\n')
                lines = page - 1;
            else
                break;
        }
    }
    r.flush();
    // The editor draws its prompt and line anew where the cursor stands,
    // at the width the listing had.
    ed.resize(e);
    ed.set(e, EL_REFRESH);
}
