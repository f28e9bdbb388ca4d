/*
 * Asks the system about names and descriptors, reducing a file to its device and inode so that
 * identities can be compared.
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
    // lstat examines the link itself; stat would fail on a missing target.
    return lstat(name.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) { return same_id(id_of(a), id_of(b)); }

// Inode numbers repeat across file systems, hence the device too.
static FileId id(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino), true}; }

FileId id_of(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? id(st) : FileId{};
}

FileId id_of_fd(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? id(st) : FileId{};
}
