// The dialogue, as a person at a terminal and as a script see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "pty.h"
#include "support.h"

namespace {

// The screen tests compare these bytes exactly, as UTF-8. The first line also serves the terminal
// tests as the sign that a screen is being drawn again, so it must stay unlike anything else the
// dialogue prints.
const std::string banner_lines[7] = {
    "╔═══════════════════════════════════════════════╗", "║       MIP >>> PCX  converter by Wendor.       ║",
    "║                 version 2.0                   ║", "╠═══════════════════════════════════════════════╣",
    "║  https://mip2pcx.example/                     ║", "║         This is your LAST chance  !!!         ║",
    "╚═══════════════════════════════════════════════╝",
};

// The screens as written to a file or a pipe: no control sequences.
std::string banner()
{
    std::string b;
    for (const std::string& line : banner_lines)
        b += line + "\r\n";
    // Each line ends in a return and a line feed, but the blank line below the banner is a lone
    // line feed. The exact comparisons depend on that difference.
    return b + "\n";
}

// Names go in as the dialogue is expected to show them, already sorted and with unprintable bytes
// replaced. Nothing is sorted or replaced here, so a caller's wrong order makes the test fail.
std::string listing(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += n + "\r\n";
    return s;
}

// The text runs from the banner up to the prompt with nothing after it. A test can therefore
// append what follows directly, be it the farewell, an error message or the next screen.
std::string input_screen(const std::vector<std::string>& mips)
{
    return banner() + "You have these MIP files in the directory...\r\n\r\n" + listing(mips) +
           "...end of list.\r\n\nEnter INPUT filename, or `*` to EXIT: ";
}

// This one lists PCX files instead of MIP files. In a fresh folder that is sunny.pcx alone, and a
// file left by an earlier case in the same folder would show up here and break the match.
std::string output_screen(const std::vector<std::string>& pcxs)
{
    return banner() + "You have these PCX files in the directory...\r\n\r\n" + listing(pcxs) +
           "...end of list.\r\n\nEnter OUTPUT filename, or `*` to EXIT: ";
}

// Built while the program starts, by calling banner(). That works because banner_lines is defined
// earlier in this same source file and so is initialised first; moving this above it would read
// strings not yet constructed.
const std::string analysed = banner() + "Analysing MIP file...\r\n DONE.\r\n\n";
// Ends at the prompt, so an echoed key or the word for the chosen mode follows it directly, as in
// export_screen + "single".
const std::string export_screen = banner() + "Would you like a single-image / multi-image export (s/m): ";
const std::string farewell = "\r\nBYE BYE and have a good day...\r\n\n";

// Gives the percentages that a phase of so many rows must print, each rewriting the same screen
// line after a return. The share is rounded up, so the first row already shows at least 1 and the
// last shows exactly 100.
std::string progress(int rows)
{
    std::string s;
    int last = 0;
    for (int r = 1; r <= rows; ++r) {
        // With 64 rows, row 1 gives (100 + 63) / 64 = 2 and row 2 gives 263 / 64 = 4. With a
        // single row the only value is 100.
        int percent = (r * 100 + rows - 1) / rows;
        // A value that repeats is printed once. With 125 rows, row 4 gives 524 / 125 = 4 and row 5
        // gives 624 / 125 = 4, so row 5 adds nothing. Starting from 0 guarantees that the first
        // row is printed.
        if (percent != last)
            s += "\r " + std::to_string(percent) + "% ";
        last = percent;
    }
    return s;
}

// The rows are counted twice, once while the image is made and once while it is compressed, so
// both phases show the same percentages. The header and the colour table show none, yet the colour
// table's DONE still starts with a return.
std::string phases(int rows)
{
    return "Creating PCX image...\r\n" + progress(rows) + "\r DONE.\r\n\n" +
           "Creating PCX file header...\r\n DONE.\r\n\n" + "Compressing PCX image...\r\n" + progress(rows) +
           "\r DONE.\r\n\n" + "Copying color table...\r\n\r DONE.\r\n\n";
}

// The header height is two less than the rows of pixels: 62 here goes with the 64 rows that Folder
// writes. The other fixtures keep to the same rule, such as 398 with 400 rows and -1 with a single
// row.
const MipShape wall{.X = 64, .height = 62, .count = 4};
// What a run records when its only events are one successful conversion. A refusal or a failure
// shows up as "ring 800" instead, so comparing with this also proves that nothing was refused on
// the way.
const std::vector<std::string> success = {"ring 1300", "ring 1300", "wait 1 s"};

// The working folder of a test: the base class's folder, in which the tests expect a sunny.pcx,
// plus one valid MIP file. Tests that need another state remove or rename these files before they
// start the dialogue.
struct Folder : PictureFolder {
    Folder() { write_file(*this / "wall.mip", mip_file(wall, mip_pixels(64, 64, 4, 11, 3, 190))); }
    // The record lies inside the folder under test, so every check of the folder's names has to
    // list .record or erase it first.
    std::string record() const { return *this / ".record"; }
    // The dialogue with its answers piped in, the screen in a file.
    Ran talk(const std::string& answers, const std::string& prefix = "") const
    {
        // Without this, a run that records nothing could be judged by the signals of the run
        // before it in the same folder.
        std::remove(record().c_str());
        // The prefix is shell text placed after LC_ALL is exported, so it can override the locale
        // or set a limit for this run alone. It must end in a semicolon because another export
        // follows it.
        return run_program(path, {}, answers,
                           " export LC_ALL=C.UTF-8;" + prefix + " export MIP2PCX_RECORD='" + record() + "';",
                           MIP2PCX_RECORDED, true);
    }
    // Tells about the latest talk() only, because each talk() deletes the record before it runs.
    std::vector<std::string> signals() const { return signals_in(record()); }
    // What the command line makes of the same file.
    Bytes converted(const char* mode) const
    {
        // The result goes to a folder of its own, so that the comparison neither adds a name to
        // the folder under test nor overwrites the dialogue's own out.pcx. The input is fixed to
        // wall.mip, so a test that renames or replaces that file cannot use this.
        TempDir other;
        run_program(path, {mode, "-q", "-f", "-o", other / "x.pcx", "wall.mip"});
        return read_file(other / "x.pcx");
    }
};

size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    // The search resumes one character further on, not after the match, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

// The whole transcript is compared, not searched, so any extra or missing byte on any screen fails
// here. The other tests mostly look for single parts of it.
TEST(Dialogue, AScriptedConversionShowsEveryScreenAndRingsTwice)
{
    Folder d;
    Ran r = d.talk("wall.mip\nout.pcx\nm\n*\n");
    // Leaving through `*` ends with status 1, even after a successful conversion; the other tests
    // of a normal farewell expect the same.
    EXPECT_EQ(r.status, 1);
    // The multi-image export of wall.mip has 125 rows: 64 of the first image, as the single-image
    // test shows, and 61 of the three smaller ones.
    EXPECT_EQ(r.out, input_screen({"wall.mip"}) + analysed + output_screen({"sunny.pcx"}) + export_screen +
                         "multi\r\n\n" + phases(125) + input_screen({"wall.mip"}) + farewell);
    EXPECT_EQ(d.signals(), success);
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-m"));
    // The exact list of names shows both that the picture was made and that the scratch file is
    // gone.
    EXPECT_EQ((std::vector<std::string>{".record", "out.pcx", "sunny.pcx", "wall.mip"}), names_in(d.path))
        << "convert.bin is left over";
}

TEST(Dialogue, SingleImageExportEqualsTheCommandLine)
{
    Folder d;
    Ran r = d.talk("wall.mip\nout.pcx\ns\n*\n");
    EXPECT_NE(r.out.find(export_screen + "single\r\n\n" + phases(64)), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s"));
}

// One row is the smallest picture the dialogue accepts; a header height one lower, -2, is refused
// as a file without rows in a later test.
TEST(Dialogue, AOneRowStripConvertsInBothModes)
{
    Folder d;
    write_file(d / "strip.mip", mip_file({.X = 8, .height = -1, .count = 4}, mip_pixels(8, 1, 4, 5)));
    struct Case {
        const char* key;
        const char* mode;
        std::string rest;
        // In multi mode each of the three further images adds two rows, giving 1 + 2 + 2 + 2 = 7.
        // The percentages expected are then 15, 29, 43, 58, 72, 86 and 100. In single mode the one
        // row goes straight to 100.
        int rows;
    } cases[] = {{"s", "-s", "single\r\n\n", 1}, {"m", "-m", "multi\r\n\n", 1 + 2 + 2 + 2}};
    for (const Case& c : cases) {
        // Both modes write the same name, and an output name that exists is refused. Without the
        // removal the second case would never reach its conversion.
        std::remove((d / "out.pcx").c_str());
        Ran r = d.talk(std::string("strip.mip\nout.pcx\n") + c.key + "\n*\n");
        EXPECT_NE(r.out.find(analysed), std::string::npos) << c.mode << ": " << r.out;
        EXPECT_NE(r.out.find(export_screen + c.rest + phases(c.rows)), std::string::npos) << c.mode << ": " << r.out;
        EXPECT_EQ(d.signals(), success) << c.mode;
        // converted() reads only wall.mip, so the command line's result for the strip is made
        // here, again outside the folder under test.
        TempDir other;
        run_program(d.path, {c.mode, "-q", "-o", other / "x.pcx", "strip.mip"});
        const Bytes made = read_file(d / "out.pcx");
        EXPECT_EQ(made, read_file(other / "x.pcx")) << c.mode;
        EXPECT_EQ(decode_pcx(made).Z, c.rows) << c.mode;
    }
}

TEST(Dialogue, AnImageCountBelowOneGivesTheFirstImageInBothModesAsTheCommandLine)
{
    Folder d;
    // The file holds the pixels of one image only, in line with a count of 0. The expected picture
    // is exactly these bytes in both modes, so neither lost nor added rows would pass.
    const Bytes pixels = mip_pixels(8, 8, 1, 5);
    write_file(d / "zero.mip", mip_file({.X = 8, .height = 6, .count = 0}, pixels));
    for (const char* key : {"s", "m"}) {
        std::remove((d / "out.pcx").c_str());
        Ran r = d.talk(std::string("zero.mip\nout.pcx\n") + key + "\n*\n");
        EXPECT_NE(r.out.find(analysed), std::string::npos) << key << ": " << r.out;
        EXPECT_EQ(d.signals(), success) << key;
        const Pcx p = decode_pcx(read_file(d / "out.pcx"));
        EXPECT_EQ(p.error, "") << key;
        EXPECT_EQ(p.pixels, pixels) << key;  // its pixels, not rows of colour 255
    }
}

// Every script ends in `*`, so after its refusals each run must still reach the farewell. A
// refused input name waits one second and a refused output name two, while a refused export key
// rings without waiting.
TEST(Dialogue, RefusedAnswersRingAndAskAgain)
{
    struct Case {
        const char* what;
        std::string answers;
        std::string shown;  // must appear in the transcript
        // The export key case sends S, M, an empty line and x before the valid s, which makes four
        // rings of 800. The line feed after a refused letter must not count as a further answer,
        // or there would be more; only the line that is empty is refused for itself.
        std::vector<std::string> signals;
    } cases[] = {
        {"a missing input name",
         "nothere\n*\n",
         " Not available !!!\r\n" + input_screen({"wall.mip"}),
         {"ring 800", "wait 1 s"}},
        {"an empty input line",
         "\n*\n",
         "EXIT:  Not available !!!\r\n" + input_screen({"wall.mip"}),
         {"ring 800", "wait 1 s"}},
        {"a directory", "dir.mip\n*\n", " Not available !!!\r\n", {"ring 800", "wait 1 s"}},
        {"an existing output",
         "wall.mip\nsunny.pcx\n*\n",
         " It is already present in the directory !!!\r\n" + output_screen({"sunny.pcx"}),
         {"ring 800", "wait 2 s"}},
        {"an empty output line",
         "wall.mip\n\n*\n",
         "EXIT:  No name given !!!\r\n" + output_screen({"sunny.pcx"}),
         {"ring 800", "wait 2 s"}},
        {"an existing output that is no PCX",
         "wall.mip\nwall.mip\n*\n",
         " It is already present in the directory !!!\r\n",
         {"ring 800", "wait 2 s"}},
        {"the scratch file's name",
         "wall.mip\nconvert.bin\n*\n",
         " That name belongs to the scratch file convert.bin !!!\r\n" + output_screen({"sunny.pcx"}),
         {"ring 800", "wait 2 s"}},
        {"the scratch file's name in another case",
         "wall.mip\nConvert.BIN\n*\n",
         " That name belongs to the scratch file convert.bin !!!\r\n",
         {"ring 800", "wait 2 s"}},
        {"the scratch file's name with its folder",
         "wall.mip\n./convert.bin\n*\n",
         " That name belongs to the scratch file convert.bin !!!\r\n",
         {"ring 800", "wait 2 s"}},
        {"export keys other than s and m",
         "wall.mip\nnew.pcx\nS\nM\n\nx\ns\n*\n",
         export_screen + "S" + export_screen + "M" + export_screen + export_screen + "x" + export_screen + "single",
         {"ring 800", "ring 800", "ring 800", "ring 800", "ring 1300", "ring 1300", "wait 1 s"}},
    };
    Folder d;
    // Gives the directory case something to name. The other cases list wall.mip alone although
    // this name ends in .mip too, so they also check that a directory is left out of the listing.
    mkdir((d / "dir.mip").c_str(), 0777);
    // All cases share one folder. Only the last one converts, and the new.pcx it leaves would
    // appear in the output listing that earlier cases expect to hold sunny.pcx alone, so a new
    // case belongs before it.
    for (const Case& c : cases) {
        Ran r = d.talk(c.answers);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.what << "\n" << r.out;
        // std::string::substr throws when the start lies past the end. Taking the smaller of the
        // two sizes makes a transcript shorter than the farewell start at 0 and fail as a plain
        // mismatch.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), farewell.size())), farewell) << c.what;
        EXPECT_EQ(d.signals(), c.signals) << c.what;
    }
}

TEST(Dialogue, AnAnswerNoNameCanBeIsRefusedAtOnceAndTheRestOfItsLineSkipped)
{
    // Linux allows a path 4096 bytes, so 5000 is too long wherever the line is used.
    const std::string long_line(5000, 'x');  // past the path limit
    struct Case {
        const char* what;
        // A NUL is added as std::string(1, '\0') because a plain literal joined to a string stops
        // at its first NUL, and the rest of the answer would be lost before it was sent.
        std::string answers;
        std::string shown;  // must appear in the transcript
        std::vector<std::string> signals;
        // Whether out.pcx must exist afterwards. In the first case the names after the refused
        // line still lead to a picture, which shows that only the rest of that one line was
        // skipped.
        bool converted;
    } cases[] = {
        {"an input line longer than any name, its rest skipped",
         long_line + "\nwall.mip\nout.pcx\ns\n*\n",
         "EXIT:  Too long for a name !!!\r\n" + input_screen({"wall.mip"}),
         {"ring 800", "wait 1 s", "ring 1300", "ring 1300", "wait 1 s"},
         true},
        {"an output line longer than any name",
         "wall.mip\n" + long_line + "\n*\n",
         "EXIT:  Too long for a name !!!\r\n" + output_screen({"sunny.pcx"}),
         {"ring 800", "wait 2 s"},
         false},
        {"a line that goes on past the limit and then ends the input",
         "wall.mip\n" + long_line,
         "EXIT:  Too long for a name !!!\r\n" + output_screen({"sunny.pcx"}) + farewell,
         {"ring 800", "wait 2 s"},
         false},
        {"an output name with a NUL in it",
         "wall.mip\nout.pcx" + std::string(1, '\0') + "zzz\n*\n",
         "EXIT:  Not a name: it holds a NUL !!!\r\n" + output_screen({"sunny.pcx"}),
         {"ring 800", "wait 2 s"},
         false},
        {"an input name with a NUL in it",
         "wall.mip" + std::string(1, '\0') + "\n*\n",
         "EXIT:  Not a name: it holds a NUL !!!\r\n" + input_screen({"wall.mip"}),
         {"ring 800", "wait 1 s"},
         false},
        {"an export key on a line longer than any name",
         "wall.mip\nout.pcx\n" + long_line + "\ns\n*\n",
         export_screen + export_screen + "single",
         {"ring 800", "ring 1300", "ring 1300", "wait 1 s"},
         true},
    };
    Folder d;
    for (const Case& c : cases) {
        Ran r = d.talk(c.answers);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.what << "\n" << r.out.substr(0, 3000);
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), farewell.size())), farewell) << c.what;
        // A hundred characters of the refused line are enough to tell an echo of it from ordinary
        // text, even if only a part of the line were printed.
        EXPECT_EQ(r.out.find(long_line.substr(0, 100)), std::string::npos) << c.what << ": echoed";
        EXPECT_EQ(d.signals(), c.signals) << c.what;
        EXPECT_EQ(file_exists(d / "out.pcx"), c.converted) << c.what;
        // The next case expects an output listing with sunny.pcx alone, and out.pcx must be free
        // again for the case that converts last.
        std::remove((d / "out.pcx").c_str());
    }
}

