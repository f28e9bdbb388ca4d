// The Windows build, which has neither libpng nor libchafa: asked for PNG
// or for a look, it says so in a line instead of writing or drawing.
#include <gtest/gtest.h>

#include <cerrno>

#include "png/write.h"
#include "show/look.h"
#include "support.h"

TEST(WithoutTheLibraries, PngOutputIsRefusedWithALineAndNothingWritten)
{
    ASSERT_NE(png_write_unsupported(), nullptr);
    EXPECT_STREQ(png_write_unsupported(), "PNG is not supported in this build");
    Bytes mip = mip_file({.X = 4, .height = 2}, Bytes(16, 1));
    Source src = memory_source(mip.data() + 36, mip.size() - 36);
    ConversionState st;
    st.X = 4;
    st.Y = 4;
    st.img = 1;
    st.Z = 4;
    Collect out;
    collect(out);
    std::string why;
    Bytes table = test_table();
    EXPECT_FALSE(write_png(src, out.s, st, table.data(), {}, nullptr, {}, &why));
    EXPECT_EQ(out.s.err, ENOTSUP);
    EXPECT_EQ(why, png_write_unsupported());
    EXPECT_TRUE(collected(out).empty());
}

TEST(WithoutTheLibraries, ALookIsRefusedWithALine)
{
    ASSERT_NE(look_unsupported(), nullptr);
    Canvas c;
    ASSERT_TRUE(canvas_begin(c, 4, 4, 80, 80));
    EXPECT_EQ(draw_look(c, 80, 24, pick_look({"TERM=xterm-256color"}, true)), "");
}
