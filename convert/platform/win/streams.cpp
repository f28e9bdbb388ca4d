#include "platform/streams.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/win/wide.h"

// Files are shared for deletion, so that an interrupt can delete one that
// is still open: it goes when its last handle closes.
static constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static bool attach(Stream& s, HANDLE h, int flags, const char* mode)
{
    int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return false;
    }
    s.f = _fdopen(fd, mode);
    if (!s.f) {
        int e = errno;
        _close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

bool open_read(Stream& s, const std::string& name)
{
    std::wstring w = utf16(name);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        DWORD a = GetFileAttributesW(w.c_str());
        // A name that no file can have (a pattern that matched nothing,
        // say) is as absent as any other.
        errno = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR
                : e == ERROR_INVALID_NAME                                       ? ENOENT
                                                                                : errno_for(e);
        return false;
    }
    return attach(s, h, _O_RDONLY, "rb");
}

bool open_stdin(Stream& s)
{
    int fd = _dup(0);
    if (fd < 0)
        return false;
    _setmode(fd, _O_BINARY);
    s.f = _fdopen(fd, "rb");
    if (!s.f) {
        int e = errno;
        _close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

bool stream_of_fd(Stream& s, int fd, const char* mode)
{
    _setmode(fd, _O_BINARY);
    s.f = _fdopen(fd, mode);
    if (!s.f) {
        int e = errno;
        _close(fd);
        errno = e;
        return false;
    }
    std::setvbuf(s.f, nullptr, _IONBF, 0);  // the sink hands it large pieces
    return true;
}

bool create_new(Stream& s, const std::string& name)
{
    // DELETE: an output is given its name, or marked for deletion, through
    // its own handle.
    HANDLE h = CreateFileW(utf16(name).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    int fd = _open_osfhandle(intptr_t(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return false;
    }
    return stream_of_fd(s, fd, "wb");
}

bool close_stream(Stream& s)
{
    if (!s.f)
        return true;
    bool ok = std::fclose(s.f) == 0;
    s.f = nullptr;
    return ok;
}
