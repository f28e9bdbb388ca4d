// pcx2mip from the command line, through the real programs: a texture out
// with mip2pcx and back with pcx2mip is its MIP file again, byte for byte;
// refusals leave nothing and the template as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "formats/pcx/read.h"
#include "picture_makers.h"
#include "support.h"

namespace {

struct Folder : TempDir {
    Bytes table = unique_table();
    Folder() { write_file(*this / "sunny.pcx", reference_picture(table)); }
    Ran back(const std::vector<std::string>& args, const std::string& input = "", bool piped = false) const
    {
        return run_program(path, args, input, "", PCX2MIP_BINARY, piped);
    }
    Ran out(const std::vector<std::string>& args) const { return run_program(path, args); }
    std::string text(const std::string& name) const
    {
        const Bytes b = read_file(*this / name);
        return std::string(b.begin(), b.end());
    }
};

// A template: the header, pixels of every value (192 and more too), and
// bytes behind the last image that the game may need.
Bytes make_template(const MipShape& m, unsigned seed)
{
    ConversionState st;
    Bytes b = mip_file(m, mip_pixels(m.X, int64_t(m.height) + 2, std::max(m.count, 1), seed));
    EXPECT_TRUE(parse_header(b.data(), b.size(), st) && judge(st));
    // The images from `start` may reach past what mip_file gave when
    // `start` lies in the header: pad to the end of the last image.
    int64_t end = st.start, x = st.X, y = st.Y;
    for (int k = 0; k < st.img && x > 0; ++k, x /= 2, y = (y + 1) / 2 + 1)
        end += x * y;
    if (int64_t(b.size()) < end)
        b.resize(size_t(end), 0xC3);
    for (int i = 0; i < 5; ++i)
        b.push_back(uint8_t(0xF0 + i));
    return b;
}

// The picture's R, G, B through `table`, as a 24-bit PCX of three planes.
Bytes as_rgb_pcx(const Pcx& p, const Bytes& table)
{
    PcxMade m{.width = p.X, .height = p.Z, .planes = 3};
    for (uint8_t v : p.pixels)
        m.pixels.insert(m.pixels.end(), table.begin() + 3 * v, table.begin() + 3 * v + 3);
    return make_pcx(m);
}

Bytes as_rgb_png(const Pcx& p, const Bytes& table)
{
    PngMade m{.width = p.X, .height = p.Z, .kind = PngKind::rgb};
    for (uint8_t v : p.pixels)
        m.pixels.insert(m.pixels.end(), table.begin() + 3 * v, table.begin() + 3 * v + 3);
    return make_png(m);
}

// The picture with its colour table reordered, indices moved with it, as a
// paint program may save it; and as an indexed PNG of that order.
Bytes permuted(const Pcx& p, const Bytes& table, bool png)
{
    std::vector<int> to(256);
    for (int i = 0; i < 256; ++i)
        to[size_t(i)] = (i * 97 + 13) % 256;
    Bytes t(768), px;
    for (int i = 0; i < 256; ++i)
        std::copy_n(table.begin() + 3 * i, 3, t.begin() + 3 * to[size_t(i)]);
    for (uint8_t v : p.pixels)
        px.push_back(uint8_t(to[v]));
    if (png)
        return make_png({.width = p.X, .height = p.Z, .kind = PngKind::indexed, .pixels = px, .table = t});
    return make_pcx({.width = p.X, .height = p.Z, .pixels = px, .table = t});
}

// Sets when a file was last written, to the nanosecond.
void set_written(const std::string& path, time_t sec, long nsec = 0)
{
    const timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

struct TripCase {
    const char* what;
    MipShape m;
};

const TripCase trips[] = {
    {"odd widths", {.X = 7, .height = 3, .count = 4}},
    {"width 1", {.X = 1, .height = 2, .count = 4}},
    {"widths halved to 0", {.X = 2, .height = 5, .count = 9}},
    {"one image", {.X = 5, .height = 1, .count = 1}},
    {"nine images", {.X = 300, .height = 7, .count = 9}},
    {"data offset inside the header", {.X = 16, .height = 14, .count = 4, .datapos = 13}},
    {"data offset far behind the header", {.X = 33, .height = 30, .count = 4, .imgval = 5, .datapos = 300}},
};

}  // namespace

TEST(Pcx2mipCli, ATextureOutAndBackIsItsMipFileByteForByte)
{
    unsigned seed = 1;
    for (const TripCase& c : trips) {
        SCOPED_TRACE(c.what);
        Folder d;
        const Bytes mip = make_template(c.m, seed++);
        write_file(d / "wall.mip", mip);

        // Every image: mip2pcx -m, then pcx2mip -f into the template itself.
        ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "wall.mip"}).status, 0);
        Ran r = d.back({"-f", "wall.pcx"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(d / "wall.mip"), mip);

        // The same picture saved by colour: a 24-bit PCX, an RGB PNG, and
        // with its table reordered as an 8-bit PCX and an indexed PNG.
        const Pcx multi = decode_pcx(read_file(d / "wall.pcx"));
        write_file(d / "rgb.pcx", as_rgb_pcx(multi, d.table));
        write_file(d / "rgb.png", as_rgb_png(multi, d.table));
        write_file(d / "moved.pcx", permuted(multi, d.table, false));
        write_file(d / "moved.png", permuted(multi, d.table, true));
        for (const char* pic : {"rgb.pcx", "rgb.png", "moved.pcx", "moved.png"}) {
            r = d.back({"-t", "wall.mip", "-o", std::string("from-") + pic + ".mip", pic});
            EXPECT_EQ(r.status, 0) << pic << ": " << r.err;
            EXPECT_EQ(r.err, "") << pic;
            EXPECT_EQ(read_file(d / (std::string("from-") + pic + ".mip")), mip) << pic;
        }

        // The first image alone: mip2pcx -s, then --keep-smaller into a copy.
        ASSERT_EQ(d.out({"-s", "-o", "first.pcx", "wall.mip"}).status, 0);
        r = d.back({"--keep-smaller", "-t", "wall.mip", "-o", "back.mip", "first.pcx"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "back.mip"), mip);
        EXPECT_EQ(read_file(d / "wall.mip"), mip);
    }
}