TEST(Dialogue, AnInputThatNeverEndsALineIsRefusedAndEnds)
{
    Folder d;
    // /dev/zero: one line of NULs without end. Refused once, its rest
    // passed over up to a bound, then taken as the end of the input.
    EXPECT_EQ(run_script(d.path,
                         "export LC_ALL=C.UTF-8 MIP2PCX_RECORD=.record; exec timeout 60 \"$0\" </dev/zero >screen 2>&1",
                         MIP2PCX_RECORDED),
              1)
        << "124: still reading after a minute";
    // The shell wrote the screen to a file in the folder. Its name does not end in .mip, so it
    // stays out of the listing expected below.
    const Bytes b = read_file(d / "screen");
    const std::string out(b.begin(), b.end());
    EXPECT_NE(out.find("EXIT:  Too long for a name !!!\r\n" + input_screen({"wall.mip"}) + farewell), std::string::npos)
        << out;
    // A single refusal: had the rest of the endless line been taken as new answers, each would
    // have rung and waited again.
    EXPECT_EQ(d.signals(), (std::vector<std::string>{"ring 800", "wait 1 s"}));
}

// Only the first character matters for leaving: "*.mip" and "*anything" leave as `*` does. The end
// of input has the same effect at the input prompt, the output prompt and the export prompt.
TEST(Dialogue, StarOrTheEndOfInputSaysFarewell)
{
    struct Case {
        std::string answers, before;
    } cases[] = {
        {"*.mip\n", input_screen({"wall.mip"})},
        {"*", input_screen({"wall.mip"})},
        {"", input_screen({"wall.mip"})},
        {"wall.mip\n*anything\n", output_screen({"sunny.pcx"})},
        {"wall.mip\n", output_screen({"sunny.pcx"})},
        {"wall.mip\nnew.pcx\n", export_screen},
    };
    Folder d;
    for (const Case& c : cases) {
        Ran r = d.talk(c.answers);
        EXPECT_EQ(r.status, 1) << c.answers;
        // Has to be an ASSERT: the subtraction below is unsigned, and a transcript that is too
        // short would turn it into a huge start and make substr throw.
        ASSERT_GE(r.out.size(), c.before.size() + farewell.size()) << c.answers;
        EXPECT_EQ(r.out.substr(r.out.size() - c.before.size() - farewell.size()), c.before + farewell) << c.answers;
        // Leaving is no error, so nothing rings and nothing waits, at whichever prompt it happens.
        EXPECT_TRUE(d.signals().empty()) << c.answers;
    }
    // The last case names an output but ends before a mode is chosen, and by then no file may have
    // been made under that name.
    EXPECT_FALSE(file_exists(d / "new.pcx"));
}

