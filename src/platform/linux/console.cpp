#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform/process.h"
#include "platform/shared/answers.h"
#include "platform/shared/charset.h"
#include "platform/shared/line_editor.h"
#include "base/shown_name.h"

static Terminal term;  // no sequences until console_open finds a terminal
static bool out_tty = false;
static bool in_tty = false;
static termios saved;
static volatile sig_atomic_t raw_now = 0;    // the input mode is ours or the line editor's
static volatile sig_atomic_t alternate = 0;  // on the alternate screen

// Where the cursor stands: its column, and the text before it on its line.
static int column = 0;
static std::string line_text;

// What was written since the screen was last cleared, for showing it again
// after a stop. Fixed, so that a signal handler reads it as it stands; a
// run of progress lines keeps only its last one.
static constexpr size_t transcript_size = 1 << 20;
static char transcript[transcript_size];
static std::atomic<size_t> transcript_len{0};
static size_t overwrite_from = size_t(-1);  // start of a line that a return alone began

static void write_raw(const char* s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= size_t(w);
    }
}

static void record(const std::string& s, bool overwrites)
{
    size_t len = transcript_len.load();
    if (overwrites && overwrite_from != size_t(-1)) {
        len = overwrite_from;
        transcript_len.store(len);
    }
    overwrite_from = overwrites ? len : size_t(-1);
    if (s.size() > transcript_size - len) {
        len = 0;  // too much to keep: the latest part only
        overwrite_from = overwrites ? 0 : size_t(-1);
        transcript_len.store(0);
        if (s.size() > transcript_size)
            return;
    }
    std::memcpy(transcript + len, s.data(), s.size());
    transcript_len.store(len + s.size());
}

static void show_now(const std::string& s, bool overwrites)
{
    if (!term.screen) {
        write_raw(s.data(), s.size());
        return;
    }
    // A stop between the two would show the text twice, or not at all.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigaddset(&stop, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    write_raw(s.data(), s.size());
    record(s, overwrites);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Output gathered between console_gather and console_flush: a terminal
// takes one write of a screenful far faster than a write a name.
static bool gathering = false;
static std::string gathered;
static constexpr size_t gather_max = 64 << 10;

static void write_gathered()
{
    if (gathered.empty())
        return;
    show_now(gathered, false);
    gathered.clear();
}

static void show(const std::string& s, bool overwrites = false)
{
    if (gathering && !overwrites) {
        gathered += s;
        if (gathered.size() >= gather_max)
            write_gathered();
        return;
    }
    write_gathered();
    show_now(s, overwrites);
}

static volatile sig_atomic_t waiting = 0;  // for a key or a line on the terminal
// A resize since the screen was last cleared, not yet drawn again: one
// that comes between a prompt and the wait for its answer.
static volatile sig_atomic_t resized = 0;

static void draw_again()
{
    write_raw(term.clear.data(), term.clear.size());
    write_raw(transcript, transcript_len.load());
    edit_line_redraw();
}

// The window resized: the screen drawn again as it stands, if the dialogue
// waits for input (otherwise the text to come is drawn at the new width,
// or, when it waits next, drawn again then).
static void on_resize(int)
{
    const int saved_errno = errno;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        term.columns = ws.ws_col;
    resized = 1;
    if (waiting && !term.clear.empty()) {
        resized = 0;
        draw_again();
    }
    errno = saved_errno;
}

// The wait for an answer begins: a resize that came just before it is
// drawn now.
static void wait_begins()
{
    waiting = 1;
    if (!resized || term.clear.empty())
        return;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (resized) {
        resized = 0;
        draw_again();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void console_open()
{
    charset_open();
    out_tty = isatty(STDOUT_FILENO);
    in_tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (out_tty)
        term = terminal_open(STDOUT_FILENO);
    signals_on_continue(console_resume);
    if (term.screen) {
        struct sigaction sa = {};
        sa.sa_handler = on_resize;
        sa.sa_flags = SA_RESTART;
        sigfillset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, nullptr);
    }
}

void clear_screen()
{
    resized = 0;  // the screen to come is drawn at the new width
    column = 0;
    line_text.clear();
    transcript_len.store(0);
    overwrite_from = size_t(-1);
    write_raw(term.clear.data(), term.clear.size());
}

void text_mode(int mode)
{
    if (mode == 64) {
        if (!term.full_on.empty()) {
            write_raw(term.full_on.data(), term.full_on.size());
            alternate = 1;
        }
        clear_screen();
    } else if (mode == 3 && alternate) {
        write_raw(term.full_off.data(), term.full_off.size());
        alternate = 0;
    }
}

// One character shown at the cursor.
static void advance(std::string& out, const std::string& ch)
{
    out += ch;
    line_text += ch;
    if (++column >= term.columns) {
        column = 0;
        line_text.clear();
    }
}

void cputs(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += '\r';
            column = 0;
            line_text.clear();
        } else if (c == '\n') {
            out += term.down;
            if (term.down_to_column_0) {
                // Back to the column, so that the screen stays as drawn.
                std::string to = column_at(term, column);
                out += to;
                if (to.empty())
                    column = 0;
            }
            line_text.assign(size_t(column), ' ');
        } else {
            advance(out, from_cp437(c));
        }
    }
    show(out, !text.empty() && text[0] == '\r' && text.find('\n') == std::string_view::npos);
}

