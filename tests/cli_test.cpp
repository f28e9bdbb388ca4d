// The command line as a script would use it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "support.h"

namespace {

using Folder = PictureFolder;

// A picture has two rows more than its header height, and each smaller image halves width and
// height, rounding the height up before the two rows are added: heights 62, 31, 16 and 8 give 64,
// 33, 18 and 10 rows. Stacked, that is 125 rows. Many expected numbers below depend on this shape.
const MipShape wall{.X = 64, .height = 62, .count = 4};

}  // namespace

// The simplest run: one operand and no options. Success is silent on both streams, and the summary
// that runs with several files print does not appear for a single one.
TEST(CommandLine, ConvertsAFileToTheSameNameWithPcx)
{
    Folder d;
    d.mip("wall.mip", wall);
    Ran r = d.run({"wall.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    Pcx p = decode_pcx(read_file(d / "wall.pcx"));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.X, 64);
    EXPECT_EQ(p.Z, 64);  // the first image alone by default
    // The test names no reference, so the colours must come from the sunny.pcx that the folder
    // starts out with, whose table is d.table.
    EXPECT_EQ(p.table, d.table);
    // The whole folder is compared, not just the output, so a temporary file left behind or an
    // input removed would fail here. The vectors are compared in order, so the expected names have
    // to be listed sorted.
    EXPECT_EQ((std::vector<std::string>{"sunny.pcx", "wall.mip", "wall.pcx"}), names_in(d.path));
}

TEST(CommandLine, MultiStacksAllImagesAndSingleTakesTheFirst)
{
    Folder d;
    d.mip("wall.mip", wall);
    EXPECT_EQ(d.run({"-m", "-o", "all.pcx", "wall.mip"}).status, 0);
    // Of two contradicting options the later one counts: --multi followed by --single gives the 64
    // rows of the first image, not 125.
    EXPECT_EQ(d.run({"--multi", "--single", "--output=one.pcx", "wall.mip"}).status, 0);
    Pcx all = decode_pcx(read_file(d / "all.pcx")), one = decode_pcx(read_file(d / "one.pcx"));
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(all.Z, 125);
    EXPECT_EQ(one.Z, 64);
    // The first image is the top of the stack, so the single export must be a prefix of the
    // stacked one. std::equal reads as many bytes from the stacked picture as the single one has,
    // which the row counts checked above allow for.
    EXPECT_TRUE(std::equal(one.pixels.begin(), one.pixels.end(), all.pixels.begin()));
}

TEST(CommandLine, AnImageCountBelowOneIsTheFirstImageAloneInEveryModeAndInfo)
{
    // One verdict for the header's count of 0 or less: its first image,
    // whole where its pixels are there, cut where they are not, whatever
    // the mode; never rows of colour 255 for a picture --info calls good.
    Folder d;
    // Sixty-four bytes, one image of 8 x 8. They match the shape below, whose header height of 6
    // means 8 rows.
    const Bytes pixels = mip_pixels(8, 8, 1, 3, 4, 189);
    struct Case {
        const char* file;
        int count;
        // Whether the pixels follow the header. If not, the file ends right after the header and
        // all 64 bytes are missing.
        bool whole;
    } cases[] = {{"zero.mip", 0, true},
                 {"lowest.mip", INT32_MIN, true},
                 {"bare.mip", 0, false},
                 {"bare2.mip", -1, false}};
    for (const Case& c : cases) {
        const MipShape m{.X = 8, .height = 6, .count = c.count};
        // The header is the same in both branches apart from its count, so a difference in the
        // outcome comes from the count or the missing pixels.
        write_file(d / c.file, c.whole ? mip_file(m, pixels) : mip_header(m));
        const std::string warning = c.whole ? ""
                                            : "mip2pcx: " + std::string(c.file) +
                                                  ": warning: 64 pixel bytes missing (file ends early); "
                                                  "filled with colour 255\n";
        Ran info = d.run({"-i", c.file});
        // --info reports a cut file with status 1, while converting the same file below succeeds
        // with status 0 and a warning. A script can therefore test a file without converting it.
        EXPECT_EQ(info.status, c.whole ? 0 : 1) << c.file;
        EXPECT_NE(info.out.find(c.whole ? ", good\n" : ", cut: 64 bytes missing\n"), std::string::npos) << info.out;
        for (const char* mode : {"-s", "-m"}) {
            // Without --force an existing output is an error, so the picture of the previous mode
            // or case has to go first.
            std::remove((d / "out.pcx").c_str());
            Ran r = d.run({mode, "-o", "out.pcx", c.file});
            EXPECT_EQ(r.status, 0) << c.file << " " << mode;
            EXPECT_EQ(r.err, warning) << c.file << " " << mode;
            Pcx p = decode_pcx(read_file(d / "out.pcx"));
            ASSERT_EQ(p.error, "") << c.file << " " << mode;
            EXPECT_EQ(p.Z, 8) << c.file << " " << mode;
            // Both modes must give the same 8 rows: the real pixels if they are there, otherwise
            // 64 bytes of 255. Comparing whole vectors also checks the length.
            EXPECT_EQ(p.pixels, c.whole ? pixels : Bytes(64, 255)) << c.file << " " << mode;
        }
    }
}

TEST(CommandLine, AOneRowStripConvertsInBothModes)
{
    // A header height of -1: one row, the smaller images two rows each.
    struct Case {
        const char* mode;
        // The first image has -1 + 2 = 1 row. Halving -1 and rounding up gives 0, so each of the
        // three smaller images has 0 + 2 = 2 rows, and the stack has 7.
        int64_t rows;
    } cases[] = {{"-s", 1}, {"-m", 1 + 2 + 2 + 2}};
    Folder d;
    const MipShape strip{.X = 8, .height = -1, .count = 4};
    d.mip("strip.mip", strip);
    const Bytes pixels = mip_pixels(8, 1, 4, 1, 4, 189);
    for (const Case& c : cases) {
        // Both modes write to the same default name, and the second run would refuse to replace
        // the first one's picture.
        std::remove((d / "strip.pcx").c_str());
        Ran r = d.run({c.mode, "strip.mip"});
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.mode;
        Pcx p = decode_pcx(read_file(d / "strip.pcx"));
        ASSERT_EQ(p.error, "") << c.mode;
        EXPECT_EQ(p.X, 8) << c.mode;
        EXPECT_EQ(p.Z, c.rows) << c.mode;
        // The top row alone is compared, as the first image is all that the two modes have in
        // common.
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 8, p.pixels.begin())) << c.mode;
    }
}

