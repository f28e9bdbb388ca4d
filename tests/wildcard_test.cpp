// The wildcards that the Windows command line expands: which names a
// pattern takes, and in how many steps.
#include <gtest/gtest.h>

#include <string>

#include "platform/shared/wildcard.h"

TEST(Wildcards, APatternTakesTheNamesItDescribesAndNoOthers)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"wall.mip", "*.mip", true},
        {"wall.mipx", "*.mip", false},  // what the 8.3 short name would let in
        {".mip", "*.mip", true},
        {"wall.mip", "*", true},
        {"", "*", true},
        {"", "?", false},
        {"wall.mip", "w?ll.mip", true},
        {"wll.mip", "w?ll.mip", false},
        {"caf\xC3\xA9.mip", "caf?.mip", true},  // ? is one character, é two bytes
        {"caf\xC3\xA9.mip", "caf??.mip", false},
        {"a.b.mip", "*.*.mip", true},
        {"ab.mip", "*.*.mip", false},
        {"mississippi.mip", "*sip*.mip", true},
        {"mississippi.mip", "*iss*ss*.mip", true},
        {"mississippi.mip", "*iss*ss*ss*.mip", false},
        {"wall.mip", "wall.mip", true},
        {"wall.mip", "wall.mi", false},
        {"wall.mip", "**.mip", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

TEST(Wildcards, AFailingPatternOfManyStarsEndsInFewSteps)
{
    // Tried by every way of placing its stars, this took exponential time.
    const std::string name(200, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "a*";
    pattern += "b";
    size_t steps = 0;
    EXPECT_FALSE(wildcard_match(name, pattern, &steps));
    EXPECT_LE(steps, (name.size() + 1) * (pattern.size() + 1));
}