// These endings are final: the script still holds an output name, a key and `*`, yet the expected
// text is the very last of the transcript, with neither a new screen nor the farewell after it.
TEST(Dialogue, AnUnusableMipFileOrReferencePictureEndsTheProgram)
{
    struct Case {
        const char* what;
        const char* input;
        Bytes sunny;  // empty: none
        std::string ending;
        // The default lets most rows leave this out; the row that gives it checks that the message
        // shows the name as it is in the folder, in capitals.
        const char* sunny_name = "sunny.pcx";
    } cases[] = {
        {"a bad header", "bad.mip", reference_picture(test_table()),
         "Analysing MIP file...\r\n\r\nOops, something is wrong with that file..."},
        {"a header height of -2: no rows", "norows.mip", reference_picture(test_table()),
         "Analysing MIP file...\r\n\r\nOops, something is wrong with that file..."},
        {"no reference picture",
         "wall.mip",
         {},
         "Analysing MIP file...\r\n\r\nI need SUNNY.PCX for color table...\r\n"},
        {"a reference picture too short", "wall.mip", Bytes(767, 1),
         "\r\nI need SUNNY.PCX for color table...\r\nsunny.pcx: shorter than a colour table of 768 bytes\r\n"},
        {"a reference picture too short, in capitals", "wall.mip", Bytes(767, 1),
         "\r\nI need SUNNY.PCX for color table...\r\nSUNNY.PCX: shorter than a colour table of 768 bytes\r\n",
         "SUNNY.PCX"},
    };
    for (const Case& c : cases) {
        Folder d;
        // The fixture's own picture has to go first. Otherwise a case without one would still find
        // it, and the case in capitals would have two names differing only in case.
        std::remove((d / "sunny.pcx").c_str());
        if (!c.sunny.empty())
            write_file(d / c.sunny_name, c.sunny);
        write_file(d / "bad.mip", mip_header({.X = 8, .height = 8, .imgval = 10, .datapos = 7}));  // start 0
        // The 64 bytes of pixels are present, so it is the header height alone that makes the file
        // unusable.
        write_file(d / "norows.mip", mip_file({.X = 8, .height = -2}, Bytes(64, 1)));
        Ran r = d.talk(std::string(c.input) + "\nout.pcx\nm\n*\n");
        EXPECT_EQ(r.status, 1) << c.what;
        ASSERT_GE(r.out.size(), c.ending.size()) << c.what;
        EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << c.what;
    }
    // A bad header is reported even when the reference picture is missing too.
    Folder d;
    // With both faults present the message about the file must win. The script ends after the
    // input name because nothing more should be asked.
    std::remove((d / "sunny.pcx").c_str());
    write_file(d / "bad.mip", mip_header({.X = 0, .height = 8}));
    Ran r = d.talk("bad.mip\n");
    EXPECT_NE(r.out.find("Oops, something is wrong with that file..."), std::string::npos);
}

// The expected picture is made in the same folder after the renaming, so the command line has to
// find Sunny.PCX as well.
TEST(Dialogue, TheReferencePictureIsFoundWhateverItsCase)
{
    Folder d;
    std::rename((d / "sunny.pcx").c_str(), (d / "Sunny.PCX").c_str());
    Ran r = d.talk("wall.mip\nout.pcx\nm\n*\n");
    EXPECT_EQ(d.signals(), success) << r.out;
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-m"));
}

TEST(Dialogue, NamesLongerThan19CharactersAreTakenWhole)
{
    Folder d;
    // The two names have 30 and 31 characters. As wall.mip no longer exists, the result is only
    // decoded here and not compared with converted().
    std::rename((d / "wall.mip").c_str(), (d / "a_rather_long_texture_name.mip").c_str());
    Ran r = d.talk("a_rather_long_texture_name.mip\nan_even_longer_picture_name.pcx\ns\n*\n");
    EXPECT_EQ(d.signals(), success) << r.out;
    EXPECT_EQ(decode_pcx(read_file(d / "an_even_longer_picture_name.pcx")).error, "");
}