TEST(CommandLine, OutputNames)
{
    Folder d;
    // A folder with a dot in its name: for dir.x/wall the extension must be looked for in the last
    // part of the path, or the output would become dir.pcx.
    mkdir((d / "dir.x").c_str(), 0777);
    // An extension in capitals gives one in capitals; any other, small letters.
    const std::vector<std::string> ins = {"a.b.mip",   "noext",  "dir.x/wall", "dir.x/tex.MIP",
                                          "Mixed.Mip", "UP.mIP", "n.123"};
    for (const std::string& in : ins)
        d.mip(in, wall);
    // All seven names go into one command, so each output name has to be worked out from its own
    // input. Only the last extension is replaced (a.b.mip gives a.b.pcx), and one of mixed case
    // such as UP.mIP does not count as capitals.
    EXPECT_EQ(d.run(ins).status, 0);
    for (const char* out : {"a.b.pcx", "noext.pcx", "dir.x/wall.pcx", "dir.x/tex.PCX", "Mixed.pcx", "UP.pcx", "n.pcx"})
        EXPECT_TRUE(file_exists(d / out)) << out;
}

TEST(CommandLine, FindsTheReferencePictureWhateverItsCase)
{
    // Each case: the spellings in the folder, each with a table of its own,
    // and the one whose table the picture must get (the exact spelling,
    // else the first in name order).
    struct Case {
        std::vector<std::string> names;
        // Name order is byte order here, with capitals before small letters. Of sUNNY.pcx and
        // Sunny.PCX the second is chosen, though it is listed and written last, so neither the
        // order of creation nor that of the list decides.
        std::string chosen;
    } cases[] = {
        {{"SUNNY.PCX"}, "SUNNY.PCX"},
        {{"Sunny.Pcx"}, "Sunny.Pcx"},
        {{"sUNNY.pcx", "Sunny.PCX"}, "Sunny.PCX"},
        {{"SUNNY.PCX", "Sunny.pcx", "sunny.PCX"}, "SUNNY.PCX"},
        {{"SUNNY.PCX", "sunny.pcx"}, "sunny.pcx"},
    };
    for (const Case& c : cases) {
        Folder d;
        // The folder comes with a sunny.pcx of its own. Left in place, it would be the exact
        // spelling and win in every case.
        unlink((d / "sunny.pcx").c_str());
        Bytes want;
        for (size_t i = 0; i < c.names.size(); ++i) {
            Bytes table = d.table;
            // The first byte tells the tables apart. In the third case sUNNY.pcx gets 1 and
            // Sunny.PCX gets 2, so the converted picture's table must begin with 2.
            table[0] = uint8_t(i + 1);
            write_file(d / c.names[i], reference_picture(table, 10));
            // The chosen name must be one of the names in its case. Otherwise want stays empty and
            // the comparison at the end cannot succeed.
            if (c.names[i] == c.chosen)
                want = table;
        }
        // More than 300 other entries surround the reference pictures, so the search has to find
        // the right names among many rather than in the first few it reads.
        for (int i = 0; i < 300; ++i)
            write_file(d / ("other" + std::to_string(i) + ".mip"), {});
        d.mip("wall.mip", wall);
        EXPECT_EQ(d.run({"wall.mip"}).status, 0) << c.chosen;
        EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).table, want) << c.chosen;
    }
}

TEST(CommandLine, PaletteOption)
{
    Folder d;
    Bytes other = d.table;
    // The reversed table differs from the one in sunny.pcx, so a run that ignored -p and used the
    // default would be noticed.
    std::reverse(other.begin(), other.end());
    write_file(d / "other.pcx", reference_picture(other, 10));
    d.mip("wall.mip", wall);
    EXPECT_EQ(d.run({"-p", "other.pcx", "wall.mip"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).table, other);
    // From a pipe, which cannot be positioned to its last 768 bytes.
    std::reverse(other.begin(), other.end());
    // Reversed a second time, the table is d.table again. It therefore differs from the one the
    // first run put into wall.pcx, and an output left unreplaced would show.
    write_file(d / "piped.pcx", reference_picture(other, 100000));
    // -f is needed because the first run already made wall.pcx. The status of a pipeline is that
    // of its last command, here the program and not cat. Its messages go to the file err in the
    // test folder, which is read back to explain a failure.
    const int status = run_script(d.path, "cat piped.pcx | \"$0\" -f -p /dev/stdin wall.mip 2>err");
    const Bytes err = read_file(d / "err");
    EXPECT_EQ(status, 0) << std::string(err.begin(), err.end());
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).table, other);
}

