#include "platform/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/shared/answers.h"
#include "platform/shared/charset.h"
#include "platform/shared/line_editor.h"
#include "platform/win/wide.h"
#include "base/shown_name.h"

// The Windows console, through its own calls: text goes in as UTF-16 with
// WriteConsoleW, whatever the console's code page; text mode 64 is a
// screen buffer of the program's own, made active, and text mode 3 the one
// the console had. When standard output is not a console the text is
// UTF-8 and when standard input is not one every answer is one line, both
// as on Linux, byte for byte.

// Code page 437 from 0x80 on in UTF-16, for the console.
static wchar_t cp437_wide(unsigned char c)
{
    static wchar_t high[128];
    if (!high[0])
        for (int i = 0; i < 128; ++i) {
            const std::string& u = from_cp437(static_cast<unsigned char>(0x80 + i));
            MultiByteToWideChar(CP_UTF8, 0, u.data(), int(u.size()), &high[i], 1);
        }
    return high[c - 0x80];
}

static HANDLE in_h = INVALID_HANDLE_VALUE;
static HANDLE normal = INVALID_HANDLE_VALUE;  // the console's screen buffer, or standard output
static HANDLE own = nullptr;                  // text mode 64's, while it is active
static HANDLE screen = INVALID_HANDLE_VALUE;  // where the text goes now
static bool out_con = false;
static bool in_con = false;
static DWORD saved_in_mode = 0;
static volatile LONG input_changed = 0;  // the input's mode is not the one it had

void console_open()
{
    DWORD mode;
    normal = screen = GetStdHandle(STD_OUTPUT_HANDLE);
    out_con = GetConsoleMode(normal, &mode);
    in_h = GetStdHandle(STD_INPUT_HANDLE);
    in_con = GetConsoleMode(in_h, &saved_in_mode);
    // Whatever way out the program takes, the console is left as it was.
    std::atexit(console_restore);
}

static void write_console(const wchar_t* w, size_t n)
{
    while (n > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(screen, w, DWORD(n), &done, nullptr) || done == 0)
            return;
        w += done;
        n -= done;
    }
}

void text_mode(int mode)
{
    if (!out_con)
        return;
    if (mode == 64 && !own) {
        HANDLE b = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (b != INVALID_HANDLE_VALUE && SetConsoleActiveScreenBuffer(b)) {
            // As tall as the window and no more, as a terminal's alternate
            // screen: text scrolls at the window's last line.
            CONSOLE_SCREEN_BUFFER_INFO i;
            if (GetConsoleScreenBufferInfo(b, &i)) {
                SHORT w = SHORT(i.srWindow.Right - i.srWindow.Left + 1);
                SHORT h = SHORT(i.srWindow.Bottom - i.srWindow.Top + 1);
                SMALL_RECT r = {0, 0, SHORT(w - 1), SHORT(h - 1)};
                SetConsoleWindowInfo(b, TRUE, &r);
                SetConsoleScreenBufferSize(b, {w, h});
            }
            DWORD m;
            if (GetConsoleMode(normal, &m))
                SetConsoleMode(b, m);
            own = screen = b;
        } else if (b != INVALID_HANDLE_VALUE) {
            CloseHandle(b);
        }
        clear_screen();  // without a buffer of its own, a cleared screen
    } else if (mode == 3 && own) {
        SetConsoleActiveScreenBuffer(normal);
        screen = normal;
        CloseHandle(own);
        own = nullptr;
    }
}

void clear_screen()
{
    CONSOLE_SCREEN_BUFFER_INFO i;
    if (!out_con || !GetConsoleScreenBufferInfo(screen, &i))
        return;
    // The window's lines, as a terminal clears its screen: what scrolled
    // out of sight above stays.
    SHORT top = i.srWindow.Top;
    DWORD cells = DWORD(i.dwSize.X) * DWORD(i.srWindow.Bottom - top + 1);
    DWORD done;
    FillConsoleOutputCharacterW(screen, L' ', cells, {0, top}, &done);
    FillConsoleOutputAttribute(screen, i.wAttributes, cells, {0, top}, &done);
    SetConsoleCursorPosition(screen, {0, top});
}

