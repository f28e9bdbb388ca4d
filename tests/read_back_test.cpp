// Edited pictures back into their MIP files: reading PCX and PNG, mapping
// colours to the reference table, and the images put in place of the
// template's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <random>

#include "pipelines/mip_to_pcx.h"
#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/mip/unstack.h"
#include "formats/picture/palette_map.h"
#include "formats/pcx/read.h"
#include "picture_makers.h"
#include "formats/picture/picture_rows.h"
#include "formats/png/read.h"
#include "support.h"

// Entry i is the grey (i, i, i), since bytes 3i to 3i + 2 all give i / 3. The index of a grey is
// thus its value, and the expected indices in the tests can be read as colours.
static Bytes grey_table()
{
    Bytes t(768);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t(i / 3);
    return t;
}

// The map carries the counts inexact and moved as well as the table, so read_back makes a new one
// for each picture; a shared one would mix the counts of several.
static std::unique_ptr<ColourMap> colour_map(const Bytes& table)
{
    auto m = std::make_unique<ColourMap>();
    colour_map_init(*m, table.data());
    return m;
}

// What mip2pcx makes of a MIP file: -m (every image) or -s.
static Bytes export_pcx(const Bytes& mip, const Bytes& table, bool every_image)
{
    ConversionState st;
    EXPECT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
    if (!every_image)
        st.img = 1;
    // Comes after the choice of images, because the number of rows follows from how many of them
    // are written.
    total_rows(st, pcx_max_rows);
    Collect c;
    collect(c);
    // Clipped to the file's size, so that a data offset past the end gives an empty source and not
    // a pointer outside the bytes.
    const size_t start = std::min(size_t(st.start), mip.size());
    Source in = memory_source(mip.data() + start, mip.size() - start);
    EXPECT_TRUE(write_pcx(in, c.s, st, table.data(), Progress{}));
    return collected(c);
}

// The verdict stays ok when the picture or the template is turned down before unstack runs, so the
// tests look at `refused` first. When that is set, `mip` stays empty.
struct BackResult {
    std::string refused;  // empty when a MIP file was made
    UnstackVerdict verdict = UnstackVerdict::ok;
    Bytes mip;
    int64_t inexact = 0;
    int64_t moved = 0;  // kept their colour, took another index
    // Copied from the job after unstack: where in the file the picture would have changed a header
    // byte, 22 in the last test below.
    int64_t header_offset = -1;
};

// How the smaller images are made anew: threads beside the caller's,
// rows of image 0 per batch (0: the default), and the images held whose
// bytes are no more than `hold` (the rest through scratch files).
struct Remaking {
    unsigned threads = 0;
    int64_t batch = 0;
    // Taken from a fresh UnstackJob, so a test that does not set it runs with the job's own
    // default.
    int64_t hold = UnstackJob{}.hold_smaller;
};

// The core of the way back, as the front end will drive it.
static BackResult read_back(const Bytes& tmpl, const Bytes& picture, const Bytes& table, bool keep_smaller = false,
                            Remaking how = {})
{
    // The steps run in a fixed order: the template's header, the opening of the picture, its size,
    // then unstack. The first that fails gives the reason, so a template that is no MIP file is
    // named even when the picture is bad too.
    BackResult res;
    ConversionState st;
    // The comma expression stores the reason first and then returns `res`, so one statement does
    // both; the other refusals below use it too.
    if (!parse_header(tmpl.data(), tmpl.size(), st) || !judge(st))
        return res.refused = "not a MIP file", res;
    MipLayout L;
    mip_layout(st, L);

    // Both readers, the source and the row adapter are declared out here, not in the branches: the
    // rows are drawn from them while unstack runs, long after the picture was opened.
    PcxReader pcx;
    PngReader png;
    Source pic_in;
    PictureRows rows;
    auto colours = colour_map(table);
    PictureInfo info;
    // The bytes decide, not a file name. Whatever lacks PNG's signature goes to the PCX reader, so
    // rubbish is refused in that reader's words.
    if (png_signature(picture.data(), picture.size())) {
        pic_in = memory_source(picture.data(), picture.size());
        PictureError e = png_begin(png, pic_in);
        if (failed(e)) {
            png_close(png);
            return res.refused = e.why, res;
        }
        picture_rows_png(rows, png, *colours);
        info = png.pic;
    } else {
        PictureError e = pcx_open_memory(picture.data(), picture.size(), pcx, pic_in);
        if (failed(e))
            return res.refused = e.why, res;
        picture_rows_pcx(rows, pcx, *colours);
        info = pcx.h.info;
    }
    UnstackJob job;
    job.layout = &L;
    // The size alone tells whether the picture holds every image or only the first. A size that is
    // neither is refused here, before a byte is written.
    job.fit = fit_picture(L, info.width, info.height);
    job.keep_smaller = keep_smaller;
    job.colours = colours.get();
    job.shrink_threads = how.threads;
    job.shrink_batch = how.batch;
    job.hold_smaller = how.hold;
    if (job.fit == PictureLayout::neither) {
        png_close(png);
        return res.refused = std::to_string(info.width) + " x " + std::to_string(info.height) + ", not " +
                             sizes_that_fit(L),
               res;
    }
    Collect c;
    collect(c, 4096);
    Source t = memory_source(tmpl.data(), tmpl.size());
    res.verdict = unstack(t, index_rows(rows), c.s, job);
    // Run for PCX pictures too, whose PngReader was never begun. The returns above that follow
    // png_begin close it as well, so no path leaves a reader open.
    png_close(png);
    res.header_offset = job.header_offset;
    // Read only now, because the map counts while unstack pulls the rows through it.
    res.inexact = colours->inexact;
    res.moved = colours->moved;
    // A picture that fails while its rows are read leaves its reason with the rows, as the verdict
    // says only that it failed. Other verdicts have no text here and are given by number, such as
    // "unstack verdict 1".
    if (res.verdict == UnstackVerdict::picture_failed)
        res.refused = rows.err.why;
    else if (res.verdict != UnstackVerdict::ok)
        res.refused = "unstack verdict " + std::to_string(int(res.verdict));
    else
        res.mip = collected(c);
    return res;
}

// The picture as decoded, its colours moved: index i becomes perm[i].
static Bytes permuted_pcx(const Pcx& p, const std::vector<int>& perm)
{
    // Table and pixels are moved alike, so the picture looks the same: with perm[3] = 10, entry
    // 3's bytes go to 30 to 32 and pixels of 3 become 10. `perm` must hold each of 0 to 255 once,
    // or two colours would land in one entry and another would stay black.
    PcxMade m{.width = p.X, .height = p.Z};
    m.table.assign(768, 0);
    for (int i = 0; i < 256; ++i)
        std::copy_n(p.table.begin() + 3 * i, 3, m.table.begin() + 3 * perm[size_t(i)]);
    for (uint8_t v : p.pixels)
        m.pixels.push_back(uint8_t(perm[v]));
    m.padding = 1;
    return make_pcx(m);
}