TEST(CommandLine, FailuresNameTheFileAndTheReason)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        // 1 means that a file could not be converted; 2 means that the command line itself was
        // wrong, and those messages end with the pointer to --help.
        int status;
    } cases[] = {
        {"missing input", {"none.mip"}, "mip2pcx: none.mip: not found\n", 1},
        {"bad header", {"bad.mip"}, "mip2pcx: bad.mip: not a MIP picture\n", 1},
        {"shorter than a header", {"stub.mip"}, "mip2pcx: stub.mip: not a MIP picture\n", 1},
        {"header height -2: no rows", {"norows.mip"}, "mip2pcx: norows.mip: not a MIP picture\n", 1},
        {"a negative height", {"-m", "negative.mip"}, "mip2pcx: negative.mip: not a MIP picture\n", 1},
        {"a negative width and height", {"both.mip"}, "mip2pcx: both.mip: not a MIP picture\n", 1},
        {"a directory", {"dir.mip"}, "mip2pcx: dir.mip: cannot read: Is a directory\n", 1},
        {"too wide", {"wide.mip"}, "mip2pcx: wide.mip: too large for PCX: 65536 pixels wide, at most 65535\n", 1},
        {"too many rows",
         {"-m", "tall.mip"},
         "mip2pcx: tall.mip: too large for PCX: 75004 rows or more, at most 65536\n",
         1},
        {"existing output",
         {"ok.mip", "-o", "taken.pcx"},
         "mip2pcx: taken.pcx: already exists (use --force to replace it)\n",
         1},
        {"missing reference", {"-p", "gone.pcx", "ok.mip"}, "mip2pcx: gone.pcx: reference picture not found\n", 1},
        {"short reference",
         {"-p", "short.pcx", "ok.mip"},
         "mip2pcx: short.pcx: reference picture too short: a colour table needs 768 bytes\n",
         1},
        {"a device as reference, which has no end",
         {"-p", "/dev/zero", "ok.mip"},
         "mip2pcx: /dev/zero: cannot read reference picture: not a regular file, but a device's name\n",
         1},
        {"output folder missing",
         {"ok.mip", "-o", "nowhere/x.pcx"},
         "mip2pcx: nowhere/x.pcx: cannot write: No such file or directory\n",
         1},
        {"no file", {"-m"}, "mip2pcx: missing file operand\nTry 'mip2pcx --help' for more information.\n", 2},
        {"--output with two files",
         {"-o", "x.pcx", "ok.mip", "ok.mip"},
         "mip2pcx: --output names one file, but several were given\nTry 'mip2pcx --help' for more information.\n",
         2},
        {"unknown option",
         {"--frobnicate", "ok.mip"},
         "mip2pcx: unrecognized option '--frobnicate'\nTry 'mip2pcx --help' for more information.\n",
         2},
        {"unknown short option",
         {"-z", "ok.mip"},
         "mip2pcx: unrecognized option '-z'\nTry 'mip2pcx --help' for more information.\n",
         2},
        {"option without its argument",
         {"ok.mip", "-o"},
         "mip2pcx: option '-o' requires an argument\nTry 'mip2pcx --help' for more information.\n",
         2},
    };
    Folder d;
    d.mip("ok.mip", wall);
    // A width of 0 makes the header invalid, whatever else is in the file.
    d.mip("bad.mip", {.X = 0, .height = 5});
    write_file(d / "stub.mip", Bytes(20, 1));
    // These three files do have pixel bytes, so it is the sizes in the header that get them
    // refused. A height of -2 gives -2 + 2 = 0 rows; -3 gives -1.
    write_file(d / "norows.mip", mip_file({.X = 8, .height = -2}, Bytes(64, 1)));
    write_file(d / "negative.mip", mip_file({.X = 8, .height = -3, .count = 2}, Bytes(64, 1)));
    write_file(d / "both.mip", mip_file({.X = -8, .height = -10}, Bytes(64, 1)));
    mkdir((d / "dir.mip").c_str(), 0777);
    // A height of 0 still gives two rows, so the width, one past the limit of 65535, is the sole
    // thing wrong with this file.
    d.mip("wide.mip", {.X = 65536, .height = 0});
    // Stacked, the images have 50002 + 25002 = 75004 rows. The file has no pixels at all, yet the
    // expected text holds no warning of missing bytes: the size is judged from the header first.
    write_file(d / "tall.mip", mip_header({.X = 1, .height = 50000, .count = 2}));
    write_file(d / "taken.pcx", {1, 2, 3});
    // One byte fewer than the 768 of a colour table.
    write_file(d / "short.pcx", Bytes(767, 3));
    // The cases share one folder. That works because each of them must fail and leave it as it
    // was; a case that converted ok.mip would change what later cases meet.
    for (const Case& c : cases) {
        Ran r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // The refused output must keep its old bytes. The listing below checks names alone and would
    // not notice a file that had been emptied.
    EXPECT_EQ(read_file(d / "taken.pcx"), (Bytes{1, 2, 3}));
    EXPECT_EQ((std::vector<std::string>{"bad.mip", "both.mip", "dir.mip", "negative.mip", "norows.mip", "ok.mip",
                                        "short.pcx", "stub.mip", "sunny.pcx", "taken.pcx", "tall.mip", "wide.mip"}),
              names_in(d.path))
        << "a failure left a file behind";
}

