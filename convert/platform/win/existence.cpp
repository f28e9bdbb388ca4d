#include "platform/existence.h"

#include "platform/win/wide.h"

// Opened for no access at all, just to look: a link is followed, and a
// folder opens too (backup semantics).
static HANDLE look_at(const std::string& name)
{
    return CreateFileW(utf16(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What the file system says of the file under the name; false for a
// device such as NUL or CON, which has no such information.
static bool info(const std::string& name, BY_HANDLE_FILE_INFORMATION& i)
{
    HANDLE h = look_at(name);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &i);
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
bool same_file(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return info(a, ia) && info(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}