// The indices are lost here, so the way back has to find them by colour; that gives the same bytes
// only where a pixel's index is the lowest of its colour.
static Bytes rgb_of(const Pcx& p)
{
    Bytes rgb;
    for (uint8_t v : p.pixels)
        rgb.insert(rgb.end(), p.table.begin() + 3 * v, p.table.begin() + 3 * v + 3);
    return rgb;
}

// R, G, B and an alpha that varies, as four planes of a PCX picture.
static Bytes rgba_of(const Pcx& p)
{
    Bytes rgba;
    for (uint8_t v : p.pixels) {
        rgba.insert(rgba.end(), p.table.begin() + 3 * v, p.table.begin() + 3 * v + 3);
        // The size is taken after the three colour bytes went in, so the first alphas are 3 * 31 =
        // 93, 7 * 31 = 217 and 11 * 31 = 341, stored as 85. A reader that let alpha touch the
        // colours would miss the table's exact ones.
        rgba.push_back(uint8_t(rgba.size() * 31));
    }
    return rgba;
}

// `values` and `base` bound the pixels: 64 and 192 give 192 to 255. The defaults allow every byte.
struct MipCase {
    const char* what;
    MipShape m;
    int values = 256, base = 0;
    size_t trailer = 0;  // bytes after the last image
};

// Shapes at the edges of the format: widths that halve down to 0, so that an image has rows but no
// pixels; data that begins inside the header, as early as offset 1, or behind padding; and bytes
// after the last image, which have to survive. In PCX a byte with its two top bits set is a run
// count, so pixels of 192 and above cannot be stored as they are and need a run even when they
// stand alone.
static const MipCase mip_cases[] = {
    {"odd width, four images", {.X = 7, .height = 5, .count = 4}, 256, 0, 5},
    {"width 1, one image", {.X = 1, .height = 3, .count = 1}},
    {"width 1 halved to 0", {.X = 1, .height = 0, .count = 4}},
    {"nine images, widths halved to 0", {.X = 16, .height = 14, .count = 9}, 256, 0, 3},
    {"data offset inside the header", {.X = 4, .height = 2, .count = 4, .imgval = 10, .datapos = 27}},
    {"data offset 1", {.X = 8, .height = 6, .count = 4, .imgval = 2, .datapos = 0}},
    {"values 192 and above", {.X = 9, .height = 7, .count = 4}, 64, 192},
    {"data offset behind padding", {.X = 6, .height = 4, .count = 4, .imgval = 0, .datapos = 60}, 256, 0, 1},
};

// Image 0 gets height + 2 rows, so X 7 and height 5 give 7 x 7. The seed fixes the pixels, and the
// trailer counts up from 0xE0 so that a lost or shifted byte shows.
static Bytes template_of(const MipCase& c, unsigned seed)
{
    Bytes mip = mip_file(c.m, mip_pixels(c.m.X, c.m.height + 2, c.m.count, seed, c.values, c.base));
    for (size_t i = 0; i < c.trailer; ++i)
        mip.push_back(uint8_t(0xE0 + i));
    return mip;
}

// Exports each template, rewrites the picture in forms other programs might save, and expects the
// template back byte for byte. Since nothing was edited, both counts must stay 0.
TEST(WayBack, EveryExportGoesBackToTheTemplatesBytes)
{
    // No colour may occur twice in this table: the permuted and the true-colour forms can be
    // mapped by colour alone, and a repeated colour would take its lowest index.
    const Bytes table = unique_table();
    std::vector<int> perm(256);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    unsigned seed = 1;
    for (const MipCase& c : mip_cases) {
        const Bytes tmpl = template_of(c, seed++);
        for (bool every : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (every ? ", -m" : ", -s with keep-smaller"));
            const Bytes pcx = export_pcx(tmpl, table, every);
            const Pcx dec = decode_pcx(pcx);
            ASSERT_EQ(dec.error, "");
            struct Form {
                const char* what;
                Bytes picture;
            } forms[] = {
                {"as exported", pcx},
                {"colour table permuted", permuted_pcx(dec, perm)},
                {"24-bit PCX", make_pcx({.width = dec.X,
                                         .height = dec.Z,
                                         .planes = 3,
                                         .pixels = rgb_of(dec),
                                         .padding = 1,
                                         .runs_cross_lines = true,
                                         .version = 3})},
                {"RGBA PCX", make_pcx({.width = dec.X, .height = dec.Z, .planes = 4, .pixels = rgba_of(dec)})},
                {"indexed PNG", make_png({.width = dec.X,
                                          .height = dec.Z,
                                          .kind = PngKind::indexed,
                                          .pixels = dec.pixels,
                                          .table = dec.table})},
                {"RGB PNG", make_png({.width = dec.X, .height = dec.Z, .kind = PngKind::rgb, .pixels = rgb_of(dec)})},
            };
            for (const Form& f : forms) {
                SCOPED_TRACE(f.what);
                // A picture of the first image alone does not hold the smaller ones, and averages
                // of random pixels would not give the template's bytes, so they are kept from the
                // template. With every image in the picture they come from there.
                BackResult r = read_back(tmpl, f.picture, table, /*keep_smaller=*/!every);
                ASSERT_EQ(r.refused, "");
                EXPECT_TRUE(r.mip == tmpl) << "the new MIP file differs from its template";
                EXPECT_EQ(r.inexact, 0);
                EXPECT_EQ(r.moved, 0);
            }
        }
    }
}

TEST(WayBack, AnIndexedPcxWithTheReferenceTableKeepsIndicesOfRepeatedColours)
{
    // This table repeats colours (c and c + 128): mapping by colour would
    // move the upper half's indices, the reference's own table must not.
    const Bytes table = test_table();
    // 16 x 16 random pixels, which may take any index, so the repeated upper half of the table is
    // in use as well.
    const Bytes tmpl = template_of({"", {.X = 16, .height = 14, .count = 4}}, 3);
    BackResult r = read_back(tmpl, export_pcx(tmpl, table, true), table);
    ASSERT_EQ(r.refused, "");
    EXPECT_TRUE(r.mip == tmpl);
}