void put_name(std::string_view name)
{
    std::string out;
    const std::string shown = shown_name(name);
    for (size_t i = 0; i < shown.size();) {
        const size_t n = shown_char_size(std::string_view(shown).substr(i));  // one column per character
        advance(out, shown.substr(i, n));
        i += n;
    }
    show(out);
}

void console_gather() { gathering = true; }

void console_flush()
{
    write_gathered();
    gathering = false;
}

void console_bell()
{
    if (out_tty)
        write_raw(term.bell.data(), term.bell.size());
}

static ssize_t read_some(char* buf, size_t n)
{
    ssize_t got;
    do
        got = read(STDIN_FILENO, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

const size_t answer_max = PATH_MAX - 1;  // PATH_MAX counts the NUL at the end

static AnswerInput input;  // lines not edited, read as they come

static bool read_more(std::string& to)
{
    char buf[4096];
    ssize_t got = read_some(buf, sizeof buf);
    if (got <= 0)
        return false;
    to.append(buf, size_t(got));
    return true;
}

Answer read_line(std::string& line, const char* prefer)
{
    Answer got;
    if (in_tty && out_tty && term.screen && input.pending.empty() && !input.skipping && edit_line_available()) {
        // The editor draws its line from the first column: the text before
        // the cursor is its prompt, drawn over itself.
        wait_begins();
        write_raw("\r", 1);
        raw_now = 1;
        got = edit_line(line_text, prefer, line) ? judge_answer(line) : Answer::ended;
        waiting = 0;
        raw_now = 0;
    } else {
        got = next_answer(input, line, read_more);
    }
    if (got != Answer::ended && term.screen)
        record(shown_name(got == Answer::given ? line : "") + "\r\n", false);  // the echo, for a redraw
    column = 0;
    line_text.clear();
    return got;
}

int read_key()
{
    int key;
    if (!in_tty || !input.pending.empty() || input.skipping) {
        std::string line;
        const Answer a = next_answer(input, line, read_more);
        key = key_of_answer(a, line);
        if (key < 0)
            return key;
    } else {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_now = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        unsigned char b[32];
        wait_begins();
        ssize_t n = read_some(reinterpret_cast<char*>(b), 1);
        waiting = 0;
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
        if (n > 1)
            return key_other;
        key = b[0];
    }
    if (key >= 0x20 && key < 0x7F)
        cputs(std::string(1, char(key)));
    return key;
}

static termios at_stop;
static volatile sig_atomic_t stopped_raw = 0;

void console_restore()
{
    stopped_raw = 0;
    if (raw_now && tcgetattr(STDIN_FILENO, &at_stop) == 0)
        stopped_raw = 1;
    if (raw_now)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (alternate)
        write_raw(term.full_off.data(), term.full_off.size());
    if (out_tty)
        write_raw(term.cursor_show.data(), term.cursor_show.size());
}

void console_resume()
{
    if (alternate)
        write_raw(term.full_on.data(), term.full_on.size());
    if (term.screen && !term.clear.empty()) {
        write_raw(term.clear.data(), term.clear.size());
        write_raw(transcript, transcript_len.load());
        edit_line_redraw();
    }
    if (stopped_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &at_stop);
}