TEST(CommandLine, NamesInMessagesShowAsTheLocaleShowsThem)
{
    const std::string koi8 = "\xD4\xC5\xD3\xD4.mip", latin1 = "caf\xE9.mip", utf8 = "caf\xC3\xA9.mip";
    struct Case {
        const char* charmap;  // of a locale made here, or a locale's name
        // A control character is shown as one question mark, and so is each byte that the locale
        // cannot decode: the four bytes before .mip in the KOI8-R name give four in C.UTF-8.
        // Characters valid in the locale pass through unchanged.
        std::string name, shown;
        // The locale's name is appended directly, so the text must end in an equals sign. The
        // variations follow the POSIX precedence: LC_ALL, then LC_CTYPE, then LANG, with an empty
        // value counting as unset. An empty LC_ALL thus lets LC_CTYPE win over LANG.
        const char* set = "export LC_ALL=";  // how the locale is chosen
    } cases[] = {
        {"KOI8-R", koi8, koi8},
        {"KOI8-R", koi8, koi8, "export LC_ALL= LANG=C.UTF-8 LC_CTYPE="},
        {"KOI8-R", koi8, koi8, "unset LC_ALL LC_CTYPE; export LANG="},
        {"KOI8-R", "ctl\x01.mip", "ctl?.mip"},
        {"KOI8-R", utf8, utf8},  // its bytes are KOI8-R characters too
        {"ISO-8859-1", latin1, latin1},
        {"ISO-8859-1",
         "csi\x9B"
         "31m.mip",
         "csi?31m.mip"},
        {"C.UTF-8", koi8, "????.mip"},
        {"C.UTF-8", utf8, utf8},
        {"C", utf8, utf8},  // ASCII says nothing of the terminal: UTF-8 stays
    };
    Folder d;
    // A width of 0 makes every file fail, and that failure is what prints the name under test.
    // Names used by several cases are simply written again.
    for (const Case& c : cases)
        write_file(d / c.name, mip_header({.X = 0, .height = 5}));
    // Locales already built, by character set, so that the several KOI8-R cases share one. A
    // failed build is remembered too, as an empty name.
    std::map<std::string, std::string> made;
    for (const Case& c : cases) {
        std::string locale = c.charmap;
        // A name with a dot, or plain C, is already a locale. Anything else is a character set for
        // which one must be made.
        if (locale.find('.') == std::string::npos && locale != "C") {
            if (!made.count(locale))
                made[locale] = make_locale(d.path, c.charmap);
            locale = made[locale];
            if (locale.empty()) {
                ADD_FAILURE() << "cannot make a " << c.charmap << " locale: is Debian's locales package installed?";
                // The failure is recorded and this case skipped, but the cases that need no locale
                // made here still run.
                continue;
            }
        }
        // LOCPATH tells the C library to look for locales in the test folder, where make_locale
        // puts them. The second argument of run is shell text placed before the command, hence the
        // closing semicolon.
        Ran r = d.run({c.name}, "export LOCPATH='" + d.path + "'; " + c.set + locale + ";");
        EXPECT_EQ(r.err, "mip2pcx: " + c.shown + ": not a MIP picture\n") << c.set << c.charmap << " " << c.shown;
    }
}

TEST(CommandLine, OneBadFileDoesNotStopTheOthers)
{
    Folder d;
    d.mip("a.mip", wall, 1);
    d.mip("b.mip", {.X = -3, .height = -3});
    d.mip("c.mip", wall, 2);
    // Three threads, one, and one per core (0) must give the same messages in the same order,
    // however the work is divided.
    for (const char* jobs : {"1", "3", "0"}) {
        // The slash binds tighter than the plus, so the quotes inside the names end up around each
        // full path: rm -f 'folder/a.pcx' 'folder/c.pcx'. Without the removal the next round would
        // fail on outputs that already exist.
        ASSERT_EQ(std::system(("rm -f '" + d / "a.pcx' '" + d / "c.pcx'").c_str()), 0);
        Ran r = d.run({"-j", jobs, "a.mip", "b.mip", "none.mip", "c.mip"});
        EXPECT_EQ(r.status, 1) << jobs;
        // The failures come in the order of the operands, followed by one summary line. Its two
        // counts add up to the four files given.
        EXPECT_EQ(r.err,
                  "mip2pcx: b.mip: not a MIP picture\nmip2pcx: none.mip: not found\nmip2pcx: 2 converted, 2 failed\n")
            << jobs;
        EXPECT_EQ(decode_pcx(read_file(d / "a.pcx")).error, "") << jobs;
        EXPECT_EQ(decode_pcx(read_file(d / "c.pcx")).error, "") << jobs;
        EXPECT_FALSE(file_exists(d / "b.pcx")) << jobs;
    }
}

