#include "platform/console.h"

#include <io.h>

#include <algorithm>
#include <cstdio>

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

bool write_text_out(std::string_view text)
{
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (!h || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (std::fflush(stdout) != 0)
        return false;
    const std::wstring w = utf16(text);
    for (size_t at = 0; at < w.size();) {
        DWORD done = 0;
        if (!WriteConsoleW(h, w.data() + at, DWORD(std::min<size_t>(w.size() - at, 1 << 14)), &done, nullptr) ||
            done == 0)
            return false;
        at += done;
    }
    return true;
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

int terminal_columns(Terminal& t, int fd)
{
    // No resize signal: the console's window is asked each time.
    CONSOLE_SCREEN_BUFFER_INFO i;
    HANDLE h = HANDLE(_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &i))
        t.columns = i.srWindow.Right - i.srWindow.Left + 1;
    return t.columns;
}

int terminal_rows(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO i;
    HANDLE h = HANDLE(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &i))
        return 0;
    return i.srWindow.Bottom - i.srWindow.Top + 1;
}

// Whether the console shows code point `c` in two columns: the wide East
// Asian blocks.
static bool wide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

int char_columns(std::string_view s, size_t& len)
{
    // Names are UTF-8 here, made from the system's UTF-16.
    const unsigned char b = static_cast<unsigned char>(s[0]);
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > s.size())
        len = 1;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t i = 1; i < len; ++i)
        c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return wide(c) ? 2 : 1;
}

OutConsole out_console()
{
    OutConsole o;
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (!h || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return o;
    o.console = true;
    o.sequences = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    CONSOLE_SCREEN_BUFFER_INFO i;
    if (GetConsoleScreenBufferInfo(h, &i))
        o.rows = i.srWindow.Bottom - i.srWindow.Top + 1;
    return o;
}
