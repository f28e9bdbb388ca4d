// The files of a directory by name, as DOS's "dir" showed them: case does
// not matter.
#pragma once

#include <string>
#include <vector>

// The regular file of the current directory whose name is `name` whatever
// its case, the exact spelling first; "" when there is none.
std::string find_ignoring_case(const std::string& name);

// The entries of the folder of `path` (the current one when it has none)
// whose names equal its last part ignoring case, as paths in that folder,
// sorted. With `files_only`, only those that are regular files (following
// links); otherwise any entry at all, a dangling link included.
std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only);

// The one regular file that matches `path` so, or "" when none or several do.
std::string only_match_ignoring_case(const std::string& path);
// Whether anything at all matches it so.
bool any_match_ignoring_case(const std::string& path);

// The regular files of the current directory whose names end in `ext`,
// ignoring case, sorted by name ignoring case.
std::vector<std::string> list_files(const std::string& ext);