TEST(CommandLine, ForceReplacesAndNothingElseDoes)
{
    Folder d;
    d.mip("wall.mip", wall);
    write_file(d / "wall.pcx", {9, 9});
    EXPECT_EQ(d.run({"wall.mip"}).status, 1);
    // A refusal must happen before the output is opened for writing, or the two bytes would be
    // gone.
    EXPECT_EQ(read_file(d / "wall.pcx"), (Bytes{9, 9}));
    EXPECT_EQ(d.run({"-f", "wall.mip"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).error, "");
}

TEST(CommandLine, AFailedWriteLeavesNoPartialOutput)
{
    // A file-size limit of 512 bytes stops the writing early: once for a
    // picture written as it is encoded, once for one written by a thread.
    for (int32_t X : {1000, 4096}) {
        Folder d;
        d.mip("big.mip", {.X = X, .height = 1100}, 3);
        // By default the kernel ends a process that passes the file-size limit with SIGXFSZ.
        // Status 1 and a message are possible only if the program does not let that signal kill it
        // and handles the failed write instead.
        Ran r = d.run({"big.mip"}, "ulimit -f 1;");
        EXPECT_EQ(r.status, 1) << X;
        EXPECT_EQ(r.err, "mip2pcx: big.pcx: cannot write: File too large\n") << X;
        // Neither a shortened big.pcx nor a temporary file under another name may remain.
        EXPECT_EQ((std::vector<std::string>{"big.mip", "sunny.pcx"}), names_in(d.path)) << X;
    }
}

TEST(CommandLine, OptionMessagesNameTheOptionAsTyped)
{
    const std::string hint = "\nTry 'mip2pcx --help' for more information.\n";
    const std::string jobs = " (0 to 1024; 0 is one per core)";
    const std::string cells = " (character cells WxH, each 1 to 10000, such as 80x24)";
    struct Case {
        std::vector<std::string> args;
        // The text between the program's name and the hint, both of which are added where it is
        // compared. An abbreviated option is quoted as typed (--pal, not --palette). An unknown
        // one keeps its value in the message (--frob=1), while a known one is named without it.
        std::string message;
    } cases[] = {
        {{"ok.mip", "-o"}, "option '-o' requires an argument"},
        {{"ok.mip", "-qj"}, "option '-j' requires an argument"},
        {{"ok.mip", "--output"}, "option '--output' requires an argument"},
        {{"ok.mip", "--outp"}, "option '--outp' is ambiguous"},  // --output or --output-dir
        {{"ok.mip", "--pal"}, "option '--pal' requires an argument"},
        {{"ok.mip", "--palette"}, "option '--palette' requires an argument"},
        {{"--help=yes"}, "option '--help' doesn't allow an argument"},
        {{"--he=yes"}, "option '--he' doesn't allow an argument"},
        {{"ok.mip", "--version=2"}, "option '--version' doesn't allow an argument"},
        {{"--multi=1", "ok.mip"}, "option '--multi' doesn't allow an argument"},
        {{"--frobnicate", "ok.mip"}, "unrecognized option '--frobnicate'"},
        {{"--frob=1", "ok.mip"}, "unrecognized option '--frob=1'"},
        {{"-z", "ok.mip"}, "unrecognized option '-z'"},
        {{"-qz", "ok.mip"}, "unrecognized option '-z'"},
        // A short option inside a cluster, after a long one with a value.
        {{"--output=x.pcx", "-zq", "ok.mip"}, "unrecognized option '-z'"},
        {{"--quiet", "-Vq", "ok.mip"}, "unrecognized option '-V'"},
        // ... after the long option whose letter it would be, had it one.
        {{"--json", "-Jq", "ok.mip"}, "unrecognized option '-J'"},
        {{"--files-from=list", "-Fq", "ok.mip"}, "unrecognized option '-F'"},
        {{"--format=pcx", "-Eq", "ok.mip"}, "unrecognized option '-E'"},
        {{"--write-palette=t.gpl", "-Pq"}, "unrecognized option '-P'"},
        {{"-o", "", "ok.mip"}, "option '-o' needs a name, not an empty one"},
        {{"--output=", "ok.mip"}, "option '--output' needs a name, not an empty one"},
        {{"--output", "", "ok.mip"}, "option '--output' needs a name, not an empty one"},
        {{"--output-d=", "ok.mip"}, "option '--output-d' needs a name, not an empty one"},
        {{"--files-from=", "ok.mip"}, "option '--files-from' needs a name, not an empty one"},
        {{"-0", "ok.mip"}, "--null is for the names of --files-from"},
        {{"-o", "x.pcx", "-d", "out", "ok.mip"}, "--output and --output-dir cannot be given together"},
        {{"-p", "", "ok.mip"}, "option '-p' needs a name, not an empty one"},
        {{"-mp", "", "ok.mip"}, "option '-p' needs a name, not an empty one"},
        {{"--palette=", "ok.mip"}, "option '--palette' needs a name, not an empty one"},
        {{"-j", "x", "ok.mip"}, "invalid number of jobs: 'x'" + jobs},
        {{"-j", "-1", "ok.mip"}, "invalid number of jobs: '-1'" + jobs},
        {{"-j", "1025", "ok.mip"}, "invalid number of jobs: '1025'" + jobs},
        {{"-j", "2x", "ok.mip"}, "invalid number of jobs: '2x'" + jobs},
        {{"--jobs=", "ok.mip"}, "invalid number of jobs: ''" + jobs},
        {{"-j", "99999999999999999999", "ok.mip"}, "invalid number of jobs: '99999999999999999999'" + jobs},
        // What was typed is shown as names are: no control, C0 or C1, reaches the terminal.
        {{"--format=p\x1b[2J", "ok.mip"}, "invalid format: 'p?[2J' (pcx or png)"},
        {{"--format",
          "\xC2\x9B"
          "2J",
          "ok.mip"},
         "invalid format: '?2J' (pcx or png)"},
        {{"--format=\xE2\x80\xAEgnp", "ok.mip"}, "invalid format: '?gnp' (pcx or png)"},
        {{"-j", "\x1b[2J", "ok.mip"}, "invalid number of jobs: '?[2J'" + jobs},
        {{"--show=8\x1bx2", "ok.mip"}, "invalid size for --show: '8?x2'" + cells},
        {{"--show=65535x1", "ok.mip"}, "invalid size for --show: '65535x1'" + cells},
        {{"--show=80x0", "ok.mip"}, "invalid size for --show: '80x0'" + cells},
        {{"--fr\x1b[2J=1", "ok.mip"}, "unrecognized option '--fr?[2J=1'"},
        {{"-\x1b", "ok.mip"}, "unrecognized option '-?'"},
        {{"--mu\x1b=1", "ok.mip"}, "unrecognized option '--mu?=1'"},
    };
    Folder d;
    d.mip("ok.mip", wall);
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += " '" + a + "'";
        // The locale decides how many question marks appear. In UTF-8 the bytes C2 9B are one
        // control character and E2 80 AE one direction mark, so each sequence becomes a single
        // one. The text has no semicolon: it is an assignment for this one command.
        Ran r = d.run(c.args, "LC_ALL=C.UTF-8 ");
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.err, "mip2pcx: " + c.message + hint) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    // Several cases name a good input and an output as well. The untouched folder shows that the
    // whole command line is checked before anything is converted.
    EXPECT_EQ((std::vector<std::string>{"ok.mip", "sunny.pcx"}), names_in(d.path)) << "a usage error converted";
}

