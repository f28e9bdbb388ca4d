// What reaches the terminal: the console's line feeds, the command line's
// progress line and the names in its messages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwchar>

#include "pty.h"
#include "support.h"

// With onlcr the driver adds a return to a bare line feed, which loses the column; "ab" fills
// columns 1 and 2, so the expected sequence goes back to 3. The text's own return and line feed
// show as two returns and a line feed for the same reason.
TEST(ConsoleTerminal, ALineFeedGoesDownAndKeepsItsColumn)
{
    struct Case {
        const char* term;
        bool onlcr;  // the terminal driver turns a line feed into a return and a line feed
        std::string seen;
    } cases[] = {
        {"xterm-256color", true, "ab\r\n\033[3Gcd\r\r\nef"},  // down, then back to column 3
        {"linux", true, "ab\r\n\033[3Gcd\r\r\nef"},
        {"xterm-256color", false, "ab\ncd\r\nef"},  // a line feed alone keeps it
        {"dumb", true, "ab\r\ncd\r\r\nef"},         // plain text: no way back
    };
    TempDir d;
    for (const Case& c : cases) {
        Pty t;
        const std::string text = "ab\ncd\r\nef";
        // stty has to change the terminal before the probe writes, so both run in one shell, which
        // then becomes the probe: "$0" is the probe and "$1" the text.
        pty_start(t, d.path, {std::string("TERM=") + c.term}, "/bin/sh",
                  {"-c", std::string(c.onlcr ? "" : "stty -onlcr; ") + "exec \"$0\" \"$1\"", CONSOLE_PROBE, text});
        // The output is compared after the wait, when the probe has written all of it.
        EXPECT_EQ(pty_wait(t), 0) << c.term;
        EXPECT_EQ(t.seen, c.seen) << c.term << (c.onlcr ? "" : " -onlcr");
    }
}

TEST(ConsoleTerminal, CodePage437ShowsInTheLocalesCharacterSet)
{
    // é, then the box lines ╔ ═ ║ ╝, a light ─ and a shade ░.
    const std::string text = "\x82\xC9\xCD\xBA\xBC\xC4\xB0";
    TempDir d;
    // A locale of ISO 8859-1, made here: it has é but no box lines.
    const std::string made = "localedef -i C -f ISO-8859-1 '" + d / "C.ISO-8859-1" + "' >/dev/null 2>&1";
    const bool latin1 = std::system(made.c_str()) == 0;
    struct Case {
        std::string env;
        std::string shown;
    } cases[] = {
        {"export LC_ALL=C.UTF-8;", "\xC3\xA9\xE2\x95\x94\xE2\x95\x90\xE2\x95\x91\xE2\x95\x9D\xE2\x94\x80\xE2\x96\x91"},
        {"unset LC_ALL LC_CTYPE; export LANG=C.UTF-8;",
         "\xC3\xA9\xE2\x95\x94\xE2\x95\x90\xE2\x95\x91\xE2\x95\x9D\xE2\x94\x80\xE2\x96\x91"},
        {"export LOCPATH='" + d.path + "' LC_ALL=C.ISO-8859-1;", "\xE9+=|+-#"},
    };
    for (const Case& c : cases) {
        // Fails this one case and goes on, so the UTF-8 and C locales are still tested where
        // localedef or its data are absent.
        if (c.env.find("ISO") != std::string::npos && !latin1) {
            ADD_FAILURE() << "cannot make an ISO 8859-1 locale: is Debian's locales package installed?";
            continue;
        }
        Ran r = run_program(d.path, {text}, "", c.env, CONSOLE_PROBE);
        EXPECT_EQ(r.out, c.shown) << c.env;
    }
    // The C locale: ASCII alone, the box lines as look-alikes.
    Ran r = run_program(d.path, {text}, "", "unset LC_ALL LC_CTYPE; export LANG=C;", CONSOLE_PROBE);
    // One byte out for each byte in; substr and the index below need the length to be right, hence
    // ASSERT.
    ASSERT_EQ(r.out.size(), 7u) << r.out;
    EXPECT_EQ(r.out.substr(1), "+=|+-#");
    // Which ASCII character stands for the é is left open. The cast is needed because char may be
    // signed, and a byte such as E9 would then be negative and pass.
    EXPECT_LT(static_cast<unsigned char>(r.out[0]), 0x80);
}

