// A file name as it may be shown on a terminal or in a message.
#pragma once

#include <string>
#include <string_view>

// The name with every byte that could move the cursor, change the
// terminal's state or forge a line shown as '?': control characters, DEL,
// the C1 controls U+0080 to U+009F and bytes that are not UTF-8. The rest,
// printable ASCII and UTF-8 characters, stays as it is.
std::string shown_name(std::string_view name);