// The threads take the files folder by folder: the messages still come in
// the order the files were given.
TEST(CommandLine, MessagesOfFilesInManyFoldersComeInTheOrderGiven)
{
    Folder d;
    // The empty string at index 1 is a placeholder for the number of jobs, filled in before each
    // run. Anything inserted ahead of it must move that index too.
    std::vector<std::string> args = {"-j", "", "-p", "sunny.pcx"}, good;
    std::string want;
    for (int i = 0; i < 24; ++i) {
        // The folders x, y and z take turns, so neighbours on the command line lie in different
        // ones. Reporting folder by folder would put x/f3 before y/f1, whereas the messages must
        // begin with y/f1.
        const std::string folder = std::string(1, char('x' + i % 3));
        // From the fourth file on the folder already exists and mkdir fails, which does no harm
        // and is not checked.
        mkdir((d / folder).c_str(), 0755);
        const std::string name = folder + "/f" + std::to_string(i) + ".mip";
        // Of every four files the second is invalid, the fourth is never created and the other two
        // are good. Twenty-four files therefore give 6 + 6 failures and 12 pictures.
        if (i % 4 == 1) {
            d.mip(name, {.X = -3, .height = -3});
            want += "mip2pcx: " + name + ": not a MIP picture\n";
        } else if (i % 4 == 3) {
            want += "mip2pcx: " + name + ": not found\n";
        } else {
            d.mip(name, wall, unsigned(i));
            // Cuts off the four characters of .mip, leaving the name the program should give the
            // output.
            good.push_back(name.substr(0, name.size() - 4) + ".pcx");
        }
        args.push_back(name);
    }
    want += "mip2pcx: 12 converted, 12 failed\n";
    for (const char* jobs : {"3", "0", "1"}) {
        // The good outputs of the previous round must go, or they would be refused as existing and
        // add failures to the messages.
        for (const std::string& g : good)
            std::remove((d / g).c_str());
        args[1] = jobs;
        Ran r = d.run(args);
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err, want) << jobs;
        for (const std::string& g : good)
            EXPECT_EQ(decode_pcx(read_file(d / g)).error, "") << jobs << " " << g;
    }
}

TEST(CommandLine, JobCountsAtTheEndsOfTheRangeConvert)
{
    Folder d;
    d.mip("a.mip", wall, 1);
    d.mip("b.mip", wall, 2);
    // 0 and 1024 are the ends of the accepted range. With 1024 there are far more jobs than the
    // two files, which must neither fail nor change the summary.
    for (const char* jobs : {"0", "1024", "1"}) {
        ASSERT_EQ(std::system(("rm -f '" + d / "a.pcx' '" + d / "b.pcx'").c_str()), 0);
        Ran r = d.run({"-j", jobs, "a.mip", "b.mip"});
        EXPECT_EQ(r.status, 0) << jobs;
        EXPECT_EQ(r.err, "mip2pcx: 2 converted, 0 failed\n") << jobs;
        EXPECT_EQ(decode_pcx(read_file(d / "b.pcx")).error, "") << jobs;
    }
}