namespace {

struct Folder : PictureFolder {
    // A height of 62 in the header means 64 rows, so the pixels are drawn for 64 x 64; the two
    // calls have to agree.
    Folder() { write_file(*this / "wall.mip", mip_file({.X = 64, .height = 62}, mip_pixels(64, 64, 1, 3))); }
};

}  // namespace

TEST(CommandLineTerminal, TheProgressLineIsClearedAsTheTerminalClearsIt)
{
    // Without a clearing sequence the line is overwritten: "mip2pcx: wall.mip: 100%" is 23
    // characters, so 23 spaces go between two returns.
    const std::string wiped_by_spaces = "\r                       \r";  // the line's 23 columns
    struct Case {
        const char* term;
        std::string last, wiped;
    } cases[] = {
        {"xterm-256color", "\rmip2pcx: wall.mip: 100%\033[K", "\r\033[K"},
        {"linux", "\rmip2pcx: wall.mip: 100%\033[K", "\r\033[K"},
        {"dumb", "\rmip2pcx: wall.mip: 100%", wiped_by_spaces},  // spaces, no sequence
        {"no-such-terminal", "\rmip2pcx: wall.mip: 100%", wiped_by_spaces},
    };
    for (const Case& c : cases) {
        Folder d;
        Pty t;
        pty_start(t, d.path, {std::string("TERM=") + c.term}, MIP2PCX_BINARY, {"-j", "1", "wall.mip"});
        EXPECT_EQ(pty_wait(t), 0) << c.term;
        // Searching for both parts joined shows that the clearing comes straight after the last
        // state of the line, with nothing between.
        EXPECT_NE(t.seen.find(c.last + c.wiped), std::string::npos) << c.term << "\n" << t.seen;
        // Where the expected text has no escape character, none may appear anywhere in the output.
        if (c.last.find('\033') == std::string::npos) {
            EXPECT_EQ(t.seen.find('\033'), std::string::npos) << c.term << ": a control sequence";
        }
        EXPECT_TRUE(file_exists(d / "wall.pcx")) << c.term;
    }
}

TEST(CommandLineTerminal, NamesInMessagesAndProgressCannotForgeLinesOrReachTheTerminal)
{
    Folder d;
    // The one file that exists carries a clear-screen sequence in its name. The other two names,
    // one with a line feed and one with the single-character form of the escape's opening
    // (U+009B), match no file.
    std::rename((d / "wall.mip").c_str(), (d / "x\033[2J.mip").c_str());
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8"}, MIP2PCX_BINARY,
              {"-j", "1", "x\033[2J.mip", "a\nmip2pcx: b.mip",
               // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the split ends the escape
               "c\xC2\x9B"
               "1m.mip"});
    // Two of the three inputs are missing, so the exit status is 1 although the first is
    // converted.
    EXPECT_EQ(pty_wait(t), 1);
    // Just the control character turns into a question mark; the "[2J" behind it is ordinary text
    // without it.
    EXPECT_NE(t.seen.find("\rmip2pcx: 0 of 3 files: x?[2J.mip: 100%\033[K"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("mip2pcx: a?mip2pcx: b.mip: not found\r\n"), std::string::npos) << t.seen;
    // U+009B takes two bytes in UTF-8 but is one character, so one question mark replaces both.
    EXPECT_NE(t.seen.find("mip2pcx: c?1m.mip: not found\r\n"), std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.find("\033[2J"), std::string::npos);
    EXPECT_EQ(t.seen.find("\xC2\x9B"), std::string::npos);
    // The replacement is for display alone: the file written keeps the real name.
    EXPECT_TRUE(file_exists(d / "x\033[2J.pcx"));
}

