// The Windows build, mip2pcx.exe, run under Wine beside this build's
// mip2pcx on the same files: the same bytes out, the same messages, the
// same screens, and the Windows file system's own rules kept; and the
// core's own tests, built for Windows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <zlib.h>

#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "pty.h"
#include "picture_makers.h"
#include "support.h"

namespace {

// One Wine for the whole run, in a prefix of its own: its server is kept
// alive between the runs, since starting it takes seconds.
struct Wine : testing::Environment {
    std::string prefix;
    void SetUp() override
    {
        char tmpl[] = "/tmp/mip2pcx-wine-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("cannot make a folder for Wine");
        prefix = tmpl;
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko to install
        setenv("LC_ALL", "C.UTF-8", 1);                    // names go to Wine as UTF-8
        if (!std::getenv("HOME"))
            setenv("HOME", prefix.c_str(), 1);
        unsetenv("DISPLAY");  // a console program: no window
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("MIP2PCX_SOUND");
        std::string server = std::string("'") + WINESERVER + "' -p";
        std::string boot = std::string("'") + WINE + "' wineboot --init >/dev/null 2>&1 </dev/null";
        if (std::system(server.c_str()) != 0 || std::system(boot.c_str()) != 0)
            throw std::runtime_error("Wine does not start");
    }
    void TearDown() override
    {
        std::string stop = std::string("'") + WINESERVER + "' -k; rm -rf '" + prefix + "'";
        if (std::system(stop.c_str()) != 0)
            std::fprintf(stderr, "could not stop Wine in %s\n", prefix.c_str());
    }
};
[[maybe_unused]] testing::Environment* const wine = testing::AddGlobalTestEnvironment(new Wine);

// A Windows program run under Wine. On a loaded machine Wine now and then
// ends a program at its start with status 1 and not a byte written (no
// failure of ours is silent); such a start is taken again.
Ran run_wine(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "",
             const std::string& prefix = "")
{
    Ran r;
    for (int start = 0; start < 3; ++start) {
        r = run_program(dir, args, input, prefix, WINE);
        if (!(r.status == 1 && r.out.empty() && r.err.empty()))
            break;
    }
    return r;
}

enum class Build { normal, recorded };

Ran on_windows(const std::string& dir, std::vector<std::string> args, const std::string& input = "",
               const std::string& prefix = "", Build b = Build::normal)
{
    args.insert(args.begin(), b == Build::recorded ? MIP2PCX_RECORDED_EXE : MIP2PCX_EXE);
    return run_wine(dir, args, input, prefix);
}

Ran on_linux(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "",
             const std::string& prefix = "", Build b = Build::normal)
{
    return run_program(dir, args, input, prefix, b == Build::recorded ? MIP2PCX_RECORDED : MIP2PCX_BINARY);
}

// The same files in two folders, one for each build, and what the tone
// and the clock did in each.
struct Twins {
    TempDir lin, win, records;
    Bytes table = test_table();
    Twins() { put("sunny.pcx", reference_picture(table)); }
    void put(const std::string& name, const Bytes& b)
    {
        write_file(lin / name, b);
        write_file(win / name, b);
    }
    void folder(const std::string& name)
    {
        mkdir((lin / name).c_str(), 0777);
        mkdir((win / name).c_str(), 0777);
    }
    void mip(const std::string& name, const MipShape& m, unsigned seed = 1, int values = 256, int base = 0)
    {
        put(name, mip_file(m, mip_pixels(m.X, int64_t(m.height) + 2, std::max(m.count, 1), seed, values, base)));
    }
};

// Both builds run with the same arguments and input, each in its folder:
// the same status, the same text out, and the same files, byte for byte.
void expect_same(Twins& t, const std::vector<std::string>& args, const std::string& input = "", Build b = Build::normal,
                 const std::string& what = "")
{
    std::string lin_rec = t.records / "linux", win_rec = t.records / "windows";
    std::remove(lin_rec.c_str());
    std::remove(win_rec.c_str());
    Ran l = on_linux(t.lin.path, args, input, "export MIP2PCX_RECORD='" + lin_rec + "';", b);
    Ran w = on_windows(t.win.path, args, input, "export MIP2PCX_RECORD='" + win_rec + "';", b);
    EXPECT_EQ(w.status, l.status) << what;
    EXPECT_EQ(w.err, l.err) << what;
    EXPECT_EQ(w.out, l.out) << what;
    EXPECT_EQ(signals_in(win_rec), signals_in(lin_rec)) << what;
    std::vector<std::string> names = names_in(t.lin.path);
    EXPECT_EQ(names_in(t.win.path), names) << what;
    for (const std::string& n : names) {
        struct stat st;
        if (stat((t.lin / n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_TRUE(read_file(t.win / n) == read_file(t.lin / n)) << what << ": " << n << " differs";
        }
    }
}

std::vector<std::string> with_fixture(std::vector<std::string> names)
{
    names.push_back("sunny.pcx");
    std::sort(names.begin(), names.end());
    return names;
}

const MipShape wall{.X = 64, .height = 62, .count = 4};

}  // namespace

TEST(WindowsBuild, ConvertsEveryKindOfPictureToTheLinuxBuildsBytes)
{
    struct Case {
        const char* name;
        MipShape m;
        int values = 256, base = 0;
        size_t cut = 0;  // bytes of pixels left out at the end
    } cases[] = {
        {"plain.mip", wall},
        {"odd.mip", {.X = 33, .height = 17, .count = 3}},
        {"one.mip", {.X = 1, .height = 5, .count = 5}},
        {"halved-to-zero.mip", {.X = 3, .height = 2, .count = 4}},
        {"count-zero.mip", {.X = 8, .height = 6, .count = 0}},
        {"count-negative.mip", {.X = 8, .height = 6, .count = -9}},
        {"short.mip", {.X = 40, .height = 38, .count = 3}, 256, 0, 1000},
        {"high-values.mip", {.X = 65, .height = 31, .count = 3}, 64, 192},
        {"flat.mip", {.X = 300, .height = 100, .count = 2}, 1, 7},
        {"offset-one.mip", {.X = 8, .height = 8, .imgval = 50, .datapos = 48}},
        {"offset-wraps.mip", {.X = 8, .height = 8, .imgval = 0, .datapos = 65536 + 2}},
        {"header-height-zero.mip", {.X = 8, .height = 0, .count = 2}},
        {"strip.mip", {.X = 33, .height = -1, .count = 5}},              // one row
        {"wide-strip.mip", {.X = 32768, .height = -1, .count = 2}},      // with a warning for signed readers
        {"large.mip", {.X = 2048, .height = 2046, .count = 3}, 3, 190},  // written by a thread of its own
        {"bad.mip", {.X = 0, .height = 5}},
        {"no-rows.mip", {.X = 8, .height = -2}},
        {"negative-height.mip", {.X = 8, .height = -3}},
    };
    for (const char* mode : {"-s", "-m"}) {
        Twins t;
        std::vector<std::string> args = {mode};
        if (std::string(mode) == "-s")
            args.push_back("-j1");
        unsigned seed = 1;
        for (const Case& c : cases) {
            Bytes b = mip_file(c.m, mip_pixels(c.m.X, int64_t(c.m.height) + 2, std::max(c.m.count, 1), seed++, c.values,
                                               c.base));
            b.resize(b.size() - c.cut);
            t.put(c.name, b);
            args.push_back(c.name);
        }
        t.put("stub.mip", Bytes(20, 1));
        args.push_back("stub.mip");
        expect_same(t, args, "", Build::normal, mode);
        EXPECT_TRUE(file_exists(t.win / "large.pcx")) << mode;
    }
}

TEST(WindowsBuild, FailuresSayWhatTheLinuxBuildSays)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"several bad files at once", {"-j1", "none.mip", "bad.mip", "stub.mip", "dir.mip", "wide.mip", "ok.mip"}},
        {"too many rows", {"-m", "tall.mip"}},
        {"existing output", {"ok.mip", "-o", "taken.pcx"}},
        {"missing reference", {"-p", "gone.pcx", "ok.mip"}},
        {"short reference", {"-p", "short.pcx", "ok.mip"}},
        {"output folder missing", {"ok.mip", "-o", "nowhere/x.pcx"}},
        {"no file", {"-m"}},
        {"--output with two files", {"-o", "x.pcx", "ok.mip", "ok.mip"}},
        {"unknown option", {"--frobnicate", "ok.mip"}},
        {"unknown short option", {"-z", "ok.mip"}},
        {"option without its argument", {"ok.mip", "-o"}},
        {"bad job count", {"-j", "0", "ok.mip"}},
        {"version", {"--version"}},
        {"what files hold", {"-i", "ok.mip", "bad.mip", "stub.mip", "wide.mip", "none.mip"}},
        {"what files hold, as JSON", {"--info", "--json", "ok.mip", "stub.mip", "tall.mip"}},
    };
    Twins t;
    t.mip("ok.mip", wall);
    t.mip("bad.mip", {.X = 0, .height = 5});
    t.put("stub.mip", Bytes(20, 1));
    t.folder("dir.mip");
    t.put("wide.mip", mip_header({.X = 65536, .height = 0}));
    t.put("tall.mip", mip_header({.X = 1, .height = 50000, .count = 2}));
    t.put("taken.pcx", {1, 2, 3});
    t.put("short.pcx", Bytes(767, 3));
    for (const Case& c : cases)
        expect_same(t, c.args, "", Build::normal, c.what);
    EXPECT_EQ(read_file(t.win / "taken.pcx"), (Bytes{1, 2, 3}));
}

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The character cells a line takes: its text less its colour sequences,
// each UTF-8 character one cell.
size_t cells_of(const std::string& line)
{
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            while (++i < line.size() && line[i] != 'm') {
            }
        } else if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// Where standard output is no console, the look is chosen as the Linux
