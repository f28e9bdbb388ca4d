// Reading and judging the MIP header, and stacking the images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "pieces.h"
#include "support.h"

// Checks how a MIP header is read and judged, and how its images are stacked into rows of one
// width. A MipShape is turned into header or file bytes, these fill a ConversionState, and the
// stacking tests then compare the rows drawn from the pixels with rows worked out by hand or by
// slow_stack. The tests that step through a Stacker themselves call total_rows on the state first.
// Each further image has half the width of the one before, rounded down, and half its rows,
// rounded up, plus one.
static ConversionState header_of(const MipShape& m, bool* complete = nullptr)
{
    // Only a header is made and read, and nothing is judged, so a shape that would be refused
    // still gives a state to look at.
    Bytes h = mip_header(m);
    ConversionState st;
    bool whole = parse_header(h.data(), h.size(), st);
    if (complete)
        *complete = whole;
    return st;
}

TEST(MipHeader, FieldsAreLittleEndianAndSigned)
{
    // The four bytes of X all differ, so a swapped order would show. The header's height is two
    // less than the rows, so -7 gives Y = -5. The pixels start at datapos + 3 - imgval, here 1100
    // + 3 - 1000 = 103.
    ConversionState st = header_of({.X = 0x01020304, .height = -7, .count = -3, .imgval = 1000, .datapos = 1100});
    EXPECT_EQ(st.X, 0x01020304);
    EXPECT_EQ(st.Y, -5);
    EXPECT_EQ(st.img, -3.0f);
    EXPECT_EQ(st.imgval, 1000);
    EXPECT_EQ(st.start, 103);
}

TEST(MipHeader, APictureIsRefusedOrTakenAsItsSizesAndDataOffsetSay)
{
    // The cases bear out one rule: a good picture has a width, a row count and a data offset all
    // above 0. Y and start are checked for refused pictures too, since the parse fills them before
    // anything is judged.
    struct Case {
        const char* what;
        MipShape m;
        bool good;
        // Wider than the header's field: the highest height gives 2147483647 + 2 rows, which 32
        // bits cannot hold.
        int64_t Y;
        // The offset is cut to 16 signed bits: 32768 + 3 - 3 becomes -32768 and is refused, while
        // 65538 + 3 - 0 = 65541 becomes 5 and is taken.
        int start;
    } cases[] = {
        {"a plain picture", {.X = 64, .height = 62}, true, 64, 36},
        {"width 0", {.X = 0, .height = 62}, false, 64, 36},
        {"header height 0 still gives two rows", {.X = 8, .height = 0}, true, 2, 36},
        {"header height -1 gives a strip of one row", {.X = 8, .height = -1}, true, 1, 36},
        {"a strip of one pixel", {.X = 1, .height = -1}, true, 1, 36},
        {"header height -2 gives no rows", {.X = 8, .height = -2}, false, 0, 36},
        {"header height -3 gives a negative height", {.X = 8, .height = -3}, false, -1, 36},
        {"the lowest header height", {.X = 8, .height = INT32_MIN}, false, int64_t(INT32_MIN) + 2, 36},
        {"the highest header height is not cut to 32 bits",
         {.X = 1, .height = INT32_MAX},
         true,
         int64_t(INT32_MAX) + 2,
         36},
        {"negative width and height", {.X = -4, .height = -6}, false, -4, 36},
        {"negative width", {.X = -4, .height = 10}, false, 12, 36},
        {"data offset 0", {.X = 8, .height = 8, .imgval = 50, .datapos = 47}, false, 10, 0},
        {"data offset 1", {.X = 8, .height = 8, .imgval = 50, .datapos = 48}, true, 10, 1},
        {"data offset 32767", {.X = 8, .height = 8, .imgval = 3, .datapos = 32767}, true, 10, 32767},
        {"data offset wraps to negative", {.X = 8, .height = 8, .imgval = 3, .datapos = 32768}, false, 10, -32768},
        {"data offset wraps past 65536", {.X = 8, .height = 8, .imgval = 0, .datapos = 65536 + 2}, true, 10, 5},
        {"image count 0 is not judged", {.X = 8, .height = 8, .count = 0}, true, 10, 36},
        {"negative image count is not judged", {.X = 8, .height = 8, .count = -9}, true, 10, 36},
        {"a product of 2^32 (0 in 32 bits) is judged by its exact value",
         {.X = 65536, .height = 65534},
         true,
         65536,
         36},
        {"32768 x 65536", {.X = 32768, .height = 65534}, true, 65536, 36},
        {"46341 x 46341, past 2^31", {.X = 46341, .height = 46339}, true, 46341, 36},
        {"40000 x 60000, negative in 32 bits", {.X = 40000, .height = 59998}, true, 60000, 36},
    };
    for (const Case& c : cases) {
        ConversionState st = header_of(c.m);
        EXPECT_EQ(judge(st), c.good) << c.what;
        EXPECT_EQ(st.Y, c.Y) << c.what;
        EXPECT_EQ(st.start, c.start) << c.what;
    }
}