namespace {

// The columns `line` takes on a terminal, as the C.UTF-8 locale counts them.
size_t display_columns(const std::string& line)
{
    // Set once and left in force for the rest of the process; mbrtowc and wcwidth both depend on
    // it.
    static const bool set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    EXPECT_TRUE(set) << "no C.UTF-8 locale";
    size_t cols = 0;
    std::mbstate_t st{};
    for (size_t at = 0; at < line.size();) {
        wchar_t wc = 0;
        size_t n = std::mbrtowc(&wc, line.data() + at, line.size() - at, &st);
        // mbrtowc reports a bad or unfinished sequence as a huge size_t, larger than what remains,
        // and a null character as 0. The value returned is the largest there is, so a check for
        // "less than 80" fails on it.
        if (n == 0 || n > line.size() - at)
            return size_t(-1);  // not text
        // wcwidth gives -1 for a character that cannot be printed, which counts as no columns here
        // instead of shortening the line.
        cols += size_t(std::max(wcwidth(wc), 0));
        at += n;
    }
    return cols;
}

// Each rewrite of the progress line in `seen`, between returns, without the
// sequence that clears the rest.
std::vector<std::string> progress_lines(const std::string& seen)
{
    std::vector<std::string> lines;
    for (size_t at = seen.find('\r'); at != std::string::npos; at = seen.find('\r', at + 1)) {
        // After the last return find gives npos, and the length is still large enough for substr
        // to take all the rest.
        std::string line = seen.substr(at + 1, seen.find('\r', at + 1) - at - 1);
        // Pieces without a percentage, such as the clearing itself or a closing message, are no
        // progress lines. "\rmip2pcx: wall.mip: 100%\033[K\r\033[K" yields the single line
        // "mip2pcx: wall.mip: 100%".
        if (line.find('%') != std::string::npos)
            lines.push_back(line.substr(0, line.find('\033')));
    }
    return lines;
}

}  // namespace

TEST(CommandLineTerminal, AProgressLineFitsTheTerminalHoweverLongTheNameAndWideItsCharacters)
{
    std::string cjk;
    // 180 bytes, or 184 with the extension, stays below Linux's limit of 255 for a file name while
    // filling 120 columns.
    for (int i = 0; i < 60; ++i)
        cjk += "\xE6\xBC\xA2";  // 漢, two columns each
    struct Case {
        const char* what;
        std::string base, end;  // the name's stem, and what its end must show
    } cases[] = {
        {"a name wider than 80 columns, an e acute in it", std::string(100, 'x') + "\xC3\xA9", "x\xC3\xA9.mip: "},
        {"60 characters of two columns each", cjk, "\xE6\xBC\xA2\xE6\xBC\xA2.mip: "},
    };
    for (const Case& c : cases) {
        Folder d;
        std::rename((d / "wall.mip").c_str(), (d / (c.base + ".mip")).c_str());
        Pty t;
        pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8"}, MIP2PCX_BINARY, {"-j", "1", c.base + ".mip"});
        EXPECT_EQ(pty_wait(t), 0) << c.what;
        const std::vector<std::string> lines = progress_lines(t.seen);
        for (const std::string& line : lines) {
            // Strictly less than 80, so the last column stays free and the terminal has no cause
            // to wrap.
            EXPECT_LT(display_columns(line), 80u) << c.what << ": " << line;
            EXPECT_EQ(line.rfind("mip2pcx: ...", 0), 0u) << c.what << ": " << line;
            EXPECT_NE(line.find(c.end), std::string::npos) << c.what << ": the end of the name is shown: " << line;
        }
        // With no lines at all the loop above would check nothing and pass.
        EXPECT_GT(lines.size(), 0u) << c.what << "\n" << t.seen;
        EXPECT_TRUE(file_exists(d / (c.base + ".pcx"))) << c.what;
    }
}

