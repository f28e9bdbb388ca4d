// Names that would move the cursor, forge a line or change the terminal.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "base/shown_name.h"
#include "support.h"

// Checks how names are measured and made fit to show: shown_char_size gives the byte length of the
// character a text starts with, and shown_name puts question marks for what must not reach the
// terminal. The first two tests read names as UTF-8, with no locale set. The last, left out on
// Windows, builds locales of other character sets, switches the process to each in turn and
// expects the same functions to follow it. It changes process-wide state, so every switch is
// undone before the next character set or test.
TEST(ShownName, ACharacterShownTakesItsWholeUtf8Sequence)
{
    // The list also drives the loop: each step drops as many bytes as were just measured, so a
    // size of 0 for text that is not empty would never end.
    std::vector<size_t> sizes;
    const std::string shown = "a\xC3\xA9\xE2\x95\x94\xF0\x9F\x98\x80?";
    for (std::string_view v = shown; !v.empty(); v.remove_prefix(sizes.back()))
        sizes.push_back(shown_char_size(v));
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 1}));
    EXPECT_EQ(shown_char_size(""), 0u);
}

TEST(ShownName, HostileBytesShowAsQuestionMarksAndTheRestStays)
{
    // Some literals are split because a hex escape takes in every hex digit after it: "\x9B"
    // followed directly by b would be read as one number too large for a char.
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
        {"DEL",
         "a\x7F"
         "b",
         "a?b"},
        {"a C1 CSI in UTF-8",
         "a\xC2\x9B"
         "31mb",
         "a?31mb"},
        {"the first and last C1 controls", "\xC2\x80\xC2\x9F", "??"},
        {"a lone C1 byte",
         "a\x9B"
         "b",
         "a?b"},
        {"U+00A0, just past the C1 controls",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"accented letters", "caf\xC3\xA9.mip", "caf\xC3\xA9.mip"},
        {"three- and four-byte characters", "\xE2\x95\x94\xF0\x9F\x98\x80", "\xE2\x95\x94\xF0\x9F\x98\x80"},
        {"a byte no UTF-8 uses",
         "a\xFF"
         "b",
         "a?b"},
        {"a cut character at the end", "a\xC3", "a?"},
        {"a cut three-byte character",
         "a\xE2\x95"
         "b",
         "a??b"},
        {"an overlong slash",
         "a\xC0\xAF"
         "b",
         "a??b"},
        {"an overlong NUL of three bytes", "\xE0\x80\x80", "???"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"a continuation byte alone",
         "\x80"
         "a",
         "?a"},
        // Invisible characters that would show "gpj.mip" as "pim.jpg", hide
        // a letter, or break the line: one '?' each.
        {"a right-to-left override", "a\xE2\x80\xAEgpj.mip", "a?gpj.mip"},
        {"the marks and embeddings", "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "??????"},
        {"the isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},
        {"the Arabic letter mark",
         "a\xD8\x9C"
         "b",
         "a?b"},
        {"zero-width space and joiners",
         "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D"
         "b",
         "a???b"},
        {"word joiner and byte order mark",
         "a\xE2\x81\xA0\xEF\xBB\xBF"
         "b",
         "a??b"},
        {"a soft hyphen",
         "a\xC2\xAD"
         "b",
         "a?b"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8\xE2\x80\xA9"
         "b",
         "a??b"},
        {"a tag character",
         "a\xF3\xA0\x80\x81"
         "b",
         "a?b"},
        {"just beside them: a dash and an ellipsis", "a\xE2\x80\x93\xE2\x80\xA6\xE2\x81\x9F",
         "a\xE2\x80\x93\xE2\x80\xA6\xE2\x81\x9F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown_name(c.name), c.shown) << c.what;
}

#ifndef _WIN32
TEST(ShownName, InALocaleOfAnotherCharacterSetItsOwnCharactersStay)
{
    // The same bytes can differ by charmap: 80 is a control in ISO-8859-1 and becomes "?", but a
    // box line in KOI8-R and stays.
    struct Case {
        const char* charmap;
        const char* what;
        std::string name, shown;
    } cases[] = {
        {"ISO-8859-1", "a Latin-1 name", "caf\xE9 \xC0 la cr\xE8me.mip", "caf\xE9 \xC0 la cr\xE8me.mip"},
        {"ISO-8859-1", "its C1 controls",
         "a\x9B"
         "31mb\x85",
         "a?31mb?"},
        {"ISO-8859-1", "UTF-8 read as Latin-1, a C1 control in it", "\xC3\xA9\xC4\x80", "\xC3\xA9\xC4?"},
        {"ISO-8859-1", "an escape sequence and a line end", "x\033[2J\ny", "x?[2J?y"},
        {"KOI8-R", "a Russian name", "\xF4\xC5\xCB\xD3\xD4\xD5\xD2\xC1.mip", "\xF4\xC5\xCB\xD3\xD4\xD5\xD2\xC1.mip"},
        {"KOI8-R", "its box lines and the rest of its upper half", "\x80\x9A\xA3\xBF", "\x80\x9A\xA3\xBF"},
        {"KOI8-R", "controls and DEL", "\xF4\t\xC5\x7F\r", "\xF4?\xC5??"},
        {"EUC-JP", "two-byte characters", "\xC6\xFC\xCB\xDC.mip", "\xC6\xFC\xCB\xDC.mip"},
        {"EUC-JP", "a byte it cannot read",
         "a\xFF"
         "b",
         "a?b"},
        {"EUC-JP", "a character cut at the end", "\xC6\xFC\xCB", "\xC6\xFC?"},
        {"EUC-JP", "a lead byte before ASCII",
         "\xC6"
         "ab",
         "?ab"},
    };
    TempDir d;
    const char* before = std::getenv("LOCPATH");
    // Copied because setenv may invalidate the pointer from getenv; afterwards before only tells
    // whether the variable was set.
    const std::string kept = before ? before : "";
    // Must come before setlocale, which in glibc looks for compiled locales in this directory.
    setenv("LOCPATH", d.path.c_str(), 1);
    for (const std::string charmap : {"ISO-8859-1", "KOI8-R", "EUC-JP"}) {
        const std::string name = make_locale(d.path, charmap);
        // The empty name is tested first because setlocale takes "" as the environment's own
        // locale and could succeed with it. Skipping here leaves nothing to undo, and the failure
        // is not fatal, so LOCPATH is still restored below.
        if (name.empty() || !std::setlocale(LC_CTYPE, name.c_str())) {
            ADD_FAILURE() << "cannot make a " << charmap << " locale: is Debian's locales package installed?";
            continue;
        }
        show_names_in_locale(true);
        for (const Case& c : cases) {
            // charmap is a std::string, so this compares text, not pointers.
            if (c.charmap == charmap) {
                EXPECT_EQ(shown_name(c.name), c.shown) << c.charmap << ": " << c.what;
            }
        }
        // Split into characters as the locale reads them, for the console's columns.
        const std::string split = charmap == "EUC-JP" ? "\xC6\xFC"
                                                        "a?"
                                                      : "\xE9\xA9"
                                                        "a?";
        std::vector<size_t> sizes;
        for (std::string_view v = split; !v.empty(); v.remove_prefix(sizes.back()))
            sizes.push_back(shown_char_size(v));
        // In EUC-JP, C6 FC is one character, giving 2, 1, 1; in the single-byte sets E9 and A9
        // count separately, giving 1, 1, 1, 1.
        EXPECT_EQ(sizes, (charmap == "EUC-JP" ? std::vector<size_t>{2, 1, 1} : std::vector<size_t>{1, 1, 1, 1}))
            << charmap;
        show_names_in_locale(false);
        std::setlocale(LC_CTYPE, "C");
    }
    // A variable that was unset is removed again rather than left empty.
    if (before)
        setenv("LOCPATH", kept.c_str(), 1);
    else
        unsetenv("LOCPATH");
}
#endif
