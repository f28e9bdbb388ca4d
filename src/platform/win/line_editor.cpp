#include "platform/shared/line_editor.h"

#include "platform/shared/answers.h"
#include "platform/win/wide.h"

// The console's own line editing and history (the arrows, F7, Esc), in
// UTF-16. It completes no names: Tab is the console's, and `prefer` has
// nothing to do. Ctrl-Z at the start of a line ends the input, as it does
// for every Windows program.
static std::string rest;  // lines pasted in one go, not yet taken

bool typed_ahead() { return !rest.empty(); }

bool edit_line_available() { return true; }

bool edit_line(const std::string&, const char*, std::string& line)
{
    if (take_line(rest, line))
        return true;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    GetConsoleMode(in, &saved);
    DWORD cooked = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    SetConsoleMode(in, (saved | cooked) & ~DWORD(ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT));
    std::wstring got;
    for (;;) {
        wchar_t buf[512];
        DWORD n = 0;
        SetLastError(ERROR_SUCCESS);
        bool read = ReadConsoleW(in, buf, DWORD(sizeof buf / sizeof buf[0]), &n, nullptr);
        // Ctrl-C cuts the read short while the interrupt handler, on its
        // own thread, ends the program: no end of the input.
        if (GetLastError() == ERROR_OPERATION_ABORTED)
            continue;
        if (!read || n == 0)
            break;
        got.append(buf, n);
        if (got.back() == L'\n')
            break;
    }
    SetConsoleMode(in, saved);
    if (got.empty() || got[0] == 0x1A)
        return false;
    rest += utf8(got);
    if (take_line(rest, line))
        return true;
    line = rest;  // a last line without its end
    rest.clear();
    return true;
}

// The console redraws its own line: a Windows console has no stop key.
void edit_line_redraw() {}