TEST(MipHeader, AFileShorterThanTheHeaderIsBad)
{
    Bytes whole = mip_header({.X = 8, .height = 8});
    // No bytes, a part, and one byte less than the 36 of a header.
    for (size_t n : {size_t(0), size_t(8), size_t(35)}) {
        ConversionState st;
        EXPECT_EQ(judged(Bytes(whole.begin(), whole.begin() + long(n)), true, st), Verdict::not_mip) << n << " bytes";
    }
    ConversionState st;
    // With all 36 bytes it counts as a MIP picture, though not one pixel follows, so only not_mip
    // is ruled out here.
    EXPECT_NE(judged(whole, true, st), Verdict::not_mip);
}

TEST(MipFile, TheVerdictSaysGoodNotAMipPictureTooLargeOrCutWithTheBytesMissing)
{
    // Images of 8 x 4, 4 x 3 and 2 x 3: 32 + 12 + 6 = 50 pixels.
    const MipShape three{.X = 8, .height = 2, .count = 3};
    // The file's length is set against start plus the pixels wanted. An offset of 97 + 3 = 100
    // needs 132 bytes and the header alone has 36, so 96 are missing; an offset of 10 needs 42,
    // just what 36 + 6 bytes give.
    struct Case {
        const char* what;
        Bytes file;
        // Whether every image is wanted or only the first: the same 32 pixels are 18 short in one
        // case and whole in the other.
        bool all;
        // Too large comes before cut: 65536 + 32769 = 98305 rows are refused for their number,
        // although that file has no pixels at all.
        Verdict verdict;
        const char* text;
    } cases[] = {
        {"every pixel there", mip_file(three, Bytes(50, 1)), true, Verdict::good, "good"},
        {"bytes past the last image", mip_file(three, Bytes(60, 1)), true, Verdict::good, "good"},
        {"one pixel short", mip_file(three, Bytes(49, 1)), true, Verdict::cut, "cut: 1 byte missing"},
        {"the smaller images missing", mip_file(three, Bytes(32, 1)), true, Verdict::cut, "cut: 18 bytes missing"},
        {"the first image alone, whole", mip_file(three, Bytes(32, 1)), false, Verdict::good, "good"},
        {"no pixels at all", mip_file(three, {}), false, Verdict::cut, "cut: 32 bytes missing"},
        {"pixels starting past the end", mip_header({.X = 8, .height = 2, .datapos = 97}), false, Verdict::cut,
         "cut: 96 bytes missing"},
        {"pixels starting inside the header", mip_file({.X = 8, .height = 2, .datapos = 7}, Bytes(6, 1)), false,
         Verdict::good, "good"},
        {"width 0", mip_file({.X = 0, .height = 2}, {}), true, Verdict::not_mip, "not a MIP picture"},
        {"shorter than a header", Bytes(35, 0), true, Verdict::not_mip, "not a MIP picture"},
        {"wider than PCX allows", mip_file({.X = 65536, .height = -1}, Bytes(65536, 1)), false, Verdict::too_large,
         "too large for PCX: 65536 pixels wide, at most 65535"},
        {"all images taller than PCX allows", mip_file({.X = 2, .height = 65534, .count = 2}, {}), true,
         Verdict::too_large, "too large for PCX: 98305 rows or more, at most 65536"},
    };
    for (const Case& c : cases) {
        ConversionState st;
        MipFile m;
        // The head holds at most a header's bytes. For a shorter file head_len is smaller, and the
        // rest of the buffer is not filled.
        m.head_len = std::min(c.file.size(), mip_header_size);
        std::copy(c.file.begin(), c.file.begin() + long(m.head_len), m.head);
        m.length = int64_t(c.file.size());
        // A count no verdict gives, so a value left unset would show in the text.
        int64_t missing = -1;
        const Verdict v = mip_judge(m, c.all, st, &missing);
        EXPECT_EQ(v, c.verdict) << c.what;
        EXPECT_EQ(verdict_text(v, st, missing), c.text) << c.what;
        // Read through a pipe, the length is not known: it converts, and
        // its missing pixels are counted as they fail to come.
        m.length = -1;
        if (c.verdict == Verdict::cut) {
            EXPECT_EQ(mip_judge(m, c.all, st, &missing), Verdict::good) << c.what;
        }
    }
}

