// Names that would move the cursor, forge a line or change the terminal.
#include <gtest/gtest.h>

#include "shown_name.h"

TEST(ShownName, HostileBytesShowAsQuestionMarksAndTheRestStays)
{
    struct Case {
        const char* what;
        std::string name, shown;
    } cases[] = {
        {"plain", "wall.mip", "wall.mip"},
        {"empty", "", ""},
        {"spaces and punctuation", "my wall (2).mip", "my wall (2).mip"},
        {"a line end forging a message", "a\nmip2pcx: b.mip: converted", "a?mip2pcx: b.mip: converted"},
        {"a return", "a\rb", "a?b"},
        {"an escape sequence", "x\033[2J\033]0;title\a.mip", "x?[2J?]0;title?.mip"},
        {"a tab", "a\tb", "a?b"},
        {"DEL", "a\x7F" "b", "a?b"},
        {"a C1 CSI in UTF-8", "a\xC2\x9B" "31mb", "a?31mb"},
        {"the first and last C1 controls", "\xC2\x80\xC2\x9F", "??"},
        {"a lone C1 byte", "a\x9B" "b", "a?b"},
        {"U+00A0, just past the C1 controls", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"accented letters", "caf\xC3\xA9.mip", "caf\xC3\xA9.mip"},
        {"three- and four-byte characters", "\xE2\x95\x94\xF0\x9F\x98\x80", "\xE2\x95\x94\xF0\x9F\x98\x80"},
        {"a byte no UTF-8 uses", "a\xFF" "b", "a?b"},
        {"a cut character at the end", "a\xC3", "a?"},
        {"a cut three-byte character", "a\xE2\x95" "b", "a??b"},
        {"an overlong slash", "a\xC0\xAF" "b", "a??b"},
        {"an overlong NUL of three bytes", "\xE0\x80\x80", "???"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"a continuation byte alone", "\x80" "a", "?a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown_name(c.name), c.shown) << c.what;
}
