/*
 * Answers questions about names; is_file and same_file follow links, exists_any does not, so a
 * dangling link exists.
 */
#include "platform/existence.h"

#include <sys/stat.h>

bool is_file(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    // Inode numbers are unique only within one device.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