// Unlike an unusable MIP file or reference picture, these failures return to the input screen.
// Some are told before the output name is asked and others only after the export key, which is why
// the scripts differ in length.
TEST(Dialogue, AFailedConversionSaysWhyLeavesNothingAndGoesOn)
{
    struct Case {
        const char* what;
        std::string answers;
        // The limit for the full disk is set in the shell that starts the dialogue, so it does not
        // hinder the test itself from writing the larger big.mip. That picture's 160000 pixels
        // exceed 40 blocks, whether the shell counts them as 512 or 1024 bytes.
        std::string prefix;
        std::string line;
        std::vector<std::string> keep;  // the folder afterwards, besides the fixture
    } cases[] = {
        {"the user's own convert.bin, told before the output name is asked",
         "wall.mip\n*\n",
         "",
         "Analysing MIP file...\r\n\r\n Cannot create convert.bin: a file of that name is already here !!!\r\n",
         {"convert.bin"}},
        {"an unreadable input",
         "/proc/self/mem\n*\n",
         "",
         "\r\n Cannot read /proc/self/mem: Input/output error !!!\r\n",
         {}},
        {"an output that cannot be created",
         "wall.mip\nnodir/x.pcx\nm\n*\n",
         "",
         "\r\n Cannot create nodir/x.pcx: No such file or directory !!!\r\n",
         {}},
        {"a full disk",
         "big.mip\nout.pcx\ns\n*\n",
         "ulimit -f 40;",
         "\r\n Cannot write convert.bin: File too large !!!\r\n",
         {}},
        {"a picture too wide for PCX, told before the output name is asked",
         "wide.mip\n*\n",
         "",
         "Analysing MIP file...\r\n\r\n Cannot convert wide.mip: too large for PCX: 65536 pixels wide, at most "
         "65535 !!!\r\n",
         {}},
        {"all images too many rows for PCX, told after the export key",
         "tall.mip\nout.pcx\nm\n*\n",
         "",
         export_screen + "multi\r\n\n\r\n Cannot convert tall.mip: too large for PCX: 75004 rows or more, at most "
                         "65536 !!!\r\n",
         {}},
        {"a picture whose product cuts to a negative number in 32 bits, too wide",
         "neg.mip\n*\n",
         "",
         "Analysing MIP file...\r\n\r\n Cannot convert neg.mip: too large for PCX: 70000 pixels wide, at most "
         "65535 !!!\r\n",
         {}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, because the exact names left behind are compared and one
        // case starts with a convert.bin of its own.
        Folder d;
        write_file(d / "big.mip", mip_file({.X = 400, .height = 398}, mip_pixels(400, 400, 1, 5)));
        // A header without pixels is enough for this file and the two after it, since they are
        // refused for their size before any pixel is needed.
        write_file(d / "wide.mip", mip_header({.X = 65536, .height = 0}));
        // The first image has 50002 rows and fits under 65536. Together with 25002 for the second
        // that makes the 75004 of the message, so this file can only fail once all images are
        // asked for.
        write_file(d / "tall.mip", mip_header({.X = 1, .height = 50000, .count = 2}));
        // Cut to 32 signed bits the product becomes -1494967296, which a simple check for "too
        // large" would let pass. The message must name the real width instead.
        write_file(d / "neg.mip", mip_header({.X = 70000, .height = 40000}));  // 2.8e9: negative in 32 bits
        if (!c.keep.empty())
            write_file(d / "convert.bin", {'m', 'i', 'n', 'e'});
        Ran r = d.talk(c.answers, c.prefix);
        EXPECT_EQ(r.status, 1) << c.what;
        // After the reason comes a fresh input screen with every MIP file listed, and then the
        // farewell: the dialogue went on and read its next answer.
        EXPECT_NE(r.out.find(c.line + input_screen({"big.mip", "neg.mip", "tall.mip", "wall.mip", "wide.mip"}) +
                             farewell),
                  std::string::npos)
            << c.what << "\n"
            << r.out;
        EXPECT_EQ(d.signals(), (std::vector<std::string>{"ring 800", "wait 2 s"})) << c.what;
        std::vector<std::string> want = {".record",  "big.mip",  "neg.mip", "sunny.pcx",
                                         "tall.mip", "wall.mip", "wide.mip"};
        // The kept names are added at the end and then sorted into place, since names_in is
        // compared in sorted order: convert.bin belongs between big.mip and neg.mip.
        want.insert(want.end(), c.keep.begin(), c.keep.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(d.path), want) << c.what;
        if (!c.keep.empty()) {
            // Finding the name is not enough: the content shows that the user's file was neither
            // emptied nor replaced.
            EXPECT_EQ(read_file(d / "convert.bin"), (Bytes{'m', 'i', 'n', 'e'})) << c.what;
        }
    }
}

TEST(Dialogue, TheBannerFollowsTheLocalesCharacterSet)
{
    struct Case {
        // talk() exports LC_ALL, which outranks LC_CTYPE and LANG. A case that wants LANG to
        // decide must therefore unset both first.
        const char* locale;
        std::string banner;
    } cases[] = {
        {"unset LC_ALL LC_CTYPE; export LANG=C.UTF-8;", banner()},
        {"unset LC_ALL LC_CTYPE; export LANG=C;",
         "+===============================================+\r\n"
         "|       MIP >>> PCX  converter by Wendor.       |\r\n"
         "|                 version 2.0                   |\r\n"
         "+===============================================+\r\n"
         "|  https://mip2pcx.example/                     |\r\n"
         "|         This is your LAST chance  !!!         |\r\n"
         "+===============================================+\r\n\n"},
        {"export LC_ALL=POSIX;", ""},  // the same as C
    };
    // The POSIX locale is another name for C, so its case takes the plain ASCII banner from the
    // row before.
    cases[2].banner = cases[1].banner;
    Folder d;
    for (const Case& c : cases) {
        Ran r = d.talk("*\n", c.locale);
        EXPECT_EQ(r.out.substr(0, c.banner.size()), c.banner) << c.locale;
    }
}

// Each byte that could steer the terminal, or that is no valid UTF-8, must appear as one question
// mark. The accented letter is valid and stays, so replacing everything outside ASCII would fail
// too.
TEST(Dialogue, HostileNamesAreListedHarmlessly)
{
    Folder d;
    write_file(d / "esc\033[2Jx.mip", {});
    // Shown raw, this one name would take two lines of the listing, the second looking like a file
    // of its own.
    write_file(d / "line\nforged.mip", {});
    // The two bytes are the UTF-8 form of U+009B, a control character that some terminals treat
    // like escape and a bracket. The literal is split because a hex escape takes in every hex
    // digit that follows and would swallow the "31".
    write_file(d / "csi\xC2\x9B"
                   "31m.mip",
               {});
    // Two bytes that are not valid UTF-8 here: the first never is, and the second starts a
    // character that the dot does not continue. Hence two question marks in the listing.
    write_file(d / "bad\xFF\xC3.mip", {});
    write_file(d / "caf\xC3\xA9.mip", {});
    Ran r = d.talk("*\n");
    EXPECT_NE(r.out.find(listing({"bad??.mip", "caf\xC3\xA9.mip", "csi?31m.mip", "esc?[2Jx.mip", "line?forged.mip",
                                  "wall.mip"})),
              std::string::npos)
        << r.out;
    // And in a message about such a file.
    write_file(d / "tab\t.mip", mip_header({.X = 65536, .height = 0}));
    // The same replacement has to happen in messages. The file is given a refused width so that
    // its name appears in one.
    r = d.talk("tab\t.mip\nout.pcx\ns\n*\n");
    EXPECT_NE(r.out.find(" Cannot convert tab?.mip: too large"), std::string::npos) << r.out;
}

// In this character set the single byte E9 is a letter and must be shown as it is, though in UTF-8
// it would be invalid. The byte 9B is a control character here and becomes a question mark.
TEST(Dialogue, InALatin1LocaleNamesAreListedAndNamedAsItShowsThem)
{
    Folder d;
    // The locale is made inside the folder under test, so that the run does not depend on which
    // locales the machine has installed.
    const std::string locale = make_locale(d.path, "ISO-8859-1");
    ASSERT_NE(locale, "") << "cannot make an ISO 8859-1 locale: is Debian's locales package installed?";
    write_file(d / "caf\xE9.mip", mip_header({.X = 65536, .height = 0}));
    write_file(d / "csi\x9B"
                   "31m.mip",
               {});
    write_file(d / "esc\033[2Jx.mip", {});
    // LOCPATH makes the C library look for locales in that folder. LC_ALL is set a second time
    // here and replaces the value talk() exported just before.
    const std::string in_locale = "export LOCPATH='" + d.path + "' LC_ALL=" + locale + ";";
    Ran r = d.talk("caf\xE9.mip\n*\n", in_locale);
    EXPECT_NE(r.out.find(listing({"caf\xE9.mip", "csi?31m.mip", "esc?[2Jx.mip", "wall.mip"})), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" Cannot convert caf\xE9.mip: too large"), std::string::npos) << r.out;
}