TEST(CommandLineTerminal, AProgressLineFollowsAResizedWindow)
{
    Folder d;
    // The input is a pipe of that name, written here: half of it, then the
    // window made narrower, then the rest.
    const std::string name = std::string(70, 'n') + ".mip";
    ASSERT_EQ(mkfifo((d / name).c_str(), 0600), 0);
    // Larger than the pieces a stream is read in.
    const Bytes mip = mip_file({.X = 1024, .height = 2998}, mip_pixels(1024, 3000, 1, 3));
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8"}, MIP2PCX_BINARY, {"-j", "1", "-o", "out.pcx", name});
    // Opening a named pipe for writing blocks until a reader has it open, so the program has to be
    // started first.
    FILE* in = std::fopen((d / name).c_str(), "wb");
    ASSERT_NE(in, nullptr);
    const size_t half = mip.size() / 2;
    ASSERT_EQ(std::fwrite(mip.data(), 1, half, in), half);
    // Pushes out what stdio still holds, so that the program can read the whole first half before
    // the wait below.
    std::fflush(in);
    // A percentage must have been drawn at the old width before the window changes; the position
    // noted next then parts the wide lines from those that follow.
    ASSERT_TRUE(pty_expect(t, "%"));
    const size_t before = t.seen.size();
    pty_resize(t, 40, 20);
    ASSERT_EQ(std::fwrite(mip.data() + half, 1, mip.size() - half, in), mip.size() - half);
    // Closing the pipe is what gives the program its end of file.
    std::fclose(in);
    EXPECT_EQ(pty_wait(t), 0);
    const std::vector<std::string> wide = progress_lines(t.seen.substr(0, before));
    ASSERT_FALSE(wide.empty());
    // The name alone is 74 characters, so a line made for 80 columns has to pass 60; a shorter one
    // would mean the width was not used.
    EXPECT_GT(display_columns(wide.back()), 60u) << "drawn for 80 columns: " << wide.back();
    const std::vector<std::string> narrow = progress_lines(t.seen.substr(before));
    ASSERT_FALSE(narrow.empty()) << t.seen.substr(before);
    // Just the last line is held to the new width, as an earlier one may have been drawn before
    // the program learned of the change.
    EXPECT_LT(display_columns(narrow.back()), 40u) << narrow.back();
    EXPECT_NE(narrow.back().find("nnn.mip: 100%"), std::string::npos) << narrow.back();
    EXPECT_TRUE(file_exists(d / "out.pcx"));
}

TEST(CommandLineTerminal, ManyFilesAtOnceShowOneLineOfTheCountDoneAndTheNextNameFittedToTheWidth)
{
    Folder d;
    std::string longest(100, 'n');
    longest.append(".mip");
    write_file(d / "b.mip", read_file(d / "wall.mip"));
    write_file(d / longest, read_file(d / "wall.mip"));
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8"}, MIP2PCX_BINARY,
              {"-j", "2", "wall.mip", "b.mip", longest});
    EXPECT_EQ(pty_wait(t), 0);
    // The long name is looked for by its cut front and by its end apart, which leaves the exact
    // number of n's open.
    for (const char* line :
         {"\rmip2pcx: 0 of 3 files: wall.mip\033[K", "\rmip2pcx: 1 of 3 files: b.mip\033[K",
          "\rmip2pcx: 2 of 3 files: ...nnnn", "nnnn.mip\033[K\r", "\r\033[Kmip2pcx: 3 converted, 0 failed\r\n"})
        EXPECT_NE(t.seen.find(line), std::string::npos) << line << "\n" << t.seen;
    // These lines carry a count but no percentage, so progress_lines would drop them. The closing
    // summary is not matched either, since a clearing sequence stands between its return and its
    // text.
    for (size_t at = t.seen.find("\rmip2pcx: "); at != std::string::npos; at = t.seen.find("\rmip2pcx: ", at + 1)) {
        const std::string line = t.seen.substr(at + 1, t.seen.find('\033', at) - at - 1);
        EXPECT_LT(display_columns(line), 80u) << line;
    }
}
