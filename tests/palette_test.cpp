// The palette files of editors: read with -p as the reference picture's
// table, and written by --write-palette for an editor to load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support.h"

namespace {

using Folder = PictureFolder;

// One shape for every conversion here, so two PCX files made in the same test can differ only
// through the palette they were given.
const MipShape wall{.X = 64, .height = 62, .count = 4};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The table's colours as lines "R G B" followed by `after`, from colour
// `from` to `to`.
std::string colour_lines(const Bytes& t, const std::string& after, int from = 0, int to = 256)
{
    // `to` is exclusive, so the defaults read bytes 0 to 767 and `t` must hold at least 3 * `to`
    // of them. The byte is promoted to int, so std::to_string gives digits. `after` must end the
    // line itself and may carry a further column first, as " 255\n" does.
    std::string s;
    for (int i = from; i < to; ++i)
        s += std::to_string(t[3 * i]) + " " + std::to_string(t[3 * i + 1]) + " " + std::to_string(t[3 * i + 2]) + after;
    return s;
}

// A GIMP palette as editors and hands write them: padded numbers, names,
// comments, blank lines and trailing blanks.
std::string gimp_palette(const Bytes& t, int colours = 256)
{
    std::string s = "GIMP Palette\nName: Game colours  \nColumns: 16\n# made by hand\n\n";
    for (int i = 0; i < colours; ++i) {
        // The longest line is 24 characters: three padded numbers and their separators take 12,
        // "colour 255" takes 10, then a blank and the newline. Colour 7 with values 1 2 3 gives "
        // 1   2", a tab, "  3", a tab and "colour 7 ".
        char line[64];
        std::snprintf(line, sizeof line, "%3d %3d\t%3d\tcolour %d \n", t[3 * i], t[3 * i + 1], t[3 * i + 2], i);
        s += line;
        // Comes after the 101st colour, so a reader that counted every line as a colour would find
        // too many. Palettes of 100 colours or fewer end before it.
        if (i == 100)
            s += "   # a comment among the colours\n";
    }
    return s;
}

std::string jasc_palette(const Bytes& t, const std::string& eol = "\r\n", const std::string& count = "256",
                         int colours = 256)
{
    return "JASC-PAL" + eol + "0100" + eol + count + eol + colour_lines(t, eol, 0, colours);
}

// Without a count the result is the bare table of 768 bytes; with one, four more bytes make it
// 772. The count changes only those last bytes: act(t, 16) still carries all 256 colours.
Bytes act(const Bytes& t, int count = -1)
{
    Bytes b = t;
    if (count >= 0) {
        // High byte first: 256 is stored as 01 00, 300 as 01 2C.
        b.push_back(uint8_t(count >> 8));
        b.push_back(uint8_t(count));
        b.push_back(0xFF);  // no transparent colour
        b.push_back(0xFF);
    }
    return b;
}

}  // namespace