// build chooses it: plain ASCII where nothing tells of a terminal, colours
// and blocks where TERM, COLORTERM and the locale say so; 80 columns, the
// same heading and the same failures.
TEST(WindowsBuild, TheLookIsDrawnWhereTheOutputIsNoConsoleAsOnLinux)
{
    Twins t;
    t.mip("wall.mip", wall);
    t.put("note.txt", {'x'});
    const std::string plain = "unset TERM COLORTERM;";
    Ran l = on_linux(t.lin.path, {"--show", "wall.mip"}, "", plain);
    Ran w = on_windows(t.win.path, {"--show", "wall.mip"}, "", plain);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    const std::vector<std::string> lin = lines_of(l.out), win = lines_of(w.out);
    ASSERT_GT(win.size(), 10u) << w.out;
    EXPECT_EQ(win[0], lin.at(0));
    for (const std::string& line : win) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; })) << line;
    }
    EXPECT_NE(w.out.find_first_not_of(" \n", w.out.find('\n')), std::string::npos) << "nothing drawn";

    const std::string colours = "export TERM=xterm-256color COLORTERM=truecolor LC_ALL=C.UTF-8;";
    l = on_linux(t.lin.path, {"--show", "wall.mip"}, "", colours);
    w = on_windows(t.win.path, {"--show", "wall.mip"}, "", colours);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(lines_of(w.out).at(0), lines_of(l.out).at(0));
    EXPECT_NE(w.out.find("\033[38;2;"), std::string::npos);
    EXPECT_NE(w.out.find("\xe2\x96\x80"), std::string::npos) << "no half blocks";
    for (const std::string& line : lines_of(w.out))
        EXPECT_LE(cells_of(line), 80u);

    // A size asked for, and the failures.
    w = on_windows(t.win.path, {"--show=40x5", "wall.mip"}, "", colours);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_LE(lines_of(w.out).size(), 6u);
    for (const std::string& line : lines_of(w.out))
        EXPECT_LE(cells_of(line), 40u);
    l = on_linux(t.lin.path, {"--show", "none.mip", "note.txt", "wall.mip"}, "", plain);
    w = on_windows(t.win.path, {"--show", "none.mip", "note.txt", "wall.mip"}, "", plain);
    EXPECT_EQ(w.status, l.status);
    EXPECT_EQ(w.err, l.err);
    EXPECT_EQ(names_in(t.win.path), names_in(t.lin.path)) << "the look wrote a file";
}

namespace {

// Two PNG files hold the same picture: the same header, indices and
// palette, whatever their compression.
void expect_same_png(const Bytes& win, const Bytes& lin, const std::string& what)
{
    const Png w = decode_png(win), l = decode_png(lin);
    EXPECT_EQ(l.error, "") << what;
    EXPECT_EQ(w.error, "") << what;
    EXPECT_EQ(w.X, l.X) << what;
    EXPECT_EQ(w.Z, l.Z) << what;
    EXPECT_EQ(w.bit_depth, 8) << what;
    EXPECT_EQ(w.colour_type, 3) << what;
    EXPECT_TRUE(w.table == l.table) << what << ": the palettes differ";
    EXPECT_TRUE(w.pixels == l.pixels) << what << ": the indices differ";
}

// Both builds' PNG files below their folders, compared.
void expect_same_pngs(Twins& t, const std::string& what, const std::string& below = "")
{
    const std::string lin = t.lin / below, win = t.win / below;
    std::vector<std::string> names = names_in(lin);
    EXPECT_EQ(names_in(win), names) << what;
    for (const std::string& n : names)
        if (n.size() > 4 && n.substr(n.size() - 4) == ".png")
            expect_same_png(read_file(win + "/" + n), read_file(lin + "/" + n), what + ": " + n);
}

}  // namespace

