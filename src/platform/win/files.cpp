#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/sorted_names.h"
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
                : e == ERROR_INVALID_NAME                                      ? ENOENT
                                                                               : errno_for(e);
        return false;
    }
    return attach(s, h, _O_RDONLY, "rb");
}

void close_fd(FileFd& f)
{
    if (f.fd >= 0)
        _close(f.fd);
    f.fd = -1;
}

// Every file is read through a stream here, as it always was.
bool open_read_file(Stream& s, FileFd& file, int64_t& size, const std::string& name)
{
    close_fd(file);
    size = -1;
    return open_read(s, name);
}

// Never called with a descriptor here (open_read_file gives none), but
// one is a stream as on Linux.
bool stream_of_file(Stream& s, FileFd& file)
{
    const int fd = file.fd;
    file.fd = -1;
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    s.f = _fdopen(fd, "rb");
    if (!s.f) {
        const int e = errno;
        _close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

// At an offset of its own, as pread reads: the stream's position is not
// this reader's business.
size_t read_at(int fd, uint64_t at, uint8_t* to, size_t n, int& err)
{
    err = 0;
    HANDLE h = HANDLE(_get_osfhandle(fd));
    size_t got = 0;
    while (got < n) {
        OVERLAPPED o = {};
        o.Offset = DWORD(at + got);
        o.OffsetHigh = DWORD((at + got) >> 32);
        DWORD r = 0;
        if (!ReadFile(h, to + got, DWORD(std::min<size_t>(n - got, 1u << 30)), &r, &o)) {
            const DWORD e = GetLastError();
            if (e != ERROR_HANDLE_EOF)
                err = errno_for(e);
            break;
        }
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

bool write_fd(int fd, const uint8_t* from, size_t n)
{
    for (size_t done = 0; done < n;) {
        const int w = _write(fd, from + done, unsigned(std::min<size_t>(n - done, 1u << 30)));
        if (w < 0)
            return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

bool open_stdin(Stream& s)
{
    if (stdin_closed_at_start()) {
        errno = EBADF;
        return false;
    }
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
    HANDLE h = CreateFileW(utf16(name).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool open_scratch(Stream& s)
{
    // The system's folder for them (TMP, TEMP), a name of its own there,
    // and the file gone when its handle closes.
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"mip", 0, name) == 0) {
        set_errno_from_system();
        return false;
    }
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        DeleteFileW(name);
        return false;
    }
    if (!attach(s, h, _O_RDWR, "w+b"))
        return false;
    std::setvbuf(s.f, nullptr, _IONBF, 0);
    return true;
}

bool close_stream(Stream& s)
{
    if (!s.f)
        return true;
    bool ok = std::fclose(s.f) == 0;
    s.f = nullptr;
    return ok;
}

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

bool exists_any(const std::string& name) { return GetFileAttributesW(utf16(name).c_str()) != INVALID_FILE_ATTRIBUTES; }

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

static FileStamp stamp(const BY_HANDLE_FILE_INFORMATION& i)
{
    const uint64_t t = uint64_t(i.ftLastWriteTime.dwHighDateTime) << 32 | i.ftLastWriteTime.dwLowDateTime;
    return {id(i), int64_t(uint64_t(i.nFileSizeHigh) << 32 | i.nFileSizeLow), int64_t(t * 100),
            !(i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)};
}

FileStamp stamp_of(const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION i;
    return info(name, i) ? stamp(i) : FileStamp{};
}

FileStamp stamp_of_fd(int fd)
{
    BY_HANDLE_FILE_INFORMATION i;
    return fd >= 0 && info_of(HANDLE(_get_osfhandle(fd)), i) ? stamp(i) : FileStamp{};
}

bool is_device_fd(int fd)
{
    const HANDLE h = fd >= 0 ? HANDLE(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

bool same_file(const std::string& a, const std::string& b) { return same_id(id_of(a), id_of(b)); }

// Either slash, and the colon of a drive ("C:wall.mip" is wall.mip in
// drive C's current folder).
size_t name_start(std::string_view path)
{
    size_t sep = path.find_last_of("/\\:");
    return sep == std::string_view::npos ? 0 : sep + 1;
}

bool names_device(std::string_view path)
{
    std::string_view stem = path.substr(name_start(path));
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);  // "con .mip" is CON too
    auto is = [&](const char* dev) {
        if (stem.size() != std::char_traits<char>::length(dev))
            return false;
        for (size_t i = 0; i < stem.size(); ++i) {
            char c = stem[i];
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c != dev[i])
                return false;
        }
        return true;
    };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL"))
        return true;
    if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9')
        return false;
    stem.remove_suffix(1);
    return is("COM") || is("LPT");
}

// The entries that `pattern` finds, with their names in lower case and as
// the disk spells them. Folders are left out; with `files_only` a link
// counts by what it leads to.
static std::vector<std::pair<std::string, std::string>> directory(const std::string& dir, const std::wstring& pattern,
                                                                  bool files_only)
{
    std::vector<std::pair<std::string, std::string>> names;
    WIN32_FIND_DATAW e;
    HANDLE d = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
    if (d == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (files_only && (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        std::string n = utf8(e.cFileName);
        if (n == "." || n == "..")
            continue;
        if (!files_only || !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_file(dir + n))
            names.emplace_back(lower_utf8(e.cFileName), n);
    } while (FindNextFileW(d, &e));
    FindClose(d);
    return names;
}

std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only)
{
    // The file system finds the name in any case; the answer is the
    // spelling on the disk. A name, not a pattern: no wildcards, and the
    // short 8.3 names the system also matches by are not the name.
    std::vector<std::string> found;
    size_t b = name_start(path);
    std::string dir = path.substr(0, b), base = path.substr(b);
    if (base.empty() || base.find_first_of("*?") != std::string::npos)
        return found;
    const std::string want = lower_utf8(utf16(base));
    for (auto& e : directory(dir, utf16(path), files_only))
        if (e.first == want)
            found.push_back(dir + e.second);
    std::sort(found.begin(), found.end());
    return found;
}

std::string find_ignoring_case(const std::string& name)
{
    if (name.find_first_of("*?") != std::string::npos)
        return "";
    // As the disk spells it, as on Linux, where only that spelling opens.
    std::vector<std::string> found = matches_ignoring_case(name, true);
    if (!found.empty())
        return found.front();
    return is_file(name) ? name : "";
}

std::vector<std::string> list_files(const std::string& ext)
{
    auto names = directory("", L"*", true);
    std::string want = lower_utf8(utf16(ext));
    std::erase_if(names, [&](auto& e) {
        return e.first.size() < want.size() || e.first.compare(e.first.size() - want.size(), want.size(), want) != 0;
    });
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}

bool is_folder(const std::string& name)
{
    if (names_device(name))
        return false;
    const DWORD a = GetFileAttributesW(utf16(name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

static bool is_separator(char c) { return c == '/' || c == '\\'; }

static bool make_all(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && is_separator(p.back()))
        p.pop_back();
    if (p.empty() || is_folder(p))
        return true;
    const size_t at = name_start(p);
    if (at > 0 && !make_all(p.substr(0, at)))
        return false;
    if (CreateDirectoryW(utf16(p).c_str(), nullptr))
        return true;
    const DWORD e = GetLastError();
    // Another job may make it at the same moment.
    if (e == ERROR_ALREADY_EXISTS && is_folder(p))
        return true;
    // A file stands there: what is below it cannot be a folder.
    errno = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? ENOTDIR : errno_for(e);
    return false;
}

// Folders that another user planted a link in are no threat here: only
// administrators make symbolic links by default.
bool make_folders(const std::string& path, size_t, std::string& failed, size_t* existed)
{
    if (existed) {
        std::string p = path;
        while (!p.empty() && !is_folder(p)) {
            while (!p.empty() && is_separator(p.back()))
                p.pop_back();
            p = p.substr(0, name_start(p));
        }
        *existed = p.size();
    }
    if (make_all(path))
        return true;
    failed = path;
    while (failed.size() > 1 && is_separator(failed.back()))
        failed.pop_back();
    return false;
}

void remove_empty_folders(const std::string& path, size_t keep)
{
    std::string p = path;
    for (;;) {
        while (p.size() > 1 && is_separator(p.back()))
            p.pop_back();
        if (p.size() <= keep || p.back() == ':' || !RemoveDirectoryW(utf16(p).c_str()))
            return;
        p = p.substr(0, name_start(p));
    }
}

// Windows has no FIFOs or sockets among files: a name of a device (CON,
// NUL) is one, and anything else a file or a folder.
FileKind kind_of(const std::string& name)
{
    if (names_device(name))
        return FileKind::device;
    const DWORD a = GetFileAttributesW(utf16(name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return FileKind::none;
    return a & FILE_ATTRIBUTE_DIRECTORY ? FileKind::folder : FileKind::regular;
}

std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == ':')
        return folder + name;
    // "out\\" as "out\": the separators that end it are one. A folder of
    // separators alone (\\ of a share) is left as it is.
    size_t end = folder.size();
    while (end > 0 && is_separator(folder[end - 1]))
        --end;
    if (end == 0)
        return folder + name;
    if (end < folder.size())
        return folder.substr(0, end + 1) + name;  // the first of them, as typed
    return folder + "\\" + name;
}

namespace {
struct Walk {
    std::string_view ending;
    const std::function<void(std::string&&)>* file;
    const std::function<void(TreeFailure&&)>* failed;
    size_t given = 0;  // files given so far
};
}  // namespace

static void walk_failed(Walk& w, TreeFailure&& f)
{
    f.at = w.given;
    (*w.failed)(std::move(f));
}

static void walk_failed(Walk& w, const std::string& path, int err)
{
    TreeFailure f;
    f.folder = path;
    f.err = err;
    walk_failed(w, std::move(f));
}

static void walk_folder(Walk& w, const std::string& path)
{
    WIN32_FIND_DATAW e;
    HANDLE d = FindFirstFileExW(utf16(joined(path, "*")).c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (d == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND)  // a drive's empty root has not even "."
            walk_failed(w, path, errno_for(err));
        return;
    }
    // The files taken, the folders, and those passed over: links to
    // folders ('l'), and links to nothing ('n').
    SortedNames mine, folders, passed;
    do {
        const std::string n = utf8(e.cFileName);
        if (n == "." || n == "..")
            continue;
        const bool reparse = e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!reparse)
                sorted_add(folders, n, 'd');
            else
                sorted_add(passed, n, 'l');
        } else if (ends_ignoring_case(n, w.ending) && (!reparse || is_file(joined(path, n)))) {
            sorted_add(mine, n, 'f');
        } else if (reparse && ends_ignoring_case(n, w.ending)) {
            sorted_add(passed, n, 'n');
        }
    } while (FindNextFileW(d, &e));
    const DWORD err = GetLastError();
    FindClose(d);
    if (err != ERROR_NO_MORE_FILES) {
        walk_failed(w, path, errno_for(err));
        return;
    }
    bool whole = sorted_each(passed, [&](std::string_view f, char tag) {
        TreeFailure t;
        t.folder = joined(path, std::string(f));
        (tag == 'n' ? t.dangling : t.folder_link) = true;
        walk_failed(w, std::move(t));
    });
    whole = sorted_each(mine,
                        [&](std::string_view f, char) {
                            (*w.file)(joined(path, std::string(f)));
                            ++w.given;
                        }) &&
            whole;
    if (!whole)
        walk_failed(w, path, EIO);  // the scratch file of its names could not be read back
    if (!sorted_each(folders, [&](std::string_view f, char) { walk_folder(w, joined(path, std::string(f))); }) && whole)
        walk_failed(w, path, EIO);
}

void walk_tree(const std::string& root, std::string_view ending, const std::function<void(std::string&&)>& file,
               const std::function<void(TreeFailure&&)>& failed)
{
    Walk w{ending, &file, &failed, 0};
    if (!is_folder(root)) {
        walk_failed(w, root, ENOTDIR);
        return;
    }
    walk_folder(w, root);
}