TEST(CommandLine, ShortFilesAndUnmarkedTablesConvertWithAWarning)
{
    // wall: images of 64 x 64, 32 x 33, 16 x 18 and 8 x 10, 5,520 pixels,
    // the first image 4,096 of them.
    const std::string tail = " pixel bytes missing (file ends early); filled with colour 255\n";
    const std::string unmarked = ": warning: no 256-colour table marker; using its last 768 bytes anyway\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> made;  // each converted, with the table
        // Warnings alone leave the status at 0. Just the case with a missing input sets it to 1.
        int status = 0;
    } cases[] = {
        {{"one.mip"},
         "mip2pcx: one.mip: warning: 1 pixel byte missing (file ends early); filled with colour 255\n",
         {"one.pcx"}},
        {{"short.mip"}, "mip2pcx: short.mip: warning: 1234" + tail, {"short.pcx"}},
        {{"-m", "short.mip"}, "mip2pcx: short.mip: warning: 2658" + tail, {"short.pcx"}},
        {{"-q", "short.mip"}, "mip2pcx: short.mip: warning: 1234" + tail, {"short.pcx"}},
        {{"empty.mip"}, "mip2pcx: empty.mip: warning: 4096" + tail, {"empty.pcx"}},
        {{"late.mip"}, "", {"late.pcx"}},  // short only in the images a single export leaves out
        {{"-m", "late.mip"}, "mip2pcx: late.mip: warning: 520" + tail, {"late.pcx"}},
        {{"-j", "3", "ok.mip", "short.mip", "late.mip", "-m", "none.mip"},
         "mip2pcx: short.mip: warning: 2658" + tail + "mip2pcx: late.mip: warning: 520" + tail +
             "mip2pcx: none.mip: not found\nmip2pcx: 3 converted, 1 failed\n",
         {"ok.pcx", "short.pcx", "late.pcx"},
         1},
        {{"-p", "bare.pal", "ok.mip"}, "", {"ok.pcx"}},  // the raw table of 768 bytes needs no marker
        {{"-p", "cut.pcx", "ok.mip"}, "mip2pcx: cut.pcx" + unmarked, {"ok.pcx"}},
        {{"-q", "-p", "other.pcx", "short.mip"},
         "mip2pcx: other.pcx" + unmarked + "mip2pcx: short.mip: warning: 1234" + tail,
         {"short.pcx"}},
    };
    Folder d;
    // The pixels of all four images in a row, from which the short files below take their
    // beginnings.
    Bytes pixels = mip_pixels(64, 64, 4, 5, 4, 189);
    d.mip("ok.mip", wall);
    // Leaves 4096 - 1234 = 2862 bytes. A single export therefore lacks 1234, and a stacked one
    // 5520 - 2862 = 2658.
    write_file(d / "short.mip", mip_file(wall, Bytes(pixels.begin(), pixels.begin() + 4096 - 1234)));
    write_file(d / "empty.mip", mip_header(wall));
    // 5000 bytes cover the first image's 4096, so a single export has nothing to warn about.
    // Stacked, 5520 - 5000 = 520 are missing.
    write_file(d / "late.mip", mip_file(wall, Bytes(pixels.begin(), pixels.begin() + 5000)));
    write_file(d / "one.mip", mip_file(wall, Bytes(pixels.begin(), pixels.begin() + 4095)));
    write_file(d / "bare.pal", d.table);
    Bytes cut = d.table;
    cut.insert(cut.begin(), 0);  // one byte too many for a raw table, and no marker
    write_file(d / "cut.pcx", cut);
    // The table comes after 300 bytes of 0x55, so the byte just before it is not the 0x0C that
    // marks a 256-colour table in PCX.
    Bytes other(300 + d.table.size(), 0x55);
    std::copy(d.table.begin(), d.table.end(), other.begin() + 300);
    write_file(d / "other.pcx", other);
    // The check after the loop reads the short.pcx that the last case leaves. That case must
    // therefore remain a single export of short.mip; a stacked one would have another size.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += " '" + a + "'";
        for (const char* out : {"short.pcx", "ok.pcx", "late.pcx", "empty.pcx", "one.pcx"})
            std::remove((d / out).c_str());
        Ran r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.err) << line;
        for (const std::string& out : c.made) {
            Pcx p = decode_pcx(read_file(d / out));
            EXPECT_EQ(p.error, "") << line << ": " << out;
            // One expected table serves all cases, because each reference picture used here ends
            // in the same 768 bytes, whatever comes before them.
            EXPECT_EQ(p.table, d.table) << line << ": " << out;
        }
    }
    // What the short file lacks is colour 255, as without the warning.
    Pcx p = decode_pcx(read_file(d / "short.pcx"));
    // Stops the test if the size is wrong, since the ranges below reach 4096 pixels into the
    // picture.
    ASSERT_EQ(p.pixels.size(), 64u * 64u);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 4096 - 1234, p.pixels.begin()));
    EXPECT_EQ(std::count(p.pixels.begin() + 4096 - 1234, p.pixels.end(), 255), 1234);
}

