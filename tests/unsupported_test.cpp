// The Windows build, which has no libchafa: asked for a look, it says so in
// a line instead of drawing.
#include <gtest/gtest.h>

#include "show/look.h"
#include "support.h"

TEST(WithoutTheLibraries, ALookIsRefusedWithALine)
{
    ASSERT_NE(look_unsupported(), nullptr);
    Canvas c;
    ASSERT_TRUE(canvas_begin(c, 4, 4, 80, 80));
    EXPECT_EQ(draw_look(c, 80, 24, pick_look({"TERM=xterm-256color"}, true)), "");
}
