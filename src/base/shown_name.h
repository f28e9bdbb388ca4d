// A file name as it may be shown on a terminal or in a message.
#pragma once

#include <string>
#include <string_view>

// The name with every byte that could move the cursor, change the
// terminal's state or forge a line shown as '?': control characters, DEL,
// the C1 controls U+0080 to U+009F, the invisible format characters that
// reorder, hide or join what is around them (U+202E, U+200B, U+2066...)
// or break a line (U+2028), and bytes that are not UTF-8. The rest,
// printable ASCII and UTF-8 characters, stays as it is.
//
// After show_names_in_locale(true) the character set is instead that of
// the C library's LC_CTYPE locale, as `ls` shows names: its printable
// characters stay, and each control, or byte it cannot read, is one '?'.
std::string shown_name(std::string_view name);

// The same in UTF-8, whatever the locale: for a page or a file that says
// it is UTF-8.
std::string shown_name_utf8(std::string_view name);

// The bytes of the first character of a name as shown_name gave it: of a
// UTF-8 character, or of one of the locale's. 0 for an empty one.
size_t shown_char_size(std::string_view shown);

// For a locale whose character set is not UTF-8 (nor ASCII, whose terminals
// are mostly UTF-8 ones). Set before any thread shows a name.
void show_names_in_locale(bool on);