// The reference table repeats colours (c and c + 128 in test_table): an
// indexed picture that was not edited, of whatever palette length, gives
// its indices back, never the lowest index of their colour.
TEST(WayBack, AnUneditedIndexedPictureOfATableThatRepeatsColoursComesBackByteForByte)
{
    const Bytes table = test_table();
    unsigned seed = 20;
    for (const MipCase& c : mip_cases) {
        const Bytes tmpl = template_of(c, seed++);
        for (bool every : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (every ? ", -m" : ", -s with keep-smaller"));
            const Pcx dec = decode_pcx(export_pcx(tmpl, table, every));
            ASSERT_EQ(dec.error, "");
            // One more than the highest index in the picture, and thus the shortest palette that
            // still has an entry for every pixel.
            const int used = *std::max_element(dec.pixels.begin(), dec.pixels.end()) + 1;
            // A palette cut behind the last index used, as some programs save one.
            struct Form {
                const char* what;
                Bytes picture;
            } forms[] = {
                {"PNG of 256 colours", make_png({.width = dec.X,
                                                 .height = dec.Z,
                                                 .kind = PngKind::indexed,
                                                 .pixels = dec.pixels,
                                                 .table = table})},
                {"PNG of the colours used", make_png({.width = dec.X,
                                                      .height = dec.Z,
                                                      .kind = PngKind::indexed,
                                                      .pixels = dec.pixels,
                                                      .table = table,
                                                      .colours = used})},
                {"PCX whose unused entries differ",
                 [&] {
                     // Inverting a byte always changes it, so every entry from `used` on differs
                     // from the reference while no pixel names one of them. When all 256 are in
                     // use the loop changes nothing.
                     Bytes t = table;
                     for (size_t i = 3 * size_t(used); i < t.size(); ++i)
                         t[i] = uint8_t(~t[i]);
                     return make_pcx({.width = dec.X, .height = dec.Z, .pixels = dec.pixels, .table = t});
                 }()},
            };
            for (const Form& f : forms) {
                SCOPED_TRACE(f.what);
                BackResult r = read_back(tmpl, f.picture, table, /*keep_smaller=*/!every);
                ASSERT_EQ(r.refused, "");
                EXPECT_TRUE(r.mip == tmpl) << "the new MIP file differs from its template";
                EXPECT_EQ(r.inexact, 0);
                EXPECT_EQ(r.moved, 0);
            }
        }
    }
}