// Stacks with the fast code and checks it against the rules pixel by pixel.
static Bytes stacked(const Bytes& mip, ConversionState& st, bool single = false, long* read_to = nullptr)
{
    // Only not_mip is ruled out, because cut files are stacked through here as well.
    EXPECT_NE(judged(mip, !single, st), Verdict::not_mip);
    const uint8_t* from = mip.data() + st.start;
    // The pixels must start inside the file, or this unsigned subtraction would wrap to a huge
    // length.
    Source src = memory_source(from, mip.size() - size_t(st.start));
    Collect out;
    collect(out, 100);  // smaller than a row, so rows are handed on in parts
    EXPECT_TRUE(stack(src, out.s, st, {}));
    // The offset in the file of the first byte the stacking did not take.
    if (read_to)
        *read_to = long(src.next - mip.data());
    Bytes b = collected(out);
    EXPECT_EQ(b, slow_stack(mip, st));
    return b;
}

TEST(Stacking, FourImagesOf64GiveRows64_33_18_10)
{
    MipShape m{.X = 64, .height = 62, .count = 4};
    Bytes pixels = mip_pixels(64, 64, 4, 1);
    // 64 x 64 + 32 x 33 + 16 x 18 + 8 x 10 = 4096 + 1056 + 288 + 80.
    ASSERT_EQ(pixels.size(), 5520u);
    Bytes mip = mip_file(m, pixels);
    mip.resize(mip.size() + 100, 9);  // more data than the images need
    ConversionState st;
    long read_to = 0;
    Bytes b = stacked(mip, st, false, &read_to);
    EXPECT_EQ(st.Z, 125);
    // Reading ends with the last image, so the 100 bytes added after it stay untouched.
    EXPECT_EQ(read_to, 36 + 5520);
    ASSERT_EQ(b.size(), 8000u);
    // Image k's rows: its own x(k) pixels, then 255 up to the width.
    const int rows[] = {64, 33, 18, 10}, widths[] = {64, 32, 16, 8};
    // Two positions run side by side: a row of the output is always 64 bytes on, a row of the
    // input only as far as image k is wide.
    size_t row = 0, from = 0;
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < rows[k]; ++r, ++row) {
            for (int c = 0; c < 64; ++c) {
                uint8_t want = c < widths[k] ? pixels[from + size_t(c)] : 255;
                ASSERT_EQ(b[row * 64 + size_t(c)], want) << "image " << k << " row " << r << " column " << c;
            }
            from += size_t(widths[k]);
        }
}

