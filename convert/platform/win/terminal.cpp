#include "platform/terminal.h"

#include <io.h>

#include "platform/win/wide.h"

// No terminfo on Windows: a console that takes virtual terminal sequences
// (Windows 10 on, turned on at the start for standard output and error)
// gets the common ones; anything else, a file or a pipe, none.
bool is_terminal(int fd)
{
    DWORD mode;
    HANDLE h = HANDLE(_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

Terminal terminal_open(int fd)
{
    HANDLE h = HANDLE(_get_osfhandle(fd));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode) || !(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return Terminal{};
    CONSOLE_SCREEN_BUFFER_INFO i;
    const bool sized = GetConsoleScreenBufferInfo(h, &i);
    return Terminal{
        .screen = true,
        .full_on = "\x1b[?1049h",
        .full_off = "\x1b[?1049l",
        .clear = "\x1b[H\x1b[2J",
        .bell = "\a",
        .cursor_show = "\x1b[?25h",
        .clear_eol = "\x1b[K",
        .down = "\n",
        // The console's line feed goes back to the first column unless told
        // otherwise.
        .down_to_column_0 = !(mode & DISABLE_NEWLINE_AUTO_RETURN),
        .column_template = "\x1b[%dG",
        .columns = sized ? i.srWindow.Right - i.srWindow.Left + 1 : 80,
    };
}

std::string column_at(const Terminal& t, int col)
{
    if (t.column_template.empty() || col <= 0)
        return "";
    return "\x1b[" + std::to_string(col + 1) + "G";
}

std::string line_wipe(const Terminal& t, size_t shown)
{
    if (!t.clear_eol.empty())
        return t.clear_eol;
    return std::string(shown, ' ') + "\r";
}