TEST(CommandLine, PicturesPast32767PixelsConvertWithAWarningForSignedReaders)
{
    // 32767 is the largest value of a signed 16-bit number. The cases come in pairs on either side
    // of it, for width and for rows.
    const std::string why =
        " (more than 32767): valid PCX, but some readers take the header's sizes as signed and refuse it\n";
    struct Case {
        const char* what;
        MipShape m;
        const char* mode;
        std::string err;
        // The size expected in the picture. The rows are the header height plus two: 32765 gives
        // 32767 without a warning, and 32766 gives 32768 with one.
        int64_t X, Z;
    } cases[] = {
        {"32767 wide", {.X = 32767, .height = -1}, "-s", "", 32767, 1},
        {"32768 wide", {.X = 32768, .height = -1}, "-s", "mip2pcx: in.mip: warning: 32768 pixels wide" + why, 32768, 1},
        {"32767 rows", {.X = 1, .height = 32765}, "-s", "", 1, 32767},
        {"32768 rows", {.X = 1, .height = 32766}, "-s", "mip2pcx: in.mip: warning: 32768 rows high" + why, 1, 32768},
        {"the first image alone, low enough", {.X = 2, .height = 29998, .count = 2}, "-s", "", 2, 30000},
        {"all images stacked, too tall",
         {.X = 2, .height = 29998, .count = 2},
         "-m",
         "mip2pcx: in.mip: warning: 45001 rows high" + why,
         2,
         30000 + 15001},
    };
    // Every case uses the names in.mip and in.pcx, so each needs a fresh folder.
    for (const Case& c : cases) {
        Folder d;
        d.mip("in.mip", c.m);
        // -q must not silence these warnings, and they do not change the status either.
        Ran r = d.run({c.mode, "-q", "in.mip"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        Pcx p = decode_pcx(read_file(d / "in.pcx"));
        EXPECT_EQ(p.error, "") << c.what;
        EXPECT_EQ(p.X, c.X) << c.what;
        EXPECT_EQ(p.Z, c.Z) << c.what;
    }
}

TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail)
{
    struct Case {
        const char* option;
        // Writing to /dev/full fails as on a full disk, while >&- starts the program with its
        // standard output closed. The two give different system errors, and both must reach the
        // user.
        const char* redirect;
        std::string err;
    } cases[] = {
        {"--help", ">/dev/full", "mip2pcx: write error: No space left on device\n"},
        {"--version", ">/dev/full", "mip2pcx: write error: No space left on device\n"},
        {"-h", ">&-", "mip2pcx: write error: Bad file descriptor\n"},
    };
    Folder d;
    for (const Case& c : cases) {
        // The shell given as the program runs the real one with its output
        // sent where it cannot be written.
        const std::string script = std::string("exec \"$0\" ") + c.option + " " + c.redirect;
        // With sh -c the argument after the script becomes $0, here the program's path. The exec
        // replaces the shell, so the status and messages are the program's own.
        Ran r = run_program(d.path, {"-c", script, MIP2PCX_BINARY}, "", "", "/bin/sh");
        EXPECT_EQ(r.status, 1) << c.option << c.redirect;
        EXPECT_EQ(r.err, c.err) << c.option << c.redirect;
    }
}

TEST(CommandLine, HelpAndVersion)
{
    Folder d;
    Ran h = d.run({"--help"});
    EXPECT_EQ(h.status, 0);
    // rfind with a start position of 0 can match nowhere but at the beginning, so this checks how
    // the text starts without searching the rest.
    EXPECT_EQ(h.out.rfind("Usage: mip2pcx [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(h.err, "");
    // What a user cannot guess: the dialogue wants no option either (-m alone
    // is a usage error), the dashes, the range of jobs, what -q keeps.
    for (const char* told :
         {"With no arguments at all, talk", "A FILE of - is standard input",
          "- is\n                          standard output, unless it is a terminal", "0 to 1024",
          "warnings and failures still show", "never an input", "MIP2PCX_SOUND=speaker|console|card|bell|none"})
        EXPECT_NE(h.out.find(told), std::string::npos) << "--help does not tell: " << told << "\n" << h.out;
    // GNU's form: the version line, then the copyright and the licence.
    Ran v = d.run({"--version"});
    EXPECT_EQ(v.status, 0);
    // The whole text is compared, so a new version number or year has to be changed here as well.
    EXPECT_EQ(v.out,
              "mip2pcx 2.0\n"
              "Copyright (C) 2026 The mip2pcx developers.\n"
              "License MIT: the MIT License <https://opensource.org/licenses/MIT>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n");
    // Windows' /? asks for the help there; here it is a file's name, as any
    // other program on Linux takes it.
    Ran q = d.run({"/?"});
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "mip2pcx: /?: not found\n");
}

TEST(CommandLine, ASignalLeavesNoPartialOutput)
{
    Folder d;
    d.mip("wall.mip", wall);
    // The signal comes while the picture is open and unfinished: the rest
    // of its input has not come yet.
    const int status = run_script(d.path,
                                  "mkfifo feed\n"
                                  "\"$0\" -q -o wall.pcx - < feed & p=$!\n"
                                  "exec 3>feed\n"
                                  "head -c 100 wall.mip >&3\n" +
                                      until_output_open + "kill -TERM $p; wait $p; s=$?; exec 3>&-; exit $s");
    // A shell reports a process ended by a signal as 128 plus its number, and SIGTERM is 15, so
    // 143 is expected. The pipe itself stays in the folder; a wall.pcx or temporary file must not.
    EXPECT_EQ(status, 128 + 15);
    EXPECT_EQ((std::vector<std::string>{"feed", "sunny.pcx", "wall.mip"}), names_in(d.path));
}
