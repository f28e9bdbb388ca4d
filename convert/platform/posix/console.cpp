/*
 * Shows code page 437 text on a terminal and reads lines or single keys from standard input.
 * console_open comes first: it finds which ends are terminals and saves the settings that read_key
 * and console_restore put back. Lines are cut out of pending, which keeps what a read brought
 * beyond them, and read_key takes from there before it asks the terminal. When output is no
 * terminal, the screen changes and the bell do nothing.
 */
#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

// Code page 437 from 0x80 on, in UTF-8.
static const char* const cp437_high[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

static bool out_tty = false;
static bool in_tty = false;
static termios saved;
// Set before the terminal goes raw and cleared after it is back, so that an interruption at any
// point between finds it set.
static volatile sig_atomic_t raw_now = 0;
static volatile sig_atomic_t alternate = 0;
static std::string pending;  // input read but not yet taken

static void emit(const char* s) { std::fputs(s, stdout); }

void console_open()
{
    out_tty = isatty(STDOUT_FILENO);
    in_tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
}

void text_mode(int mode)
{
    if (!out_tty)
        return;
    if (mode == 64) {
        emit("\033[?1049h\033[H\033[2J");
        alternate = 1;
    } else if (mode == 3) {
        emit("\033[?1049l");
        alternate = 0;
    }
}

void clear_screen()
{
    if (out_tty)
        emit("\033[H\033[2J");
}

void cputs(std::string_view text)
{
    for (unsigned char c : text) {
        if (c == '\n' && out_tty)
            emit("\033D");  // index: one line down, same column, scrolling at the bottom
        else if (c < 0x80)
            std::putchar(c);
        else
            emit(cp437_high[c - 0x80]);
    }
}

void put_name(std::string_view name)
{
    // Control bytes in a name could steer the terminal, so they show as '?'. Bytes from 0x80 on
    // pass unchanged, which keeps UTF-8 names whole.
    for (unsigned char c : name)
        std::putchar(c < 0x20 || c == 0x7F ? '?' : c);
}

void console_flush() { std::fflush(stdout); }

void console_bell()
{
    if (out_tty) {
        std::putchar('\a');
        console_flush();
    }
}

static ssize_t read_some(char* buf, size_t n)
{
    ssize_t got;
    do
        got = read(STDIN_FILENO, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

bool read_line(std::string& line)
{
    console_flush();
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
        char buf[4096];
        ssize_t got = read_some(buf, sizeof buf);
        if (got <= 0) {
            if (pending.empty())
                return false;
            end = pending.size();  // a last line without its end
            break;
        }
        pending.append(buf, size_t(got));
    }
    line = pending.substr(0, end);
    // Takes the line end too, if there was one: "ab\ncd" has end 2 and loses 3 bytes, leaving
    // "cd". At the end of input end equals the size, and everything goes.
    pending.erase(0, end < pending.size() ? end + 1 : end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

int read_key()
{
    console_flush();
    int key;
    // Without a terminal, or with input already read, a whole line stands for one key: its first
    // byte, or Enter when it is empty. The rest of that line is dropped.
    if (!in_tty || !pending.empty()) {
        std::string line;
        if (!read_line(line))
            return key_end;
        key = line.empty() ? '\n' : static_cast<unsigned char>(line[0]);
    } else {
        termios raw = saved;
        // Keys arrive without Enter and unechoed; ISIG stays as it was, so Ctrl-C can still raise
        // its signal.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_now = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        unsigned char b[32];
        ssize_t n = read_some(reinterpret_cast<char*>(b), 1);
        if (n == 1 && (b[0] == 0x1B || b[0] >= 0x80)) {
            // The rest of an escape sequence or of a UTF-8 character comes
            // right behind its first byte.
            pollfd p{STDIN_FILENO, POLLIN, 0};
            while (size_t(n) < sizeof b && poll(&p, 1, 30) > 0) {
                ssize_t more = read_some(reinterpret_cast<char*>(b + n), sizeof b - size_t(n));
                if (more <= 0)
                    break;
                n += more;
            }
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        raw_now = 0;
        if (n <= 0)
            return key_end;
        // An arrow key sends ESC [ A, three bytes, and ends here. Esc alone has nothing behind it
        // within 30 ms, so n stays 1 and 0x1B is returned.
        if (n > 1)
            return key_other;
        key = b[0];
    }
    if (key >= 0x20 && key < 0x7F)
        std::putchar(key);
    return key;
}

static void say(const char* s)
{
    ssize_t ignored = write(STDOUT_FILENO, s, std::strlen(s));
    (void)ignored;
}

// Uses tcsetattr and write, never stdio, whose buffers and locks may be in use when a signal
// handler calls.
void console_restore()
{
    if (raw_now)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (alternate)
        say("\033[?1049l");
    if (out_tty)
        say("\033[?25h");
}