// mip2pcx.exe --format=png writes, through the system's encoder, the
// picture the Linux build writes: its indices and the reference table as
// its palette, in both modes, for every kind of MIP file, with the same
// lines; to standard output and into a tree as well.
TEST(WindowsBuild, PngOutputsHoldTheLinuxBuildsIndicesAndPalette)
{
    struct Case {
        const char* name;
        MipShape m;
        int values = 256, base = 0;
        size_t cut = 0;
    } cases[] = {
        {"plain.mip", wall},
        {"odd.mip", {.X = 33, .height = 17, .count = 3}},
        {"one.mip", {.X = 1, .height = 5, .count = 5}},
        {"count-zero.mip", {.X = 8, .height = 6, .count = 0}},
        {"short.mip", {.X = 40, .height = 38, .count = 3}, 256, 0, 1000},  // rows of 255 at the end
        {"high-values.mip", {.X = 65, .height = 31, .count = 3}, 64, 192},
        {"strip.mip", {.X = 33, .height = -1, .count = 5}},
        {"wide-strip.mip", {.X = 32768, .height = -1, .count = 2}},      // one row wider than a band
        {"large.mip", {.X = 2048, .height = 2046, .count = 3}, 3, 190},  // many bands
        {"bad.mip", {.X = 0, .height = 5}},
    };
    for (const char* mode : {"-s", "-m"}) {
        Twins t;
        std::vector<std::string> args = {mode, "-j2", "--format=png"};
        unsigned seed = 1;
        for (const Case& c : cases) {
            Bytes b = mip_file(c.m, mip_pixels(c.m.X, int64_t(c.m.height) + 2, std::max(c.m.count, 1), seed++, c.values,
                                               c.base));
            b.resize(b.size() - c.cut);
            t.put(c.name, b);
            args.push_back(c.name);
        }
        Ran l = on_linux(t.lin.path, args);
        Ran w = on_windows(t.win.path, args);
        EXPECT_EQ(w.status, l.status) << mode;
        EXPECT_EQ(w.err, l.err) << mode;
        EXPECT_EQ(w.out, l.out) << mode;
        expect_same_pngs(t, mode);
        EXPECT_TRUE(file_exists(t.win / "large.png")) << mode;

        // To standard output, and named by its extension.
        l = on_linux(t.lin.path, {mode, "-o", "-", "--format=png", "odd.mip"});
        w = on_windows(t.win.path, {mode, "-o", "-", "--format=png", "odd.mip"});
        EXPECT_EQ(w.status, 0) << w.err;
        expect_same_png(Bytes(w.out.begin(), w.out.end()), Bytes(l.out.begin(), l.out.end()),
                        std::string(mode) + " to standard output");
        for (const char* what : {"named .PNG", "named .PNG, already there"}) {
            l = on_linux(t.lin.path, {mode, "-o", "Named.PNG", "plain.mip"});
            w = on_windows(t.win.path, {mode, "-o", "Named.PNG", "plain.mip"});
            EXPECT_EQ(w.status, l.status) << what;
            EXPECT_EQ(w.err, l.err) << what;
            expect_same_pngs(t, std::string(mode) + ", " + what);
        }
    }

    // A tree, mirrored into an output folder.
    Twins t;
    for (const char* f : {"textures", "textures/floor"})
        t.folder(f);
    t.mip("textures/a.mip", wall, 1);
    t.mip("textures/floor/b.mip", {.X = 33, .height = 17, .count = 3}, 2);
    Ran l = on_linux(t.lin.path, {"-r", "-j4", "--format=png", "-d", "out", "textures"});
    Ran w = on_windows(t.win.path, {"-r", "-j4", "--format=png", "-d", "out", "textures"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.status, l.status);
    expect_same_pngs(t, "tree", "out");
    expect_same_pngs(t, "tree", "out/floor");
}

TEST(WindowsBuild, NamesOutsideTheCodePagesConvert)
{
    Twins t;
    for (const char* n : {"Ωmega.mip", "日本語.mip", "Ёлка.mip"})
        t.mip(n, wall);
    expect_same(t, {"-m", "Ωmega.mip", "日本語.mip", "Ёлка.mip", "Ωmissing.mip"}, "", Build::normal, "by default");
    expect_same(t, {"-o", "名前.pcx", "日本語.mip"}, "", Build::normal, "named");
    EXPECT_TRUE(file_exists(t.win / "日本語.pcx"));
    EXPECT_TRUE(file_exists(t.win / "名前.pcx"));
    // The dialogue lists them, takes them typed, and says them in its lines.
    expect_same(t, {}, "Ёлка.mip\nÄrger.pcx\nm\nΩmega.mip\n名前.pcx\n*\n", Build::recorded, "in the dialogue");
    EXPECT_TRUE(file_exists(t.win / "Ärger.pcx"));
}

TEST(WindowsBuild, TheScriptedDialogueShowsTheLinuxBuildsScreens)
{
    Twins t;
    t.mip("wall.mip", wall, 11, 3, 190);
    t.mip("odd.mip", {.X = 33, .height = 17, .count = 3}, 4);
    t.put("taken.pcx", {1, 2});
    // Every refusal, both modes, and farewell at the end of the input.
    expect_same(t, {}, "none.mip\n\nwall.mip\ntaken.pcx\nconvert.bin\nout.pcx\nx\nS\nm\nodd.mip\nsingle.pcx\ns\n",
                Build::recorded, "refusals and two conversions");
    expect_same(t, {}, "*.mip\n", Build::recorded, "star");
    expect_same(t, {}, "odd.mip\n*\n", Build::recorded, "star at the output prompt");
    t.mip("strip.mip", {.X = 8, .height = -1, .count = 4}, 5);
    expect_same(t, {}, "strip.mip\nall.pcx\nm\nstrip.mip\none.pcx\ns\n*\n", Build::recorded, "a strip of one row");
    t.mip("bad.mip", {.X = -4, .height = 10});
    expect_same(t, {}, "bad.mip\n", Build::recorded, "a bad MIP file");
    t.mip("no-rows.mip", {.X = 8, .height = -2});
    expect_same(t, {}, "no-rows.mip\n", Build::recorded, "a MIP file of no rows");
    t.put("convert.bin", {'m', 'i', 'n', 'e'});
    expect_same(t, {}, "wall.mip\nother.pcx\nm\n*\n", Build::recorded, "the user's own convert.bin");
    EXPECT_EQ(read_file(t.win / "convert.bin"), (Bytes{'m', 'i', 'n', 'e'}));
}

TEST(WindowsBuild, AnAnswerNoNameCanBeIsRefusedAsOnLinux)
{
    Twins t;
    t.mip("wall.mip", wall, 11, 3, 190);
    const std::string endless(100000, 'x');  // past the path limit of both systems
    expect_same(t, {}, endless + "\nwall.mip\nout.pcx" + std::string(1, '\0') + "z\n" + endless + "\nout.pcx\ns\n*\n",
                Build::recorded, "too long, then a NUL, then too long at the output prompt");
    expect_same(t, {}, "wall.mip\n" + endless, Build::recorded, "a line that ends the input");
    EXPECT_TRUE(file_exists(t.win / "out.pcx"));
}

TEST(WindowsBuild, ADevicesNameIsNoInputAndNothingWaitsForIt)
{
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    Ran r = on_windows(d.path, {"aux.mip", "com1.mip", "CON.mip", "Lpt9.MIP", "nul.x.mip", "prn .mip"});
    EXPECT_EQ(r.status, 1);
    std::string want;
    for (const char* n : {"aux.mip", "com1.mip", "CON.mip", "Lpt9.MIP", "nul.x.mip", "prn .mip"})
        want += std::string("mip2pcx: ") + n + ": not a regular file, but a device's name\n";
    EXPECT_EQ(r.err, want + "mip2pcx: 0 converted, 6 failed\n");
    // Names that only begin like a device's are files as any other.
    write_file(d / "com10.mip", mip_file(wall, mip_pixels(64, 64, 4, 11, 3, 190)));
    write_file(d / "console.mip", mip_file(wall, mip_pixels(64, 64, 4, 11, 3, 190)));
    r = on_windows(d.path, {"-q", "com10.mip", "console.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The dialogue finds no such file, and asks again.
    r = on_windows(d.path, {}, "aux.mip\n*\n", "export MIP2PCX_RECORD='" + d / ".record" + "';", Build::recorded);
    EXPECT_NE(r.out.find("EXIT:  Not available !!!\r\n"), std::string::npos) << r.out;
    // A device as the reference picture.
    r = on_windows(d.path, {"-p", "nul.pcx", "com10.mip"});
    EXPECT_EQ(r.err, "mip2pcx: nul.pcx: cannot read reference picture: not a regular file, but a device's name\n");
}

TEST(WindowsBuild, WildcardsNameFilesAsALinuxShellWould)
{
    Twins t;
    t.folder("sub");
    t.folder("dir.mip");
    for (const char* n : {"a.mip", "B.MIP", "c.mipx", "sub/d.mip", "sub/e.mip"})
        t.mip(n, wall);
    Ran l = on_linux(t.lin.path, {"-m", "B.MIP", "a.mip", "sub/d.mip", "sub/e.mip", "none*.mip"});
    Ran w = on_windows(t.win.path, {"-m", "*.mip", "sub\\?.mip", "none*.mip"});
    EXPECT_EQ(w.status, l.status);
    EXPECT_EQ(w.err, l.err);
    EXPECT_EQ(names_in(t.win.path), names_in(t.lin.path));
    EXPECT_EQ(names_in(t.win / "sub"), names_in(t.lin / "sub"));
    EXPECT_TRUE(file_exists(t.win / "B.PCX"));
    EXPECT_FALSE(file_exists(t.win / "c.pcx"));
}

TEST(WindowsBuild, BackslashesSeparateFoldersAsSlashesDo)
{
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    mkdir((d / "dir.x").c_str(), 0777);
    for (const char* in : {"dir.x/wall", "dir.x/tex.MIP", "dir.x/one.mip"})
        write_file(d / in, mip_file(wall, mip_pixels(64, 64, 4, 1)));
    Ran r = on_windows(d.path, {"dir.x\\wall", "dir.x\\tex.MIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = on_windows(d.path, {"-o", "dir.x\\out.pcx", "dir.x\\one.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ((std::vector<std::string>{"dir.x", "sunny.pcx"}), names_in(d.path));
    EXPECT_EQ((std::vector<std::string>{"one.mip", "out.pcx", "tex.MIP", "tex.PCX", "wall", "wall.pcx"}),
              names_in(d / "dir.x"));
}

TEST(WindowsBuild, TwoNamesOfOneOutputInAnyCaseOrSpellingDoNotReplaceEachOthersPicture)
{
    // Windows ignores case: tex.mip and TEX.BIN both make tex.pcx; and a
    // folder is one however the path spells it.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-j", "1", "tex.mip", "TEX.BIN"},
         "mip2pcx: TEX.PCX: the output of TEX.BIN would replace that of tex.mip\nmip2pcx: 1 converted, 1 failed\n"},
        {{"-j", "2", "-f", "x\\t.mip", ".\\x\\T.BIN"},
         "mip2pcx: .\\x\\T.PCX: the output of .\\x\\T.BIN would replace that of x\\t.mip\n"
         "mip2pcx: 1 converted, 1 failed\n"},
        {{"-j", "1", "x/t.mip", "y\\..\\X\\t.bin"},
         "mip2pcx: y\\..\\X\\t.pcx: the output of y\\..\\X\\t.bin would replace that of x/t.mip\n"
         "mip2pcx: 1 converted, 1 failed\n"},
    };
    for (const Case& c : cases) {
        TempDir d;
        write_file(d / "sunny.pcx", reference_picture(test_table()));
        mkdir((d / "x").c_str(), 0777);
        mkdir((d / "y").c_str(), 0777);
        const Bytes first = mip_file(wall, mip_pixels(64, 64, 4, 1));
        for (const char* in : {"tex.mip", "x/t.mip"})
            write_file(d / in, first);
        for (const char* in : {"TEX.BIN", "x/T.BIN", "x/t.bin"})
            write_file(d / in, mip_file(wall, mip_pixels(64, 64, 4, 2)));
        Ran r = on_windows(d.path, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        const std::string made = file_exists(d / "tex.pcx") ? "tex.pcx" : "x/t.pcx";
        Pcx p = decode_pcx(read_file(d / made));
        ConversionState st;
        ASSERT_TRUE(parse_header(first.data(), first.size(), st) && judge(st));
        st.img = 1;
        total_rows(st, pcx_max_rows);
        EXPECT_EQ(p.pixels, slow_stack(first, st)) << c.err << ": the second picture replaced the first";
    }
}

namespace {

// The files below `dir`, by path with slashes: their bytes.
std::map<std::string, Bytes> files_below(const std::string& dir, const std::string& rel = "")
{
    std::map<std::string, Bytes> all;
    for (const std::string& n : names_in(rel.empty() ? dir : dir + "/" + rel)) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (stat((dir + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            all.merge(files_below(dir, r));
        else
            all[r] = read_file(dir + "/" + r);
    }
    return all;
}

std::string with_slashes(std::string s)
{
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

TEST(WindowsBuild, TreesAreWalkedAndMirroredIntoAnOutputFolderAsOnLinux)
{
    Twins t;
    for (const char* f : {"textures", "textures/WALLS", "textures/floor", "textures/floor/deep"})
        t.folder(f);
    t.mip("textures/a.mip", wall, 1);
    t.mip("textures/WALLS/BRICK.MIP", wall, 2);
    t.mip("textures/floor/deep/x.Mip", wall, 3);
    t.mip("textures/floor/cut.mip", {.X = 64, .height = 62, .count = 4, .imgval = 0, .datapos = 33}, 4);
    Bytes cut = read_file(t.lin / "textures/floor/cut.mip");
    cut.resize(3000);
    t.put("textures/floor/cut.mip", cut);
    t.put("textures/floor/bad.mip", {'n', 'o'});
    t.put("textures/notes.txt", {'x'});
    t.mip("keep.mip", wall, 5);
    for (const char* jobs : {"1", "4"}) {
        Ran l = on_linux(t.lin.path, {"-v", "-j", jobs, "-r", "-d", "new/out", "textures", "keep.mip"});
        Ran w = on_windows(t.win.path, {"-v", "-j", jobs, "-r", "-d", "new\\out", "textures", "keep.mip"});
        EXPECT_EQ(l.status, 1) << jobs;
        EXPECT_EQ(w.status, l.status) << jobs;
        EXPECT_EQ(with_slashes(w.err), l.err) << jobs;
        EXPECT_NE(w.err.find("textures\\floor\\deep\\x.Mip -> new\\out\\floor\\deep\\x.pcx\n"), std::string::npos)
            << w.err;
        const auto made = files_below(t.lin / "new");
        EXPECT_EQ(made.size(), 5u) << l.err;
        EXPECT_TRUE(files_below(t.win / "new") == made) << jobs << ": the outputs differ";
        EXPECT_TRUE(files_below(t.win / "textures") == files_below(t.lin / "textures")) << jobs;
        ASSERT_EQ(std::system(("rm -rf '" + t.lin / "new' '" + t.win / "new'").c_str()), 0);
    }

    // Folders of one name in two cases are one folder on Windows: two
    // trees that meet there in a folder still to be made clash.
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    for (const char* f : {"t1", "t1/S", "t2", "t2/s"})
        mkdir((d / f).c_str(), 0777);
    const Bytes first = mip_file(wall, mip_pixels(64, 64, 4, 1));
    write_file(d / "t1/S/a.mip", first);
    write_file(d / "t2/s/a.mip", mip_file(wall, mip_pixels(64, 64, 4, 2)));
    Ran r = on_windows(d.path, {"-r", "-d", "new\\out", "t1", "t2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mip2pcx: new\\out\\s\\a.pcx: the output of t2\\s\\a.mip would replace that of t1\\S\\a.mip\n"
              "mip2pcx: 1 converted, 1 failed\n");
    EXPECT_TRUE(converted_from(read_file(d / "new/out/S/a.pcx"), first, false, test_table()));
}

// --index on Windows: the same pages, the folders' backslashes aside.
TEST(WindowsBuild, IndexPagesAreTheLinuxBuildsWithTheirLinksInSlashes)
{
    Twins t;
    for (const char* f : {"textures", "textures/sub"})
        t.folder(f);
    t.mip("textures/a&b.mip", wall, 1);
    t.mip("textures/sub/deep.mip", wall, 2);
    t.put("textures/bad.mip", {'n', 'o'});
    Ran l = on_linux(t.lin.path, {"-q", "--format=png", "--index", "-r", "-d", "out", "textures"});
    Ran w = on_windows(t.win.path, {"-q", "--format=png", "--index", "-r", "-d", "out", "textures"});
    EXPECT_EQ(l.status, 1) << l.err;
    EXPECT_EQ(w.status, l.status) << w.err;
    for (const char* page : {"out/index.html", "out/sub/index.html"}) {
        const Bytes lp = read_file(t.lin / page), wp = read_file(t.win / page);
        EXPECT_FALSE(lp.empty()) << page;
        EXPECT_EQ(with_slashes(std::string(wp.begin(), wp.end())), std::string(lp.begin(), lp.end())) << page;
    }
    const Bytes top = read_file(t.win / "out/index.html");
    const std::string page(top.begin(), top.end());
    EXPECT_NE(page.find("<a href=\"sub/index.html\">sub</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<img src=\"a%26b.png\""), std::string::npos) << page;
}

TEST(WindowsBuild, NothingIsOverwrittenWithoutForce)
{
    Twins t;
    t.mip("wall.mip", wall);
    t.put("wall.pcx", {9, 9});
    expect_same(t, {"wall.mip"}, "", Build::normal, "refused");
    EXPECT_EQ(read_file(t.win / "wall.pcx"), (Bytes{9, 9}));
    expect_same(t, {"-f", "wall.mip"}, "", Build::normal, "forced");
    EXPECT_EQ(decode_pcx(read_file(t.win / "wall.pcx")).error, "");

    // Case does not tell names apart on Windows: WALL.PCX is wall.pcx.
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    write_file(d / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 1)));
    write_file(d / "wall.pcx", {9, 9});
    Ran r = on_windows(d.path, {"-o", "WALL.PCX", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: WALL.PCX: already exists (use --force to replace it)\n");
    r = on_windows(d.path, {}, "wall.mip\nWall.Pcx\n*\n", "", Build::recorded);
    EXPECT_NE(r.out.find(" It is already present in the directory !!!\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d / "wall.pcx"), (Bytes{9, 9}));
    EXPECT_EQ((std::vector<std::string>{"sunny.pcx", "wall.mip", "wall.pcx"}), names_in(d.path));
}

TEST(WindowsBuild, UpdateConvertsWhatChangedAsOnLinuxToATenthOfAMicrosecond)
{
    // Inputs written at 1,000 s and outputs at 2,000 s; then b changed, c
    // changed 100 ns after its output, the finest step Windows keeps, and
    // d touched unchanged (its output, which would be written again byte
    // for byte, is left as it is).
    Twins t;
    for (const char* n : {"a", "b", "c", "d"})
        t.mip(std::string(n) + ".mip", wall, unsigned(*n));
    expect_same(t, {"-q", "a.mip", "b.mip", "c.mip", "d.mip"}, "", Build::normal, "first");
    auto set_written = [&](const std::string& name, time_t sec, long nsec) {
        const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        for (const TempDir* d : {&t.lin, &t.win})
            ASSERT_EQ(utimensat(AT_FDCWD, (*d / name).c_str(), ts, 0), 0) << name;
    };
    for (const char* n : {"a", "b", "c", "d"}) {
        set_written(std::string(n) + ".mip", 1000, 0);
        set_written(std::string(n) + ".pcx", 2000, 0);
    }
    t.mip("b.mip", wall, 9);
    t.mip("c.mip", wall, 10);
    set_written("b.mip", 3000, 0);
    set_written("c.mip", 2000, 100);
    set_written("d.mip", 3000, 0);
    expect_same(t, {"-v", "-u", "a.mip", "b.mip", "c.mip", "d.mip"}, "", Build::normal, "updated");
    struct stat st {};
    for (const char* n : {"a.pcx", "d.pcx"}) {
        ASSERT_EQ(stat((t.win / n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 2000) << n << ": an output up to date was rewritten";
    }
    ASSERT_EQ(stat((t.win / "c.pcx").c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 2000) << "an output 100 ns older than its input was passed over";
    // Each output refused, and the summary's hint once.
    expect_same(t, {"a.mip", "b.mip", "c.mip", "d.mip"}, "", Build::normal, "refused");
}

TEST(WindowsBuild, PaletteFilesAreWrittenAndReadAsOnLinux)
{
    Twins t;
    t.mip("wall.mip", wall);
    for (const char* name : {"game.gpl", "game.pal", "game.act", "game.pcx"}) {
        // The same bytes: a text palette's line ends as on Linux, not the
        // system's.
        expect_same(t, {std::string("--write-palette=") + name}, "", Build::normal, name);
        expect_same(t, {"-f", "-p", name, "wall.mip"}, "", Build::normal, name);
        EXPECT_EQ(decode_pcx(read_file(t.win / "wall.pcx")).table, t.table) << name;
    }
    expect_same(t, {"--write-palette=game.gpl"}, "", Build::normal, "an existing palette");
    std::string lf = "GIMP Palette\n", short_one = "JASC-PAL\r\n0100\r\n16\r\n";
    for (int i = 0; i < 256; ++i)
        lf += std::to_string(t.table[3 * i]) + " " + std::to_string(t.table[3 * i + 1]) + " " +
              std::to_string(t.table[3 * i + 2]) + "\n";
    t.put("lf.gpl", Bytes(lf.begin(), lf.end()));
    t.put("16.pal", Bytes(short_one.begin(), short_one.end()));
    expect_same(t, {"-f", "-p", "lf.gpl", "wall.mip"}, "", Build::normal, "LF line ends");
    EXPECT_EQ(decode_pcx(read_file(t.win / "wall.pcx")).table, t.table);
    expect_same(t, {"-f", "-p", "16.pal", "wall.mip"}, "", Build::normal, "16 colours");
}

TEST(WindowsBuild, StandardStreamsAndTheInputsOwnFileAsOnLinux)
{
    Twins t;
    t.mip("wall.mip", wall);
    t.folder("folder");
    Bytes mip = read_file(t.lin / "wall.mip");
    const std::string piped(mip.begin(), mip.end());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool from_wall = false;  // the MIP file on standard input
    } cases[] = {
        {"the picture to standard output", {"-o", "-", "wall.mip"}},
        {"standard input to a file", {"-m", "-o", "in.pcx", "-"}, true},
        {"standard input to standard output", {"-o", "-", "-"}, true},
        {"standard input without an output name", {"-"}, true},
        {"the output is the input", {"-o", "wall.mip", "wall.mip"}},
        {"the output is the input, forced", {"-f", "-o", "wall.mip", "wall.mip"}},
        {"the output is the reference picture", {"-f", "-o", "sunny.pcx", "wall.mip"}},
        {"a folder, forced", {"-f", "-o", "folder", "wall.mip"}},
        {"a file replaced, forced", {"-f", "-o", "in.pcx", "wall.mip"}},
        {"a read-only file replaced, forced", {"-f", "-o", "ro.pcx", "wall.mip"}},
        {"the output is another input, forced", {"-f", "-j1", "wall.mip", "wall.pcx"}},
    };
    t.put("wall.pcx", mip);  // a MIP file, whatever its name
    t.put("ro.pcx", {1, 2});
    chmod((t.lin / "ro.pcx").c_str(), 0444);
    chmod((t.win / "ro.pcx").c_str(), 0444);
    for (const Case& c : cases)
        expect_same(t, c.args, c.from_wall ? piped : "", Build::normal, c.what);
    // Read-only still, as Windows shows its attribute.
    struct stat lin_st, win_st;
    ASSERT_EQ(stat((t.lin / "ro.pcx").c_str(), &lin_st), 0);
    ASSERT_EQ(stat((t.win / "ro.pcx").c_str(), &win_st), 0);
    EXPECT_EQ(win_st.st_mode & 0222, lin_st.st_mode & 0222);
    // Through a pipe, read as it comes rather than at offsets.
    Ran l = run_program(t.lin.path, {"-o", "-", "-"}, piped, "", MIP2PCX_BINARY, true);
    Ran w = run_program(t.win.path, {MIP2PCX_EXE, "-o", "-", "-"}, piped, "", WINE, true);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(w.out == l.out) << "a piped input converts otherwise";

    // A file that the shell has already read into: the picture begins
    // where standard input stands, not at the file's start.
    Bytes behind = mip;
    behind.insert(behind.begin(), 10, uint8_t('x'));
    t.put("behind.mip", behind);
    const std::string read_into = " -m -o g.pcx -; } < behind.mip";
    EXPECT_EQ(run_script(t.win.path,
                         "{ dd bs=10 count=1 of=/dev/null 2>/dev/null; \"$0\" '" MIP2PCX_EXE "'" + read_into, WINE),
              0);
    EXPECT_EQ(run_script(t.lin.path, "{ dd bs=10 count=1 of=/dev/null 2>/dev/null; \"$0\"" + read_into), 0);
    EXPECT_TRUE(read_file(t.win / "g.pcx") == read_file(t.lin / "g.pcx")) << "a file read into converts otherwise";

    // Names that differ in case are one file on Windows: still the input.
    Ran r = on_windows(t.win.path, {"-f", "-o", "WALL.MIP", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: WALL.MIP: the output would replace the input\n");
    EXPECT_EQ(read_file(t.win / "wall.mip"), mip);
    r = on_windows(t.win.path, {"-f", "-j1", "wall.mip", "WALL.PCX"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mip2pcx: wall.pcx: the output would replace another input\n"
              "mip2pcx: WALL.PCX: the output would replace the input\n"
              "mip2pcx: 0 converted, 2 failed\n");
    EXPECT_EQ(read_file(t.win / "wall.pcx"), mip);
    // NUL, the null device, stands in every folder: taken without --force,
    // written in place with it, as /dev/null on Linux.
    r = on_windows(t.win.path, {"-o", "NUL", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: NUL: already exists (use --force to replace it)\n");
    r = on_windows(t.win.path, {"-f", "-o", "NUL", "wall.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(t.win.path), names_in(t.lin.path));
    // Standard output on the null device is no console, though the C
    // library calls it a terminal.
    EXPECT_EQ(run_script(t.win.path, "\"$0\" '" MIP2PCX_EXE "' -o - wall.mip >/dev/null 2>err", WINE), 0);
    Bytes err = read_file(t.win / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "");

    // Started with standard output closed: a failure, and no picture or
    // message lands in a file opened meanwhile.
    for (const char* args : {"--help", "-o - wall.mip", "-o late.pcx wall.mip"}) {
        const std::string run = std::string(" ") + args + " >&- 2>err";
        EXPECT_EQ(run_script(t.win.path, "\"$0\" '" MIP2PCX_EXE "'" + run, WINE),
                  run_script(t.lin.path, "\"$0\"" + run))
            << args;
        EXPECT_EQ(read_file(t.win / "err"), read_file(t.lin / "err")) << args;
    }
    EXPECT_EQ(read_file(t.win / "late.pcx"), read_file(t.lin / "late.pcx"));
}

TEST(WindowsBuild, AFailureLeavesNoPartialOutput)
{
    // A name that cannot be given: the folder of that name stays as it was.
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    write_file(d / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 1)));
    mkdir((d / "folder").c_str(), 0777);
    Ran r = on_windows(d.path, {"-f", "-o", "folder", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("mip2pcx: folder: cannot write: ", 0), 0u) << r.err;
    EXPECT_EQ((std::vector<std::string>{"folder", "sunny.pcx", "wall.mip"}), names_in(d.path));
    EXPECT_EQ(names_in(d / "folder"), std::vector<std::string>{});

    // Past a file-size limit Wine ends the process: the unfinished output
    // goes with it, as on Windows a process ended from outside leaves none.
    for (int32_t X : {1000, 4096}) {
        TempDir big;
        write_file(big / "sunny.pcx", reference_picture(test_table()));
        write_file(big / "big.mip", mip_file({.X = X, .height = 1100}, mip_pixels(X, 1102, 1, 3)));
        Ran k = on_windows(big.path, {"big.mip"}, "", "ulimit -f 1;");
        EXPECT_NE(k.status, 0) << X;
        EXPECT_EQ((std::vector<std::string>{"big.mip", "sunny.pcx"}), names_in(big.path)) << X;
    }

    // The dialogue: its line, and neither convert.bin nor the output left.
    Twins t;
    t.mip("wall.mip", wall);
    t.put("wide.mip", mip_header({.X = 65536, .height = 0}));
    expect_same(t, {}, "wall.mip\nnodir/x.pcx\nm\nwide.mip\nout.pcx\ns\n*\n", Build::recorded, "dialogue");
    EXPECT_EQ(with_fixture({"wall.mip", "wide.mip"}), names_in(t.win.path));
}

TEST(WindowsBuild, CtrlCInTheMiddleOfAConversionLeavesNothingBehind)
{
    // The interrupt comes as soon as the scratch file is there, while 64 MiB
    // are converted. Should the conversion win the race on a busy machine,
    // it is tried again in a fresh folder; the watcher gives up by itself.
    const std::string interrupt =
        "(for i in $(seq 2000); do [ -e convert.bin ] && { kill -INT $$; break; }; sleep 0.005; done) &";
    Bytes huge = mip_file({.X = 4096, .height = 16382}, mip_pixels(4096, 16384, 1, 4));
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
        TempDir d;
        write_file(d / "sunny.pcx", reference_picture(test_table()));
        write_file(d / "huge.mip", huge);
        Ran r = on_windows(d.path, {}, "huge.mip\nhuge.pcx\ns\n*\n", interrupt);
        if (file_exists(d / "huge.pcx")) {
            EXPECT_EQ(decode_pcx(read_file(d / "huge.pcx")).Z, 16384) << "an unfinished picture was left";
            continue;  // finished before the interrupt
        }
        interrupted = true;
        EXPECT_EQ(r.status, 128 + 2);
        EXPECT_EQ((std::vector<std::string>{"huge.mip", "sunny.pcx"}), names_in(d.path));
    }
    EXPECT_TRUE(interrupted) << "every conversion finished before its interrupt";
}

// On a terminal Wine gives the program a console of its own, drawn on the
// terminal: the console's key and line reads, not a pipe's.
namespace {

struct OnConsole : TempDir {
    Pty t;
    OnConsole()
    {
        write_file(*this / "sunny.pcx", reference_picture(test_table()));
        write_file(*this / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 1)));
        std::string script = std::string("#!/bin/sh\nexec '") + WINE + "' '" + MIP2PCX_RECORDED_EXE + "'\n";
        write_file(*this / "run", Bytes(script.begin(), script.end()));
        chmod((*this / "run").c_str(), 0755);
        pty_start(t, path, {"MIP2PCX_RECORD=" + *this / "record"}, (*this / "run").c_str());
    }
    // Wine's console takes the terminal's keys one by one once it has put
    // the terminal out of its line mode.
    void expect_prompt(const std::string& text)
    {
        ASSERT_TRUE(pty_expect(t, text)) << t.seen;
        for (int i = 0; i < 2000 && (pty_settings(t).c_lflag & ICANON); ++i)
            usleep(10000);
    }
};

}  // namespace

TEST(WindowsBuild, SlashQuestionMarkShowsTheHelp)
{
    // As Windows' own programs take it, first or among the files; the help
    // is the Linux build's --help with what only Windows does after it:
    // its wildcards and /? (every option it names works on Windows too).
    const std::string windows_part =
        "\n"
        "Wildcards: * and ? in the last part of a name stand for the files that\n"
        "match, in name order, ignoring case (folders left out; a pattern that\n"
        "matches nothing is reported as a name not found). /? shows this help.\n";
    Twins t;
    t.mip("wall.mip", wall);
    for (const char* back : {"", "back"}) {
        const bool is_back = *back != 0;
        Ran help = run_program(t.lin.path, {"--help"}, "", "", is_back ? PCX2MIP_BINARY : MIP2PCX_BINARY);
        ASSERT_EQ(help.status, 0);
        EXPECT_EQ(help.out.find("Wildcards"), std::string::npos) << "the Linux help tells of Windows";
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"/?"}, {"--help"}, {"-m", "wall.mip", "/?"}}) {
            std::vector<std::string> w_args = args;
            w_args.insert(w_args.begin(), is_back ? PCX2MIP_EXE : MIP2PCX_EXE);
            Ran w = run_wine(t.win.path, w_args, "", "");
            EXPECT_EQ(w.status, 0) << args.back();
            EXPECT_EQ(w.out, help.out + windows_part) << args.back();
            EXPECT_EQ(w.err, "") << args.back();
        }
    }
    EXPECT_EQ(names_in(t.win.path), with_fixture({"wall.mip"})) << "the help converted a file";
    // Each option the help names is taken: none is refused as this build's.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--format=png", "-o", "w.png", "wall.mip"}, {"--show", "wall.mip"}, {"-i", "wall.mip"}}) {
        Ran w = on_windows(t.win.path, args);
        EXPECT_EQ(w.status, 0) << args.front() << ": " << w.err;
        EXPECT_EQ(w.err.find("not supported"), std::string::npos) << w.err;
    }
}

TEST(WindowsBuild, TheProgramIsStrippedAndSaysItsVersionAndSettingsToWindows)
{
    TempDir d;
    // pcx2mip.exe carries the same, under its own name.
    Ran back = run_program(d.path, {"-J", "coff", "-O", "rc", "-i", PCX2MIP_EXE}, "", "", MINGW_WINDRES);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("VALUE \"OriginalFilename\", \"pcx2mip.exe\""), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("VALUE \"FileVersion\", \"" + std::string(MIP2PCX_VERSION) + "\""), std::string::npos);
    EXPECT_NE(back.out.find("1 24 /* RT_MANIFEST */"), std::string::npos);
    EXPECT_NE(run_program(d.path, {"-t", PCX2MIP_EXE}, "", "", MINGW_OBJDUMP).out.find("no symbols"), std::string::npos)
        << "pcx2mip.exe is not stripped";
    Ran symbols = run_program(d.path, {"-t", MIP2PCX_EXE}, "", "", MINGW_OBJDUMP);
    EXPECT_NE(symbols.out.find("no symbols"), std::string::npos) << "mip2pcx.exe is not stripped:\n"
                                                                 << symbols.out.substr(0, 2000);
    // windres reads the resources back out of the program as a script.
    Ran rc = run_program(d.path, {"-J", "coff", "-O", "rc", "-i", MIP2PCX_EXE}, "", "", MINGW_WINDRES);
    ASSERT_EQ(rc.status, 0) << rc.err;
    const std::string version = MIP2PCX_VERSION;
    for (const std::string& told : std::vector<std::string>{
             "VALUE \"ProductName\", \"mip2pcx\"", "VALUE \"ProductVersion\", \"" + version + "\"",
             "VALUE \"FileVersion\", \"" + version + "\"",
             "VALUE \"LegalCopyright\", \"Copyright (C) 2026 The mip2pcx developers. MIT License.\"",
             "VALUE \"OriginalFilename\", \"mip2pcx.exe\"",
             // The manifest, where the system looks for it: resource 1 of type 24.
             "1 24 /* RT_MANIFEST */",
             "<activeCodePage "
             "xmlns=\"\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\"\">UTF-8</activeCodePage>",
             "<longPathAware xmlns=\"\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"\">true</longPathAware>",
             "level=\"\"asInvoker\"\"", "version=\"\"" + version + ".0.0\"\""})
        EXPECT_NE(rc.out.find(told), std::string::npos) << "the resources lack: " << told << "\n" << rc.out;
    std::string numeric = "FILEVERSION " + version;
    size_t dot = numeric.find('.');
    ASSERT_NE(dot, std::string::npos);
    numeric.replace(dot, 1, ", ");
    EXPECT_NE(rc.out.find(numeric + ", 0, 0"), std::string::npos) << rc.out.substr(0, 600);
}

// The way back under Wine: the Linux build's bytes and lines, and a backup
// kept by the Windows side's own calls.
TEST(WindowsBuild, APictureGoesBackIntoItsMipFileAsOnLinux)
{
    Twins t;
    t.mip("wall.mip", wall, 3);
    const Bytes mip = read_file(t.lin / "wall.mip");
    ASSERT_EQ(on_linux(t.lin.path, {"-m", "wall.mip"}).status, 0);
    Pcx p = decode_pcx(read_file(t.lin / "wall.pcx"));
    std::fill(p.pixels.begin(), p.pixels.begin() + 100, uint8_t(7));  // an edit
    t.put("wall.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = t.table}));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"wall.pcx"}, {"-b", "wall.pcx"}, {"-f", "-t", "wall.mip", "-o", "copy.mip", "wall.pcx"}}) {
        Ran l = run_program(t.lin.path, args, "", "", PCX2MIP_BINARY);
        std::vector<std::string> w_args = args;
        w_args.insert(w_args.begin(), PCX2MIP_EXE);
        Ran w = run_wine(t.win.path, w_args, "", "");
        EXPECT_EQ(w.status, l.status) << args.back();
        EXPECT_EQ(w.err, l.err);
        EXPECT_EQ(names_in(t.win.path), names_in(t.lin.path));
        for (const char* n : {"wall.mip", "wall.mip~", "copy.mip"}) {
            if (file_exists(t.lin / n)) {
                EXPECT_TRUE(read_file(t.win / n) == read_file(t.lin / n)) << n << " differs";
            }
        }
    }
    // From a pipe, copied into a scratch file of the system's to be read.
    const Bytes pcx = read_file(t.lin / "wall.pcx");
    const std::string piped(pcx.begin(), pcx.end());
    Ran lp = run_program(t.lin.path, {"-t", "wall.mip", "-o", "piped.mip", "-"}, piped, "", PCX2MIP_BINARY, true);
    Ran wp = run_program(t.win.path, {PCX2MIP_EXE, "-t", "wall.mip", "-o", "piped.mip", "-"}, piped, "", WINE, true);
    EXPECT_EQ(wp.status, 0) << wp.err;
    EXPECT_EQ(wp.err, lp.err);
    EXPECT_TRUE(read_file(t.win / "piped.mip") == read_file(t.lin / "piped.mip"))
        << "a piped picture goes back otherwise";
    EXPECT_TRUE(read_file(t.win / "wall.mip~") == mip);
    EXPECT_FALSE(read_file(t.win / "wall.mip") == mip);
}

namespace {

// A picture's indices as R, G, B through `table`.
Bytes rgb_through(const Bytes& indices, const Bytes& table)
{
    Bytes rgb;
    for (uint8_t i : indices)
        rgb.insert(rgb.end(), table.begin() + 3 * i, table.begin() + 3 * i + 3);
    return rgb;
}

// pcx2mip puts NAME.png back into a copy of `tmpl`, NAME.mip, on both
// systems: the same status, lines and bytes. The Linux build's run.
Ran expect_back_alike(Twins& t, const std::string& tmpl, const std::string& name)
{
    const std::vector<std::string> args = {"-t", tmpl, "-o", name + ".mip", name + ".png"};
    Ran l = run_program(t.lin.path, args, "", "", PCX2MIP_BINARY);
    std::vector<std::string> w_args = args;
    w_args.insert(w_args.begin(), PCX2MIP_EXE);
    const Ran w = run_wine(t.win.path, w_args, "", "");
    EXPECT_EQ(l.status, 0) << name << ": " << l.err;
    EXPECT_EQ(w.status, l.status) << name;
    EXPECT_EQ(w.err, l.err) << name;
    EXPECT_TRUE(read_file(t.win / (name + ".mip")) == read_file(t.lin / (name + ".mip"))) << name << " differs";
    return l;
}

// A chunk of a PNG file: its length, type, contents and CRC.
Bytes png_chunk(const char* type, const Bytes& contents)
{
    Bytes chunk(8 + contents.size());
    for (size_t i = 0; i < 4; ++i) {
        chunk[i] = uint8_t(contents.size() >> (24 - 8 * i));
        chunk[4 + i] = uint8_t(type[i]);
    }
    std::copy(contents.begin(), contents.end(), chunk.begin() + 8);
    const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, uInt(chunk.size() - 4));
    for (int s : {24, 16, 8, 0})
        chunk.push_back(uint8_t(crc >> s));
    return chunk;
}

// A PNG's chunk of type `type` given other contents, its CRC made anew.
Bytes with_chunk(const Bytes& png, const char* type, const Bytes& contents)
{
    size_t at = 8;
    while (at + 8 <= png.size() && std::memcmp(&png[at + 4], type, 4) != 0)
        at += 12 + (size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3]);
    if (at + 8 > png.size())
        throw std::runtime_error("no such chunk");
    const size_t old_len = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    const Bytes chunk = png_chunk(type, contents);
    Bytes out(png.begin(), png.begin() + long(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + long(at + 12 + old_len), png.end());
    return out;
}

}  // namespace

// Every kind of PNG picture the Linux build reads goes back under Wine,
// read by the system's decoder, to the Linux build's bytes and lines: from
// a file and from a pipe.
TEST(WindowsBuild, EveryKindOfPngPictureGoesBackToTheLinuxBuildsBytes)
{
    Twins t;
    t.mip("wall.mip", wall, 3);
    ASSERT_EQ(on_linux(t.lin.path, {"-m", "wall.mip"}).status, 0);
    Pcx p = decode_pcx(read_file(t.lin / "wall.pcx"));
    std::fill(p.pixels.begin(), p.pixels.begin() + 100, uint8_t(7));  // an edit
    // The reference table repeats its colours: read by colour, both builds
    // take the lower index of each pair.
    const Bytes rgb = rgb_through(p.pixels, t.table);
    Bytes moved(768), moved_pixels = p.pixels;  // the table's entries turned around
    for (int i = 0; i < 256; ++i)
        std::copy(t.table.begin() + 3 * i, t.table.begin() + 3 * i + 3, moved.begin() + 3 * (255 - i));
    for (uint8_t& v : moved_pixels)
        v = uint8_t(255 - v);
    struct Case {
        const char* name;
        PngMade made;
    } cases[] = {
        {"indexed", {.kind = PngKind::indexed, .pixels = p.pixels, .table = t.table}},
        {"indexed-moved", {.kind = PngKind::indexed, .pixels = moved_pixels, .table = moved}},
        {"interlaced", {.kind = PngKind::indexed, .pixels = p.pixels, .table = t.table, .interlaced = true}},
        {"rgb", {.kind = PngKind::rgb, .pixels = rgb}},
        {"rgb-interlaced", {.kind = PngKind::rgb, .pixels = rgb, .interlaced = true}},
        {"alpha", {.kind = PngKind::rgb_alpha, .pixels = rgb}},
        {"16-bit", {.kind = PngKind::rgb16, .pixels = rgb}},
        {"grey", {.kind = PngKind::grey, .pixels = p.pixels}},  // mapped to the nearest colours, with a warning
    };
    for (Case& c : cases) {
        c.made.width = p.X;
        c.made.height = p.Z;
        const Bytes png = make_png(c.made);
        const std::string name = c.name;
        t.put(name + ".png", png);
        const Ran l = expect_back_alike(t, "wall.mip", name);
        // From a pipe.
        const std::string piped(png.begin(), png.end());
        Ran wp = run_wine(t.win.path, {PCX2MIP_EXE, "-t", "wall.mip", "-o", name + "-piped.mip", "-"}, piped, "");
        EXPECT_EQ(wp.status, l.status) << name << " from a pipe: " << wp.err;
        EXPECT_TRUE(read_file(t.win / (name + "-piped.mip")) == read_file(t.lin / (name + ".mip")))
            << name << " from a pipe differs";
    }
    EXPECT_TRUE(read_file(t.lin / "indexed.mip") != read_file(t.lin / "wall.mip")) << "the edit was lost";
}

namespace {

Bytes joined(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A PNG of any depth and colour type, its rows given as stored (packed
// below 8 bits, high byte first at 16), unfiltered.
Bytes png_by_hand(uint32_t width, uint32_t height, int depth, int type, const Bytes& rows, const Bytes& plte = {},
                  const Bytes& trns = {})
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    for (uint32_t v : {width, height})
        for (int s : {24, 16, 8, 0})
            ihdr.push_back(uint8_t(v >> s));
    ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(type), 0, 0, 0});
    Bytes raw;
    const size_t stride = rows.size() / height;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rows.begin() + long(y * stride), rows.begin() + long((y + 1) * stride));
    }
    uLongf packed_size = compressBound(uLong(raw.size()));
    Bytes packed(packed_size);
    if (compress(packed.data(), &packed_size, raw.data(), uLong(raw.size())) != Z_OK)
        throw std::runtime_error("compress failed");
    packed.resize(packed_size);
    for (const Bytes& c :
         {png_chunk("IHDR", ihdr), plte.empty() ? Bytes{} : png_chunk("PLTE", plte),
          trns.empty() ? Bytes{} : png_chunk("tRNS", trns), png_chunk("IDAT", packed), png_chunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

}  // namespace

// The kinds of PNG the Linux tests do not make: depths below 8 and 16-bit
// grey, grey with alpha, transparency chunks, 16-bit RGBA: the Windows
// build reads each as the Linux build does (widened, the high byte, the
// alpha dropped), to the same bytes and lines.
TEST(WindowsBuild, PngOfEveryDepthAndColourTypeGoesBackAsOnLinux)
{
    Twins t;
    t.put("t.mip", mip_file({.X = 8, .height = 1, .count = 1}, Bytes(24, 3)));  // 8 x 3
    Bytes grey8(24), grey16, grey_alpha, grey_alpha16, rgb, rgba16, bits1, bits2, bits4;
    for (size_t i = 0; i < 24; ++i) {
        grey8[i] = uint8_t(i * 11);
        grey16.insert(grey16.end(), {uint8_t(i * 11), uint8_t(0xA5 ^ i)});
        grey_alpha.insert(grey_alpha.end(), {uint8_t(i * 11), uint8_t(i * 7)});
        grey_alpha16.insert(grey_alpha16.end(), {uint8_t(i * 11), 0x5A, uint8_t(i * 7), 1});
        rgb.insert(rgb.end(), {uint8_t(i * 11), uint8_t(255 - i * 9), uint8_t(i * 5)});
        rgba16.insert(rgba16.end(), {uint8_t(i * 11), 1, uint8_t(255 - i * 9), 2, uint8_t(i * 5), 3, uint8_t(i), 4});
    }
    for (int y = 0; y < 3; ++y) {
        bits1.push_back(uint8_t(0xB4 ^ (y * 0x11)));  // 8 pixels of 1 bit
        bits2.insert(bits2.end(), {uint8_t(0x1B ^ (y * 0x24)), uint8_t(0xE4 ^ y)});
        bits4.insert(bits4.end(), {uint8_t(0x01 + y), 0x23, uint8_t(0x4F - y), 0xE7});
    }
    Bytes plte16;
    for (int i = 0; i < 16; ++i)
        plte16.insert(plte16.end(), {uint8_t(i * 16), uint8_t(200 - i * 5), uint8_t(i * 3)});
    const Bytes plte4(plte16.begin(), plte16.begin() + 12), plte2(plte16.begin(), plte16.begin() + 6);
    Bytes indices(24);
    for (size_t i = 0; i < 24; ++i)
        indices[i] = uint8_t(i % 16);
    struct Case {
        const char* name;
        Bytes png;
    } cases[] = {
        {"grey-1", png_by_hand(8, 3, 1, 0, bits1)},
        {"grey-2", png_by_hand(8, 3, 2, 0, bits2)},
        {"grey-4", png_by_hand(8, 3, 4, 0, bits4)},
        {"grey-16", png_by_hand(8, 3, 16, 0, grey16)},
        {"grey-transparent", png_by_hand(8, 3, 8, 0, grey8, {}, {0, 33})},
        {"grey-alpha", png_by_hand(8, 3, 8, 4, grey_alpha)},
        {"grey-alpha-16", png_by_hand(8, 3, 16, 4, grey_alpha16)},
        {"rgb-transparent", png_by_hand(8, 3, 8, 2, rgb, {}, {0, 0, 0, 255, 0, 5})},
        {"rgba-16", png_by_hand(8, 3, 16, 6, rgba16)},
        {"indexed-1", png_by_hand(8, 3, 1, 3, bits1, plte2)},
        {"indexed-2", png_by_hand(8, 3, 2, 3, bits2, plte4)},
        {"indexed-4", png_by_hand(8, 3, 4, 3, bits4, plte16)},
        {"indexed-16-colours", png_by_hand(8, 3, 8, 3, indices, plte16, {0, 128, 255})},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        t.put(name + ".png", c.png);
        expect_back_alike(t, "t.mip", name);
    }
}

TEST(WindowsBuild, ACutOrDamagedPngIsRefusedWithALineAndNothingIsWritten)
{
    Twins t;
    t.mip("wall.mip", wall, 3);
    const Bytes mip = read_file(t.lin / "wall.mip");
    ASSERT_EQ(on_linux(t.lin.path, {"-m", "wall.mip"}).status, 0);
    const Pcx p = decode_pcx(read_file(t.lin / "wall.pcx"));
    const Bytes png =
        make_png({.width = p.X, .height = p.Z, .kind = PngKind::indexed, .pixels = p.pixels, .table = t.table});
    Bytes flipped = png;
    flipped[flipped.size() - 30] ^= 0x40;               // in the image data: its CRC no longer matches
    Bytes four(t.table.begin(), t.table.begin() + 12);  // indices from 4 up name no colour
    struct Case {
        const char* name;
        Bytes picture;
        std::string line;  // the Linux build's, where both say the same
    } cases[] = {
        {"cut", Bytes(png.begin(), png.end() - 30), "the PNG picture is cut short"},
        {"cut-in-end-mark", Bytes(png.begin(), png.end() - 4), "the PNG picture is cut short"},
        {"cut-in-header", Bytes(png.begin(), png.begin() + 20), "the PNG picture is cut short"},
        {"damaged", flipped, ""},
        {"short-palette", with_chunk(png, "PLTE", four), ""},
        {"huge-interlaced", with_chunk(png, "IHDR", {0, 0, 0x20, 1, 0, 0, 0x20, 1, 8, 3, 0, 0, 1}),
         "an interlaced PNG picture this large is not read: save it without interlacing"},
        {"zero-width", with_chunk(png, "IHDR", {0, 0, 0, 0, 0, 0, 0, 3, 8, 3, 0, 0, 0}),
         "damaged PNG picture: Invalid IHDR data"},
        {"bad-depth", with_chunk(png, "IHDR", {0, 0, 0, 8, 0, 0, 0, 3, 3, 0, 0, 0, 0}),
         "damaged PNG picture: Invalid IHDR data"},
        {"too-wide", with_chunk(png, "IHDR", {0, 0x20, 0, 0, 0, 0, 0, 3, 8, 3, 0, 0, 0}),
         "damaged PNG picture: Invalid IHDR data"},
        {"long-header", with_chunk(png, "IHDR", Bytes(14, 1)), "damaged PNG picture: IHDR: invalid"},
        {"no-header",
         joined({Bytes(png.begin(), png.begin() + 8), png_chunk("IDAT", {1, 2, 3}), png_chunk("IEND", {})}),
         "damaged PNG picture: IDAT: Missing IHDR before IDAT"},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        t.put(name + ".png", c.picture);
        const std::vector<std::string> args = {"-t", "wall.mip", "-o", name + ".mip", name + ".png"};
        Ran l = run_program(t.lin.path, args, "", "", PCX2MIP_BINARY);
        std::vector<std::string> w_args = args;
        w_args.insert(w_args.begin(), PCX2MIP_EXE);
        Ran w = run_wine(t.win.path, w_args, "", "");
        EXPECT_EQ(w.status, 1) << name;
        EXPECT_EQ(w.out, "");
        if (!c.line.empty()) {
            EXPECT_EQ(l.err, "pcx2mip: " + name + ".png: " + c.line + "\n");
            EXPECT_EQ(w.err, l.err) << name;
        } else {
            EXPECT_EQ(w.err.rfind("pcx2mip: " + name + ".png: damaged PNG picture: ", 0), 0u) << w.err;
            EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
        }
        EXPECT_TRUE(read_file(t.win / "wall.mip") == mip) << name << ": the template changed";
        EXPECT_FALSE(file_exists(t.win / (name + ".mip"))) << name << ": an output was left";
    }
}

// A picture of codes enough for the decoding threads, across the file's
// windows, goes back under Wine byte for byte.
TEST(WindowsBuild, ALargePictureDecodedByThreadsGoesBackIntoItsMipFile)
{
    Twins t;
    t.mip("big.mip", {.X = 2048, .height = 2046, .count = 4}, 5);
    const Bytes mip = read_file(t.win / "big.mip");
    ASSERT_EQ(on_linux(t.win.path, {"-m", "big.mip"}).status, 0);
    ASSERT_GT(read_file(t.win / "big.pcx").size(), size_t(6) << 20);
    Ran w = run_wine(t.win.path, {PCX2MIP_EXE, "-t", "big.mip", "-o", "back.mip", "big.pcx"}, "", "");
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(read_file(t.win / "back.mip") == mip);
}

TEST(WindowsBuild, TheZipHoldsTheProgramAndASampleThatConvertsAsTheReadmeSays)
{
    TempDir d;
    Ran unpacked = run_program(d.path, {"-E", "tar", "xf", MIP2PCX_ZIP}, "", "", CMAKE_COMMAND);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const std::string top = d / ("mip2pcx-" + std::string(MIP2PCX_VERSION) + "-win64");
    EXPECT_EQ(names_in(top), (std::vector<std::string>{"LICENSE", "README.md", "README.txt", "examples", "mip2pcx.exe",
                                                       "pcx2mip.exe"}));
    // The README for Notepad: plain text, CRLF line ends, no line past 80
    // columns, the Markdown marks gone.
    const Bytes txt = read_file(top + "/README.txt");
    const std::string text(txt.begin(), txt.end());
    EXPECT_EQ(text.rfind("mip2pcx\r\n=======\r\n", 0), 0u) << text.substr(0, 200);
    size_t lines = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1, ++lines) {
        end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the last line has no end";
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line " << lines + 1 << " ends without CR";
        size_t columns = 0;
        for (char ch : line)
            columns += ch != '\r' && (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        EXPECT_LE(columns, 80u) << "line " << lines + 1 << ": " << line;
        EXPECT_EQ(line.find('`'), std::string::npos) << line;
        EXPECT_NE(line.rfind("#", 0), 0u) << line;
        EXPECT_NE(line.rfind("|", 0), 0u) << line;
    }
    EXPECT_GT(lines, 500u);
    EXPECT_NE(text.find("\r\nThe way back: pcx2mip\r\n"), std::string::npos) << "a heading is missing";
    EXPECT_TRUE(read_file(top + "/pcx2mip.exe") == read_file(PCX2MIP_EXE)) << "the zip's pcx2mip is not the build's";
    EXPECT_EQ(names_in(top + "/examples"), (std::vector<std::string>{"sample.mip", "sunny.pcx"}));
    EXPECT_TRUE(read_file(top + "/mip2pcx.exe") == read_file(MIP2PCX_EXE)) << "the zip's program is not the build's";
    // The README's line, in the unpacked folder.
    Ran r = run_wine(top,
                     {top + "/mip2pcx.exe", "-m", "-p", "examples\\sunny.pcx", "-o", "sample.pcx",
                      "examples\\sample.mip"},
                     "", "");
    EXPECT_EQ(r.status, 0) << r.err;
    Pcx p = decode_pcx(read_file(top + "/sample.pcx"));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.X, 64);
    const Bytes sunny = read_file(top + "/examples/sunny.pcx");
    ASSERT_GE(sunny.size(), 768u);
    EXPECT_EQ(p.table, Bytes(sunny.end() - 768, sunny.end())) << "the sample did not take the sample's colours";
}

TEST(WindowsConsole, AKeyWithoutEnterAndALineWithItsEditing)
{
    OnConsole c;
    c.expect_prompt("to EXIT:");
    pty_send(c.t, "wall.mix\x7fp\r");  // the x rubbed out
    c.expect_prompt("OUTPUT");
    pty_send(c.t, "out.pcx\r");
    c.expect_prompt("(s/m):");
    pty_send(c.t, "\033[A");  // an arrow: one key, refused
    c.expect_prompt("(s/m):");
    pty_send(c.t, "m");  // no Enter
    c.expect_prompt("INPUT");
    pty_send(c.t, "*\r");
    EXPECT_EQ(pty_wait(c.t), 1);
    EXPECT_EQ(decode_pcx(read_file(c / "out.pcx")).Z, 125);
    EXPECT_EQ(signals_in(c / "record"), (std::vector<std::string>{"ring 800", "ring 1300", "ring 1300", "wait 1 s"}));
    EXPECT_EQ((std::vector<std::string>{"out.pcx", "record", "run", "sunny.pcx", "wall.mip"}), names_in(c.path));
}

TEST(WindowsConsole, AnswersTypedAheadAreTakenInTurn)
{
    OnConsole c;
    c.expect_prompt("to EXIT:");
    pty_send(c.t, "wall.mip\rout.pcx\rm*\r");  // the key among the lines
    EXPECT_EQ(pty_wait(c.t), 1);
    EXPECT_EQ(decode_pcx(read_file(c / "out.pcx")).Z, 125);
}

TEST(WindowsConsole, CtrlCAtAPromptEndsTheProgram)
{
    OnConsole c;
    c.expect_prompt("to EXIT:");
    pty_send(c.t, "wall.mip\r");
    c.expect_prompt("OUTPUT");
    pty_send(c.t, "\003");
    EXPECT_EQ(pty_wait(c.t), 128 + 2);
    EXPECT_EQ((std::vector<std::string>{"run", "sunny.pcx", "wall.mip"}), names_in(c.path));
}

TEST(WindowsConsole, NoPictureIsWrittenToTheConsole)
{
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    write_file(d / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 1)));
    Pty t;
    pty_start(t, d.path, {}, WINE, {MIP2PCX_EXE, "-o", "-", "wall.mip"});
    EXPECT_EQ(pty_wait(t), 1);
    // Wine draws the line a character at a time, its spaces as cursor
    // moves: the text is what is left without its control sequences.
    std::string text;
    for (size_t i = 0; i < t.seen.size(); ++i) {
        if (t.seen[i] == '\033') {
            while (++i < t.seen.size() && !std::isalpha(static_cast<unsigned char>(t.seen[i]))) {
            }
        } else if (t.seen[i] != ' ') {
            text += t.seen[i];
        }
    }
    EXPECT_NE(text.find("mip2pcx:-:standardoutputisaterminal:redirectittoafileorapipe"), std::string::npos) << text;
    EXPECT_FALSE(file_exists(d / "wall.pcx"));
}

TEST(WindowsConsole, TheLookIsDrawnInHalfBlocksOfTrueColour)
{
    TempDir d;
    write_file(d / "sunny.pcx", reference_picture(test_table()));
    write_file(d / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 1)));
    // On a loaded machine Wine now and then ends a console program at its
    // start with status 1 and not a byte written; that start is taken again.
    int status = 0;
    std::string seen;
    for (int start = 0; start < 3 && seen.empty(); ++start) {
        Pty t;
        pty_start(t, d.path, {}, WINE, {MIP2PCX_EXE, "--show", "wall.mip"});
        status = pty_wait(t);
        seen = t.seen;
    }
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("wall.mip: MIP 64x64, 4 images"), std::string::npos) << seen;
    // Wine's console shows the colour sequences as text; Windows' takes them.
    EXPECT_NE(seen.find("\xe2\x96\x80"), std::string::npos) << "no half blocks on the console";
    EXPECT_NE(seen.find("38;2;"), std::string::npos) << "no 24-bit colours";
    EXPECT_EQ((std::vector<std::string>{"sunny.pcx", "wall.mip"}), names_in(d.path));
}

// Last: Wine is slow to start consoles for a while after it.
TEST(WindowsCore, TheCoresOwnTestsPassOnWindows)
{
    TempDir d;
    Ran r = run_wine(d.path, {MIP2PCX_CORE_TESTS_EXE, "--gtest_brief=1"}, "", "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}
