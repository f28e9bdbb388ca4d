#include "platform/line_editor.h"

#include <dirent.h>
#include <histedit.h>
#include <strings.h>

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

static EditLine* el = nullptr;
static History* hist = nullptr;
static std::string prompt;
static std::string preferred;
static volatile sig_atomic_t editing = 0;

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

// Tab: the name typed so far, completed as far as the folder's names agree.
static unsigned char complete(EditLine* e, int)
{
    const LineInfo* li = el_line(e);
    std::string typed(li->buffer, size_t(li->cursor - li->buffer));
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
    std::string start = typed.substr(dir.size());
    std::vector<std::string> names = candidates(dir, start);
    if (names.empty())
        return CC_REFRESH_BEEP;
    std::string common = names[0];
    for (const std::string& n : names) {
        size_t i = 0;
        while (i < common.size() && i < n.size() && common[i] == n[i])
            ++i;
        common.resize(i);
    }
    std::string rest = common.substr(start.size());
    if (!rest.empty() && el_insertstr(e, rest.c_str()) != 0)
        return CC_ERROR;
    return names.size() == 1 ? CC_REFRESH : CC_REFRESH_BEEP;
}

static void editor_open()
{
    el = el_init("mip2pcx", stdin, stdout, stderr);
    hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, 100);
    history(hist, &ev, H_SETUNIQUE, 1);
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, hist);
    el_set(el, EL_PROMPT, prompt_text);
    // Signals are the program's own: it puts the terminal back, and after
    // a stop draws the screen and the line again.
    el_set(el, EL_SIGNAL, 0);
    el_set(el, EL_ADDFN, "mip2pcx-complete", "Complete a file name", complete);
    el_set(el, EL_BIND, "^I", "mip2pcx-complete", nullptr);
    el_source(el, nullptr);  // the user's own ~/.editrc
}

bool edit_line(const std::string& shown, const char* prefer, std::string& line)
{
    if (el == nullptr)
        editor_open();
    prompt = shown;
    preferred = prefer ? prefer : "";
    int count = 0;
    editing = 1;
    const char* got = el_gets(el, &count);
    editing = 0;
    if (got == nullptr || count <= 0)
        return false;
    line.assign(got, size_t(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty()) {
        HistEvent ev;
        history(hist, &ev, H_ENTER, line.c_str());
    }
    return true;
}

void edit_line_redraw()
{
    if (!editing)
        return;
    // The editor's own wide line, read as it stands: no allocation here.
    const LineInfoW* li = el_wline(el);
    char out[4096];
    size_t n = 0;
    for (const wchar_t* c = li->buffer; c < li->lastchar && n + MB_LEN_MAX < sizeof out; ++c) {
        mbstate_t st{};
        size_t len = wcrtomb(out + n, *c, &st);
        n += len == size_t(-1) ? 0 : len;
    }
    for (const wchar_t* c = li->cursor; c < li->lastchar && n < sizeof out; ++c)
        out[n++] = '\b';  // back to the cursor, one column a character
    ssize_t ignored = write(STDOUT_FILENO, out, n);
    (void)ignored;
}