TEST(Dialogue, AClosedOutputPipeEndsItBySigpipeUnlessSigpipeWasIgnoredAtStart)
{
    Folder d;
    for (bool ignored : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Closed before the fork, so that neither process holds a reading end. With one still
        // open, the writes would succeed into the pipe's buffer.
        close(fds[0]);  // nobody reads: every write fails
        pid_t pid = fork();
        if (pid == 0) {
            int none = open("/dev/null", O_RDONLY);
            if (chdir(d.path.c_str()) != 0 || none < 0)
                _exit(127);
            dup2(none, 0);
            dup2(fds[1], 1);
            // Set explicitly in both rounds, because an ignored signal stays ignored across exec.
            // Otherwise the setting of whoever started the tests would decide the result.
            signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
            execl(MIP2PCX_RECORDED, MIP2PCX_RECORDED, static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit leaves without running the test program's own exit
            // handlers a second time in the child.
            _exit(127);
        }
        close(fds[1]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (ignored) {
            // The writes fail, the input ends: the farewell exit.
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
        } else {
            EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGPIPE) << ws;
        }
    }
}

// On the terminal: the screen's control sequences, keys without Enter,
// and the terminal as it was afterwards.
namespace {

// Runs the dialogue on a pseudo-terminal from construction on. The base class has made the folder
// by then. A test that needs a file in the first listing must write it before the program starts,
// and so uses a Folder and a Pty of its own.
struct OnTerminal : Folder {
    Pty t;
    explicit OnTerminal(const std::string& term = "xterm-256color")
    {
        pty_start(t, path, {"TERM=" + term, "LC_ALL=C.UTF-8", "MIP2PCX_RECORD=" + record()}, MIP2PCX_RECORDED);
    }
};

// Line mode and echo are both off while the dialogue waits for a single key, so either one missing
// afterwards means the terminal was not given back as it was.
bool cooked(const termios& tio) { return (tio.c_lflag & ICANON) && (tio.c_lflag & ECHO); }

// The line editor draws its prompt over the one the dialogue printed.
std::string edited(const std::string& prompt) { return "\r" + prompt; }
const std::string input_prompt = "Enter INPUT filename, or `*` to EXIT: ";
const std::string output_prompt = "Enter OUTPUT filename, or `*` to EXIT: ";

// Types the names in, up to the export prompt.
void to_export_prompt(Pty& t, const std::string& mip, bool editor = true)
{
    ASSERT_TRUE(pty_expect(t, editor ? edited(input_prompt) : input_prompt));
    pty_send(t, mip + "\r");
    ASSERT_TRUE(pty_expect(t, editor ? edited(output_prompt) : output_prompt));
    pty_send(t, "out.pcx\r");
    ASSERT_TRUE(pty_expect(t, "(s/m): "));
}

}  // namespace

TEST(DialogueTerminal, EachTerminalGetsTheSequencesOfItsTerminfoEntry)
{
    // What the terminal receives; its driver turns each line feed into a
    // return and a line feed.
    struct Case {
        const char* term;
        // The sequences expected on entering the full screen, on clearing it and on leaving it. An
        // empty string means that the terminal must not receive any.
        std::string full_on, clear, full_off;
        bool editor;
    } cases[] = {
        {"xterm-256color", "\033[?1049h\033[22;0;0t", "\033[H\033[2J", "\033[?1049l\033[23;0;0t", true},
        {"screen", "\033[?1049h", "\033[H\033[J", "\033[?1049l", true},
        {"linux", "", "\033[H\033[J", "", true},  // no alternate screen: cleared screens
        {"dumb", "", "", "", false},              // plain text
        {"no-such-terminal", "", "", "", false},
    };
    for (const Case& c : cases) {
        OnTerminal d(c.term);
        to_export_prompt(d.t, "wall.mip", c.editor);
        // The expected output begins with entering the full screen and clearing it twice before
        // the banner. It is compared from the very first byte, so nothing may come earlier.
        std::string b = c.full_on + c.clear + c.clear;
        // The dialogue writes a return and a line feed itself and the driver adds another return,
        // so lines end in two returns here. A lone line feed becomes the usual pair.
        for (const std::string& line : banner_lines)
            b += line + "\r\r\n";
        b += "\r\nYou have these MIP files";
        // rfind with position 0 looks only at the start of the text, so this is a test for a
        // prefix.
        EXPECT_EQ(d.t.seen.rfind(b, 0), 0u) << c.term << "\n" << d.t.seen;
        pty_send(d.t, "m");
        EXPECT_TRUE(pty_expect(d.t, "multi\r\r\n\r\nCreating PCX image...")) << c.term;
        EXPECT_TRUE(pty_expect(d.t, c.editor ? edited(input_prompt) : input_prompt)) << c.term;
        pty_send(d.t, "*\r");
        EXPECT_EQ(pty_wait(d.t), 1) << c.term;
        // The farewell has to come after the full screen is left; on the alternate screen it would
        // vanish together with it.
        EXPECT_TRUE(pty_expect(d.t, c.full_off + c.clear + "\r\r\nBYE BYE and have a good day...\r\r\n\r\n")) << c.term;
        if (!c.editor) {
            // On a plain terminal no escape may appear in the whole session, not only in the
            // sequences checked above.
            EXPECT_EQ(d.t.seen.find('\033'), std::string::npos) << c.term << ": a control sequence\n" << d.t.seen;
        }
        if (c.full_on.empty()) {
            EXPECT_EQ(d.t.seen.find("\033[?1049"), std::string::npos) << c.term;
        }
        EXPECT_TRUE(cooked(pty_settings(d.t))) << c.term;
        EXPECT_EQ(d.signals(), success) << c.term;
        EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-m")) << c.term;
    }
}

TEST(DialogueTerminal, TabCompletesAMipFileAndUpRecallsOnlyThatPromptsAnswers)
{
    OnTerminal d;
    write_file(d / "walnut.txt", {});
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    // Completing to the full name proves the preference: if walnut.txt counted, the two names
    // would share only "wal" and the completion would stop there.
    pty_send(d.t, "wa\t");  // wall.mip before walnut.txt
    ASSERT_TRUE(pty_expect(d.t, "ll.mip"));
    pty_send(d.t, "\r");
    ASSERT_TRUE(pty_expect(d.t, "Analysing MIP file...")) << d.t.seen;
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    // The answers of the two prompts are remembered apart. Up must therefore leave the line empty
    // at this point, and Enter then gives the refusal for an empty name.
    pty_send(d.t, "\033[A\r");  // Up: no output name yet, wall.mip is an input's
    EXPECT_TRUE(pty_expect(d.t, " No name given !!!")) << d.t.seen.substr(d.t.mark);
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    pty_send(d.t, "sun\t\r");  // any file completes at the output prompt
    EXPECT_TRUE(pty_expect(d.t, " It is already present in the directory !!!")) << d.t.seen;
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    pty_send(d.t, "\033[A");  // the output name before
    ASSERT_TRUE(pty_expect(d.t, "sunny.pcx"));
    // Ctrl-U clears the recalled name before the new one is typed; otherwise the answer would be
    // sunny.pcxout.pcx.
    pty_send(d.t, "\025out.pcx\r");
    ASSERT_TRUE(pty_expect(d.t, "(s/m): "));
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    // Up twice with one remembered input name has to stay on it. If output names were mixed in,
    // one of the two steps would land on one of them.
    pty_send(d.t, "\033[A\033[A\r");  // the input names alone: wall.mip, the first and last
    EXPECT_TRUE(pty_expect(d.t, "Analysing MIP file...")) << d.t.seen.substr(d.t.mark);
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_TRUE(cooked(pty_settings(d.t)));
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s"));
}

// The terminal's library and the line editor are loaded when the dialogue
// starts; where they cannot be, it still converts: without the terminal's
// library in plain text, without the editor on its screen, the lines read
// as typed.
TEST(DialogueTerminal, WithoutTheTerminalsLibrariesTheDialogueStillConverts)
{
    for (const char* binary : {MIP2PCX_NO_TERMINAL_LIBRARIES, MIP2PCX_NO_LINE_EDITOR}) {
        // One side is made a std::string so that the texts are compared. Two character pointers
        // would be compared by address.
        const bool screen = binary == std::string(MIP2PCX_NO_LINE_EDITOR);
        Folder d;
        Pty t;
        pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8", "MIP2PCX_RECORD=" + d.record()}, binary);
        to_export_prompt(t, "wall.mip", false);
        pty_send(t, "s");
        ASSERT_TRUE(pty_expect(t, input_prompt)) << binary << ": " << t.seen;
        pty_send(t, "*\r");
        EXPECT_EQ(pty_wait(t), 1) << binary;
        // An escape must appear exactly when the screen library is there: without the editor the
        // screen is still drawn with sequences, and without both libraries it is plain text.
        EXPECT_EQ(t.seen.find('\033') != std::string::npos, screen) << binary << ": " << t.seen;
        EXPECT_EQ(t.seen.find(edited(input_prompt)), std::string::npos) << binary << ": the editor drew its line";
        EXPECT_TRUE(cooked(pty_settings(t))) << binary;
        EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s")) << binary;
    }
}

TEST(DialogueTerminal, TabTwiceListsTheMatchingNamesInColumnsHarmlesslyAndDrawsTheLineAgain)
{
    OnTerminal d;
    for (int i = 1; i <= 10; ++i)
        write_file(d / ("brick_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mip"), {});
    // Three bytes in UTF-8 but two columns on the screen, so padding counted in bytes or in
    // characters would misplace the column after it.
    write_file(d / "brick_05\xE7\x93\xA6.mip", {});  // a character two columns wide
    write_file(d / "brick\033[2J.mip", {});
    write_file(d / "brick\nforged.mip", {});
    write_file(d / "brick\xC2\x9B"
                   "31m.mip",
               {});
    write_file(d / "brick.txt", {});  // not a MIP file: not listed among them
    mkdir((d / "tiles").c_str(), 0777);
    write_file(d / "tiles.txt", {});
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "bri\t");
    ASSERT_TRUE(pty_expect(d.t, "ck"));
    // The first Tab added the letters all matches share, "ck". Only the second, with nothing left
    // to add, lists them. The widest name has 16 columns, so with two spaces each column takes 18,
    // and four fit in 80.
    pty_send(d.t, "\t");
    // Sorted down the columns, each as wide as the widest name and two
    // spaces, as many as fit in 80 columns; then the prompt and the line.
    ASSERT_TRUE(pty_expect(d.t,
                           "\r\r\n"
                           "brick?forged.mip  brick_03.mip      brick_06.mip      brick_10.mip\r\r\n"
                           "brick?[2J.mip     brick_04.mip      brick_07.mip      brick?31m.mip\r\r\n"
                           "brick_01.mip      brick_05.mip      brick_08.mip\r\r\n"
                           "brick_02.mip      brick_05\xE7\x93\xA6.mip    brick_09.mip\r\r\n" +
                               input_prompt + "brick"))
        << testing::PrintToString(d.t.seen.substr(d.t.mark));
    // Columns of 16 would fill the 80 exactly: four of them, as in bash.
    pty_send(d.t, "_0\t\t");
    ASSERT_TRUE(pty_expect(d.t,
                           "\r\r\n"
                           "brick_01.mip    brick_04.mip    brick_06.mip    brick_09.mip\r\r\n"
                           "brick_02.mip    brick_05.mip    brick_07.mip\r\r\n"
                           "brick_03.mip    brick_05\xE7\x93\xA6.mip  brick_08.mip\r\r\n" +
                               input_prompt + "brick_0"))
        << testing::PrintToString(d.t.seen.substr(d.t.mark));
    // A narrower window: fewer columns.
    pty_resize(d.t, 60, 30);
    ASSERT_TRUE(pty_expect(d.t, input_prompt + "brick_0"));
    pty_send(d.t, "\t");
    ASSERT_TRUE(pty_expect(d.t,
                           "\r\r\n"
                           "brick_01.mip    brick_05.mip    brick_08.mip\r\r\n"
                           "brick_02.mip    brick_05\xE7\x93\xA6.mip  brick_09.mip\r\r\n"
                           "brick_03.mip    brick_06.mip\r\r\n"
                           "brick_04.mip    brick_07.mip\r\r\n" +
                               input_prompt + "brick_0"))
        << testing::PrintToString(d.t.seen.substr(d.t.mark));
    // No MIP file begins so: all the names, a folder marked as one.
    pty_send(d.t, "\025t\t\t");
    ASSERT_TRUE(pty_expect(d.t, "\r\r\ntiles/     tiles.txt\r\r\n" + input_prompt + "tiles"))
        << testing::PrintToString(d.t.seen.substr(d.t.mark));
    pty_send(d.t, "\025*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    // The escape and line feed are looked for behind "brick", since alone they occur in the
    // dialogue's own output.
    for (const char* raw : {"brick\033", "brick\n", "\xC2\x9B"})
        EXPECT_EQ(d.t.seen.find(raw), std::string::npos) << testing::PrintToString(raw) << " reached the terminal\n"
                                                         << testing::PrintToString(d.t.seen);
}

// Hundreds of names would scroll the screen away: asked first, as bash
// asks, and listed a page at a time under --More--.
TEST(DialogueTerminal, TabTwiceOverHundredsOfNamesAsksFirstAndListsAPageAtATime)
{
    Folder d;
    char name[16];
    for (int i = 0; i < 150; ++i) {
        std::snprintf(name, sizeof name, "wad_%03d.mip", i);
        write_file(d / name, {});
    }
    // The rows of the listing: six columns of 13, 25 rows down.
    auto row = [](int r) {
        std::string line;
        // Names run down the columns, so neighbours in a row are 25 apart: row 0 holds 000, 025,
        // 050, 075, 100 and 125. The last name in a row gets no padding.
        for (int i = r; i < 150; i += 25) {
            char n[16];
            std::snprintf(n, sizeof n, "wad_%03d.mip", i);
            line += n;
            if (i + 25 < 150)
                line += "  ";
        }
        return line + "\r\r\n";
    };
    // Takes rows from the first up to but not including the second, so rows(0, 11) and rows(11,
    // 22) join without a gap.
    auto rows = [&](int from, int to) {
        std::string text;
        for (int r = from; r < to; ++r)
            text += row(r);
        return text;
    };
    Pty t;
    // Set before the start, so that the program finds this height from the beginning. The twelfth
    // row is left for --More--.
    t.rows = 12;  // pages of 11 rows
    pty_start(t, d.path, {"TERM=xterm-256color", "LC_ALL=C.UTF-8", "MIP2PCX_RECORD=" + d.record()}, MIP2PCX_RECORDED);
    ASSERT_TRUE(pty_expect(t, edited(input_prompt)));
    pty_send(t, "wad\t");
    ASSERT_TRUE(pty_expect(t, "_"));
    const std::string ask = "\r\r\nDisplay all 150 possibilities? (y or n)";
    // No: back to the line, nothing listed (the dialogue's own screen
    // listed the MIP files before its prompt).
    size_t from = t.seen.size();
    pty_send(t, "\t");
    ASSERT_TRUE(pty_expect(t, ask)) << testing::PrintToString(t.seen.substr(t.mark));
    pty_send(t, "n");
    ASSERT_TRUE(pty_expect(t, "\r\r\n" + input_prompt + "wad_")) << testing::PrintToString(t.seen.substr(t.mark));
    // The search begins where the text stood before the Tab, because the names had already
    // appeared once in the first screen.
    EXPECT_EQ(t.seen.find("wad_000.mip", from), std::string::npos);
    // Yes: a page; a space, the next; Return, one row more; q stops.
    from = t.seen.size();
    pty_send(t, "\t");
    ASSERT_TRUE(pty_expect(t, ask));
    pty_send(t, "y");
    ASSERT_TRUE(pty_expect(t, "\r\r\n" + rows(0, 11) + "--More--")) << testing::PrintToString(t.seen.substr(t.mark));
    pty_send(t, " ");
    // Eight spaces between two returns wipe out the eight characters of --More-- before the next
    // rows are written in its place.
    ASSERT_TRUE(pty_expect(t, "\r        \r" + rows(11, 22) + "--More--"))
        << testing::PrintToString(t.seen.substr(t.mark));
    pty_send(t, "\r");
    ASSERT_TRUE(pty_expect(t, "\r        \r" + row(22) + "--More--")) << testing::PrintToString(t.seen.substr(t.mark));
    pty_send(t, "q");
    ASSERT_TRUE(pty_expect(t, "\r        \r" + input_prompt + "wad_")) << testing::PrintToString(t.seen.substr(t.mark));
    // Rows 0 to 22 have been shown, and this name starts row 24, the last. Seeing it would mean
    // that q did not stop the listing.
    EXPECT_EQ(t.seen.find("wad_024.mip", from), std::string::npos) << "a row past where the listing stopped";
    // The line is as it was: it completes and converts.
    pty_send(t, "\025wall.mip\r");
    ASSERT_TRUE(pty_expect(t, edited(output_prompt)));
    pty_send(t, "*\r");
    EXPECT_EQ(pty_wait(t), 1);
    EXPECT_TRUE(cooked(pty_settings(t)));
}

TEST(DialogueTerminal, AKeyOfSeveralBytesIsOneRefusal)
{
    OnTerminal d;
    to_export_prompt(d.t, "wall.mip");
    // The key sends three bytes. Taken one by one they would be refused three times; the prompt
    // count and the single ring of 800 at the end show that they were one answer.
    pty_send(d.t, "\033[A");  // arrow up
    ASSERT_TRUE(pty_expect(d.t, "(s/m): "));
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, "single"));
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_EQ(count(d.t.seen, "(s/m): "), 2u);
    EXPECT_EQ(d.signals(), (std::vector<std::string>{"ring 800", "ring 1300", "ring 1300", "wait 1 s"}));
}