// The expected picture is made without -p, so from the reference picture's own table; every
// palette file holds that same table and must lead to a byte-identical PCX.
TEST(PaletteFiles, EachEditorsFormGivesTheReferencePicturesTableAndPicture)
{
    Folder d;
    d.mip("wall.mip", wall);
    ASSERT_EQ(d.run({"-o", "want.pcx", "wall.mip"}).status, 0);
    const Bytes want = read_file(d / "want.pcx");
    // Besides the plain forms, the cases cover a UTF-8 byte order mark, both line endings, colours
    // without names, blank lines at the end, a fourth column to be ignored, and extensions in
    // capitals. The escape \xBF ends where it does only because G is not a hexadecimal digit.
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"game.gpl", text(gimp_palette(d.table))},
        {"crlf.gpl", text("\xEF\xBB\xBFGIMP Palette\r\n" + colour_lines(d.table, "\r\n"))},
        {"game.pal", text(jasc_palette(d.table))},
        {"lf.pal", text(jasc_palette(d.table, "\n") + "\n\n")},
        {"alpha.pal", text("JASC-PAL\n0100\n256\n" + colour_lines(d.table, " 255\n"))},
        {"jasc.txt", text(jasc_palette(d.table))},  // known by its first line, whatever the name
        {"short.act", act(d.table)},
        {"counted.act", act(d.table, 256)},
        {"CAPITALS.ACT", act(d.table, 256)},
    };
    for (const Case& c : cases) {
        write_file(d / c.name, c.file);
        // -f is needed from the second case on, as got.pcx is still there from the one before. For
        // the same reason the status is checked too: a run that wrote nothing would leave an
        // older, equal picture to compare.
        const Ran r = d.run({"-f", "-p", c.name, "-o", "got.pcx", "wall.mip"});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_file(d / "got.pcx"), want) << c.name;
    }
    // From a pipe: the first bytes read to tell the form, and then the rest.
    write_file(d / "piped.gpl", text(gimp_palette(d.table)));
    write_file(d / "raw.tbl", d.table);
    // /dev/stdin has no extension, so only the content can tell the forms apart. raw.tbl is the
    // 768 bytes with no header at all.
    for (const char* piped : {"piped.gpl", "raw.tbl"}) {
        // The shell gives the status of the pipeline's last command, so this is the converter's
        // status and not that of cat.
        const int status = run_script(d.path, std::string("cat ") + piped +
                                                  " | \"$0\" -f -p /dev/stdin -o got.pcx wall.mip 2>err");
        EXPECT_EQ(status, 0) << piped << ": " << d.text("err");
        EXPECT_EQ(d.text("err"), "") << piped;
        EXPECT_EQ(read_file(d / "got.pcx"), want) << piped;
    }
}

