// Whether a name stands for a file, as the dialogue and the command line
// ask it.
#pragma once

#include <string>

// A name exists when it names a regular file (following links): a directory
// is not a picture.
bool is_file(const std::string& name);
// Whether anything at all stands under the name, a dangling link included.
bool exists_any(const std::string& name);
// Whether two names reach the same file.
bool same_file(const std::string& a, const std::string& b);
