#include "platform/existence.h"

#include <io.h>

#include "platform/paths.h"
#include "platform/win/wide.h"

// Opened for no access at all, just to look: a link is followed, and a
// folder opens too (backup semantics).
static HANDLE look_at(const std::string& name)
{
    // Nor a device by its name: opening a serial port may wait for it.
    if (names_device(name))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(utf16(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What the file system says of an open file; false for a device such as
// NUL or CON, or a pipe, which have no such information.
static bool info_of(HANDLE h, BY_HANDLE_FILE_INFORMATION& i)
{
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &i);
}

static bool info(const std::string& name, BY_HANDLE_FILE_INFORMATION& i)
{
    HANDLE h = look_at(name);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = info_of(h, i);
    CloseHandle(h);
    return ok;
}

bool is_file(const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION i;
    return info(name, i) && !(i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists_any(const std::string& name)
{
    return GetFileAttributesW(utf16(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The same volume and the same file index: one file, whatever names,
// links or cases lead to it.
static FileId id(const BY_HANDLE_FILE_INFORMATION& i)
{
    return {i.dwVolumeSerialNumber, uint64_t(i.nFileIndexHigh) << 32 | i.nFileIndexLow, true};
}

FileId id_of(const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION i;
    return info(name, i) ? id(i) : FileId{};
}

FileId id_of_fd(int fd)
{
    BY_HANDLE_FILE_INFORMATION i;
    return fd >= 0 && info_of(HANDLE(_get_osfhandle(fd)), i) ? id(i) : FileId{};
}

bool same_file(const std::string& a, const std::string& b) { return same_id(id_of(a), id_of(b)); }
