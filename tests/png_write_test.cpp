// PNG outputs, read back with libpng: the same indices and table as the
// PCX file of the same MIP file.
#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <random>

#include "pipelines/mip_to_pcx.h"
#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/png/write.h"
#include "picture_makers.h"
#include "support.h"

namespace {

struct Written {
    bool ok = false;
    Bytes file;
    int64_t missing = -1;
};

Written as_png(const Bytes& mip, const ConversionState& st, const Bytes& table, const PngCompression& how = {})
{
    Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
    Collect out;
    collect(out, 4096);
    Written w;
    w.ok = write_png(src, out.s, st, table.data(), {}, &w.missing, how);
    w.file = out.bytes;
    return w;
}

}  // namespace

// Both modes, odd widths, a width of 1, files cut short: every PNG holds
// the PCX file's pixels (missing ones 255) and its table, as 8-bit indices.
TEST(PngOutput, HoldsThePcxPicturesPixelsAndTableInBothModes)
{
    Bytes table = test_table();
    std::mt19937 rng(17);
    struct Case {
        MipShape m;
        bool single;
        size_t cut;  // pixels taken off the end of the file
    } cases[] = {
        {{.X = 64, .height = 62, .count = 4}, false, 0},
        {{.X = 64, .height = 62, .count = 4}, true, 0},
        {{.X = 33, .height = 5, .count = 6}, false, 0},
        {{.X = 33, .height = 5, .count = 6}, true, 0},
        {{.X = 1, .height = 7, .count = 3}, false, 0},
        {{.X = 1, .height = -1, .count = 1}, true, 0},
        {{.X = 77, .height = 40, .count = 4}, false, 2500},
        {{.X = 77, .height = 40, .count = 4}, true, 2500},
        {{.X = 20, .height = 10, .count = 3, .imgval = 70, .datapos = 167}, false, 0},
        {{.X = 4, .height = 2, .count = 0}, false, 0},  // no image counted: rows of 255, never a hang
        {{.X = 4, .height = 2, .count = -3}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.m.X) + (c.single ? " -s" : " -m") + " cut " + std::to_string(c.cut));
        Bytes pixels = mip_pixels(c.m.X, c.m.height + 2, std::max(c.m.count, 1), unsigned(rng()));
        pixels.resize(pixels.size() - std::min(c.cut, pixels.size()));
        Bytes mip = mip_file(c.m, pixels);
        ConversionState st;
        ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
        if (c.single)
            st.img = 1;
        total_rows(st, pcx_max_rows);

        Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
        Collect pcx_out;
        collect(pcx_out);
        int64_t pcx_missing = -1;
        ASSERT_TRUE(write_pcx(src, pcx_out.s, st, table.data(), {}, &pcx_missing));
        Pcx pcx = decode_pcx(pcx_out.bytes);
        ASSERT_EQ(pcx.error, "");

        Written w = as_png(mip, st, table);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.missing, pcx_missing);
        Png png = decode_png(w.file);
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.bit_depth, 8);
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.X, pcx.X);
        EXPECT_EQ(png.Z, pcx.Z);
        EXPECT_EQ(png.table, pcx.table);
        EXPECT_EQ(png.pixels, pcx.pixels);
    }
}

// Every way of compressing gives the same picture: a setting measured
// faster must not be one that loses pixels.
TEST(PngOutput, EveryCompressionSettingGivesTheSamePixels)
{
    Bytes table = test_table();
    const MipShape m{.X = 129, .height = 50, .count = 4};
    Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, m.count, 3, 4, 190));
    ConversionState st;
    ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
    total_rows(st, pcx_max_rows);
    Bytes want = slow_stack(mip, st);
    for (int level : {0, 1, 6, 9})
        for (int strategy : {0, 1, 2, 3}) {
            Written w = as_png(mip, st, table, {level, strategy, 0});
            ASSERT_TRUE(w.ok);
            Png png = decode_png(w.file);
            ASSERT_EQ(png.error, "") << level << " " << strategy;
            EXPECT_EQ(png.pixels, want) << level << " " << strategy;
        }
}

// A picture of many bands, compressed on one thread and on several, with
// a budget that has none to give: the same pixels, and a zlib stream that
// libpng reads to its check sum. Widths that leave a band's last row
// short of its size, and bands of one row.
TEST(PngOutput, APictureOfManyBandsIsTheSameOnAnyNumberOfThreads)
{
    Bytes table = test_table();
    const MipShape cases[] = {{.X = 1000, .height = 1998, .count = 4}, {.X = 700001, .height = 6, .count = 2}};
    for (const MipShape& m : cases) {
        Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, m.count, 21, 5, 188));
        ConversionState st;
        ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
        total_rows(st, int64_t(1) << 40);
        Bytes want = slow_stack(mip, st);
        ThreadBudget none;
        for (unsigned threads : {1u, 3u, 0u}) {
            for (ThreadBudget* budget : {static_cast<ThreadBudget*>(nullptr), &none}) {
                Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
                Collect out;
                collect(out, 1 << 16);
                ASSERT_TRUE(write_png(src, out.s, st, table.data(), {}, nullptr, {1, 3, threads}, nullptr, budget));
                Png png = decode_png(out.bytes);
                ASSERT_EQ(png.error, "") << m.X << " on " << threads;
                EXPECT_TRUE(png.pixels == want) << m.X << " on " << threads;
            }
        }
    }
}

// A disk that fills up mid-picture: a failure with the system's reason,
// never a success.
TEST(PngOutput, AWriteThatFailsIsAFailureWithItsReason)
{
    Bytes table = test_table();
    const MipShape m{.X = 300, .height = 298, .count = 4};
    Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, m.count, 9));
    ConversionState st;
    ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
    total_rows(st, pcx_max_rows);
    for (size_t fail_after : {size_t(0), size_t(2), size_t(5)}) {
        struct Full {
            Bytes room = Bytes(1024);
            size_t left;
        } full{Bytes(1024), fail_after};
        Sink out{full.room.data(), full.room.size(), 0,
                 [](Sink& s) {
                     auto& f = *static_cast<Full*>(s.owner);
                     if (f.left == 0) {
                         s.err = ENOSPC;
                         return false;
                     }
                     --f.left;
                     s.used = 0;
                     return true;
                 },
                 &full};
        Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
        std::string why;
        EXPECT_FALSE(write_png(src, out, st, table.data(), {}, nullptr, {}, &why)) << fail_after;
        EXPECT_EQ(out.err, ENOSPC);
        EXPECT_EQ(why, std::strerror(ENOSPC));
    }
}

TEST(PngOutput, ThisBuildWritesPng) { EXPECT_EQ(png_write_unsupported(), nullptr); }