// A line feed: one line down in the same column, scrolling at the bottom.
static void line_feed()
{
    CONSOLE_SCREEN_BUFFER_INFO i;
    if (!GetConsoleScreenBufferInfo(screen, &i))
        return;
    SHORT column = i.dwCursorPosition.X;
    write_console(L"\n", 1);
    if (GetConsoleScreenBufferInfo(screen, &i))
        SetConsoleCursorPosition(screen, {column, i.dwCursorPosition.Y});
}

void cputs(std::string_view text)
{
    if (!out_con) {
        for (unsigned char c : text) {
            if (c < 0x80)
                std::putchar(c);
            else
                std::fputs(from_cp437(c).c_str(), stdout);
        }
        return;
    }
    std::wstring run;
    for (unsigned char c : text) {
        if (c == '\n') {
            write_console(run.data(), run.size());
            run.clear();
            line_feed();
        } else {
            run += c < 0x80 ? wchar_t(c) : cp437_wide(c);
        }
    }
    write_console(run.data(), run.size());
}

void put_name(std::string_view name)
{
    std::string shown = shown_name(name);
    if (!out_con) {
        std::fputs(shown.c_str(), stdout);
        return;
    }
    std::wstring w = utf16(shown);
    write_console(w.data(), w.size());
}

void console_flush() { std::fflush(stdout); }

// Standard output is buffered already: written at the next flush.
void console_gather() {}

void console_bell()
{
    if (out_con)
        write_console(L"\a", 1);
}

// The longest name Windows takes is 32767 UTF-16 units; its UTF-8 form is
// at most three bytes a unit.
const size_t answer_max = size_t(3) * 32767;

static AnswerInput input;  // lines of standard input when it is not a console, as on Linux

static bool read_more(std::string& to)
{
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(in_h, buf, sizeof buf, &got, nullptr) || got == 0)
        return false;
    to.append(buf, got);
    return true;
}

Answer read_line(std::string& line, const char* prefer)
{
    console_flush();
    if (in_con && input.pending.empty() && !input.skipping) {
        input_changed = 1;
        bool got = edit_line("", prefer, line);
        SetConsoleMode(in_h, saved_in_mode);
        input_changed = 0;
        return got ? judge_answer(line) : Answer::ended;
    }
    return next_answer(input, line, read_more);
}

static bool modifier(WORD vk)
{
    switch (vk) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS: return true;
    default: return false;
    }
}

// One key press from the console's input, at once, without Enter. Not
// _getwch: it takes the console out of processed input, so that Ctrl-C
// would come as a key instead of interrupting, as it does everywhere else.
static int console_key()
{
    input_changed = 1;
    SetConsoleMode(in_h, ENABLE_PROCESSED_INPUT);
    int key = key_end;
    for (;;) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(in_h, &r, 1, &got) || got == 0)
            break;
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown || modifier(r.Event.KeyEvent.wVirtualKeyCode))
            continue;
        wchar_t c = r.Event.KeyEvent.uChar.UnicodeChar;
        // An arrow or a function key has no character; a letter outside
        // ASCII is several bytes on Linux: both are one other key.
        key = c == 0 || c >= 0x80 ? key_other : int(c);
        break;
    }
    SetConsoleMode(in_h, saved_in_mode);
    input_changed = 0;
    return key;
}

int read_key()
{
    console_flush();
    int key;
    if (!in_con || !input.pending.empty() || input.skipping || typed_ahead()) {
        std::string line;
        const Answer a = read_line(line);
        key = key_of_answer(a, line);
        if (key < 0)
            return key;
    } else {
        key = console_key();
        if (key == '\r')
            key = '\n';
    }
    if (key >= 0x20 && key < 0x7F) {
        char c = char(key);
        cputs(std::string_view(&c, 1));
    }
    return key;
}

// From the interrupt handler's thread: the input's mode and the console's
// own screen buffer.
void console_restore()
{
    if (input_changed)
        SetConsoleMode(in_h, saved_in_mode);
    if (own)
        SetConsoleActiveScreenBuffer(normal);
}

// The console has no stop key, so nothing to draw again.
void console_resume() {}
