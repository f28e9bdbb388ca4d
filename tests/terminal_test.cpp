// What reaches the terminal: the console's line feeds, the command line's
// progress line and the names in its messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pty.h"
#include "support.h"

TEST(ConsoleTerminal, ALineFeedGoesDownAndKeepsItsColumn)
{
    struct Case {
        const char* term;
        bool onlcr;  // the terminal driver turns a line feed into a return and a line feed
        std::string seen;
    } cases[] = {
        {"xterm-256color", true, "ab\r\n\033[3Gcd\r\r\nef"},  // down, then back to column 3
        {"linux", true, "ab\r\n\033[3Gcd\r\r\nef"},
        {"xterm-256color", false, "ab\ncd\r\nef"},            // a line feed alone keeps it
        {"dumb", true, "ab\r\ncd\r\r\nef"},                   // plain text: no way back
    };
    TempDir d;
    for (const Case& c : cases) {
        Pty t;
        const std::string text = "ab\ncd\r\nef";
        pty_start(t, d.path, {std::string("TERM=") + c.term}, "/bin/sh",
                  {"-c", std::string(c.onlcr ? "" : "stty -onlcr; ") + "exec \"$0\" \"$1\"", CONSOLE_PROBE, text});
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
        {"unset LC_ALL LC_CTYPE; export LANG=C.UTF-8;", "\xC3\xA9\xE2\x95\x94\xE2\x95\x90\xE2\x95\x91\xE2\x95\x9D\xE2\x94\x80\xE2\x96\x91"},
        {"export LOCPATH='" + d.path + "' LC_ALL=C.ISO-8859-1;", "\xE9+=|+-#"},
    };
    for (const Case& c : cases) {
        if (c.env.find("ISO") != std::string::npos && !latin1) {
            ADD_FAILURE() << "cannot make an ISO 8859-1 locale: is Debian's locales package installed?";
            continue;
        }
        Ran r = run_program(d.path, {text}, "", c.env, CONSOLE_PROBE);
        EXPECT_EQ(r.out, c.shown) << c.env;
    }
    // The C locale: ASCII alone, the box lines as look-alikes.
    Ran r = run_program(d.path, {text}, "", "unset LC_ALL LC_CTYPE; export LANG=C;", CONSOLE_PROBE);
    ASSERT_EQ(r.out.size(), 7u) << r.out;
    EXPECT_EQ(r.out.substr(1), "+=|+-#");
    EXPECT_LT(static_cast<unsigned char>(r.out[0]), 0x80);
}

namespace {

struct Folder : TempDir {
    Folder()
    {
        write_file(*this / "sunny.pcx", reference_picture(test_table()));
        write_file(*this / "wall.mip", mip_file({.X = 64, .height = 62}, mip_pixels(64, 64, 1, 3)));
    }
};

}  // namespace

TEST(CommandLineTerminal, TheProgressLineIsClearedAsTheTerminalClearsIt)
{
    struct Case {
        const char* term;
        std::string last, wiped;
    } cases[] = {
        {"xterm-256color", "\rmip2pcx: wall.mip: 100%\033[K", "\r\033[K"},
        {"linux", "\rmip2pcx: wall.mip: 100%\033[K", "\r\033[K"},
        {"dumb", "\rmip2pcx: wall.mip: 100%", "\r" + std::string(23, ' ') + "\r"},  // spaces, no sequence
        {"no-such-terminal", "\rmip2pcx: wall.mip: 100%", "\r" + std::string(23, ' ') + "\r"},
    };
    for (const Case& c : cases) {
        Folder d;
        Pty t;
        pty_start(t, d.path, {std::string("TERM=") + c.term}, MIP2PCX_BINARY, {"-j", "1", "wall.mip"});
        EXPECT_EQ(pty_wait(t), 0) << c.term;
        EXPECT_NE(t.seen.find(c.last + c.wiped), std::string::npos) << c.term << "\n" << t.seen;
        if (c.last.find('\033') == std::string::npos) {
            EXPECT_EQ(t.seen.find('\033'), std::string::npos) << c.term << ": a control sequence";
        }
        EXPECT_TRUE(file_exists(d / "wall.pcx")) << c.term;
    }
}

TEST(CommandLineTerminal, NamesInMessagesAndProgressCannotForgeLinesOrReachTheTerminal)
{
    Folder d;
    std::rename((d / "wall.mip").c_str(), (d / "x\033[2J.mip").c_str());
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color"}, MIP2PCX_BINARY,
              {"-j", "1", "x\033[2J.mip", "a\nmip2pcx: b.mip", "c\xC2\x9B" "1m.mip"});
    EXPECT_EQ(pty_wait(t), 1);
    EXPECT_NE(t.seen.find("\rmip2pcx: x?[2J.mip: 100%\033[K"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("mip2pcx: a?mip2pcx: b.mip: not found\r\n"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("mip2pcx: c?1m.mip: not found\r\n"), std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.find("\033[2J"), std::string::npos);
    EXPECT_EQ(t.seen.find("\xC2\x9B"), std::string::npos);
    EXPECT_TRUE(file_exists(d / "x\033[2J.pcx"));
}

TEST(CommandLineTerminal, AProgressLineFitsTheTerminalHoweverLongTheName)
{
    Folder d;
    const std::string name = std::string(100, 'x') + "\xC3\xA9.mip";  // wider than 80 columns, an é in it
    std::rename((d / "wall.mip").c_str(), (d / name).c_str());
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8"}, MIP2PCX_BINARY, {"-j", "1", name});
    EXPECT_EQ(pty_wait(t), 0);
    // Each rewrite of the line, between returns: its columns, a character each.
    size_t lines = 0;
    for (size_t at = t.seen.find('\r'); at != std::string::npos; at = t.seen.find('\r', at + 1)) {
        std::string line = t.seen.substr(at + 1, t.seen.find('\r', at + 1) - at - 1);
        if (line.find('%') == std::string::npos)
            continue;
        ++lines;
        line = line.substr(0, line.find('\033'));
        size_t cols = 0;
        for (unsigned char c : line)
            cols += (c & 0xC0) != 0x80;
        EXPECT_LT(cols, 80u) << line;
        EXPECT_EQ(line.rfind("mip2pcx: ...", 0), 0u) << line;
        EXPECT_NE(line.find("x\xC3\xA9.mip: "), std::string::npos) << "the end of the name is shown: " << line;
    }
    EXPECT_GT(lines, 0u) << t.seen;
    EXPECT_TRUE(file_exists(d / (std::string(100, 'x') + "\xC3\xA9.pcx")));
}