TEST(Stacking, AStripOfOneRowHasSmallerImagesOfTwoRows)
{
    // Rows 1, then ceil(1 / 2) + 1 = 2 and ceil(2 / 2) + 1 = 2; widths 8, 4, 2, 1.
    Bytes pixels = mip_pixels(8, 1, 4, 9);
    ASSERT_EQ(pixels.size(), 8u + 4 * 2 + 2 * 2 + 1 * 2);
    const Bytes mip = mip_file({.X = 8, .height = -1, .count = 4}, pixels);
    ConversionState st;
    Bytes all = stacked(mip, st);
    EXPECT_EQ(st.Z, 1 + 2 + 2 + 2);
    ASSERT_EQ(all.size(), 8u * 7);
    const int rows[] = {1, 2, 2, 2}, widths[] = {8, 4, 2, 1};
    size_t row = 0, from = 0;
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < rows[k]; ++r, ++row, from += size_t(widths[k]))
            for (int c = 0; c < 8; ++c)
                ASSERT_EQ(all[row * 8 + size_t(c)], c < widths[k] ? pixels[from + size_t(c)] : 255)
                    << "image " << k << " row " << r << " column " << c;
    // The same state is used again for the first image alone, so Z must fall back from 7 to 1.
    Bytes one = stacked(mip, st, true);
    EXPECT_EQ(st.Z, 1);
    EXPECT_EQ(one, Bytes(pixels.begin(), pixels.begin() + 8));
}

TEST(Stacking, SingleImageIsTheFirstImageUnchanged)
{
    // Pixels for all three images are there, but only the first 5 x 9 = 45 may come out.
    Bytes pixels = mip_pixels(5, 9, 3, 2);
    ConversionState st;
    Bytes b = stacked(mip_file({.X = 5, .height = 7, .count = 3}, pixels), st, true);
    EXPECT_EQ(st.Z, 9);
    EXPECT_EQ(b, Bytes(pixels.begin(), pixels.begin() + 45));
}

TEST(Stacking, WidthHalvedToZeroGivesRowsOf255)
{
    // Widths 3, 1, 0, 0.
    ConversionState st;
    Bytes b = stacked(mip_file({.X = 3, .height = 2, .count = 4}, mip_pixels(3, 4, 4, 3)), st);
    EXPECT_EQ(st.Z, 4 + 3 + 3 + 3);
    // The first two images fill 4 + 3 rows of 3 bytes, so from byte 21 on no pixel is left to
    // show.
    for (size_t i = 3 * (4 + 3); i < b.size(); ++i)
        ASSERT_EQ(b[i], 255) << i;
}

TEST(Stacking, AShortFileGivesRowsEndingIn255)
{
    // With 100 as the bound no pixel can be 255, so each 255 in the result is known to be filling.
    Bytes pixels = mip_pixels(8, 4, 1, 4, 100);  // values below 100
    pixels.resize(8 * 2 + 3);                    // two rows and three pixels
    ConversionState st;
    Bytes b = stacked(mip_file({.X = 8, .height = 2, .count = 1}, pixels), st);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), b.begin()));
    for (size_t i = pixels.size(); i < b.size(); ++i)
        EXPECT_EQ(b[i], 255);
}

