// The Windows build's look, drawn without libchafa: half blocks in 24-bit
// colour on a console, and the Linux build's choices for other output.
// Run with standard output a pipe: no console's window limits the rows.
#include <gtest/gtest.h>

#include "show/look.h"

namespace {

// A canvas of w by h pixels, each given as R, G, B, A.
Canvas canvas_of(int32_t w, int32_t h, const std::vector<uint8_t>& rgba)
{
    Canvas c;
    EXPECT_TRUE(canvas_begin(c, w, h, w, h));
    c.rgba = rgba;
    return c;
}

const std::string upper = "\xe2\x96\x80", lower = "\xe2\x96\x84";

}  // namespace

TEST(WindowsLook, TheFormIsChosenAsOnLinuxWhereTheOutputIsNoConsole)
{
    struct Case {
        std::vector<std::string> env;
        bool console;
        LookColours colours;
        bool unicode;
    } cases[] = {
        {{}, true, LookColours::truecolor, true},  // the console: blocks in 24-bit colour
        {{}, false, LookColours::none, false},     // a file, no terminal known: plain ASCII
        {{"TERM=dumb", "LC_ALL=C.UTF-8"}, false, LookColours::none, false},
        {{"TERM=xterm-256color", "LANG=en_GB.UTF-8"}, false, LookColours::colours256, true},
        {{"TERM=xterm", "COLORTERM=truecolor", "LC_ALL=C.UTF-8"}, false, LookColours::truecolor, true},
        {{"TERM=xterm", "COLORTERM=24bit"}, false, LookColours::truecolor, false},  // no UTF-8: ASCII in colour
    };
    for (const Case& c : cases) {
        const Look l = pick_look(c.env, c.console);
        EXPECT_EQ(l.form, LookForm::symbols);
        EXPECT_EQ(l.colours, c.colours) << testing::PrintToString(c.env);
        EXPECT_EQ(l.unicode, c.unicode) << testing::PrintToString(c.env);
    }
    EXPECT_EQ(look_unsupported(), nullptr) << "a pipe is no console without VT sequences";
}

TEST(WindowsLook, EachCellShowsItsUpperAndLowerPixelsInTheirColours)
{
    const Look console = pick_look({}, true);
    // Red over blue, then green over nothing, then nothing over white.
    Canvas c = canvas_of(3, 2, {255, 0, 0,   255, 0, 255, 0, 255, 0,   0,   0,   0,  //
                                0,   0, 255, 255, 0, 0,   0, 0,   255, 255, 255, 255});
    EXPECT_EQ(draw_look(c, 3, 1, console), "\x1b[48;2;0;0;255m\x1b[38;2;255;0;0m" + upper +
                                               "\x1b[49m\x1b[38;2;0;255;0m" + upper + "\x1b[38;2;255;255;255m" + lower +
                                               "\x1b[0m\n");
    // In 256 colours, the cube's corners.
    Look indexed = console;
    indexed.colours = LookColours::colours256;
    EXPECT_EQ(draw_look(c, 3, 1, indexed), "\x1b[48;5;21m\x1b[38;5;196m" + upper + "\x1b[49m\x1b[38;5;46m" + upper +
                                               "\x1b[38;5;231m" + lower + "\x1b[0m\n");
    // Plain ASCII by brightness, nothing shown as spaces and trimmed.
    Canvas dark = canvas_of(2, 2, {255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0});
    EXPECT_EQ(draw_look(dark, 2, 1, pick_look({}, false)), "@\n");
}

TEST(WindowsLook, APictureIsFittedToTheCellsWithItsShapeKept)
{
    struct Case {
        int64_t w, h;
        int columns, rows;
        int want_columns, want_rows;
    } cases[] = {
        {64, 64, 80, 80, 80, 40},   // square: half as many rows, two pixels to a cell
        {64, 640, 80, 80, 16, 80},  // tall: as tall as allowed
        {4096, 16, 80, 80, 80, 1},  // a strip: one row at least
        {1, 1, 1, 1, 1, 1},
    };
    for (const Case& k : cases) {
        int columns = k.columns, rows = k.rows;
        fit_cells(k.w, k.h, columns, rows, 1, 2);
        EXPECT_EQ(columns, k.want_columns) << k.w << "x" << k.h;
        EXPECT_EQ(rows, k.want_rows) << k.w << "x" << k.h;
    }
    // Drawn: never more cells than asked for, every line as wide.
    std::vector<uint8_t> px(size_t(64) * 64 * 4, 200);
    Canvas c = canvas_of(64, 64, px);
    const std::string text = draw_look(c, 20, 20, pick_look({}, true));
    size_t lines = 0, blocks = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    for (size_t at = 0; (at = text.find(upper, at)) != std::string::npos; ++at)
        ++blocks;
    EXPECT_EQ(lines, 10u);
    EXPECT_EQ(blocks, 200u);
}
