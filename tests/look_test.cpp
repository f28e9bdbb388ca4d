// A look at a picture before converting it: the form chosen for the
// terminal, the text that draws it, and a MIP file's images side by side.
#include <gtest/gtest.h>

#include <random>

#include "formats/mip/header.h"
#include "show/canvas.h"
#include "show/look.h"
#include "support.h"

namespace {

// A picture of stripes and a gradient, w by h, through the test table.
Canvas test_canvas(int w, int h, const Bytes& table)
{
    Canvas c;
    EXPECT_TRUE(canvas_begin(c, w, h, 4096, 4096));
    Bytes row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            row[size_t(x)] = uint8_t((x * 256 / w + (y / 4) * 37) & 255);
        canvas_row(c, 0, y, row.data(), w, table.data());
    }
    return c;
}

// The text without its escape sequences (CSI ... letter), as the lines of
// cells it shows, each in code points.
std::vector<std::u32string> shown_lines(const std::string& text)
{
    std::vector<std::u32string> lines(1);
    for (size_t i = 0; i < text.size();) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
                ++i;
            ++i;
        } else if (ch == '\n') {
            lines.emplace_back();
            ++i;
        } else {
            int n = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
            char32_t cp = n == 1 ? ch : ch & (0x3F >> (n - 1));
            for (int k = 1; k < n && i + size_t(k) < text.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + size_t(k)]) & 0x3F);
            lines.back() += cp;
            i += size_t(n);
        }
    }
    if (lines.back().empty())
        lines.pop_back();
    return lines;
}

}  // namespace

TEST(LookForm, IsChosenFromTheTerminalTheColoursAndTheLocale)
{
    const struct Case {
        std::vector<std::string> env;
        bool terminal;
        LookForm form;
        LookColours colours;
        bool unicode;
    } cases[] = {
        {{"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_GB.UTF-8"},
         true,
         LookForm::symbols,
         LookColours::truecolor,
         true},
        {{"TERM=xterm-256color", "COLORTERM=24bit", "LANG=en_GB.utf8"},
         false,
         LookForm::symbols,
         LookColours::truecolor,
         true},
        {{"TERM=xterm-256color", "LANG=C.UTF-8"}, true, LookForm::symbols, LookColours::colours256, true},
        {{"TERM=xterm-256color", "LANG=C"}, true, LookForm::symbols, LookColours::colours256, false},
        {{"TERM=xterm-256color", "LANG=en_GB.UTF-8", "LC_ALL=C"},
         true,
         LookForm::symbols,
         LookColours::colours256,
         false},
        {{"TERM=xterm-256color", "LC_CTYPE=de_DE.UTF-8"}, true, LookForm::symbols, LookColours::colours256, true},
        {{"TERM=dumb", "LANG=en_GB.UTF-8"}, true, LookForm::symbols, LookColours::none, false},
        {{"LANG=en_GB.UTF-8"}, true, LookForm::symbols, LookColours::none, false},
        {{"TERM=linux", "LANG=en_GB.UTF-8"}, true, LookForm::symbols, LookColours::colours16, true},
        {{"TERM=xterm-kitty", "COLORTERM=truecolor", "LANG=en_GB.UTF-8"},
         true,
         LookForm::kitty,
         LookColours::truecolor,
         true},
        {{"TERM=xterm-kitty", "COLORTERM=truecolor", "LANG=en_GB.UTF-8"},
         false,
         LookForm::symbols,
         LookColours::truecolor,
         true},
        {{"TERM=foot", "LANG=en_GB.UTF-8"}, true, LookForm::sixels, LookColours::colours256, true},
        {{"TERM=mlterm", "LANG=en_GB.UTF-8"}, false, LookForm::symbols, LookColours::colours256, true},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& e : c.env)
            what += e + " ";
        what += c.terminal ? "(a terminal)" : "(not a terminal)";
        Look look = pick_look(c.env, c.terminal);
        EXPECT_EQ(int(look.form), int(c.form)) << what;
        EXPECT_EQ(int(look.colours), int(c.colours)) << what;
        EXPECT_EQ(look.unicode, c.unicode) << what;
    }
}