TEST(Pcx2mipCli, ALargeTextureDecodedByThreadsGoesBackByteForByteAndACutOneStopsInItsRow)
{
    Folder d;
    const Bytes mip = make_template({.X = 2048, .height = 4094, .count = 4}, 11);
    write_file(d / "big.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "big.pcx", "big.mip"}).status, 0);
    const Bytes pcx = read_file(d / "big.pcx");
    // Its codes lie in several of the windows a file is read in.
    ASSERT_GT(pcx.size() - pcx_header_size, 3 * (size_t(4) << 20));
    Ran r = d.back({"-t", "big.mip", "-o", "back.mip", "big.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(d / "back.mip"), mip);

    // Its rows from the middle on lost, the table kept: the row where the
    // codes end is the one a decoder of one code after another names.
    Bytes cut(pcx.begin(), pcx.begin() + long(pcx.size() / 2));
    cut.insert(cut.end(), pcx.end() - long(pcx_tail_size), pcx.end());
    write_file(d / "cut.pcx", cut);
    PcxReader plain;
    Source in;
    PictureError e = pcx_open_memory(cut.data(), cut.size(), plain, in);
    ASSERT_FALSE(failed(e));
    Bytes row(pcx_row_bytes(plain.h));
    while (pcx_row(plain, row.data(), e)) {
    }
    ASSERT_NE(e.why, "");
    r = d.back({"-t", "big.mip", "-o", "cut.mip", "cut.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: cut.pcx: " + e.why + "\n");
    EXPECT_FALSE(file_exists(d / "cut.mip"));
    EXPECT_EQ(read_file(d / "big.mip"), mip);
}

TEST(Pcx2mipCli, AFlatFirstImageGivesFlatSmallerImagesOfItsColour)
{
    Folder d;
    const MipShape m{.X = 12, .height = 8, .count = 4};
    const Bytes mip = make_template(m, 3);
    write_file(d / "wall.mip", mip);
    PcxMade flat{.width = 12, .height = 10, .pixels = Bytes(120, 200), .table = d.table};
    write_file(d / "wall.pcx", make_pcx(flat));
    Ran r = d.back({"-f", "wall.pcx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes got = read_file(d / "wall.mip");
    ASSERT_EQ(got.size(), mip.size());
    // Images of 12 x 10, 6 x 6, 3 x 4, 1 x 3 from offset 36: all colour 200;
    // header and the bytes behind them as they were.
    const size_t pixels = 120 + 36 + 12 + 3;
    EXPECT_TRUE(std::equal(mip.begin(), mip.begin() + 36, got.begin()));
    EXPECT_EQ(std::count(got.begin() + 36, got.begin() + 36 + long(pixels), 200), long(pixels));
    EXPECT_TRUE(std::equal(mip.begin() + 36 + long(pixels), mip.end(), got.begin() + 36 + long(pixels)));
}

// What a refusal must leave: the template's bytes, and no file more.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    const char* line;  // in the one line of standard error
};

TEST(Pcx2mipCli, ARefusedPictureLeavesNothingAndTheTemplateUntouched)
{
    Folder d;
    const Bytes mip = make_template({.X = 7, .height = 3, .count = 4}, 9);
    write_file(d / "wall.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "wall.mip"}).status, 0);
    const Bytes pcx = read_file(d / "wall.pcx");
    ASSERT_EQ(d.out({"-o", "wall.png", "wall.mip"}).status, 0);
    // 3 x 3: neither 7 x 15 nor 7 x 5.
    write_file(d / "small.pcx", make_pcx({.width = 3, .height = 3, .pixels = Bytes(9, 1), .table = d.table}));
    // Cut in its rows, with the table still at the end.
    Bytes cut = pcx;
    cut.erase(cut.begin() + 140, cut.end() - 769);
    write_file(d / "cut.pcx", cut);
    Bytes four = pcx;
    four[3] = 4;
    write_file(d / "four.pcx", four);
    write_file(d / "notmip.mip", Bytes{1, 2, 3});
    Bytes short_mip(mip.begin(), mip.begin() + 60);
    write_file(d / "short.mip", short_mip);
    // Data offset inside the header: a picture that changes a header byte.
    const Bytes in_head = make_template({.X = 16, .height = 14, .count = 1, .datapos = 13}, 4);
    write_file(d / "head.mip", in_head);
    ASSERT_EQ(d.out({"-m", "-o", "head.pcx", "head.mip"}).status, 0);
    Bytes head_pcx = make_pcx({.width = 16, .height = 16, .pixels = Bytes(256, 7), .table = d.table});
    write_file(d / "head.pcx", head_pcx);
    // Of every image, an index past a palette of 100 colours in its fill.
    const Pcx multi = decode_pcx(pcx);
    Bytes few = multi.pixels;
    for (uint8_t& v : few)
        v %= 100;
    few.back() = 150;
    write_file(d / "past.png", make_png({.width = multi.X,
                                         .height = multi.Z,
                                         .kind = PngKind::indexed,
                                         .pixels = few,
                                         .table = d.table,
                                         .colours = 100}));

    const Refusal cases[] = {
        {"a size that fits neither layout",
         {"-f", "-t", "wall.mip", "small.pcx"},
         "pcx2mip: small.pcx: 3 x 3 fits neither layout of wall.mip: 7 x 15 (every image) or 7 x 5 (the first image)"},
        {"a cut picture", {"-f", "-t", "wall.mip", "cut.pcx"}, "pcx2mip: cut.pcx: the PCX picture ends in row"},
        {"a 4-bit picture", {"-f", "-t", "wall.mip", "four.pcx"}, "pcx2mip: four.pcx: "},
        {"a PNG picture naming a colour past its palette",
         {"-f", "-t", "wall.mip", "past.png"},
         "pcx2mip: past.png: damaged PNG picture: a pixel's index is past the end of the palette\n"},
        {"a template that is not a MIP file",
         {"-f", "-t", "notmip.mip", "wall.pcx"},
         "pcx2mip: notmip.mip: template is not a MIP picture"},
        {"a template cut short", {"-f", "-t", "short.mip", "wall.pcx"}, "pcx2mip: short.mip: template cut: "},
        {"a picture that would change the header", {"-f", "head.pcx"}, "pcx2mip: head.pcx: would change byte "},
        {"no template", {"-f", "-t", "none.mip", "wall.pcx"}, "pcx2mip: none.mip: template not found"},
        // The picture, not the template it would have, is what is missing.
        {"no picture", {"-f", "none.pcx"}, "pcx2mip: none.pcx: not found\n"},
        {"a PCX picture given as the template",
         {"-f", "-t", "wall.pcx", "small.pcx"},
         "pcx2mip: wall.pcx: template is not a MIP picture\n"},
        {"a PNG picture given as the template",
         {"-f", "-t", "wall.png", "small.pcx"},
         "pcx2mip: wall.png: template is not a MIP picture\n"},
        // The template is the output unless -o names another: the way
        // that keeps it comes first.
        {"an existing output without --force",
         {"wall.pcx"},
         "pcx2mip: wall.mip: already exists (use --backup to replace it and keep the old one as wall.mip~, or "
         "--force)\n"},
        {"the output as the picture",
         {"-f", "-t", "wall.mip", "-o", "wall.pcx", "wall.pcx"},
         "pcx2mip: wall.pcx: the output would replace the input"},
        {"the output as the reference picture",
         {"-f", "-o", "sunny.pcx", "wall.pcx"},
         "pcx2mip: sunny.pcx: the output would replace the reference picture"},
    };
    const std::vector<std::string> before = names_in(d.path);
    const Bytes four_seen = read_file(d / "four.pcx");
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran r = d.back(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find(c.line), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(names_in(d.path), before);
        EXPECT_EQ(read_file(d / "wall.mip"), mip);
        EXPECT_EQ(read_file(d / "head.mip"), in_head);
        EXPECT_EQ(read_file(d / "short.mip"), short_mip);
        EXPECT_EQ(read_file(d / "wall.pcx"), pcx);
    }
    EXPECT_NE(d.back({"-f", "-t", "wall.mip", "four.pcx"}).err.find('4'), std::string::npos);
}

// A newcomer in a folder without the reference picture: where it was
// looked for, and the option that names another, from either program.
TEST(Pcx2mipCli, WithoutAReferencePictureBothProgramsSayWhereTheyLookedAndHowToNameAnother)
{
    Folder d;
    const Bytes mip = make_template({.X = 8, .height = 6, .count = 1}, 3);
    write_file(d / "wall.mip", mip);
    ASSERT_EQ(d.out({"wall.mip"}).status, 0);
    std::remove((d / "sunny.pcx").c_str());
    const std::string why = ": no sunny.pcx in the current folder (name another with --palette)\n";
    Ran r = d.out({"-f", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx" + why);
    r = d.back({"-f", "wall.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip" + why);
    EXPECT_EQ(read_file(d / "wall.mip"), mip);
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"wall.mip", "wall.pcx"}));
    // A reference named and missing is named.
    EXPECT_EQ(d.back({"-f", "-p", "gone.pcx", "wall.pcx"}).err, "pcx2mip: gone.pcx: reference picture not found\n");
}

TEST(Pcx2mipCli, ForceReplacesTheTemplateKeepingItsModeAndBackupKeepsTheOldOne)
{
    Folder d;
    const Bytes mip = make_template({.X = 8, .height = 6, .count = 4}, 5);
    write_file(d / "Wall.MIP", mip);
    ASSERT_EQ(chmod((d / "Wall.MIP").c_str(), 0640), 0);
    ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "Wall.MIP"}).status, 0);
    // An edit: every pixel colour 9.
    Pcx p = decode_pcx(read_file(d / "wall.pcx"));
    std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
    write_file(d / "wall.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));

    // The template found in any case; -f replaces it, mode and all.
    Ran r = d.back({"-f", "wall.pcx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes edited = read_file(d / "Wall.MIP");
    EXPECT_NE(edited, mip);
    EXPECT_EQ(edited.size(), mip.size());
    struct stat st {};
    ASSERT_EQ(stat((d / "Wall.MIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(file_exists(d / "Wall.MIP~"));

    // -b (no -f needed): the replaced file as NAME~; a second run replaces
    // that backup with the file it replaces.
    write_file(d / "Wall.MIP", mip);
    r = d.back({"-b", "wall.pcx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "Wall.MIP~"), mip);
    EXPECT_EQ(read_file(d / "Wall.MIP"), edited);
    r = d.back({"--backup", "--force", "wall.pcx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "Wall.MIP~"), edited);
    // A new output has nothing to back up.
    r = d.back({"-b", "-t", "Wall.MIP", "-o", "new.mip", "wall.pcx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(d / "new.mip~"));
}

TEST(Pcx2mipCli, ABackupThatWouldReplaceAPictureATemplateOrTheReferenceIsRefusedBeforeAnythingIsWritten)
{
    // NAME~ is replaced as an output is: never a file the run reads.
    Folder d;
    const Bytes mip = make_template({.X = 8, .height = 6, .count = 4}, 11);
    write_file(d / "sample.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "w.mip~", "sample.mip"}).status, 0);
    ASSERT_EQ(d.out({"-m", "-o", "x.pcx", "sample.mip"}).status, 0);
    ASSERT_EQ(d.out({"-m", "-o", "y.pcx", "sample.mip"}).status, 0);
    ASSERT_EQ(d.out({"-m", "-o", "z.pcx", "sample.mip"}).status, 0);
    const Bytes sunny = read_file(d / "sunny.pcx"), picture = read_file(d / "w.mip~");
    write_file(d / "x.mip~", sunny);
    for (const char* f : {"w.mip", "x.mip", "y.mip", "z.mip"})
        write_file(d / f, mip);
    ASSERT_EQ(link((d / "z.mip").c_str(), (d / "y.mip~").c_str()), 0);  // another picture's template, by a second name
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-b", "-t", "w.mip", "w.mip~"}, "pcx2mip: w.mip: the backup w.mip~ would replace the input\n"},
        {{"-p", "x.mip~", "-b", "x.pcx"}, "pcx2mip: x.mip: the backup x.mip~ would replace the reference picture\n"},
        {{"-b", "y.pcx", "z.pcx"},
         "pcx2mip: y.mip: the backup y.mip~ would replace another input\npcx2mip: 1 converted, 1 failed\n"},
    };
    for (const Case& c : cases) {
        Ran r = d.back(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(d / "w.mip~"), picture) << c.err;
        EXPECT_EQ(read_file(d / "w.mip"), mip) << c.err;
        EXPECT_EQ(read_file(d / "sunny.pcx"), sunny) << c.err;
        EXPECT_EQ(read_file(d / "x.mip~"), sunny) << c.err;
        EXPECT_EQ(read_file(d / "y.mip"), mip) << c.err;
        EXPECT_EQ(read_file(d / "y.mip~"), mip) << c.err;
    }
}

TEST(Pcx2mipCli, ATemplateChangedByAnotherProgramDuringTheRunIsLeftAsItIs)
{
    // The picture comes through a pipe that is written only once the
    // template is open and has been changed.
    struct Case {
        const char* what;
        const char* change;
        const char* output;  // "": the template itself
    } cases[] = {
        {"its first and last bytes rewritten",
         "printf X | dd of=wall.mip conv=notrunc 2>/dev/null; "
         "printf Y | dd of=wall.mip bs=1 seek=$(($(stat -c %s wall.mip) - 1)) conv=notrunc 2>/dev/null",
         ""},
        {"its first and last bytes rewritten, the output elsewhere",
         "printf X | dd of=wall.mip conv=notrunc 2>/dev/null; "
         "printf Y | dd of=wall.mip bs=1 seek=$(($(stat -c %s wall.mip) - 1)) conv=notrunc 2>/dev/null",
         "new.mip"},
        // The same bytes and time: the file alone is another.
        {"a copy renamed over it", "cp -p wall.mip copy && mv copy wall.mip", ""},
    };
    for (const Case& c : cases) {
        Folder d;
        const Bytes mip = make_template({.X = 64, .height = 62, .count = 4}, 11);
        write_file(d / "wall.mip", mip);
        ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "wall.mip"}).status, 0);
        Pcx p = decode_pcx(read_file(d / "wall.pcx"));
        std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
        write_file(d / "wall.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));
        // Written long ago: a change now is a change of time too.
        ASSERT_EQ(std::system(("touch -d 2020-01-01 '" + d / "wall.mip'").c_str()), 0);
        const std::string out = *c.output ? std::string(" -o ") + c.output : " -f";
        const int status = run_script(d.path,
                                      "mkfifo pic\n"
                                      "\"$0\"" +
                                          out +
                                          " -t wall.mip pic 2>err & p=$!\n"
                                          "(sleep 20; kill -KILL $p) >/dev/null 2>&1 & w=$!\n"
                                          "for i in $(seq 5000); do\n"
                                          "  ls -l /proc/$p/fd 2>/dev/null | grep -q 'wall.mip$' && break\n"
                                          "  kill -0 $p 2>/dev/null || break\n"
                                          "  sleep 0.001\n"
                                          "done\n" +
                                          std::string(c.change) +
                                          "\n"
                                          "stat -c %i wall.mip > ino\n"
                                          "kill -0 $p && cat wall.pcx > pic; wait $p; s=$?; kill $w; exit $s",
                                      PCX2MIP_BINARY);
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(d.text("err"), "pcx2mip: wall.mip: template changed during the conversion; nothing written\n")
            << c.what;
        Bytes changed = mip;
        if (std::string(c.what).find("rewritten") != std::string::npos) {
            changed.front() = 'X';
            changed.back() = 'Y';
        }
        EXPECT_EQ(read_file(d / "wall.mip"), changed) << c.what;
        struct stat st {};
        ASSERT_EQ(stat((d / "wall.mip").c_str(), &st), 0);
        EXPECT_EQ(std::to_string(st.st_ino) + "\n", d.text("ino")) << c.what << ": the template was replaced";
        EXPECT_EQ(names_in(d.path),
                  (std::vector<std::string>{"err", "ino", "pic", "sunny.pcx", "wall.mip", "wall.pcx"}))
            << c.what;
    }
}

TEST(Pcx2mipCli, BackupOfATemplateThatIsALinkLiesBesideTheLinkAndTheLinkStays)
{
    // As cp --backup: NAME~ beside the name given. The link's target is
    // what is replaced; the user's link keeps leading to it.
    Folder d;
    const Bytes mip = make_template({.X = 8, .height = 6, .count = 4}, 7);
    ASSERT_EQ(mkdir((d / "real").c_str(), 0755), 0);
    write_file(d / "real/t.mip", mip);
    ASSERT_EQ(symlink("real/t.mip", (d / "link.mip").c_str()), 0);
    ASSERT_EQ(d.out({"-m", "-o", "link.pcx", "link.mip"}).status, 0);
    Pcx p = decode_pcx(read_file(d / "link.pcx"));
    std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
    write_file(d / "link.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));

    for (int run = 0; run < 2; ++run) {
        const Bytes before = read_file(d / "real/t.mip");
        Ran r = d.back({"-b", "link.pcx"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        EXPECT_TRUE(lstat((d / "link.mip").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << run;
        EXPECT_EQ(read_file(d / "link.mip~"), before) << run;
        EXPECT_TRUE(lstat((d / "link.mip~").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << run;
        EXPECT_NE(read_file(d / "real/t.mip"), mip) << run;
        EXPECT_EQ(names_in(d / "real"), std::vector<std::string>{"t.mip"}) << run << ": a backup beside the target";
    }
}

TEST(Pcx2mipCli, AnotherUsersLinkKeptAsABackupNeverLeadsRootToReplaceAFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant links as another user";
    // In a folder that nobody owns, nobody's template link is backed up by
    // root; nobody then points the link's folder at a folder of root's and
    // moves the backup to a name that root replaces next. The backup is
    // nobody's link still, and a link nobody may have moved is replaced as
    // a name: the stand-in for /etc/passwd stays as it was.
    Folder d;
    chmod(d.path.c_str(), 0755);
    for (const char* f : {"pub", "etc"})
        ASSERT_EQ(mkdir((d / f).c_str(), 0755), 0);
    ASSERT_EQ(chown((d / "pub").c_str(), 65534, 65534), 0);
    write_file(d / "etc/passwd", {'r', 'o', 'o', 't'});
    write_file(d / "pub/sample.mip", make_template({.X = 8, .height = 6, .count = 4}, 3));
    write_file(d / "pub/sunny.pcx", read_file(d / "sunny.pcx"));
    for (const char* f : {"pub/sample.mip", "pub/sunny.pcx"})
        chmod((d / f).c_str(), 0644);
    const std::string as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string out = std::string(MIP2PCX_BINARY) + " ", back = std::string(PCX2MIP_BINARY) + " ";
    int status = run_script(d / "pub", as + "sh -c 'mkdir sub && cp sample.mip sub/passwd && ln -s sub/passwd w.mip && "
                                            "cp sample.mip x.mip' 2>/dev/null");
    if (status != 0)
        GTEST_SKIP() << "the shell could not be started as nobody";
    ASSERT_EQ(run_script(d / "pub", out + "-m w.mip && " + back + "-b w.pcx 2>../err"), 0) << d.text("err");
    struct stat st {};
    ASSERT_EQ(lstat((d / "pub/w.mip~").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u) << "the backup of nobody's link became root's";
    ASSERT_EQ(run_script(d / "pub", as + "sh -c 'rm -r sub && ln -s ../etc sub && mv w.mip~ x.pcx'"), 0);
    // Root's own link where nobody moved it, also through a folder link of nobody's.
    ASSERT_EQ(symlink("sub/passwd", (d / "pub/y.pcx").c_str()), 0);
    ASSERT_EQ(symlink("../pub/sub/passwd", (d / "etc/z.pcx").c_str()), 0);
    write_file(d / "pub/y.mip", read_file(d / "pub/sample.mip"));
    for (const char* f : {"x.mip", "y.mip"})
        EXPECT_EQ(run_script(d / "pub", out + "-f " + f + " 2>../err"), 0) << f << ": " << d.text("err");
    EXPECT_EQ(read_file(d / "etc/passwd"), (Bytes{'r', 'o', 'o', 't'}));
    for (const char* f : {"pub/x.pcx", "pub/y.pcx"})
        EXPECT_TRUE(lstat((d / f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << f << ": replaced as a name";
    status = run_script(d.path, out + "-f -p pub/sunny.pcx -o etc/z.pcx pub/y.mip 2>err");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(d.text("err"),
              "mip2pcx: etc/z.pcx: the folder etc/../pub/sub is a link that another user may have "
              "made or moved: not followed\n");
    EXPECT_EQ(read_file(d / "etc/passwd"), (Bytes{'r', 'o', 'o', 't'}));
    EXPECT_EQ(names_in(d / "etc"), (std::vector<std::string>{"passwd", "z.pcx"}));

    // Nobody cannot give a link to its owner: the backup is refused, and
    // the link of a third user stays.
    ASSERT_EQ(symlink("sample.mip", (d / "pub/t.mip").c_str()), 0);
    ASSERT_EQ(lchown((d / "pub/t.mip").c_str(), 12345, 12345), 0);
    ASSERT_EQ(run_script(d / "pub", out + "-m -o t.pcx sample.mip && chmod 644 t.pcx"), 0);
    status = run_script(d / "pub", as + back + "-b t.pcx 2>../err");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(d.text("err"), "pcx2mip: t.mip: cannot keep the replaced file as t.mip~: Operation not permitted\n");
    EXPECT_TRUE(lstat((d / "pub/t.mip").c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 12345u);
    EXPECT_FALSE(lstat((d / "pub/t.mip~").c_str(), &st) == 0);
}

TEST(Pcx2mipCli, StandardInputAndOutputCarryTheFilesWhole)
{
    Folder d;
    const Bytes mip = make_template({.X = 9, .height = 4, .count = 4}, 6);
    write_file(d / "wall.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "wall.mip"}).status, 0);
    const Bytes pcx = read_file(d / "wall.pcx");
    const std::string pcx_text(pcx.begin(), pcx.end());

    Ran r = d.back({"-t", "wall.mip", "-o", "-", "wall.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), mip);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "a pipe" : "a file");
        r = d.back({"-t", "wall.mip", "-o", "-", "-"}, pcx_text, piped);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), mip);
    }
    r = d.back({"-"}, pcx_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: -: standard input has no name to find its template by: use --template\n");
    // A closed standard input is no picture of no kind, and a closed
    // standard output takes none.
    const struct {
        const char* script;
        const char* err;
    } closed[] = {
        {"\"$0\" -t wall.mip - <&-", "pcx2mip: -: cannot read: Bad file descriptor\n"},
        {"\"$0\" -t wall.mip -o - wall.pcx >&-", "pcx2mip: -: cannot write: Bad file descriptor\n"},
    };
    for (const auto& c : closed) {
        EXPECT_EQ(run_script(d.path, std::string("LC_ALL=C ") + c.script + " 2>err", PCX2MIP_BINARY), 1) << c.script;
        EXPECT_EQ(d.text("err"), c.err) << c.script;
    }
    EXPECT_EQ(read_file(d / "wall.mip"), mip);
}

TEST(Pcx2mipCli, APictureFromAPipeGoesBackAsItsFileDoesWhateverItsKind)
{
    // Large enough for its codes to be decoded by threads.
    Folder d;
    const Bytes mip = make_template({.X = 1536, .height = 1534, .count = 4}, 9);
    write_file(d / "wall.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "every.pcx", "wall.mip"}).status, 0);
    ASSERT_EQ(d.out({"-o", "first.pcx", "wall.mip"}).status, 0);
    const Bytes every = read_file(d / "every.pcx");
    ASSERT_GT(every.size(), size_t(pcx_parallel_from));
    const Pcx p = decode_pcx(every);
    // The same colours under other indices: each index is mapped back.
    Bytes turned = p.pixels, table(768);
    for (uint8_t& v : turned)
        v = uint8_t(v + 85);
    for (size_t i = 0; i < 256; ++i)
        std::copy_n(d.table.begin() + ptrdiff_t(3 * i), 3, table.begin() + ptrdiff_t(3 * uint8_t(i + 85)));
    // Colours of no index: each takes the nearest, and is counted.
    Bytes off = d.table;
    for (size_t i = 0; i < off.size(); i += 7)
        off[i] = uint8_t(off[i] ^ 3);
    const Bytes rgb = as_rgb_pcx(p, d.table);
    struct Case {
        const char* what;
        Bytes picture;
    } cases[] = {
        {"every image, the reference's table", every},
        {"the first image alone", read_file(d / "first.pcx")},
        {"another table of the same colours",
         make_pcx({.width = p.X, .height = p.Z, .pixels = turned, .table = table})},
        {"a table of colours not in the reference",
         make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = off})},
        {"24-bit", rgb},
        {"8-bit, cut", Bytes(every.begin(), every.end() - 1000)},
        {"24-bit, cut", Bytes(rgb.begin(), rgb.end() - 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(d / "pic.pcx", c.picture);
        Ran file = d.back({"-t", "wall.mip", "-o", "-", "pic.pcx"});
        Ran pipe = d.back({"-t", "wall.mip", "-o", "-", "-"}, std::string(c.picture.begin(), c.picture.end()), true);
        EXPECT_EQ(pipe.status, file.status) << pipe.err;
        // The same lines, naming "-".
        std::string err;
        for (size_t at = 0, k; at <= file.err.size(); at = k + 7) {
            k = file.err.find("pic.pcx", at);
            err += file.err.substr(at, k == std::string::npos ? std::string::npos : k - at);
            if (k == std::string::npos)
                break;
            err += "-";
        }
        EXPECT_EQ(pipe.err, err);
        EXPECT_TRUE(pipe.out == file.out) << "other bytes from a pipe";
    }
    EXPECT_EQ(read_file(d / "wall.mip"), mip);
}

TEST(Pcx2mipCli, OneBadPictureNeverStopsTheOthersAndTwoNeverMakeOneFile)
{
    Folder d;
    const Bytes a = make_template({.X = 8, .height = 6, .count = 4}, 7);
    const Bytes b = make_template({.X = 5, .height = 3, .count = 2}, 8);
    write_file(d / "a.mip", a);
    write_file(d / "b.mip", b);
    ASSERT_EQ(d.out({"-m", "a.mip", "b.mip"}).status, 0);
    write_file(d / "bad.pcx", Bytes(50, 0));
    write_file(d / "bad.mip", a);
    // Both pictures edited: every pixel colour 9.
    for (const char* name : {"a", "b"}) {
        Pcx p = decode_pcx(read_file(d / (std::string(name) + ".pcx")));
        std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
        write_file(d / (std::string(name) + ".pcx"),
                   make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));
        if (*name == 'a')
            write_file(d / "a.png", as_rgb_png(p, d.table));
    }
    Ran r = d.back({"-f", "-j", "2", "a.pcx", "bad.pcx", "b.pcx", "a.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pcx2mip: bad.pcx: not a PCX or PNG picture\n"
              "pcx2mip: a.mip: the output of a.png would replace that of a.pcx\n"
              "pcx2mip: 2 converted, 2 failed\n");
    for (const auto& [name, old] : {std::pair{"a.mip", &a}, std::pair{"b.mip", &b}}) {
        const Bytes got = read_file(d / name);
        EXPECT_EQ(got.size(), old->size()) << name;
        EXPECT_EQ(std::count(got.begin() + 36, got.end() - 5, 9), long(got.size()) - 41) << name;
    }
    EXPECT_EQ(read_file(d / "bad.mip"), a);

    // One picture named twice goes in once.
    r = d.back({"-f", "-j", "2", "b.pcx", "./b.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: ./b.pcx: given twice\npcx2mip: 1 converted, 1 failed\n");
}

TEST(Pcx2mipCli, UnderADescriptorLimitEveryPictureGoesBackWithFewerJobs)
{
    Folder d;
    std::vector<std::string> mips = {"-q"}, pictures = {"-q", "-f", "-j", ""};
    std::vector<Bytes> before;
    for (int i = 0; i < 200; ++i) {
        char stem_text[16];
        std::snprintf(stem_text, sizeof stem_text, "t%04d", i);
        const std::string stem = stem_text;
        before.push_back(make_template({.X = 8, .height = 6, .count = 4}, unsigned(i)));
        write_file(d / (stem + ".mip"), before.back());
        mips.push_back(stem + ".mip");
        pictures.push_back(stem + ".pcx");
    }
    mips.insert(mips.begin(), "-m");
    ASSERT_EQ(d.out(mips).status, 0);
    struct Case {
        const char* limit;
        const char* jobs;
    } cases[] = {{"16", "8"}, {"40", "64"}, {"16", "0"}};
    for (const Case& c : cases) {
        const std::string what = std::string("ulimit -n ") + c.limit + ", -j " + c.jobs;
        pictures[3] = c.jobs;
        Ran r = run_program(d.path, pictures, "", std::string("ulimit -n ") + c.limit + "; ", PCX2MIP_BINARY);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        // Each picture is its template's own: each goes back unchanged.
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(read_file(d.path + "/" + mips[size_t(i) + 2]), before[size_t(i)]) << what << ": " << i;
    }
}

TEST(Pcx2mipCli, ColoursNotInTheTableTakeTheNearestWithOneWarning)
{
    Folder d;
    const Bytes mip = make_template({.X = 4, .height = 2, .count = 1}, 2);
    write_file(d / "wall.mip", mip);
    // Colour 10 with its red one off, in two pixels.
    PcxMade m{.width = 4, .height = 4, .planes = 3};
    for (int i = 0; i < 16; ++i) {
        m.pixels.insert(m.pixels.end(), d.table.begin() + 30, d.table.begin() + 33);
        if (i < 2)
            m.pixels[m.pixels.size() - 3] += 1;
    }
    write_file(d / "wall.pcx", make_pcx(m));
    Ran r = d.back({"-q", "-f", "wall.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "pcx2mip: wall.pcx: warning: 2 pixels had no exact match in the colour table; each took the "
              "nearest colour\n");
    const Bytes got = read_file(d / "wall.mip");
    EXPECT_EQ(std::count(got.begin() + 36, got.begin() + 52, 10), 16);
}

// An edit in colours the table lacks may come back as the very indices the
// output holds: with -u that output is left as it is, but the user is told
// still why the edit did not show, PCX or PNG, into the template or
// another output.
TEST(Pcx2mipCli, AnEditInColoursTheTableLacksThatChangesNothingStillWarnsWithUpdate)
{
    struct Case {
        const char* picture;
        std::vector<std::string> args;
        const char* output;
    } cases[] = {
        {"wall.pcx", {"-u", "-b", "wall.pcx"}, "wall.mip"},
        {"wall.png", {"-u", "-b", "wall.png"}, "wall.mip"},
        {"wall.pcx", {"-u", "-b", "-t", "wall.mip", "-o", "mod.mip", "wall.pcx"}, "mod.mip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture + (" -> " + std::string(c.output)));
        Folder d;
        // Colour 10 in every pixel of the template; the picture's two
        // pixels of it with their red one off are nearest to it.
        Bytes mip = mip_file({.X = 4, .height = 2, .count = 1}, Bytes(16, 10));
        mip.insert(mip.end(), {0xF0, 0xF1});
        write_file(d / "wall.mip", mip);
        write_file(d / "mod.mip", mip);
        Bytes rgb;
        for (int i = 0; i < 16; ++i) {
            rgb.insert(rgb.end(), d.table.begin() + 30, d.table.begin() + 33);
            if (i < 2)
                rgb[rgb.size() - 3] += 1;
        }
        write_file(d / c.picture, std::string(c.picture).ends_with(".png")
                                      ? make_png({.width = 4, .height = 4, .kind = PngKind::rgb, .pixels = rgb})
                                      : make_pcx({.width = 4, .height = 4, .planes = 3, .pixels = rgb}));
        set_written(d / "wall.mip", 1000);
        set_written(d / "mod.mip", 1000);
        set_written(d / c.picture, 2000);
        const Ran r = d.back(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("pcx2mip: ") + c.picture +
                             ": warning: 2 pixels had no exact match in the colour table; each took the "
                             "nearest colour\n")
            << "the edit was dropped without a word";
        EXPECT_EQ(read_file(d / c.output), mip);
        EXPECT_FALSE(file_exists(d / c.output + "~"));
    }
}

// sunny.pcx repeats colours, as the game's does: an export that was not
// edited, PCX or indexed PNG, gives back every index, never the lowest of
// its colour, and says nothing.
TEST(Pcx2mipCli, AnUneditedExportOfATableThatRepeatsColoursComesBackByteForByte)
{
    Folder d;
    d.table = test_table();  // c and c + 128 alike
    write_file(d / "sunny.pcx", reference_picture(d.table));
    const Bytes mip = make_template({.X = 33, .height = 30, .count = 4}, 12);
    write_file(d / "wall.mip", mip);
    struct Case {
        const char* what;
        std::vector<std::string> out;
        const char* picture;
        std::vector<std::string> back;
    } cases[] = {
        {"PCX of every image", {"-m", "-o", "every.pcx"}, "every.pcx", {}},
        {"PNG of every image", {"-m", "--format=png", "-o", "every.png"}, "every.png", {}},
        {"PNG of the first image", {"-s", "--format=png", "-o", "first.png"}, "first.png", {"--keep-smaller"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.out;
        args.push_back("wall.mip");
        ASSERT_EQ(d.out(args).status, 0);
        const std::string back = std::string(c.picture) + ".mip";
        args = c.back;
        args.insert(args.end(), {"-t", "wall.mip", "-o", back, c.picture});
        const Ran r = d.back(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(d / back), mip);
    }
}

// An edited table: mapped by colour, with a line for the colours not in
// the reference and one for pixels that kept their colour but not their
// index; recoloured fill of the every-image layout counts in neither.
TEST(Pcx2mipCli, AnEditedPictureWarnsApartOfPixelsMovedToAnotherIndexOfTheirColourButNeverOfFill)
{
    Folder d;
    d.table = test_table();
    write_file(d / "sunny.pcx", reference_picture(d.table));
    const Bytes mip = make_template({.X = 4, .height = 2, .count = 1}, 2);  // 4 x 4
    write_file(d / "wall.mip", mip);
    Bytes edited = d.table;
    edited[3 * 7] ^= 1;     // 7: a colour sunny.pcx lacks
    Bytes pixels(16, 130);  // 130 is 2's colour
    pixels[0] = pixels[1] = 7;
    write_file(d / "wall.pcx", make_pcx({.width = 4, .height = 4, .pixels = pixels, .table = edited}));
    Ran r = d.back({"-q", "-f", "wall.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "pcx2mip: wall.pcx: warning: 2 pixels had no exact match in the colour table; each took the "
              "nearest colour\n"
              "pcx2mip: wall.pcx: warning: 14 pixels took another index of the same colour: the picture's "
              "table is unlike the reference's, which repeats that colour\n");
    const Bytes got = read_file(d / "wall.mip");
    EXPECT_EQ(std::count(got.begin() + 36, got.begin() + 52, 2), 14);

    // The fill of every image's picture, recoloured to colours of no table.
    const Bytes tall = make_template({.X = 64, .height = 62, .count = 4}, 3);
    write_file(d / "tall.mip", tall);
    ASSERT_EQ(d.out({"-m", "-o", "tall.pcx", "tall.mip"}).status, 0);
    const Pcx every = decode_pcx(read_file(d / "tall.pcx"));
    ASSERT_EQ(every.error, "");
    PcxMade m{.width = every.X, .height = every.Z, .planes = 3};
    const int64_t widths[] = {64, 32, 16, 8}, heights[] = {64, 33, 18, 10};
    int64_t row = 0;
    for (int k = 0; k < 4; ++k)
        for (int64_t y = 0; y < heights[k]; ++y, ++row)
            for (int64_t x = 0; x < every.X; ++x) {
                const uint8_t v = every.pixels[size_t(row * every.X + x)];
                if (x < widths[k])
                    m.pixels.insert(m.pixels.end(), d.table.begin() + 3 * v, d.table.begin() + 3 * v + 3);
                else
                    m.pixels.insert(m.pixels.end(), {1, 2, 3});
            }
    ASSERT_EQ(row, every.Z);
    write_file(d / "tall.pcx", make_pcx(m));
    r = d.back({"-f", "tall.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 255s, or what the colours of c + 128 map to, stood there: the images
    // are the template's but where by colour an index took its lower twin.
    const Bytes back = read_file(d / "tall.mip");
    ASSERT_EQ(back.size(), tall.size());
    for (size_t i = 0; i < tall.size(); ++i)
        EXPECT_TRUE(back[i] == tall[i] || back[i] + 128 == tall[i]) << i;
}

// An edited table whose first rows use only indices that agree with the
// reference: from a file those rows are mapped by colour too, so that a
// colour the reference repeats takes one index in every row; a pipe,
// which cannot be read twice, leaves them their indices.
TEST(Pcx2mipCli, AnEditedTableMapsTheRowsBeforeItsFirstEditedIndexAsTheRowsAfterIt)
{
    Folder d;
    d.table = test_table();  // c and c + 128 alike
    write_file(d / "sunny.pcx", reference_picture(d.table));
    const Bytes mip = make_template({.X = 4, .height = 2, .count = 1}, 2);  // 4 x 4
    write_file(d / "wall.mip", mip);
    Bytes edited = d.table;
    edited[3 * 7] ^= 1;     // 7: a colour sunny.pcx lacks
    Bytes pixels(16, 130);  // 130 is 2's colour
    pixels[14] = pixels[15] = 7;
    const Bytes pcx = make_pcx({.width = 4, .height = 4, .pixels = pixels, .table = edited});
    const Bytes png = make_png(
        {.width = 4, .height = 4, .kind = PngKind::indexed, .pixels = pixels, .table = edited, .colours = 256});
    struct Case {
        const char* what;
        const Bytes& picture;
        bool piped;
        long twos;  // pixels that took 2, 130's lower twin
    } cases[] = {
        {"PCX file", pcx, false, 14},
        {"indexed PNG file", png, false, 14},
        {"PCX from a pipe", pcx, true, 2},  // the last row alone
        {"indexed PNG from a pipe", png, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(d / "pic", c.picture);
        const std::string piped(c.picture.begin(), c.picture.end());
        const Ran r = c.piped ? d.back({"-q", "-t", "wall.mip", "-o", "back.mip", "-f", "-"}, piped, true)
                              : d.back({"-q", "-t", "wall.mip", "-o", "back.mip", "-f", "pic"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::to_string(c.twos) + " pixels took another index of the same colour"),
                  std::string::npos)
            << r.err;
        const Bytes got = read_file(d / "back.mip");
        ASSERT_EQ(got.size(), mip.size());
        EXPECT_EQ(std::count(got.begin() + 36, got.begin() + 52, 2), c.twos);
        EXPECT_EQ(std::count(got.begin() + 36, got.begin() + 52, 130), 14 - c.twos);
    }
}

TEST(Pcx2mipCli, KeepSmallerWithAPictureOfEveryImageSaysOnceThatItIsIgnored)
{
    Folder d;
    const MipShape four{.X = 16, .height = 14, .count = 4};
    for (const char* name : {"a", "b", "c"}) {
        write_file(d / (std::string(name) + ".mip"), make_template(four, unsigned(name[0])));
        ASSERT_EQ(d.out({name[0] == 'c' ? "-s" : "-m", std::string(name) + ".mip"}).status, 0);
    }
    write_file(d / "one.mip", make_template({.X = 5, .height = 1, .count = 1}, 9));
    ASSERT_EQ(d.out({"-m", "one.mip"}).status, 0);
    const Bytes a = read_file(d / "a.mip"), b = read_file(d / "b.mip");
    const std::string said = "pcx2mip: a.pcx: warning: --keep-smaller ignored: the picture holds every image\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // Two pictures of every image and one of the first: one line for the run.
        {{"-q", "-j", "1", "--keep-smaller", "-f", "a.pcx", "b.pcx", "c.pcx"}, said},
        {{"-q", "-f", "a.pcx", "b.pcx"}, ""},
        // The first image alone, or a template of one image: nothing to ignore.
        {{"-q", "--keep-smaller", "-f", "c.pcx", "one.pcx"}, ""},
    };
    for (const Case& c : cases) {
        const Ran r = d.back(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    // Every image went in from the pictures: the files are as they were.
    EXPECT_EQ(read_file(d / "a.mip"), a);
    EXPECT_EQ(read_file(d / "b.mip"), b);
    // Several at once: still one line, naming the first given, though a
    // larger picture finishes after the small one behind it.
    write_file(d / "big.mip", make_template({.X = 2048, .height = 2046, .count = 4}, 7));
    ASSERT_EQ(d.out({"-m", "big.mip"}).status, 0);
    for (int i = 0; i < 3; ++i) {
        const Ran r = d.back({"-q", "-j", "3", "--keep-smaller", "-f", "big.pcx", "a.pcx", "b.pcx", "c.pcx"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "pcx2mip: big.pcx" + said.substr(std::string("pcx2mip: a.pcx").size()));
    }
}

TEST(Pcx2mipCli, AWrongCommandLineExitsTwoWithAHint)
{
    Folder d;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"-t", "x.mip", "a.pcx", "b.pcx"},
                                               {"-o", "x.mip", "a.pcx", "b.pcx"},
                                               {"--bogus", "a.pcx"},
                                               {"-j", "x", "a.pcx"},
                                               {"--template"},
                                               {"-r", "-t", "x.mip", "out"},
                                               {"-t", "x.mip", "-T", "textures", "a.pcx"},
                                               {"-o", "x.mip", "-d", "mod", "a.pcx"},
                                               {"-0", "a.pcx"},
                                               {"--files-from=-", "-"}}) {
        const Ran r = d.back(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("Try 'pcx2mip --help' for more information."), std::string::npos) << r.err;
    }
    // What was typed is shown as names are: no control reaches the terminal.
    const std::string hint = "\nTry 'pcx2mip --help' for more information.\n";
    for (const char* locale : {"C", "C.UTF-8"}) {
        struct Case {
            std::vector<std::string> args;
            std::string message;
        } cases[] = {
            {{"-j", "\x1b[2J", "a.pcx"}, "invalid number of jobs: '?[2J' (0 to 1024; 0 is one per core)"},
            {{"--jobs=2\xC2\x9B", "a.pcx"}, "invalid number of jobs: '2?' (0 to 1024; 0 is one per core)"},
            {{"--bo\x1b]0;x\x07", "a.pcx"}, "unrecognized option '--bo?]0;x?'"},
        };
        for (const Case& c : cases) {
            const Ran r = run_program(d.path, c.args, "", std::string("LC_ALL=") + locale + " ", PCX2MIP_BINARY);
            EXPECT_EQ(r.status, 2) << locale;
            EXPECT_EQ(r.err, "pcx2mip: " + c.message + hint) << locale;
        }
    }
    Ran r = d.back({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Usage: pcx2mip [OPTION]... PICTURE..."), 0u);
    r = d.back({"--version"});
    EXPECT_EQ(r.out.find("pcx2mip (mip2pcx) " MIP2PCX_VERSION_TEXT "\n"), 0u);
}

TEST(Pcx2mipCli, APaletteFileMapsColoursAsTheReferencePictureDoes)
{
    // An RGB picture's colours found in the table of a palette file that
    // mip2pcx wrote: the same MIP file as through the reference picture.
    Folder d;
    const Bytes mip = make_template({.X = 16, .height = 14, .count = 4}, 7);
    write_file(d / "wall.mip", mip);
    ASSERT_EQ(d.out({"-m", "-o", "wall.pcx", "wall.mip"}).status, 0);
    write_file(d / "rgb.pcx", as_rgb_pcx(decode_pcx(read_file(d / "wall.pcx")), d.table));
    ASSERT_EQ(d.back({"-t", "wall.mip", "-o", "want.mip", "rgb.pcx"}).status, 0);
    for (const char* name : {"game.gpl", "game.pal", "game.act"}) {
        ASSERT_EQ(d.out({"-f", "--write-palette", name}).status, 0) << name;
        const Ran r = d.back({"-f", "-p", name, "-t", "wall.mip", "-o", "got.mip", "rgb.pcx"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(read_file(d / "got.mip"), read_file(d / "want.mip")) << name;
    }
    const std::string one = "GIMP Palette\n1 2 3\n";
    write_file(d / "ramp.gpl", Bytes(one.begin(), one.end()));
    const Ran r = d.back({"-p", "ramp.gpl", "-t", "wall.mip", "-o", "ramp.mip", "rgb.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: ramp.gpl: a palette of 1 colour; 256 are needed\n");
    EXPECT_FALSE(file_exists(d / "ramp.mip"));
}

namespace {

// A tree of templates three folders deep, their extensions in mixed case,
// and the paths below the tree of the pictures mip2pcx -r makes of them.
struct Tree {
    struct Item {
        const char* mip;      // below the tree
        const char* picture;  // below the pictures' tree
        MipShape m;
    };
    static constexpr Item items[] = {
        {"a.MIP", "a.PCX", {.X = 8, .height = 6, .count = 4}},
        {"x/b.mip", "x/b.pcx", {.X = 7, .height = 3, .count = 4}},
        {"x/y/C.Mip", "x/y/C.pcx", {.X = 16, .height = 14, .count = 4}},
        {"x/y/z/d.mip", "x/y/z/d.pcx", {.X = 5, .height = 1, .count = 1}},
    };
    std::vector<Bytes> mips;
    explicit Tree(const Folder& d, const std::string& root)
    {
        for (const char* folder : {"", "/x", "/x/y", "/x/y/z"})
            EXPECT_EQ(::mkdir((d / (root + folder)).c_str(), 0755), 0);
        unsigned seed = 3;
        for (const Item& it : items) {
            mips.push_back(make_template(it.m, seed++));
            write_file(d / (root + "/" + it.mip), mips.back());
        }
    }
};

// A template with its images overwritten, as a game's update might leave it:
// only the picture put back makes it what it was.
void spoil_images(const std::string& path)
{
    Bytes b = read_file(path);
    std::fill(b.begin() + 36, b.end() - 5, uint8_t(1));
    write_file(path, b);
}

}  // namespace

TEST(Pcx2mipCli, ATreeOutWithMip2pcxAndBackWithTemplatesIsEveryTemplateByteForByte)
{
    Folder d;
    const Tree t(d, "textures");
    ASSERT_EQ(d.out({"-q", "-m", "-r", "-d", "out", "textures"}).status, 0);
    // One picture saved by colour as a PNG, its extension in capitals.
    const Pcx b = decode_pcx(read_file(d / "out/x/b.pcx"));
    ASSERT_EQ(std::remove((d / "out/x/b.pcx").c_str()), 0);
    write_file(d / "out/x/b.PNG", as_rgb_png(b, d.table));
    for (const Tree::Item& it : Tree::items)
        spoil_images(d / (std::string("textures/") + it.mip));

    Ran r = d.back({"-r", "-b", "-T", "textures", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "pcx2mip: 4 converted, 0 failed\n");
    for (size_t i = 0; i < std::size(Tree::items); ++i) {
        const std::string mip = std::string("textures/") + Tree::items[i].mip;
        EXPECT_EQ(read_file(d / mip), t.mips[i]) << mip;
        EXPECT_TRUE(file_exists(d / (mip + "~"))) << mip << ": no backup";
    }
    EXPECT_EQ(names_in(d / "textures/x/y"), (std::vector<std::string>{"C.Mip", "C.Mip~", "z"}));
}

TEST(Pcx2mipCli, AnOutputFolderGetsTheFilledTemplatesMirroredAndTheTemplatesStayAsTheyAre)
{
    Folder d;
    const Tree t(d, "textures");
    ASSERT_EQ(d.out({"-q", "-m", "-r", "-d", "out", "textures"}).status, 0);
    std::vector<Bytes> spoilt;
    for (const Tree::Item& it : Tree::items) {
        spoil_images(d / (std::string("textures/") + it.mip));
        spoilt.push_back(read_file(d / (std::string("textures/") + it.mip)));
    }
    // Each picture to its place in the mod's folder, in its template's case.
    Ran r = d.back({"-r", "-v", "-T", "textures", "-d", "mod", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "out/a.PCX -> mod/a.MIP\n"
              "out/x/b.pcx -> mod/x/b.mip\n"
              "out/x/y/C.pcx -> mod/x/y/C.Mip\n"
              "out/x/y/z/d.pcx -> mod/x/y/z/d.mip\n"
              "pcx2mip: 4 converted, 0 failed\n");
    for (size_t i = 0; i < std::size(Tree::items); ++i) {
        const Tree::Item& it = Tree::items[i];
        EXPECT_EQ(read_file(d / (std::string("mod/") + it.mip)), t.mips[i]) << it.mip;
        EXPECT_EQ(read_file(d / (std::string("textures/") + it.mip)), spoilt[i]) << it.mip << ": the template changed";
    }
    EXPECT_EQ(names_in(d / "textures/x/y"), (std::vector<std::string>{"C.Mip", "z"}));
    // Written once, the outputs are there: replaced only with --force.
    r = d.back({"-r", "-T", "textures/x/y/z", "-d", "mod/x/y/z", "out/x/y/z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: mod/x/y/z/d.mip: already exists (use --force to replace it)\n");

    // Without -T each picture's template is beside it.
    write_file(d / "out/x/y/z/d.mip", t.mips[3]);
    spoil_images(d / "out/x/y/z/d.mip");
    const Bytes beside = read_file(d / "out/x/y/z/d.mip");
    write_file(d / "out/x/y/z/d.mip", t.mips[3]);
    ASSERT_EQ(d.out({"-q", "-m", "-f", "out/x/y/z/d.mip"}).status, 0);
    write_file(d / "out/x/y/z/d.mip", beside);
    r = d.back({"-r", "-d", "mod2", "out/x/y/z"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "mod2/d.mip"), t.mips[3]);
    EXPECT_EQ(read_file(d / "out/x/y/z/d.mip"), beside);
}

TEST(Pcx2mipCli, AListOfPicturesSeparatedByNulsTakesNamesWithNewlinesAndSaysEachOneWithVerbose)
{
    Folder d;
    const Bytes a = make_template({.X = 8, .height = 6, .count = 4}, 7);
    const Bytes b = make_template({.X = 5, .height = 3, .count = 2}, 8);
    write_file(d / "a\nb.mip", a);
    write_file(d / "plain.mip", b);
    ASSERT_EQ(d.out({"-q", "-m", "a\nb.mip", "plain.mip"}).status, 0);
    spoil_images(d / "a\nb.mip");
    spoil_images(d / "plain.mip");
    Ran r = d.back({"-f", "-v", "-0", "--files-from=-"}, std::string("a\nb.pcx\0plain.pcx\0", 18));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "a?b.pcx -> a?b.mip\nplain.pcx -> plain.mip\npcx2mip: 2 converted, 0 failed\n");
    EXPECT_EQ(read_file(d / "a\nb.mip"), a);
    EXPECT_EQ(read_file(d / "plain.mip"), b);

    // Without -0 a line is a name.
    spoil_images(d / "plain.mip");
    write_file(d / "list", {'p', 'l', 'a', 'i', 'n', '.', 'p', 'c', 'x', '\r', '\n'});
    r = d.back({"-f", "--files-from", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(d / "plain.mip"), b);
}

TEST(Pcx2mipCli, ATemplateNameOfTwoFilesInDifferentCaseIsRefusedNamingBoth)
{
    Folder d;
    const Bytes a = make_template({.X = 8, .height = 6, .count = 4}, 7);
    const Bytes other = make_template({.X = 8, .height = 6, .count = 4}, 9);
    write_file(d / "a.mip", a);
    ASSERT_EQ(d.out({"-q", "-m", "a.mip"}).status, 0);
    write_file(d / "a.Mip", other);
    ASSERT_EQ(::mkdir((d / "textures").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "out").c_str(), 0755), 0);
    write_file(d / "textures/a.mip", a);
    write_file(d / "textures/a.MIP", other);
    write_file(d / "out/a.pcx", read_file(d / "a.pcx"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-f", "a.pcx"}, "pcx2mip: a.pcx: templates a.Mip and a.mip both fit: name one with -t\n"},
        {{"-r", "-f", "-T", "textures", "out"},
         "pcx2mip: out/a.pcx: templates textures/a.MIP and textures/a.mip both fit: name one with -t\n"},
        {{"-r", "-T", "textures", "-d", "mod", "out"},
         "pcx2mip: out/a.pcx: templates textures/a.MIP and textures/a.mip both fit: name one with -t\n"},
    };
    for (const Case& c : cases) {
        const Ran r = d.back(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    for (const char* name : {"a.mip", "textures/a.mip"})
        EXPECT_EQ(read_file(d / name), a) << name;
    for (const char* name : {"a.Mip", "textures/a.MIP"})
        EXPECT_EQ(read_file(d / name), other) << name;
    EXPECT_FALSE(file_exists(d / "mod"));
    // Named, the template is the one meant.
    const Ran r = d.back({"-f", "-t", "a.Mip", "a.pcx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "a.Mip"), a);
}

TEST(Pcx2mipCli, APictureAndItsTwinInTheOtherFormatInATreeGiveOneLineAndTheFirstGoesBack)
{
    Folder d;
    const Bytes wall = make_template({.X = 8, .height = 6, .count = 4}, 7);
    ASSERT_EQ(::mkdir((d / "textures").c_str(), 0755), 0);
    write_file(d / "textures/wall.mip", wall);
    ASSERT_EQ(d.out({"-q", "-m", "-r", "-d", "out", "textures"}).status, 0);
    write_file(d / "out/wall.png", as_rgb_png(decode_pcx(read_file(d / "out/wall.pcx")), d.table));
    const Ran r = d.back({"-r", "-T", "textures", "-d", "mod", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pcx2mip: mod/wall.mip: the output of out/wall.png would replace that of out/wall.pcx\n"
              "pcx2mip: 1 converted, 1 failed\n");
    EXPECT_EQ(read_file(d / "mod/wall.mip"), wall);
}

TEST(Pcx2mipCli, AMipFileOrBackupCaughtAmongPicturesIsRefusedAndTheNextPicturesStillGoBack)
{
    // pcx2mip -b walls/*: the shell gives the templates and the backups of
    // an earlier run among the pictures.
    Folder d;
    ASSERT_EQ(::mkdir((d / "walls").c_str(), 0755), 0);
    const Bytes a = make_template({.X = 8, .height = 6, .count = 4}, 7);
    const Bytes b = make_template({.X = 5, .height = 3, .count = 2}, 8);
    write_file(d / "walls/a.mip", a);
    write_file(d / "walls/b.MIP", b);
    ASSERT_EQ(d.out({"-q", "-m", "walls/a.mip", "walls/b.MIP"}).status, 0);
    spoil_images(d / "walls/a.mip");
    spoil_images(d / "walls/b.MIP");
    const Bytes old = read_file(d / "walls/a.mip");
    write_file(d / "walls/a.mip~", old);
    const Ran r = d.back({"-b", "walls/a.mip", "walls/a.mip~", "walls/a.pcx", "walls/b.MIP", "walls/b.PCX"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pcx2mip: walls/a.mip: not a PCX or PNG picture\n"
              "pcx2mip: walls/a.mip~: not a PCX or PNG picture\n"
              "pcx2mip: walls/b.MIP: not a PCX or PNG picture\n"
              "pcx2mip: 2 converted, 3 failed\n");
    EXPECT_EQ(read_file(d / "walls/a.mip"), a);
    EXPECT_EQ(read_file(d / "walls/b.MIP"), b);
    EXPECT_EQ(read_file(d / "walls/a.mip~"), old);
}

TEST(Pcx2mipCli, UpdatePutsBackOnlyThePicturesEditedSinceTheirTemplatesWereWritten)
{
    // Templates written at 2,000 s and their pictures at 1,000 s; then b's
    // picture edited, c's a nanosecond after its template, e's exactly as
    // old as its template, and f's and g's newer but unedited, as every
    // picture is just after its export (g's of the first image alone,
    // whose smaller images would be made anew, unlike the template's).
    // Only b and c go back, whether -f or -b is given too; f's and g's
    // templates are left as they are, their times too, and get no backup;
    // -b keeps the templates it replaces alone.
    struct Case {
        std::vector<std::string> args;
        bool backup;
    } cases[] = {
        {{"-u", "-j", "1"}, false},
        {{"--update", "-j", "4"}, false},
        {{"-u", "-f", "-j", "4"}, false},
        {{"-b", "-u", "-j", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Folder d;
        std::map<std::string, Bytes> mip;
        unsigned seed = 20;
        for (const char* n : {"a", "b", "c", "e", "f", "g"}) {
            mip[n] = make_template({.X = 8, .height = 6, .count = 4}, seed++);
            write_file(d / n + ".mip", mip[n]);
            const char* mode = *n == 'g' ? "-s" : "-m";
            ASSERT_EQ(d.out({mode, "-o", std::string(n) + ".pcx", std::string(n) + ".mip"}).status, 0);
            set_written(d / n + ".mip", 2000);
            set_written(d / n + ".pcx", 1000);
        }
        Pcx p = decode_pcx(read_file(d / "b.pcx"));
        std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
        write_file(d / "b.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));
        set_written(d / "b.pcx", 3000);
        // Its pixels as another picture's, to see that it went back.
        Pcx q = decode_pcx(read_file(d / "c.pcx"));
        std::fill(q.pixels.begin(), q.pixels.end(), uint8_t(11));
        write_file(d / "c.pcx", make_pcx({.width = q.X, .height = q.Z, .pixels = q.pixels, .table = d.table}));
        set_written(d / "c.pcx", 2000, 1);
        set_written(d / "e.pcx", 2000);
        set_written(d / "f.pcx", 3000);
        set_written(d / "g.pcx", 3000);

        std::vector<std::string> args = c.args;
        for (const char* n : {"a.pcx", "b.pcx", "c.pcx", "e.pcx", "f.pcx", "g.pcx"})
            args.push_back(n);
        Ran r = d.back(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "pcx2mip: 2 converted, 4 up to date, 0 failed\n");
        for (const char* n : {"a", "e", "f", "g"}) {
            EXPECT_EQ(read_file(d / n + ".mip"), mip[n]) << n;
            struct stat st {};
            ASSERT_EQ(stat((d / n + ".mip").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 2000) << n << ": a template up to date was written";
        }
        for (const auto& [n, colour] : {std::pair{"b", 9}, std::pair{"c", 11}}) {
            const Bytes got = read_file(d / n + ".mip");
            EXPECT_EQ(std::count(got.begin() + 36, got.end() - 5, colour), long(got.size()) - 41) << n;
        }
        EXPECT_EQ(names_in(d.path).size(), 13u + (c.backup ? 2 : 0));
        if (c.backup) {
            EXPECT_EQ(read_file(d / "b.mip~"), mip["b"]);
            EXPECT_EQ(read_file(d / "c.mip~"), mip["c"]);
        }

        // Every template now newer than its picture, or f's holding it.
        r = d.back(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "pcx2mip: 0 converted, 6 up to date, 0 failed\n");
    }

    // Without -u or -f each template is refused, and the summary says once
    // what would take them. Into another output, -u makes it where it is
    // missing and then, with one picture, passes over it without a word;
    // a picture from a pipe, whose time tells nothing, always goes back
    // (an edited one: an unedited one would leave the output as it is).
    Folder d;
    const Bytes a = make_template({.X = 8, .height = 6, .count = 4}, 3);
    write_file(d / "a.mip", a);
    write_file(d / "b.mip", a);
    ASSERT_EQ(d.out({"-m", "a.mip", "b.mip"}).status, 0);
    Ran r = d.back({"a.pcx", "b.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pcx2mip: a.mip: already exists (use --backup to replace it and keep the old one as a.mip~, "
              "or --force)\n"
              "pcx2mip: b.mip: already exists (use --backup to replace it and keep the old one as b.mip~, "
              "or --force)\n"
              "pcx2mip: 0 converted, 2 failed "
              "(2 outputs exist: --update converts what changed, --force replaces them)\n");
    for (int run = 0; run < 2; ++run) {
        r = d.back({"-u", "-t", "a.mip", "-o", "new.mip", "a.pcx"});
        EXPECT_EQ(r.status, 0) << run;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(read_file(d / "new.mip"), a) << run;
        if (run == 0)
            set_written(d / "new.mip", 4000000000);  // newer than the picture from now on
    }
    struct stat st {};
    ASSERT_EQ(stat((d / "new.mip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 4000000000);
    Pcx p = decode_pcx(read_file(d / "a.pcx"));
    std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(9));
    const Bytes pcx = make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table});
    r = d.back({"-u", "-t", "a.mip", "-o", "new.mip", "-"}, std::string(pcx.begin(), pcx.end()), true);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat((d / "new.mip").c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 4000000000) << "a picture from a pipe was passed over";
    const Bytes got = read_file(d / "new.mip");
    EXPECT_EQ(std::count(got.begin() + 36, got.end() - 5, 9), long(got.size()) - 41);
}

// Templates in a folder the user may not write (the game's own, say): with
// -u an unedited picture needs no new file there and is up to date, while
// an edited one is refused with the folder's line, its template as it was.
TEST(Pcx2mipCli, UpdateInAFolderThatTakesNoFileRefusesOnlyTheEditedPictures)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user in a folder that user cannot write";
    Folder d;
    chmod(d.path.c_str(), 0755);
    chmod((d / "sunny.pcx").c_str(), 0644);
    ASSERT_EQ(mkdir((d / "ro").c_str(), 0755), 0);
    std::map<std::string, Bytes> mip;
    unsigned seed = 40;
    for (const char* n : {"a", "b", "c"}) {
        const std::string name = std::string("ro/") + n;
        mip[n] = make_template({.X = 8, .height = 6, .count = 4}, seed++);
        write_file(d / name + ".mip", mip[n]);
        const char* mode = *n == 'c' ? "-s" : "-m";
        ASSERT_EQ(d.out({mode, "-o", name + ".pcx", name + ".mip"}).status, 0);
        set_written(d / name + ".mip", 1000);
        chmod((d / name + ".mip").c_str(), 0644);
        chmod((d / name + ".pcx").c_str(), 0644);
    }
    Pcx p = decode_pcx(read_file(d / "ro/b.pcx"));
    p.pixels[3] ^= 1;
    write_file(d / "ro/b.pcx", make_pcx({.width = p.X, .height = p.Z, .pixels = p.pixels, .table = d.table}));
    chmod((d / "ro/b.pcx").c_str(), 0644);
    const int status = run_script(d.path,
                                  "setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" -u -b -j 1 "
                                  "ro/a.pcx ro/b.pcx ro/c.pcx 2>err",
                                  runnable_by_anyone(PCX2MIP_BINARY));
    if (status == 127)
        GTEST_SKIP() << "setpriv is missing";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(d.text("err"),
              "pcx2mip: ro/b.mip: cannot write into the folder ro: Permission denied\n"
              "pcx2mip: 0 converted, 2 up to date, 1 failed\n")
        << "an unedited picture failed for a file it would never write";
    for (const char* n : {"a", "b", "c"})
        EXPECT_EQ(read_file(d / "ro/" + n + ".mip"), mip[n]) << n;
    EXPECT_EQ(names_in(d / "ro").size(), 6u);
}