TEST(DialogueTerminal, CtrlCRestoresTheTerminal)
{
    {
        // The inner block ends the first session, with its folder and terminal, before the second
        // starts.
        OnTerminal d;
        to_export_prompt(d.t, "wall.mip");  // waiting for a key, echo and line mode off
        // The byte is typed, not sent as a signal: the terminal's driver turns it into SIGINT,
        // which works only while the key mode leaves signal keys on.
        pty_send(d.t, "\x03");
        EXPECT_EQ(pty_wait(d.t), 128 + SIGINT);
        EXPECT_TRUE(pty_expect(d.t, "\033[?1049l"));
        EXPECT_TRUE(cooked(pty_settings(d.t)));
    }
    OnTerminal d;
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));  // in the line editor's modes
    pty_send(d.t, "wa");
    ASSERT_TRUE(pty_expect(d.t, "wa"));
    pty_send(d.t, "\x03");
    EXPECT_EQ(pty_wait(d.t), 128 + SIGINT);
    EXPECT_TRUE(pty_expect(d.t, "\033[?1049l"));
    EXPECT_TRUE(cooked(pty_settings(d.t)));
}

TEST(DialogueTerminal, CtrlZGivesTheTerminalBackAndFgTheScreenAndItsKeyMode)
{
    OnTerminal d;
    to_export_prompt(d.t, "wall.mip");
    pty_send(d.t, "\x1a");
    ASSERT_TRUE(pty_stopped(d.t));
    EXPECT_TRUE(pty_expect(d.t, "\033[?1049l"));
    EXPECT_TRUE(cooked(pty_settings(d.t))) << "stopped with the key mode on";
    // SIGCONT stands for the shell's fg. The program still owns the terminal, so it must take up
    // its screen again at once.
    kill(d.t.program, SIGCONT);
    ASSERT_TRUE(pty_expect(d.t, "\033[?1049h\033[22;0;0t\033[H\033[2J" + banner_lines[0]));
    ASSERT_TRUE(pty_expect(d.t, "Would you like a single-image / multi-image export (s/m): "));
    // This key arrives only if the key mode was set again after the stop. In line mode the
    // terminal would hold it back until Enter.
    pty_send(d.t, "s");  // one key, no Enter
    ASSERT_TRUE(pty_expect(d.t, "single\r\r\n\r\nCreating PCX image..."));
    // Stopped at a name prompt: the line typed so far is back too.
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "wal");
    ASSERT_TRUE(pty_expect(d.t, "wal"));
    pty_send(d.t, "\x1a");
    ASSERT_TRUE(pty_stopped(d.t));
    EXPECT_TRUE(cooked(pty_settings(d.t)));
    kill(d.t.program, SIGCONT);
    ASSERT_TRUE(pty_expect(d.t, "\033[?1049h"));
    ASSERT_TRUE(pty_expect(d.t, input_prompt + "wal")) << testing::PrintToString(d.t.seen.substr(d.t.mark));
    // Only the missing part is typed, so the conversion proves that the editor kept "wal" in its
    // line and did not merely draw it again.
    pty_send(d.t, "l.mip\r");
    ASSERT_TRUE(pty_expect(d.t, "Analysing MIP file...")) << d.t.seen.substr(d.t.mark);
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_TRUE(cooked(pty_settings(d.t)));
    EXPECT_EQ(d.signals(), success);
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s"));
}

