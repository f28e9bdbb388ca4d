// The current directory's files by name, as DOS's "dir" showed them: case
// does not matter.
#pragma once

#include <string>
#include <vector>

// The regular file of the current directory whose name is `name` whatever
// its case, the exact spelling first; "" when there is none.
std::string find_ignoring_case(const std::string& name);

// The regular files of the current directory whose names end in `ext`,
// ignoring case, sorted by name ignoring case.
std::vector<std::string> list_files(const std::string& ext);