// A refusal is status 1, one exact message naming the palette file rather than the picture, and no
// output left behind.
TEST(PaletteFiles, FewerColoursOrAMalformedFileAreRefusedNamingTheCountOrTheLine)
{
    Folder d;
    d.mip("wall.mip", wall);
    const Bytes& t = d.table;
    struct Case {
        const char* name;
        Bytes file;
        std::string reason;
    } cases[] = {
        {"16.gpl", text(gimp_palette(t, 16)), "a palette of 16 colours; 256 are needed"},
        {"1.gpl", text(gimp_palette(t, 1)), "a palette of 1 colour; 256 are needed"},
        {"257.gpl", text(gimp_palette(t) + "0 0 0\n"), "a palette of 257 colours; 256 are needed"},
        {"letter.gpl", text("GIMP Palette\n# colours\n1 2 3\n4 5 x6 six\n"),
         "line 4: not a colour: three numbers 0 to 255 (R G B), then its name if any"},
        {"bright.gpl", text("GIMP Palette\n256 0 0\n"),
         "line 2: not a colour: three numbers 0 to 255 (R G B), then its name if any"},
        {"headless.gpl", text(colour_lines(t, "\n")), "not a GIMP palette: its first line is not 'GIMP Palette'"},
        {"16.pal", text(jasc_palette(t, "\r\n", "16", 16)), "a palette of 16 colours; 256 are needed"},
        {"cut.pal", text(jasc_palette(t, "\r\n", "256", 200)),
         "the file ends after 200 colours of the 256 its count says"},
        {"long.pal", text(jasc_palette(t) + "1 2 3\r\n"), "line 260: more colours than the 256 its count says"},
        {"version.pal", text("JASC-PAL\r\n0200\r\n256\r\n"), "line 2: not version 0100 of the JASC palette"},
        {"count.pal", text("JASC-PAL\r\n0100\r\nmany\r\n"), "line 3: not a count of colours"},
        {"two.pal", text("JASC-PAL\n0100\n256\n1 2\n"), "line 4: not a colour: three numbers 0 to 255 (R G B)"},
        {"16.act", act(t, 16), "a palette of 16 colours; 256 are needed"},
        {"odd.act", Bytes(500, 1), "not a Photoshop colour table: 500 bytes, where one has 768 or 772"},
        {"many.act", act(t, 300), "not a Photoshop colour table: it counts 300 colours, more than fit"},
    };
    for (const Case& c : cases) {
        write_file(d / c.name, c.file);
        // With no -o the output would be wall.pcx, named after the input, which is the file looked
        // for below.
        const Ran r = d.run({"-p", c.name, "wall.mip"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "mip2pcx: " + std::string(c.name) + ": " + c.reason + "\n");
        EXPECT_FALSE(file_exists(d / "wall.pcx")) << c.name;
    }
}

// With no -p the table written is the reference picture's. Each file is then read back through -p,
// so writer and reader are tested against each other; the checks after the loop pin the bytes
// themselves, which a mistake shared by both would get past.
TEST(WritePalette, EachFormRoundTripsThroughPaletteToTheSameTableAndPicture)
{
    Folder d;
    d.mip("wall.mip", wall);
    ASSERT_EQ(d.run({"-o", "want.pcx", "wall.mip"}).status, 0);
    const Bytes want = read_file(d / "want.pcx");
    for (const char* name : {"game.gpl", "game.pal", "game.act", "game.pcx", "GAME.GPL"}) {
        // No -f here: each name is new in the folder, and an existing file would be refused.
        const Ran w = d.run({"--write-palette", name});
        EXPECT_EQ(w.status, 0) << name << ": " << w.err;
        EXPECT_EQ(w.err + w.out, "") << name;
        const Ran r = d.run({"-f", "-p", name, "-o", "got.pcx", "wall.mip"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;  // a known table, no warning of a missing marker
        EXPECT_EQ(read_file(d / "got.pcx"), want) << name;
    }
    // The picture: one pixel of colour 0, which any PCX reader opens.
    const Pcx p = decode_pcx(read_file(d / "game.pcx"));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.X, 1);
    EXPECT_EQ(p.Z, 1);
    EXPECT_EQ(p.pixels, Bytes{0});
    EXPECT_EQ(p.table, d.table);
    // The colour table is written in its bare form of 768 bytes, without the count that may follow
    // it.
    EXPECT_EQ(read_file(d / "game.act"), d.table);
    const std::string gpl = d.text("game.gpl");
    // rfind with position 0 can match only at the start, so this is a "starts with" test. The
    // palette's name is the file's name without its extension.
    EXPECT_EQ(gpl.rfind("GIMP Palette\nName: game\n", 0), 0u) << gpl;
    EXPECT_EQ(d.text("game.pal").rfind("JASC-PAL\r\n0100\r\n256\r\n", 0), 0u);
    // From the table -p names, in another form.
    Bytes other = d.table;
    // Reversing the bytes gives a table unlike the reference picture's, so the check fails if -p
    // is ignored and the default table written instead.
    std::reverse(other.begin(), other.end());
    write_file(d / "other.pal", text(jasc_palette(other)));
    ASSERT_EQ(d.run({"-p", "other.pal", "--write-palette=other.pcx"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "other.pcx")).table, other);
}

// Refusing to overwrite a file is status 1, as a failed run; a command line that makes no sense is
// status 2 and adds the hint about --help.
TEST(WritePalette, AnExistingFileIsKeptWithoutForceAndTheTablesOwnAlways)
{
    Folder d;
    write_file(d / "mine.gpl", text("GIMP Palette\n"));
    Ran r = d.run({"--write-palette=mine.gpl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: mine.gpl: already exists (use --force to replace it)\n");
    EXPECT_EQ(d.text("mine.gpl"), "GIMP Palette\n");
    r = d.run({"--write-palette=mine.gpl", "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.text("mine.gpl").rfind("GIMP Palette\nName: mine\n", 0), 0u) << d.text("mine.gpl");
    // Not even --force replaces the table being written.
    const Bytes sunny = read_file(d / "sunny.pcx");
    // Without -p the table comes from sunny.pcx, so the same file would be both source and output.
    r = d.run({"-f", "--write-palette=sunny.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: sunny.pcx: the output would replace the reference picture\n");
    EXPECT_EQ(read_file(d / "sunny.pcx"), sunny);
    // Nothing is written where the name asks for no form, nor beside files to convert.
    d.mip("wall.mip", wall);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--write-palette=game.txt"},
         "mip2pcx: --write-palette: the extension of 'game.txt' names no palette file (.gpl, .pal, .act or .pcx)\n"},
        {{"--write-palette=game.gpl", "wall.mip"},
         "mip2pcx: --write-palette converts nothing: it goes with --palette and --force alone\n"},
        {{"--write-palette=game.gpl", "-o", "x.pcx"},
         "mip2pcx: --write-palette converts nothing: it goes with --palette and --force alone\n"},
        {{"-u", "--write-palette=game.gpl"},
         "mip2pcx: --write-palette converts nothing: it goes with --palette and --force alone\n"},
        {{"--write-palette="}, "mip2pcx: option '--write-palette' needs a name, not an empty one\n"},
    };
    for (const Case& c : cases) {
        r = d.run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err + "Try 'mip2pcx --help' for more information.\n");
    }
    // The whole folder is compared, so a stray game.gpl, x.pcx or leftover temporary file from any
    // refused run would show here.
    EXPECT_EQ((std::vector<std::string>{"mine.gpl", "sunny.pcx", "wall.mip"}), names_in(d.path));
}

TEST(WritePalette, GimpLoadsTheWrittenPaletteAndPicture)
{
    // GTEST_SKIP returns from the test, so both checks come before the folder is made. They run in
    // "/" because they need no files.
    if (run_script("/", "command -v gimp >/dev/null") != 0)
        GTEST_SKIP() << "gimp is not on PATH: the written files are not tried in GIMP";
    // The script's calls are those of GIMP 2.10's procedures.
    if (run_script("/", "LC_ALL=C gimp --version | grep -q ' version 2\\.10'") != 0)
        GTEST_SKIP() << "the gimp on PATH is not GIMP 2.10, whose procedures the script calls";
    Folder d;
    ASSERT_EQ(d.run({"--write-palette=game.gpl"}).status, 0);
    ASSERT_EQ(d.run({"--write-palette=game.pcx"}).status, 0);
    // GIMP's own folder here, its palettes the one written: the palette is
    // loaded as GIMP loads those of its users, the picture as a file, and
    // what GIMP read of each written out: the palette's count, the
    // picture's colour map, the palette's last colour.
    ASSERT_EQ(run_script(d.path, "mkdir -p gimp/palettes && cp game.gpl gimp/palettes/"), 0);
    // Script-Fu procedures return lists, hence car for a single result; the colour map comes as
    // its length and then the vector, hence cadr. The script is passed to the shell between single
    // quotes, so it must contain none. Without gimp-quit the batch run would not end.
    const std::string script =
        "(begin"
        " (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"game.pcx\" \"game.pcx\")))"
        "        (cmap (cadr (gimp-image-get-colormap image)))"
        "        (out (open-output-file \"colours.txt\")))"
        "   (gimp-palettes-refresh)"
        "   (display (car (gimp-palette-get-info \"game\")) out) (newline out)"
        "   (let loop ((i 0))"
        "     (if (< i 768) (begin (display (vector-ref cmap i) out) (display \" \" out) (loop (+ i 1)))))"
        "   (newline out)"
        "   (display (car (gimp-palette-entry-get-color \"game\" 255)) out)"
        "   (close-output-port out))"
        " (gimp-quit 0))";
    // $PWD stands outside the single quotes, so the shell expands it to the test's folder, keeping
    // GIMP away from the user's own settings and palettes.
    const int status = run_script(d.path, "LC_ALL=C GIMP2_DIRECTORY=\"$PWD/gimp\" HOME=\"$PWD\" gimp -i -f -b '" +
                                              script + "' >gimp.log 2>&1");
    ASSERT_EQ(status, 0) << d.text("gimp.log");
    // Built exactly as the script prints it: the count, then 768 numbers each followed by a blank,
    // the last one too, then the last colour as Scheme shows a list, "(R G B)". That colour starts
    // at byte 3 * 255 = 765.
    std::string want = "256\n";
    for (uint8_t b : d.table)
        want += std::to_string(b) + " ";
    want += "\n(" + std::to_string(d.table[765]) + " " + std::to_string(d.table[766]) + " " +
            std::to_string(d.table[767]) + ")";
    EXPECT_EQ(d.text("colours.txt"), want) << d.text("gimp.log");
}
