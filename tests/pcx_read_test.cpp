// Reading PCX pictures back, row by row; PNG as far as the build reads it.
#include <gtest/gtest.h>

#include "pcx/read.h"
#include "picture_makers.h"
#include "png/read.h"

static Bytes some_table()
{
    Bytes t(768);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t(i * 11 + 3);
    return t;
}

// Every row of a PCX picture in memory, or the reason it stopped.
static std::string rows_of(const Bytes& file, PictureInfo& info, Bytes& rows)
{
    PcxReader r;
    Source in;
    PictureError e = pcx_open_memory(file.data(), file.size(), r, in);
    if (failed(e))
        return e.why;
    info = r.h.info;
    Bytes out(pcx_row_bytes(r.h));
    while (const uint8_t* row = pcx_row(r, out.data(), e))
        rows.insert(rows.end(), row, row + out.size());
    return e.why;
}

TEST(PcxRead, WindowPaddingVersionsAndRunsAcrossLineEndsGiveThePicturesRows)
{
    const Bytes table = some_table();
    const Bytes indices = {1, 200, 200, 200, 200, 7, 7, 7, 7};
    Bytes rgb;
    for (uint8_t v : indices)
        rgb.insert(rgb.end(), {v, uint8_t(v ^ 0x0F), uint8_t(255 - v)});
    for (int planes : {1, 3})
        for (int version : {0, 2, 3, 4, 5})
            for (bool cross : {false, true}) {
                SCOPED_TRACE(std::to_string(planes) + " planes, version " + std::to_string(version) +
                             (cross ? ", runs across lines" : ", lines padded"));
                PcxMade p{.width = 3, .height = 3, .planes = planes, .pixels = planes == 1 ? indices : rgb,
                          .table = table, .xmin = 100, .ymin = 7, .padding = cross ? 0u : 3u,
                          .runs_cross_lines = cross, .version = version};
                PictureInfo info;
                Bytes rows;
                ASSERT_EQ(rows_of(make_pcx(p), info, rows), "");
                EXPECT_EQ(info.width, 3);
                EXPECT_EQ(info.height, 3);
                EXPECT_EQ(info.indexed, planes == 1);
                EXPECT_EQ(rows, p.pixels);
                if (planes == 1) {
                    EXPECT_EQ(Bytes(info.table, info.table + 768), table);
                }
            }
}

TEST(PcxRead, PicturesThatAreNotWholeOr8BitAreRefusedWithTheirReason)
{
    const Bytes table = some_table();
    const Bytes indexed = make_pcx({.width = 4, .height = 2, .pixels = {1, 2, 3, 4, 5, 6, 7, 8}, .table = table});
    const Bytes rgb = make_pcx({.width = 2, .height = 2, .planes = 3, .pixels = Bytes(12, 9)});
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.end() - long(n)); };
    struct Case {
        const char* what;
        Bytes file;
        std::string why;
    } cases[] = {
        {"a 1-bit picture", with(with(indexed, 3, 1), 65, 4),
         "1-bit picture (4 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"a 2-bit picture", with(indexed, 3, 2),
         "2-bit picture (2 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"a 4-bit picture", with(indexed, 3, 4),
         "4-bit picture (4 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"8 bits in 4 planes", with(rgb, 65, 4), "8 bits in 4 planes: only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"not a PCX file", with(indexed, 0, 'M'), "not a PCX picture"},
        {"shorter than a header", cut(indexed, indexed.size() - 100), "shorter than a PCX header"},
        {"a window that ends before it starts", with(indexed, 4, 0xFF), "the PCX window ends before it starts"},
        {"lines shorter than the width", with(indexed, 66, 3), "PCX lines of 3 bytes are too short for 4 pixels"},
        {"an 8-bit picture cut in its table", cut(indexed, 1),
         "no 256-colour table at the end of the PCX picture (cut?)"},
        {"a 24-bit picture cut in its last row", cut(rgb, 1), "the PCX picture ends in row 2 of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PictureInfo info;
        Bytes rows;
        EXPECT_EQ(rows_of(c.file, info, rows), c.why);
    }
}

TEST(PngRead, APngPictureIsReadOrRefusedWithALineWhereTheBuildHasNoLibpng)
{
    const uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    ASSERT_TRUE(png_signature(head, sizeof head));
    Source in = memory_source(head, sizeof head);
    PngReader r;
    PictureError e = png_begin(r, in);
    png_close(r);
    if (png_supported()) {
        EXPECT_EQ(e.verdict, PictureVerdict::cut);  // only the start of a header
    } else {
        EXPECT_EQ(e.verdict, PictureVerdict::unsupported);
        EXPECT_EQ(e.why, "PNG pictures are not read by this build; save it as PCX");
    }
}