// The symbols form in 24-bit colour: colour sequences and block symbols,
// fitted into the cells asked for with the picture's shape (cells twice
// as tall as wide: 64 by 32 pixels in 40 columns are 10 rows).
TEST(LookDrawing, TrueColourSymbolsHaveColourSequencesAndBlocksInTheCellsAskedFor)
{
    Bytes table = test_table();
    Look look = pick_look({"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8"}, false);
    std::string text = draw_look(test_canvas(64, 32, table), 40, 30, look);
    // Foreground and background in 24 bits, in one sequence or two.
    EXPECT_NE(text.find("\x1b["), std::string::npos);
    EXPECT_NE(text.find("38;2;"), std::string::npos);
    EXPECT_NE(text.find("48;2;"), std::string::npos);
    std::vector<std::u32string> lines = shown_lines(text);
    EXPECT_EQ(lines.size(), 10u);
    bool blocks = false;
    for (const std::u32string& l : lines) {
        EXPECT_EQ(l.size(), 40u);
        for (char32_t ch : l) {
            EXPECT_TRUE(ch == U' ' || (ch >= 0x2580 && ch <= 0x259F)) << "U+" << std::hex << unsigned(ch);
            blocks = blocks || ch != U' ';
        }
    }
    EXPECT_TRUE(blocks);
}

// The picture's shape decides which side fills: a tall picture stops at
// the rows, a wide one at the columns, and neither goes past.
TEST(LookDrawing, NeverTakesMoreCellsThanAskedFor)
{
    Bytes table = test_table();
    const struct {
        int w, h, columns, rows;
    } cases[] = {{64, 32, 80, 24}, {32, 512, 80, 24}, {1000, 10, 80, 24}, {1, 1, 80, 24}, {300, 300, 1, 1}};
    for (const auto& look :
         {pick_look({"TERM=xterm-256color", "LANG=C.UTF-8"}, false), pick_look({"TERM=dumb"}, false)})
        for (const auto& c : cases) {
            std::vector<std::u32string> lines = shown_lines(draw_look(test_canvas(c.w, c.h, table), c.columns, c.rows,
                                                                      look));
            EXPECT_LE(lines.size(), size_t(c.rows)) << c.w << "x" << c.h;
            EXPECT_GE(lines.size(), 1u);
            size_t widest = 0;
            for (const std::u32string& l : lines)
                widest = std::max(widest, l.size());
            EXPECT_LE(widest, size_t(c.columns)) << c.w << "x" << c.h;
            // One side fills what it was given, unless the picture is a pixel.
            if (c.w > 1) {
                EXPECT_TRUE(widest + 1 >= size_t(c.columns) || lines.size() + 1 >= size_t(c.rows)) << c.w << "x" << c.h;
            }
        }
}

// TERM=dumb, or a locale without Unicode and a terminal without colours:
// nothing but printable ASCII and newlines, and not all of it blank.
TEST(LookDrawing, ADumbTerminalGetsOnlyPrintableAscii)
{
    Bytes table = test_table();
    for (const auto& env :
         {std::vector<std::string>{"TERM=dumb", "LANG=en_GB.UTF-8"}, std::vector<std::string>{"LANG=C"}}) {
        std::string text = draw_look(test_canvas(64, 32, table), 40, 20, pick_look(env, true));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        for (char ch : text)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << int(static_cast<unsigned char>(ch));
        EXPECT_NE(text.find_first_not_of(" \n"), std::string::npos);
    }
}

// A locale without Unicode in a terminal with colours: ASCII symbols in
// colour, no bytes past ASCII.
TEST(LookDrawing, ALocaleWithoutUnicodeGetsAsciiSymbolsInColour)
{
    Bytes table = test_table();
    std::string text = draw_look(test_canvas(64, 32, table), 40, 20,
                                 pick_look({"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C"}, true));
    EXPECT_NE(text.find("38;2;"), std::string::npos);
    for (char ch : text)
        EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
}