TEST(DialogueTerminal, AfterCtrlZAndFgTheLineTypedSoFarIsShownAsTheEditorShowsItNeverRaw)
{
    // Holds a sequence that sets a window title, one that clears the screen and one that changes
    // the colour. All of it is a legal file name.
    const std::string hostile = "\033]0;PWNED\a\033[2J\033[31mred.mip";
    OnTerminal d;
    // With wall.mip gone, the name above is the only MIP file, so a Tab on the empty line fills it
    // in whole.
    std::remove((d / "wall.mip").c_str());
    write_file(d / hostile, {});
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "\t");  // the one MIP file
    // The editor writes a control character as a caret and a letter: escape as ^[ and the bell as
    // ^G.
    const std::string as_edited = "^[]0;PWNED^G^[[2J^[[31mred.mip";
    ASSERT_TRUE(pty_expect(d.t, as_edited)) << testing::PrintToString(d.t.seen.substr(d.t.mark));
    pty_send(d.t, "\002\002");  // the cursor back over "ip"
    ASSERT_TRUE(pty_expect(d.t, "\b\b")) << testing::PrintToString(d.t.seen.substr(d.t.mark));
    pty_send(d.t, "\x1a");
    ASSERT_TRUE(pty_stopped(d.t));
    kill(d.t.program, SIGCONT);
    ASSERT_TRUE(pty_expect(d.t, "\033[?1049h"));
    // The two backspaces at the end show that the cursor is back where it stood, on the "ip", and
    // not at the end of the line.
    ASSERT_TRUE(pty_expect(d.t, input_prompt + as_edited + "\b\b"))
        << testing::PrintToString(d.t.seen.substr(d.t.mark));
    pty_send(d.t, "\x03");
    EXPECT_EQ(pty_wait(d.t), 128 + SIGINT);
    // The clearing sequence in the name is not looked for, because the dialogue sends that one
    // itself for each new screen.
    for (const char* raw : {"\033]0;", "\a", "\033[31m"})
        EXPECT_EQ(d.t.seen.find(raw), std::string::npos) << testing::PrintToString(raw) << " reached the terminal\n"
                                                         << testing::PrintToString(d.t.seen);
}

TEST(DialogueTerminal, AResizedWindowGetsTheScreenDrawnAgainWhileTheDialogueWaits)
{
    OnTerminal d;
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "wal");
    ASSERT_TRUE(pty_expect(d.t, "wal"));
    pty_resize(d.t, 60, 30);
    // The screen again, its text as it was, and the line typed so far.
    const std::string again = "\033[H\033[2J" + banner_lines[0];
    ASSERT_TRUE(pty_expect(d.t, again)) << testing::PrintToString(d.t.seen.substr(d.t.mark));
    ASSERT_TRUE(pty_expect(d.t, "You have these MIP files in the directory...\r\r\n\r\r\nwall.mip\r\r\n"));
    ASSERT_TRUE(pty_expect(d.t, input_prompt + "wal")) << testing::PrintToString(d.t.seen.substr(d.t.mark));
    // Completes the name typed before the resize, so the editor's line must have survived it and
    // not only its picture on the screen.
    pty_send(d.t, "l.mip\r");
    ASSERT_TRUE(pty_expect(d.t, edited(output_prompt)));
    pty_send(d.t, "out.pcx\r");
    ASSERT_TRUE(pty_expect(d.t, "(s/m): "));
    pty_resize(d.t, 100, 40);  // waiting for the key
    ASSERT_TRUE(pty_expect(d.t, again));
    ASSERT_TRUE(pty_expect(d.t, "(s/m): "));
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, "single\r\r\n\r\nCreating PCX image..."));
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_TRUE(cooked(pty_settings(d.t)));
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s"));
}

TEST(DialogueTerminal, AfterBgTheScreenStaysTheShellsUntilFg)
{
    OnTerminal d;
    to_export_prompt(d.t, "wall.mip");
    pty_send(d.t, "\x1a");
    ASSERT_TRUE(pty_stopped(d.t));
    ASSERT_TRUE(pty_expect(d.t, "\033[?1049l"));
    // Takes the foreground from the program, as a shell does for a job it keeps in the background.
    ASSERT_TRUE(pty_foreground(d.t, false));
    kill(d.t.program, SIGCONT);  // bg
    // The sequence must not come, so the wait is given a short limit of its own. Afterwards the
    // program is expected to have stopped again by itself.
    EXPECT_FALSE(pty_expect(d.t, "\033[?1049h", 1)) << "drawn over the shell's screen";
    ASSERT_TRUE(pty_stopped(d.t));
    EXPECT_TRUE(cooked(pty_settings(d.t))) << "the key mode set while the shell has the terminal";
    ASSERT_TRUE(pty_foreground(d.t, true));
    kill(d.t.program, SIGCONT);  // fg
    ASSERT_TRUE(pty_expect(d.t, "\033[?1049h"));
    ASSERT_TRUE(pty_expect(d.t, "Would you like a single-image / multi-image export (s/m): "));
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, edited(input_prompt)));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s"));
}