// A picture whose table was edited at an index its pixels use is mapped by
// colour: pixels whose index held their colour in the reference too, but
// which the table repeats at a lower index, move there and are counted
// apart from the colours that had no exact match.
TEST(WayBack, PixelsOfAnEditedPictureMovedToAnotherIndexOfTheirColourAreCountedApart)
{
    const Bytes table = test_table();                                            // 130 is 2's colour
    const Bytes tmpl = template_of({"", {.X = 4, .height = 0, .count = 1}}, 1);  // 4 x 2
    Bytes edited = table;
    // Red changes by one, enough for the picture's table to differ from the reference at an index
    // that two of the pixels use.
    edited[3 * 7] ^= 1;  // index 7: a colour the reference lacks
    const Bytes pixels = {7, 130, 130, 2, 5, 130, 200, 7};
    Bytes rgb;
    for (uint8_t v : pixels)
        rgb.insert(rgb.end(), edited.begin() + 3 * v, edited.begin() + 3 * v + 3);
    bool exact;
    const uint8_t near7 = nearest_index(*colour_map(table), edited[21], edited[22], edited[23], exact);
    ASSERT_FALSE(exact);
    // Index 130 goes to 130 - 128 = 2 three times and 200 to 200 - 128 = 72 once, which makes the
    // 4 moved pixels. The two pixels of 7 have no exact colour any more and make the 2 inexact
    // ones; 2 and 5 are already the lowest index of their colour.
    const Bytes want = {near7, 2, 2, 2, 5, 2, 72, near7};  // 200 is 72's colour
    struct Case {
        const char* what;
        Bytes picture;
        int64_t moved;
    } cases[] = {
        {"8-bit PCX", make_pcx({.width = 4, .height = 2, .pixels = pixels, .table = edited}), 4},
        {"indexed PNG",
         make_png(
             {.width = 4, .height = 2, .kind = PngKind::indexed, .pixels = pixels, .table = edited, .colours = 201}),
         4},
        // Colours alone: no index of the picture's to move from.
        {"24-bit PCX", make_pcx({.width = 4, .height = 2, .planes = 3, .pixels = rgb}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackResult r = read_back(tmpl, c.picture, table);
        ASSERT_EQ(r.refused, "");
        // The pixels begin at byte 36 in a file of the default shape; what stands before them is
        // the header.
        EXPECT_EQ(Bytes(r.mip.begin() + 36, r.mip.end()), want);
        EXPECT_EQ(r.inexact, 2);
        EXPECT_EQ(r.moved, c.moved);
    }
}

// The fill of the every-image layout is never read: recoloured, it changes
// nothing and is not counted, whether as colours or as indices whose
// colour differs from the reference's.
TEST(WayBack, RecolouredFillOfTheEveryImageLayoutIsNeitherReadNorCounted)
{
    const Bytes table = test_table();
    // Keeping the images below 64 leaves 64 to 255 for the fill alone, so those table entries can
    // be changed without touching an image's pixel.
    const MipCase c{"", {.X = 9, .height = 7, .count = 4}, 64, 0};  // indices below 64
    const Bytes tmpl = template_of(c, 6);
    ConversionState st;
    ASSERT_TRUE(parse_header(tmpl.data(), tmpl.size(), st) && judge(st));
    MipLayout L;
    mip_layout(st, L);
    const Pcx dec = decode_pcx(export_pcx(tmpl, table, true));
    ASSERT_EQ(dec.error, "");
    ASSERT_EQ(dec.Z, L.Z);
    // Which pixels are images' and which fill.
    std::vector<bool> fill(dec.pixels.size(), true);
    // The images stand one below the other at the left edge, and what is right of each is fill.
    // For X 9, image 1 is 4 wide, so each of its rows ends in 5 pixels of fill.
    int64_t row = 0;
    for (size_t k = 0; k < L.x.size(); ++k)
        for (int64_t r = 0; r < L.y[k]; ++r, ++row)
            for (int64_t x = 0; x < L.x[k]; ++x)
                fill[size_t(row * L.X + x)] = false;
    // Without fill in the picture the test would pass and show nothing.
    ASSERT_GT(std::count(fill.begin(), fill.end(), true), 0);
    Bytes indices = dec.pixels, rgb;
    Bytes edited = table;
    for (size_t i = 3 * 64; i < edited.size(); ++i)
        edited[i] = uint8_t(~edited[i]);  // unlike any of the reference's own
    for (size_t i = 0; i < indices.size(); ++i) {
        // 64 + i % 192 runs through 64 to 255, so each of the changed entries can turn up in the
        // fill.
        if (fill[i])
            indices[i] = uint8_t(64 + i % 192);
        // Entries below 64 are as they were, so the images' pixels keep their exact colours in the
        // RGB form too. Those indices are the lowest of their colour in test_table, and mapping by
        // colour gives them back.
        rgb.insert(rgb.end(), edited.begin() + 3 * indices[i], edited.begin() + 3 * indices[i] + 3);
    }
    struct Form {
        const char* what;
        Bytes picture;
    } forms[] = {
        {"8-bit PCX", make_pcx({.width = dec.X, .height = dec.Z, .pixels = indices, .table = edited})},
        {"indexed PNG",
         make_png({.width = dec.X, .height = dec.Z, .kind = PngKind::indexed, .pixels = indices, .table = edited})},
        {"RGB PNG", make_png({.width = dec.X, .height = dec.Z, .kind = PngKind::rgb, .pixels = rgb})},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        BackResult r = read_back(tmpl, f.picture, table);
        ASSERT_EQ(r.refused, "");
        EXPECT_TRUE(r.mip == tmpl) << "the new MIP file differs from its template";
        EXPECT_EQ(r.inexact, 0);
        EXPECT_EQ(r.moved, 0);
    }
}

TEST(WayBack, ColoursNotInTheTableTakeTheNearestAndAreCounted)
{
    const Bytes table = grey_table();
    const Bytes tmpl = template_of({"", {.X = 4, .height = 0, .count = 1}}, 1);  // 4 x 2
    // Greys 10 and 11 exactly, then colours between greys.
    const Bytes rgb = {10, 10, 10, 11,  11,  11,  12, 13, 12, 200, 200, 203,
                       0,  0,  2,  255, 254, 255, 9,  10, 11, 100, 100, 100};
    BackResult r = read_back(tmpl, make_png({.width = 4, .height = 2, .kind = PngKind::rgb, .pixels = rgb}), table);
    ASSERT_EQ(r.refused, "");
    // By squared distance: (200, 200, 203) lies 9 from grey 200, 6 from 201 and 9 from 202, so 201
    // wins; (0, 0, 2) lies 4 from 0 and 3 from 1. Three of the eight pixels (10, 11 and 100) are
    // exact, which leaves 5 to be counted.
    const Bytes want = {10, 11, 12, 201, 1, 255, 10, 100};
    EXPECT_EQ(Bytes(r.mip.begin() + 36, r.mip.end()), want);
    EXPECT_EQ(r.inexact, 5);
}

TEST(ColourMapping, ExactColoursTakeTheLowestIndexAndTiesTheLowerOne)
{
    Bytes table(768, 0);
    auto set = [&](int i, uint8_t r, uint8_t g, uint8_t b) {
        table[size_t(3 * i)] = r;
        table[size_t(3 * i + 1)] = g;
        table[size_t(3 * i + 2)] = b;
    };
    for (int i = 0; i < 256; ++i)
        set(i, 0, 0, 0);  // black repeated everywhere: index 0
    set(5, 100, 100, 100);
    set(9, 100, 100, 100);  // repeated: 5 stays
    set(20, 110, 100, 100);
    set(30, 90, 100, 100);  // 100 +- 10: equally near, 20 wins
    auto m = colour_map(table);
    // (100, 100, 103) lies 9 from entry 5 and 109 from entry 20, in squared distance, and (91,
    // 100, 100) lies 1 from entry 30. (1, 1, 1) is nearest to black, which nearly every entry
    // holds, so index 0 shows that the lowest wins there too.
    struct Case {
        uint8_t rgb[3];
        int index;
        bool exact;
    } cases[] = {
        {{0, 0, 0}, 0, true},        {{100, 100, 100}, 5, true},  {{100, 100, 103}, 5, false},
        {{110, 100, 100}, 20, true}, {{91, 100, 100}, 30, false}, {{1, 1, 1}, 0, false},
    };
    for (const Case& c : cases) {
        bool exact;
        EXPECT_EQ(nearest_index(*m, c.rgb[0], c.rgb[1], c.rgb[2], exact), c.index) << int(c.rgb[0]);
        EXPECT_EQ(exact, c.exact) << int(c.rgb[0]);
    }
    // 100, 100, 100 lies 10 from both 20 and 30 once 5 and 9 are black.
    Bytes between = {100, 100, 100};
    set(5, 0, 0, 0);
    set(9, 0, 0, 0);
    // Built anew, since the table has changed since the first map was made from it. This time a
    // whole row is mapped, which also counts the inexact pixel.
    auto m2 = colour_map(table);
    uint8_t out[1];
    map_rgb_row(*m2, between.data(), 1, out);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(m2->inexact, 1);
}

// Tables whose nearest colours a search could get wrong: colours repeated,
// close together, far apart, all in one corner, on a line.
static std::vector<std::pair<const char*, Bytes>> awkward_tables()
{
    // Both scans below run over these tables, so a shape added here is tried for single colours
    // and for averages alike.
    std::vector<std::pair<const char*, Bytes>> t;
    t.push_back({"greys", grey_table()});
    t.push_back({"colours repeated and close together", test_table()});
    std::mt19937 rng(5);
    Bytes random(768);
    for (uint8_t& v : random)
        v = uint8_t(rng());
    t.push_back({"random", random});
    Bytes corner(768);
    // Each channel lies within 200 to 211, so most of the space is far from every entry, and a
    // search that looks only near the point it is given finds nothing there.
    for (uint8_t& v : corner)
        v = uint8_t(200 + rng() % 12);
    t.push_back({"all in a small cube in one corner", corner});
    Bytes two(768, 0);
    // Even entries are black and odd ones white, so the right answer is always 0 or 1 and each of
    // the other 254 entries is a tie that must lose.
    for (int i = 0; i < 256; ++i)
        two[size_t(3 * i)] = two[size_t(3 * i + 1)] = two[size_t(3 * i + 2)] = i % 2 ? 255 : 0;
    t.push_back({"black and white repeated", two});
    Bytes line(768, 0);
    for (int i = 0; i < 256; ++i) {
        line[size_t(3 * i)] = uint8_t(i);
        line[size_t(3 * i + 1)] = uint8_t(i / 2);
    }
    t.push_back({"a line through the space", line});
    Bytes coarse(768, 0);
    // The low six bits pick a point of a 4 x 4 x 4 lattice of 0, 85, 170 and 255, and bit 6 takes
    // one off each channel. Stored as a byte, 0 less one becomes 255, so entry 64 is white like
    // entry 63. Bit 7 changes nothing, so i and i + 128 share a colour.
    for (int i = 0; i < 256; ++i)
        for (int ch = 0; ch < 3; ++ch)
            coarse[size_t(3 * i + ch)] = uint8_t((i >> (2 * ch) & 3) * 85 - (i >> 6) % 2);
    t.push_back({"a lattice, every colour twice less one", coarse});
    return t;
}

// The yardstick for nearest_index, with no shortcut. The strict comparison keeps the first of
// equally near entries, so ties go to the lowest index. The largest squared distance, 3 * 255 *
// 255 = 195075, fits an int.
static int full_scan(const Bytes& table, int r, int g, int b)
{
    int best = 0, best_d = INT32_MAX;
    for (int i = 0; i < 256; ++i) {
        const int dr = table[size_t(3 * i)] - r, dg = table[size_t(3 * i + 1)] - g, db = table[size_t(3 * i + 2)] - b;
        if (dr * dr + dg * dg + db * db < best_d) {
            best_d = dr * dr + dg * dg + db * db;
            best = i;
        }
    }
    return best;
}

TEST(ColourMapping, EveryColourTakesTheIndexAFullScanOfTheTableGives)
{
    for (const auto& named : awkward_tables()) {
        SCOPED_TRACE(named.first);
        const Bytes& table = named.second;
        auto m = colour_map(table);
        // A lattice through the whole space, the table's colours and their
        // neighbours, and the points half-way between two of them (ties).
        std::vector<std::array<int, 3>> points;
        // The steps 6, 7 and 5 differ, so the points do not line up from one channel to the next:
        // 43 * 37 * 52 = 82732 points for each table.
        for (int r = 3; r < 256; r += 6)
            for (int g = 1; g < 256; g += 7)
                for (int b = 0; b < 256; b += 5)
                    points.push_back({r, g, b});
        for (int i = 0; i < 256; ++i) {
            const uint8_t* t = table.data() + 3 * i;
            // The base-5 digits of d, less 2 each, give every offset from -2 to 2 in the three
            // channels; d = 62 has the digits 2, 2, 2 and is the table's colour itself.
            for (int d = 0; d < 125; ++d)
                points.push_back({t[0] + d % 5 - 2, t[1] + d / 5 % 5 - 2, t[2] + d / 25 - 2});
            for (int k = 0; k < i; k += 3) {
                const uint8_t* u = table.data() + 3 * k;
                // An odd sum has no whole middle, so both neighbours are tried: 0 and 3 give 1
                // here and 2 in the next line.
                points.push_back({(t[0] + u[0]) / 2, (t[1] + u[1]) / 2, (t[2] + u[2]) / 2});
                points.push_back({(t[0] + u[0] + 1) / 2, (t[1] + u[1] + 1) / 2, (t[2] + u[2] + 1) / 2});
            }
        }
        int wrong = 0;
        for (const auto& p : points) {
            // The neighbours of a colour near 0 or 255 can leave the range of a byte, and a cast
            // would turn -2 into 254, a different colour.
            if (std::any_of(p.begin(), p.end(), [](int v) { return v < 0 || v > 255; }))
                continue;
            bool exact;
            const int got = nearest_index(*m, uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]), exact);
            const int want = full_scan(table, p[0], p[1], p[2]);
            const uint8_t* w = table.data() + 3 * want;
            const bool in_table = w[0] == p[0] && w[1] == p[1] && w[2] == p[2];
            // The count goes up only on a mismatch, as && stops before it otherwise. The first
            // five are printed and the rest only counted, so a broken search does not flood the
            // log.
            if ((got != want || exact != in_table) && ++wrong <= 5)
                ADD_FAILURE() << p[0] << ", " << p[1] << ", " << p[2] << ": " << got << ", not " << want;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The average acc / area against every colour of the table, exactly:
// area^2 |p - t|^2 = |acc - area t|^2.
static int full_scan_of_sum(const Bytes& table, const uint64_t acc[3], uint64_t area)
{
    // The yardstick for nearest_to_sum. Scaling the distance by the area keeps everything in whole
    // numbers, so that no rounding can hide or make a tie.
    int best = 0;
    unsigned __int128 best_d = ~static_cast<unsigned __int128>(0);
    for (int i = 0; i < 256; ++i) {
        unsigned __int128 d = 0;
        for (int ch = 0; ch < 3; ++ch) {
            // The difference can be negative and reach 255 * 2^40, just under 2^48. Its square
            // comes close to 2^96, far past 64 bits, hence the 128-bit types.
            const __int128 e = __int128(acc[ch]) - __int128(area) * table[size_t(3 * i + ch)];
            d += static_cast<unsigned __int128>(e * e);
        }
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

TEST(ColourMapping, AnAverageTakesTheColourNearestToItExactlyAsAFullScanFinds)
{
    // Areas of small pictures and of the largest (X and Y up to 2^20).
    const uint64_t areas[] = {2, 3, 12, 1000, 4096ull * 4097, (1ull << 40) - 3};
    for (const auto& named : awkward_tables()) {
        SCOPED_TRACE(named.first);
        const Bytes& table = named.second;
        auto m = colour_map(table);
        std::mt19937_64 rng(17);
        for (const uint64_t area : areas) {
            SCOPED_TRACE("area " + std::to_string(area));
            NearGrid g;
            // A grid belongs to one area, while the map belongs to one table: the grid is set up
            // again for each area and the map is kept.
            near_grid_init(g, area);
            int wrong = 0;
            auto check = [&](const uint64_t acc[3]) {
                const int got = nearest_to_sum(g, *m, acc);
                const int want = full_scan_of_sum(table, acc, area);
                if (got != want && ++wrong <= 5)
                    ADD_FAILURE() << acc[0] << ", " << acc[1] << ", " << acc[2] << ": " << got << ", not " << want;
            };
            for (int n = 0; n < 20000; ++n) {
                uint64_t acc[3];
                // A sum over the area ranges from 0 to 255 * area, both included, hence the + 1.
                for (uint64_t& a : acc)
                    a = rng() % (255 * area + 1);
                check(acc);
            }
            // Half-way between two colours, and beside the cells' walls
            // (multiples of 8) and the space's ends.
            for (int i = 0; i < 256; ++i)
                for (int k = i % 7; k < i; k += 7) {
                    uint64_t acc[3];
                    // The product is halved last. When area and colours are both odd the half is
                    // cut off, and the point lies just beside the middle: area 3 between 0 and 1
                    // gives 3 / 2 = 1, an average of 1/3. Otherwise it is an exact tie, which the
                    // lower index must win.
                    for (int ch = 0; ch < 3; ++ch)
                        acc[ch] = area * (table[size_t(3 * i + ch)] + table[size_t(3 * k + ch)]) / 2;
                    check(acc);
                }
            for (int n = 0; n < 5000; ++n) {
                uint64_t acc[3];
                for (uint64_t& a : acc) {
                    const uint64_t wall = 8 * (rng() % 33);
                    const uint64_t off = rng() % 3;
                    // Gives sums from 2 below a wall to 1 above it. The inner max keeps the
                    // unsigned subtraction from wrapping at wall 0, and the outer min brings the
                    // wall at 256 back to the largest possible sum.
                    a = std::min(255 * area, std::max<uint64_t>(wall * area, off) - off + rng() % 2);
                }
                check(acc);
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Image 0 of 5 x 4, three images: 2 x 3 and 1 x 3 after it. Worked out by
// hand from the coverage of image 0 scaled to each size (see Shrinker).
TEST(SmallerImages, AreTheAveragesOfThePartOfImage0TheyCover)
{
    const Bytes table = grey_table();
    const MipCase c{"", {.X = 5, .height = 2, .count = 3}};
    const Bytes tmpl = template_of(c, 5);
    Bytes image0;
    // Steps of 40 from row to row and 10 from column to column, so rows and columns add up
    // separately in the averages.
    for (int base : {0, 40, 80, 120})
        for (int add : {0, 10, 20, 30, 40})
            image0.push_back(uint8_t(base + add));
    PcxMade p{.width = 5, .height = 4, .pixels = image0, .table = table};
    BackResult r = read_back(tmpl, make_pcx(p), table);
    ASSERT_EQ(r.refused, "");
    // Rows of image 1 take image 0's rows as 3 + 1, 2 + 2, 1 + 3 quarters:
    // 10, 60, 110; its two columns take 2.5 of image 0's each: +8, +32.
    const Bytes want = {18, 42, 68, 92, 118, 142,  // image 1
                        30, 80, 130};              // image 2: the whole width, +20
    ASSERT_EQ(r.mip.size(), 36 + 20 + want.size());
    EXPECT_EQ(Bytes(r.mip.begin() + 36, r.mip.begin() + 56), image0);
    EXPECT_EQ(Bytes(r.mip.begin() + 56, r.mip.end()), want);
}

// The nearest colour to the exact average, not to the average rounded
// channel by channel: half of (0, 0, 0) and half of (1, 1, 3) is
// (0.5, 0.5, 1.5), nearest (0, 0, 1); rounded, (1, 1, 2) is nearest
// (1, 1, 3).
TEST(SmallerImages, TakeTheColourNearestToTheExactAverageNotToItsRounding)
{
    // White everywhere but in the first three entries, so the other 253 are too far away to
    // matter.
    Bytes table(768, 255);
    const uint8_t colours[3][3] = {{0, 0, 0}, {1, 1, 3}, {0, 0, 1}};
    for (size_t i = 0; i < 3; ++i)
        std::copy_n(colours[i], 3, table.begin() + ptrdiff_t(3 * i));
    const Bytes tmpl = template_of({"", {.X = 4, .height = 0, .count = 2}}, 1);  // 4 x 2, then 2 x 2
    // Each pixel of the 2 x 2 image covers two neighbours in one row, one of index 0 and one of
    // index 1. The average lies 0.75 from entry 2 in squared distance and 2.75 from both colours
    // it is made of.
    const Bytes image0 = {0, 1, 0, 1, 0, 1, 0, 1};
    BackResult r = read_back(tmpl, make_pcx({.width = 4, .height = 2, .pixels = image0, .table = table}), table);
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.mip.size(), 36u + 8 + 4);
    // In parentheses this is four bytes of value 2; in braces it would be the two bytes 4 and 2.
    EXPECT_EQ(Bytes(r.mip.begin() + 44, r.mip.end()), Bytes(4, 2));
}

// The same coverage worked out pixel by pixel: every pixel of image 0
// against every pixel of image k, by the area they share; then every
// colour of the table against the exact average (area times the distance,
// in integers), ties to the lower index.
static Bytes slow_smaller(const Bytes& image0, int64_t X, int64_t Y, const MipLayout& L, const Bytes& table)
{
    Bytes out;
    // The length two spans have in common, and 0 when they only touch or lie apart, where the
    // difference would be negative.
    auto overlap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
    };
    const int64_t area = X * Y;
    for (size_t k = 1; k < L.x.size(); ++k) {
        const int64_t x = L.x[k], y = L.y[k];
        for (int64_t r = 0; r < y; ++r)
            for (int64_t c = 0; c < x; ++c) {
                int64_t sum[3] = {};
                for (int64_t j = 0; j < Y; ++j)
                    for (int64_t i = 0; i < X; ++i) {
                        // Both images are stretched to a common width of X * x, so that every edge
                        // is a whole number. With X 5 and x 2, pixel 2 spans 4 to 6 and gives 1 to
                        // each of the two output pixels, 0 to 5 and 5 to 10. The weights of one
                        // output pixel add up to X * Y, which is `area`.
                        const int64_t w = overlap(i * x, (i + 1) * x, c * X, (c + 1) * X) *
                                          overlap(j * y, (j + 1) * y, r * Y, (r + 1) * Y);
                        for (int ch = 0; ch < 3; ++ch)
                            sum[ch] += w * table[size_t(3 * image0[size_t(j * X + i)] + ch)];
                    }
                int best = 0;
                int64_t best_d = INT64_MAX;
                for (int t = 0; t < 256; ++t) {
                    int64_t d = 0;
                    for (int ch = 0; ch < 3; ++ch) {
                        // Compares area * colour with the sum rather than colour with average, so
                        // nothing is divided. The pictures here are small enough for the squares
                        // to fit 64 bits.
                        const int64_t e = area * table[size_t(3 * t + ch)] - sum[ch];
                        d += e * e;
                    }
                    if (d < best_d) {
                        best_d = d;
                        best = t;
                    }
                }
                out.push_back(uint8_t(best));
            }
    }
    return out;
}

TEST(SmallerImages, MatchTheAreaWeightedAverageWorkedOutPixelByPixel)
{
    struct Table {
        const char* what;
        Bytes table;
    } tables[] = {
        {"greys", grey_table()},  // averages half-way between two greys
        {"colours repeated and close together", test_table()},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.what);
        std::mt19937 rng(11);
        for (int n = 0; n < 60; ++n) {
            // Widths of 1 to 40, heights of 0 to 29 and 1 to 9 images. A braced list is evaluated
            // from left to right, so the fixed seed gives the same shapes on every run.
            const MipCase c{
                "", {.X = int32_t(1 + rng() % 40), .height = int32_t(rng() % 30), .count = int32_t(1 + rng() % 9)}};
            SCOPED_TRACE("X " + std::to_string(c.m.X) + ", height " + std::to_string(c.m.height) + ", count " +
                         std::to_string(c.m.count));
            const Bytes tmpl = template_of(c, unsigned(n));
            ConversionState st;
            ASSERT_TRUE(parse_header(tmpl.data(), tmpl.size(), st) && judge(st));
            MipLayout L;
            mip_layout(st, L);
            Bytes image0(size_t(L.X * L.Y));
            for (uint8_t& v : image0)
                v = uint8_t(rng());
            // The picture is image 0 alone and keep_smaller is off, so the smaller images must be
            // made from it and not taken from the template.
            BackResult r = read_back(tmpl, make_pcx({.width = L.X, .height = L.Y, .pixels = image0, .table = t.table}),
                                     t.table);
            ASSERT_EQ(r.refused, "");
            // Where image 0 ends in the file and the smaller images begin. With a count of 1 there
            // are none, and two empty ranges are compared.
            const size_t smaller = size_t(L.start + L.X * L.Y);
            EXPECT_EQ(Bytes(r.mip.begin() + long(smaller), r.mip.begin() + L.end),
                      slow_smaller(image0, L.X, L.Y, L, t.table));
        }
    }
}

// However they are made: in bands on threads, a few rows of image 0 at a
// time (rows of the smaller images finishing several to a batch, or none),
// held or through scratch files.
TEST(SmallerImages, MadeOnThreadsInBatchesOrThroughScratchFilesAreTheSame)
{
    // With a hold of 7, one file can use both ways: a smaller image of up to 7 bytes is held and a
    // larger one goes through a scratch file. A hold of 0 sends every smaller image that has
    // pixels there.
    const Remaking ways[] = {
        {.threads = 0, .batch = 1, .hold = 0}, {.threads = 1, .batch = 2},
        {.threads = 3, .batch = 5, .hold = 0}, {.threads = 6, .batch = 0, .hold = 0},
        {.threads = 2, .batch = 3, .hold = 7}, {.threads = 5, .batch = 1},
    };
    const Bytes table = test_table();
    std::mt19937 rng(23);
    // Every third shape, beginning with the first, is only 1 to 7 wide; the others go up to 40.
    // The number also seeds the template's pixels.
    for (int n = 0; n < 24; ++n) {
        // Some wider than the bands are many, some with fewer columns.
        const MipCase c{"",
                        {.X = int32_t(1 + rng() % (n % 3 ? 40 : 7)),
                         .height = int32_t(rng() % 34),
                         .count = int32_t(1 + rng() % 9)}};
        SCOPED_TRACE("X " + std::to_string(c.m.X) + ", height " + std::to_string(c.m.height) + ", count " +
                     std::to_string(c.m.count));
        const Bytes tmpl = template_of(c, unsigned(n));
        ConversionState st;
        ASSERT_TRUE(parse_header(tmpl.data(), tmpl.size(), st) && judge(st));
        MipLayout L;
        mip_layout(st, L);
        Bytes image0(size_t(L.X * L.Y));
        for (uint8_t& v : image0)
            v = uint8_t(rng());
        const Bytes pcx = make_pcx({.width = L.X, .height = L.Y, .pixels = image0, .table = table});
        // Worked out once for each shape, as every way of making the images has to give this same
        // result.
        const Bytes want = slow_smaller(image0, L.X, L.Y, L, table);
        const size_t smaller = size_t(L.start + L.X * L.Y);
        // What must stand before the smaller images: the template's bytes up to its data, then the
        // picture's image 0 in place of the template's.
        Bytes head(tmpl.begin(), tmpl.begin() + L.start);
        head.insert(head.end(), image0.begin(), image0.end());
        for (const Remaking& how : ways) {
            SCOPED_TRACE("threads " + std::to_string(how.threads) + ", batch " + std::to_string(how.batch) +
                         ", held up to " + std::to_string(how.hold));
            BackResult r = read_back(tmpl, pcx, table, false, how);
            ASSERT_EQ(r.refused, "");
            // The size and the three comparisons below cover the whole file: header and image 0,
            // the smaller images, and whatever follows the last of them.
            ASSERT_EQ(r.mip.size(), tmpl.size());
            EXPECT_EQ(Bytes(r.mip.begin(), r.mip.begin() + long(smaller)), head);
            EXPECT_EQ(Bytes(r.mip.begin() + long(smaller), r.mip.begin() + L.end), want);
            EXPECT_TRUE(std::equal(r.mip.begin() + L.end, r.mip.end(), tmpl.begin() + L.end));
        }
    }
}

// Any average of one colour is that colour, whatever the weights, so a wrong pixel here means
// weights that do not add up to the area or a colour taken from outside the image. unique_table
// matters: 77 is then the only index of its colour.
TEST(SmallerImages, AFlatPictureGivesFlatSmallerImagesOfItsColour)
{
    const Bytes table = unique_table();
    for (const MipCase& c : mip_cases) {
        if (c.m.datapos < 33)
            continue;  // there the first pixels are header bytes
        SCOPED_TRACE(c.what);
        const Bytes tmpl = template_of(c, 9);
        ConversionState st;
        ASSERT_TRUE(parse_header(tmpl.data(), tmpl.size(), st) && judge(st));
        MipLayout L;
        mip_layout(st, L);
        PcxMade p{.width = L.X, .height = L.Y, .pixels = Bytes(size_t(L.X * L.Y), 77), .table = table};
        BackResult r = read_back(tmpl, make_pcx(p), table);
        ASSERT_EQ(r.refused, "");
        ASSERT_EQ(r.mip.size(), tmpl.size());
        EXPECT_TRUE(std::all_of(r.mip.begin() + L.start, r.mip.begin() + L.end, [](uint8_t v) { return v == 77; }));
        // The bytes behind the last image are not the picture's and must be the template's own.
        EXPECT_TRUE(std::equal(r.mip.begin() + L.end, r.mip.end(), tmpl.begin() + L.end));
    }
}

TEST(PngRead, GreyAlpha16BitAndInterlacedPicturesAreRead)
{
    const Bytes table = grey_table();
    const Bytes tmpl = template_of({"", {.X = 5, .height = 1, .count = 1}}, 2);  // 5 x 3
    Bytes greys(15), rgb, fourths(15), table_of_fourths(768);
    for (size_t i = 0; i < greys.size(); ++i) {
        // The greys 0, 17, 34 and so on up to 14 * 17 = 238, all different, so a pixel that ends
        // up in the wrong place shows.
        greys[i] = uint8_t(i * 17);
        rgb.insert(rgb.end(), 3, greys[i]);
        // The palette runs against the order of the pixels: pixel 0 names entry 14, which holds
        // grey 0. A reader that took the 4-bit index for the colour, or unpacked the two halves of
        // a byte the wrong way round, would give other values.
        fourths[i] = uint8_t(14 - i);  // each names the colour of greys[i]
        std::fill_n(table_of_fourths.begin() + ptrdiff_t(3 * fourths[i]), 3, greys[i]);
    }
    struct Case {
        const char* what;
        PngMade p;
    } cases[] = {
        {"grey", {.width = 5, .height = 3, .kind = PngKind::grey, .pixels = greys}},
        {"RGB with alpha", {.width = 5, .height = 3, .kind = PngKind::rgb_alpha, .pixels = rgb}},
        {"16-bit RGB", {.width = 5, .height = 3, .kind = PngKind::rgb16, .pixels = rgb}},
        {"interlaced indexed",
         {.width = 5, .height = 3, .kind = PngKind::indexed, .pixels = greys, .table = table, .interlaced = true}},
        {"4-bit indexed of 15 colours",
         {.width = 5,
          .height = 3,
          .kind = PngKind::indexed,
          .pixels = fourths,
          .table = table_of_fourths,
          .colours = 15,
          .depth = 4}},
    };
    // All these kinds show the same 15 greys, and in the grey table a grey's index is its value,
    // so each must give back exactly `greys`.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackResult r = read_back(tmpl, make_png(c.p), table);
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(Bytes(r.mip.begin() + 36, r.mip.end()), greys);
        EXPECT_EQ(r.inexact, 0);
    }
}

TEST(WayBack, PicturesAndTemplatesThatCannotGoBackAreRefusedWithTheirReason)
{
    const Bytes table = unique_table();
    const MipCase c{"", {.X = 7, .height = 5, .count = 4}};
    const Bytes tmpl = template_of(c, 4);
    const Bytes every = export_pcx(tmpl, table, true);
    const Pcx dec = decode_pcx(every);
    const Bytes png = make_png({.width = dec.X, .height = dec.Z, .kind = PngKind::rgb, .pixels = rgb_of(dec)});
    const Bytes rgb_pcx = make_pcx({.width = dec.X, .height = dec.Z, .planes = 3, .pixels = rgb_of(dec)});
    // This template has no trailer, so the byte taken off is the last pixel of its last image.
    Bytes cut_template(tmpl.begin(), tmpl.end() - 1);
    Bytes not_mip = tmpl;
    std::fill(not_mip.begin() + 8, not_mip.begin() + 12, 0);  // width 0
    Bytes four_bit = every;
    // Byte 3 of a PCX header holds the bits per pixel and plane.
    four_bit[3] = 4;
    // The pixels of this template begin at byte 20, inside the header, so its exported picture
    // shows header bytes as pixels. An edit there must be refused, as it would damage the header
    // of the new file.
    Bytes changes_header = template_of({"", {.X = 4, .height = 2, .count = 1, .imgval = 10, .datapos = 27}}, 1);
    const Bytes header_picture = [&] {
        Pcx d = decode_pcx(export_pcx(changes_header, table, true));
        d.pixels[2] ^= 1;  // offset 20 + 2, a header byte
        PcxMade m{.width = d.X, .height = d.Z, .pixels = d.pixels, .table = d.table};
        return make_pcx(m);
    }();
    // The picture's indices, within `colours`, but for one pixel of row 17.
    auto past_palette = [&](int depth, int colours, uint8_t bad) {
        PngMade m{.width = dec.X,
                  .height = dec.Z,
                  .kind = PngKind::indexed,
                  .pixels = dec.pixels,
                  .table = table,
                  .colours = colours,
                  .depth = depth};
        // Brings every index within the shortened palette first, so that the one pixel set
        // afterwards is the only bad one.
        for (uint8_t& px : m.pixels)
            px = uint8_t(px % colours);
        // Row 16 lies below the 7 rows of image 0, and column 3 lies right of image 1, which is 3
        // wide, and of the narrower ones after it. The pixel is therefore fill, and an index past
        // the palette is refused even there.
        m.pixels[size_t(16 * dec.X + 3)] = bad;
        return make_png(m);
    };
    struct Case {
        const char* what;
        const Bytes& tmpl;
        Bytes picture;
        std::string reason;
    } cases[] = {
        {"a size that fits neither layout", tmpl,
         make_pcx({.width = 7, .height = 8, .pixels = Bytes(56, 1), .table = table}),
         "7 x 8, not 7 x 19 (every image) or 7 x 7 (the first image)"},
        {"a cut 8-bit picture", tmpl, Bytes(every.begin(), every.end() - 100),
         "no 256-colour table at the end of the PCX picture (cut?)"},
        {"a cut 24-bit picture", tmpl, Bytes(rgb_pcx.begin(), rgb_pcx.end() - 5),
         "the PCX picture ends in row 19 of 19"},
        {"a cut PNG picture", tmpl, Bytes(png.begin(), png.end() - 30), "the PNG picture is cut short"},
        {"a PNG picture cut only in its end mark", tmpl, Bytes(png.begin(), png.end() - 4),
         "the PNG picture is cut short"},
        {"a 4-bit picture", tmpl, four_bit,
         "4-bit picture (4 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"a template that is not a MIP file", not_mip, every, "not a MIP file"},
        {"a template shorter than its images", cut_template, every, "unstack verdict 1"},
        {"a picture that would change header bytes", changes_header, header_picture, "unstack verdict 2"},
        {"a PNG picture naming a colour past its palette", tmpl, past_palette(8, 200, 230),
         "damaged PNG picture: a pixel's index is past the end of the palette"},
        {"a 4-bit PNG picture naming a colour past its palette", tmpl, past_palette(4, 10, 12),
         "damaged PNG picture: a pixel's index is past the end of the palette"},
    };
    // The reasons come from different stages: the opening of the picture, the check of its size,
    // the rows read during unstack, and unstack's own verdict. Whatever the stage, no part of a
    // MIP file may come back.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BackResult r = read_back(k.tmpl, k.picture, table);
        EXPECT_EQ(r.refused, k.reason);
        EXPECT_TRUE(r.mip.empty());
    }
    // Run once more for the offset, which the loop does not look at: pixel 2 of data that begins
    // at byte 20 is byte 22.
    BackResult r = read_back(changes_header, header_picture, table);
    EXPECT_EQ(r.header_offset, 22);
}
