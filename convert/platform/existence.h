// Whether a name stands for a file, as the dialogue and the command line
// ask it, and which file it is.
#pragma once

#include <cstdint>
#include <string>

// A name exists when it names a regular file (following links): a directory
// is not a picture.
bool is_file(const std::string& name);
// Whether anything at all stands under the name, a dangling link included.
bool exists_any(const std::string& name);
// Whether two names reach the same file.
bool same_file(const std::string& a, const std::string& b);

// A file itself, whatever names or links lead to it.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool known = false;  // false: no such file, or it could not be asked
};
FileId id_of(const std::string& name);  // following links
FileId id_of_fd(int fd);
inline bool same_id(const FileId& a, const FileId& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}