// Terminals that draw pixels get them: sixels begin with a DCS, kitty's
// pictures with an APC of its graphics protocol.
TEST(LookDrawing, PixelTerminalsGetSixelsOrKittysPictures)
{
    Bytes table = test_table();
    Canvas c = test_canvas(64, 32, table);
    std::string sixels = draw_look(c, 20, 10, pick_look({"TERM=foot", "LANG=C.UTF-8"}, true));
    EXPECT_NE(sixels.find("\x1bP"), std::string::npos);
    EXPECT_NE(sixels.find('q'), std::string::npos);
    std::string kitty = draw_look(c, 20, 10, pick_look({"TERM=xterm-kitty", "LANG=C.UTF-8"}, true));
    EXPECT_NE(kitty.find("\x1b_G"), std::string::npos);
}

// A MIP file's images side by side, largest first, a transparent gap
// between them and below the smaller ones; a cut file's missing pixels in
// colour 255, counted.
TEST(MipCanvas, PutsTheImagesSideBySideInTheirColours)
{
    Bytes table = test_table();
    const MipShape m{.X = 8, .height = 6, .count = 3};  // 8x8, 4x5, 2x4
    Bytes pixels = mip_pixels(8, 8, 3, 4);
    ASSERT_EQ(pixels.size(), 64u + 20 + 8);
    for (size_t cut : {size_t(0), size_t(10)}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        Bytes px(pixels.begin(), pixels.end() - long(cut));
        Bytes mip = mip_file(m, px);
        ConversionState st;
        ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
        Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
        Canvas c;
        int64_t missing = -1;
        ASSERT_TRUE(mip_canvas(src, st, table.data(), 100, 100, c, &missing));
        EXPECT_EQ(missing, int64_t(cut));
        ASSERT_EQ(c.w, 8 + 1 + 4 + 1 + 2);
        ASSERT_EQ(c.h, 8);
        auto at = [&](int x, int y) {
            return Bytes(c.rgba.begin() + (y * c.w + x) * 4, c.rgba.begin() + (y * c.w + x) * 4 + 4);
        };
        auto colour = [&](int i) {
            uint8_t v = size_t(i) < px.size() ? px[size_t(i)] : 255;
            return Bytes{table[3 * v], table[3 * v + 1], table[3 * v + 2], 255};
        };
        const Bytes clear{0, 0, 0, 0};
        struct Image {
            int x0, w, h, first;
        } images[] = {{0, 8, 8, 0}, {9, 4, 5, 64}, {14, 2, 4, 84}};
        for (const Image& im : images)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < im.w; ++x)
                    EXPECT_EQ(at(im.x0 + x, y), y < im.h ? colour(im.first + y * im.w + x) : clear)
                        << "image at " << im.x0 << ", pixel " << x << "," << y;
        for (int y = 0; y < 8; ++y) {
            EXPECT_EQ(at(8, y), clear);
            EXPECT_EQ(at(13, y), clear);
        }
    }
}

// A picture far larger than the canvas may be is taken every n-th pixel,
// within the size allowed; a header that claims rows the file lacks costs
// no time for them.
TEST(MipCanvas, AHugePictureStaysWithinTheCanvasSize)
{
    Bytes table = test_table();
    const MipShape big{.X = 3000, .height = 2000, .count = 4};
    Bytes mip = mip_file(big, mip_pixels(3000, 2002, 4, 8));
    const MipShape claims{.X = 1 << 20, .height = 1 << 30, .count = 1 << 30};
    Bytes lying = mip_file(claims, Bytes(5000, 7));
    for (const Bytes* file : {&mip, &lying}) {
        ConversionState st;
        ASSERT_TRUE(parse_header(file->data(), file->size(), st) && judge(st));
        Source src = memory_source(file->data() + st.start, file->size() - size_t(st.start));
        Canvas c;
        ASSERT_TRUE(mip_canvas(src, st, table.data(), 640, 480, c));
        EXPECT_LE(c.w, 640);
        EXPECT_LE(c.h, 480);
        if (file == &mip) {  // the lying one is a thin column
            EXPECT_GE(c.w, 320);
        }
        EXPECT_EQ(c.rgba.size(), size_t(c.w) * size_t(c.h) * 4);
    }
}