TEST(Stacking, CountsThePixelsAShortFileLacks)
{
    // Images of 8 x 4, 4 x 3 and 2 x 3: 32 + 12 + 6 = 50 pixels.
    struct Case {
        size_t given;
        bool single;
        int64_t missing;
    } cases[] = {
        {50, false, 0}, {60, false, 0}, {49, false, 1}, {32, false, 18},
        {0, false, 50}, {32, true, 0},  {31, true, 1},  {0, true, 32},
    };
    const MipShape m{.X = 8, .height = 2, .count = 3};
    for (const Case& c : cases) {
        Bytes pixels = mip_pixels(8, 4, 3, 7);
        // Cuts the 50 pixels down, or pads them to 60 for the case with more than enough.
        pixels.resize(c.given, 1);
        ConversionState st = header_of(m);
        if (c.single)
            st.img = 1;
        // The header was only parsed, so the row total is worked out here, after the count may
        // have been set to 1.
        total_rows(st, pcx_max_rows);
        for (bool piped : {false, true}) {
            // A pipe hands its bytes on a few at a time.
            Pieces d;
            // Pieces of 7 bytes never line up with rows of 8, so a row has to be put together from
            // more than one read.
            pieces_open(d, pixels.data(), pixels.size(), {7});
            Source src = piped ? d.s : memory_source(pixels.data(), pixels.size());
            Stacker s;
            stack_begin(s, src, st);
            uint8_t spare[8];
            // The rows themselves are thrown away; the loop runs to the end because missing is
            // complete only after the last row.
            while (stack_row(s, spare)) {
            }
            EXPECT_EQ(s.missing, c.missing) << c.given << (c.single ? " single" : " multi") << (piped ? " piped" : "");
        }
    }
}

TEST(Stacking, ImagesHalvedToNoWidthLackNoPixels)
{
    // Widths 3, 1, 0, 0: the last two have rows but no pixels to lack.
    ConversionState st = header_of({.X = 3, .height = 2, .count = 4});
    total_rows(st, pcx_max_rows);
    // Pixels for two images only, 12 + 3 = 15 bytes, which is all that four images of these widths
    // hold.
    Bytes pixels = mip_pixels(3, 4, 2, 8);
    Source src = memory_source(pixels.data(), pixels.size());
    Stacker s;
    stack_begin(s, src, st);
    uint8_t spare[3];
    int64_t rows = 0;
    while (stack_row(s, spare))
        ++rows;
    EXPECT_EQ(rows, st.Z);
    EXPECT_EQ(s.missing, 0);
}

TEST(Stacking, ImageCountOfZeroOrLessGivesTheFirstImageNotRowsOf255)
{
    // The picture has the first image's rows in both modes: they hold its
    // pixels, as of a count of 1, and a file without them is cut.
    const Bytes pixels = mip_pixels(8, 8, 1, 5);
    // Zero, just below it, far below it, and the lowest value, which has no positive counterpart
    // in 32 bits.
    for (int count : {0, -1, -100000, INT32_MIN}) {
        for (bool single : {false, true}) {
            ConversionState st;
            Bytes b = stacked(mip_file({.X = 8, .height = 6, .count = count}, pixels), st, single);
            EXPECT_EQ(st.Z, 8) << count;
            EXPECT_EQ(b, pixels) << count;
            EXPECT_EQ(judged(mip_file({.X = 8, .height = 6, .count = count}, {}), !single, st), Verdict::cut) << count;
        }
    }
}

TEST(Stacking, SizesPast16BitsAreNotWrapped)
{
    // A first image of 40002 rows: twice that does not fit 16 bits.
    ConversionState st;
    // The second image has 40002 / 2 + 1 = 20002 rows and a width of 0, so it adds rows of 255 and
    // no pixels.
    Bytes pixels = mip_pixels(1, 40002, 2, 6);
    Bytes b = stacked(mip_file({.X = 1, .height = 40000, .count = 2}, pixels), st);
    EXPECT_EQ(st.Z, 40002 + 20002);
    // The picture is one pixel wide, so its bytes and its rows are the same number.
    EXPECT_EQ(b.size(), size_t(st.Z));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 40002, b.begin()));
}

TEST(Stacking, AHugeImageCountStopsCountingPastTheLimit)
{
    // The rows go 6, 4, and then 3 for every further image. Adding up two thousand million of them
    // would take far too long, so the total need only be past the limit, by less than 10.
    ConversionState st = header_of({.X = 4, .height = 4, .count = 2000000000});
    total_rows(st, pcx_max_rows);
    EXPECT_GT(st.Z, pcx_max_rows);
    EXPECT_LT(st.Z, pcx_max_rows + 10);
    EXPECT_FALSE(fits_pcx(st.X, st.Z));
}