TEST(DialogueTerminal, EachEndingSignalRestoresTheTerminalLeavesNothingAndEndsTheProgramBySignal)
{
    // 4096 by 8192 pixels, about 33.5 million bytes. It is made once before the loop and only
    // written anew for each signal.
    const Bytes huge = mip_file({.X = 4096, .height = 8190}, mip_pixels(4096, 8192, 1, 8));
    for (int sig :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE}) {
        OnTerminal d;
        // Large enough that the conversion is still running when the signal comes.
        write_file(d / "huge.mip", huge);
        to_export_prompt(d.t, "huge.mip");
        pty_send(d.t, "s");
        ASSERT_TRUE(pty_expect(d.t, "Creating PCX image...")) << strsignal(sig);
        // Two of these signals have keys, so they are typed and pass through the terminal's
        // driver: Ctrl-C and Ctrl-\. The others are sent straight to the program.
        if (sig == SIGINT)
            pty_send(d.t, "\x03");
        else if (sig == SIGQUIT)
            pty_send(d.t, "\x1c");
        else
            kill(d.t.program, sig);
        // 128 plus the number stands for a death by that signal, so catching it, tidying up and
        // then leaving with an ordinary status would not pass.
        EXPECT_EQ(pty_wait(d.t), 128 + sig) << strsignal(sig);
        // The colour table is the last phase. If it was reached, the signal came too late to test
        // anything, and the failure says so.
        EXPECT_EQ(d.t.seen.find("Copying color table"), std::string::npos) << "finished before " << strsignal(sig);
        EXPECT_TRUE(pty_expect(d.t, "\033[?1049l")) << strsignal(sig);
        std::vector<std::string> left = names_in(d.path);
        std::erase(left, ".record");
        // Neither convert.bin nor out.pcx may remain.
        EXPECT_EQ((std::vector<std::string>{"huge.mip", "sunny.pcx", "wall.mip"}), left) << strsignal(sig);
        EXPECT_TRUE(cooked(pty_settings(d.t))) << strsignal(sig);
    }
}

TEST(Dialogue, NamesAreComparedAsDosComparedThem)
{
    struct Case {
        const char* what;
        std::string answers;
        std::string shown;
        std::vector<std::string> signals;
    } cases[] = {
        {"an output name that is the reference picture's in another case",
         "wall.mip\nsunny.pcx\n*\n",
         " It is already present in the directory !!!\r\n",
         {"ring 800", "wait 2 s"}},
        {"an output name that is the input's in another case",
         "wall.mip\nWALL.MIP\n*\n",
         " It is already present in the directory !!!\r\n",
         {"ring 800", "wait 2 s"}},
        {"an input name in another case: that file", "WALL.mip\nout.pcx\ns\n*\n", analysed, success},
        {"an input name that matches two files ignoring case",
         "twin.mip\n*\n",
         " Not available !!!\r\n",
         {"ring 800", "wait 1 s"}},
    };
    Folder d;
    std::rename((d / "sunny.pcx").c_str(), (d / "SUNNY.PCX").c_str());
    // Two names that differ from each other and from the typed "twin.mip" only in case. With no
    // exact match and two possible ones, the answer has to be refused instead of one being picked.
    write_file(d / "Twin.MIP", read_file(d / "wall.mip"));
    write_file(d / "TWIN.mip", read_file(d / "wall.mip"));
    const Bytes sunny = read_file(d / "SUNNY.PCX");
    for (const Case& c : cases) {
        Ran r = d.talk(c.answers);
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(d.signals(), c.signals) << c.what;
    }
    EXPECT_EQ(read_file(d / "out.pcx"), d.converted("-s")) << "the input typed in another case";
    // The refused output name meant this file in another case. Its bytes must be unchanged, and no
    // second file in small letters may have appeared beside it.
    EXPECT_EQ(read_file(d / "SUNNY.PCX"), sunny);
    EXPECT_FALSE(file_exists(d / "sunny.pcx"));
}

TEST(Dialogue, ListingsShowLinksToFilesButNotToFolders)
{
    Folder d;
    mkdir((d / "dir").c_str(), 0777);
    ASSERT_EQ(symlink("wall.mip", (d / "link.mip").c_str()), 0);
    ASSERT_EQ(symlink("dir", (d / "dirlink.mip").c_str()), 0);
    // A link that leads nowhere is left out too: the exact transcript below lists only the link to
    // wall.mip and the file itself.
    ASSERT_EQ(symlink("nowhere", (d / "dangling.mip").c_str()), 0);
    Ran r = d.talk("*\n");
    EXPECT_EQ(r.out, input_screen({"link.mip", "wall.mip"}) + farewell);
}

TEST(DialogueTerminal, AKilledConversionLeavesNoPictureUnderTheChosenName)
{
    OnTerminal d;
    write_file(d / "huge.mip", mip_file({.X = 4096, .height = 8190}, mip_pixels(4096, 8192, 1, 8)));
    to_export_prompt(d.t, "huge.mip");
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, "Compressing PCX image...\r\r\n\r 1% "));
    // SIGKILL cannot be caught, so nothing can be tidied up afterwards. The chosen name must
    // therefore not exist while the picture is still being compressed.
    kill(d.t.program, SIGKILL);
    EXPECT_EQ(pty_wait(d.t), 128 + SIGKILL);
    // A picture that was finished in time rightly has its name, so this run would prove nothing
    // and is skipped.
    if (d.t.seen.find("Copying color table") != std::string::npos)
        GTEST_SKIP() << "the machine finished the picture before it could be killed";
    EXPECT_FALSE(file_exists(d / "out.pcx")) << "a partial picture under the user's name";
}

TEST(DialogueTerminal, TheScratchFileIsReadBackThroughItsOwnDescriptorAndAnotherUnderItsNameIsKept)
{
    OnTerminal d;
    write_file(d / "huge.mip", mip_file({.X = 4096, .height = 8190}, mip_pixels(4096, 8192, 1, 8)));
    write_file(d / "theirs.bin", {'t', 'h', 'e', 'i', 'r', 's'});
    to_export_prompt(d.t, "huge.mip");
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, "Creating PCX image...\r\r\n\r 1% "));
    // Another program puts its own file under the scratch file's name.
    ASSERT_EQ(std::rename((d / "theirs.bin").c_str(), (d / "convert.bin").c_str()), 0);
    ASSERT_TRUE(pty_expect(d.t, "Enter INPUT filename"));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    TempDir other;
    run_program(d.path, {"-s", "-q", "-o", other / "x.pcx", "huge.mip"});
    EXPECT_EQ(read_file(d / "out.pcx"), read_file(other / "x.pcx"));
    // Tidying up must not delete by name alone either, as the name belongs to someone else's file
    // by now.
    EXPECT_EQ(read_file(d / "convert.bin"), (Bytes{'t', 'h', 'e', 'i', 'r', 's'})) << "their file was deleted";
}

// Whether the process still has `path` open or mapped: a large file is read
// through a mapping, which the process's count of bytes read leaves out.
static bool holds_file(pid_t pid, const std::string& path)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(" " + path))
            return true;
    char target[4096];
    for (const std::string& fd : names_in(proc + "/fd")) {
        ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target);
        // readlink adds no closing NUL, so the length it returns marks the end of the text. A
        // descriptor closed in the meantime gives -1 and is passed over.
        if (n > 0 && std::string(target, size_t(n)) == path)
            return true;
    }
    return false;
}

TEST(DialogueTerminal, AFileCutShortDuringTheConversionIsAReadErrorAndTheDialogueGoesOn)
{
    OnTerminal d;
    write_file(d / "huge.mip", mip_file({.X = 4096, .height = 8190}, mip_pixels(4096, 8192, 1, 8)));
    to_export_prompt(d.t, "huge.mip");
    pty_send(d.t, "s");
    ASSERT_TRUE(pty_expect(d.t, "Creating PCX image...\r\r\n\r 1% "));
    // Stopped while another program cuts the file, unless it has read it all.
    kill(d.t.program, SIGSTOP);
    // The program is stopped during this check, so it cannot finish reading between the check and
    // the cut below.
    if (!holds_file(d.t.program, d / "huge.mip")) {
        kill(d.t.program, SIGCONT);
        pty_send(d.t, "*\r");
        pty_wait(d.t);
        GTEST_SKIP() << "the machine read the whole file before it could be cut";
    }
    // Leaves one million of about 33.5 million bytes. Touching a mapped page past the new end
    // raises SIGBUS, which would normally kill the program; here a message and a new input screen
    // are expected instead.
    ASSERT_EQ(truncate((d / "huge.mip").c_str(), 1000000), 0);
    kill(d.t.program, SIGCONT);
    ASSERT_TRUE(pty_expect(d.t, " Cannot read huge.mip: the file became shorter while it was read !!!"));
    ASSERT_TRUE(pty_expect(d.t, "Enter INPUT filename"));
    pty_send(d.t, "*\r");
    EXPECT_EQ(pty_wait(d.t), 1);
    EXPECT_TRUE(cooked(pty_settings(d.t)));
    std::vector<std::string> left = names_in(d.path);
    std::erase(left, ".record");
    // The failed conversion leaves neither its scratch file nor a partial out.pcx behind.
    EXPECT_EQ((std::vector<std::string>{"huge.mip", "sunny.pcx", "wall.mip"}), left);
}
