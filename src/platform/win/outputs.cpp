#include "platform/outputs.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cleanup.h"
#include "platform/reserve.h"
#include "platform/files.h"
#include "platform/shared/output_files.h"
#include "platform/win/wide.h"

static HANDLE handle_of(const Stream& s) { return HANDLE(_get_osfhandle(_fileno(s.f))); }

// A new file, written (and read back, for a scratch file) through a stream;
// DELETE: it is given its name, or marked for deletion, through its own
// handle. Shared for deletion, so that an interrupt can delete it while it
// is still open.
static bool create_file(Stream& s, const std::string& name, bool read_back)
{
    const DWORD access = GENERIC_WRITE | DELETE | (read_back ? GENERIC_READ : 0);
    HANDLE h = CreateFileW(utf16(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    int fd = _open_osfhandle(intptr_t(h), read_back ? _O_RDWR : _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        DeleteFileW(utf16(name).c_str());
        errno = EMFILE;
        return false;
    }
    if (stream_of_fd(s, fd, read_back ? "w+b" : "wb"))
        return true;
    int e = errno;
    DeleteFileW(utf16(name).c_str());
    errno = e;
    return false;
}

// Created and registered for the clean-up with the console's
// interruptions held, so that none can leave it behind.
static bool create_registered(Stream& s, const std::string& name, int& slot, bool read_back)
{
    if (!cleanup_hold()) {
        errno = EINTR;
        return false;
    }
    bool made = create_file(s, name, read_back);
    int e = errno;
    if (made)
        slot = cleanup_add(name);
    cleanup_release();
    errno = e;
    return made;
}

bool create_scratch(Stream& s, const std::string& name, int& slot) { return create_registered(s, name, slot, true); }

// A file marked so is deleted when its last handle closes, however the
// process ends: killed from the task manager too.
static bool mark_for_deletion(HANDLE h, bool yes)
{
    FILE_DISPOSITION_INFO d = {};
    d.DeleteFile = yes;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

void drop_scratch(Stream& s, const std::string& name, int& slot)
{
    if (slot < 0)
        return;
    // Through its own handle where it can: the file itself goes, not one
    // that took its name meanwhile. It goes when the stream is closed.
    if (!s.f)
        DeleteFileW(utf16(name).c_str());
    else if (!mark_for_deletion(handle_of(s), true) && same_id(id_of(name), id_of_fd(_fileno(s.f))))
        DeleteFileW(utf16(name).c_str());
    cleanup_remove(slot);
    slot = -1;
}

void delete_temp(const Output& o) { DeleteFileW(utf16(o.temp).c_str()); }

// Written under a temporary name, marked for deletion until it is complete:
// Windows has no unnamed files.
static bool open_named(Output& o)
{
    return open_beside(o, (unsigned long)_getpid(), [](Output& named) {
        // Read back too: an output that would change nothing is compared
        // with the file it replaces (output_same_as_replaced).
        if (!create_registered(named.s, named.temp, named.slot, true))
            return false;
        mark_for_deletion(handle_of(named.s), true);
        return true;
    });
}

// What a name stands for, its links followed.
enum class Found { nothing, file, folder, device, unreachable };

static Found look(const std::string& name, std::string* final_path)
{
    std::wstring w = utf16(name);
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES)
            return Found::unreachable;  // a link to nothing, say
        errno = errno_for(e);
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Found::nothing : Found::unreachable;
    }
    Found f = Found::device;
    BY_HANDLE_FILE_INFORMATION i;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &i)) {
        f = i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Found::folder : Found::file;
        if (final_path && f == Found::file && (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            *final_path = name;
        } else if (final_path && f == Found::file) {
            wchar_t buf[32768];
            DWORD n = GetFinalPathNameByHandleW(h, buf, DWORD(std::size(buf)), FILE_NAME_NORMALIZED);
            *final_path = n > 0 && n < std::size(buf) ? utf8(std::wstring_view(buf, n)) : name;
        }
    }
    CloseHandle(h);
    return f;
}

bool output_open(Output& o, const std::string& name, bool force, size_t)
{
    output_reset(o);
    o.name = name;
    o.target = name;
    o.force = force;
    std::string final_path;
    const Found f = look(name, &final_path);
    if (!force) {
        if (f != Found::nothing || exists_any(name)) {
            errno = f == Found::folder ? EISDIR : EEXIST;
            return false;
        }
        return open_named(o);
    }
    switch (f) {
    case Found::nothing: return open_named(o);
    case Found::folder: errno = EISDIR; return false;
    case Found::device: {
        // NUL, CON, a serial port or a pipe takes the picture as a stream,
        // in place: it cannot be replaced, and must not be.
        HANDLE h = CreateFileW(utf16(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            set_errno_from_system();
            return false;
        }
        int fd = _open_osfhandle(intptr_t(h), _O_WRONLY);
        if (fd < 0) {
            CloseHandle(h);
            errno = EMFILE;
            return false;
        }
        o.kind = Output::in_place;
        return stream_of_fd(o.s, fd, "wb");
    }
    case Found::file:
        // A link's target is replaced, and the link stays.
        o.target = final_path;
        o.replace = true;
        return open_named(o);
    case Found::unreachable:
        // A link to nothing is replaced itself, as Windows' own moves do.
        o.replace = true;
        return open_named(o);
    }
    return false;
}

OutputPlace output_place(const std::string& name)
{
    const size_t at = name_start(name);
    OutputPlace p;
    // "x\." rather than "x\", "C:." rather than "C:" (the drive's current
    // folder, not the drive).
    // Compared as the file system compares names: without case, and
    // without the dots and spaces at the end that it drops.
    auto as_compared = [](std::string own) {
        while (!own.empty() && (own.back() == '.' || own.back() == ' '))
            own.pop_back();
        return lower_utf8(utf16(own));
    };
    std::string folder = name.substr(0, at);
    p.folder = id_of(folder + ".");
    // A folder still to be made: the nearest one above it that is there,
    // and the steps from it, without the empty and "." ones.
    std::string steps;
    while (!p.folder.known) {
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
            folder.pop_back();
        if (folder.empty() || folder.back() == ':') {
            p.name = name;  // nothing above it is there: compared as spelt
            return p;
        }
        const size_t s = name_start(folder);
        const std::string step = folder.substr(s);
        folder.resize(s);
        if (step != ".")
            steps = as_compared(step) + "\\" + steps;
        p.folder = id_of(folder + ".");
    }
    p.name = steps + as_compared(name.substr(at));
    return p;
}

int stdout_copy() { return _dup(1); }

int open_replaced(const Output& o)
{
    HANDLE h = CreateFileW(utf16(o.target).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = _open_osfhandle(intptr_t(h), _O_RDONLY);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

// Gives the open file the name `to`; with `replace`, over a file of that
// name, otherwise failing with ERROR_ALREADY_EXISTS should one be there,
// also one that appeared after the caller last looked. The name goes in
// whole: a bare one would be taken in the current folder, not the file's.
static bool rename_open(HANDLE h, const std::string& to, bool replace)
{
    std::wstring name = utf16(to);
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return false;
    std::wstring full(n, L'\0');
    full.resize(GetFullPathNameW(name.c_str(), n, full.data(), nullptr));
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    r->ReplaceIfExists = replace;
    r->RootDirectory = nullptr;
    r->FileNameLength = DWORD(full.size() * sizeof(wchar_t));
    std::memcpy(r->FileName, full.data(), r->FileNameLength);
    return SetFileInformationByHandle(h, FileRenameInfo, r, DWORD(buf.size()));
}

// Whether renaming through the handle failed because the file system or
// the system cannot, rather than because of the name.
static bool cannot_rename_open(DWORD e)
{
    return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
           e == ERROR_CALL_NOT_IMPLEMENTED;
}

// The attributes a replacing file takes over from the one it replaces.
static constexpr DWORD replaced_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Through the handle: the name may stand for another file by now.
static void set_attributes(HANDLE h, DWORD attributes)
{
    FILE_BASIC_INFO b = {};
    b.FileAttributes = attributes;  // the times, left 0, stay as they are
    SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b);
}

// Whether what took the output's name since it was opened may be replaced
// with --force: a file that the caller does not keep, not a folder, link
// or device.
static bool may_replace_appeared(const Output& o)
{
    const DWORD a = GetFileAttributesW(utf16(o.target).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    const FileId id = id_of(o.target);
    return id.known && (!o.may_replace || o.may_replace(id, o.keep));
}

bool output_commit(Output& o)
{
    bool ok = o.s.f && std::fflush(o.s.f) == 0 && !std::ferror(o.s.f);
    int e = ok ? 0 : errno;
    bool named = o.kind != Output::named;
    if (ok && o.kind == Output::named) {
        HANDLE h = handle_of(o.s);
        // Where it could not be marked, it cannot be unmarked either, and
        // needs not be.
        mark_for_deletion(h, false);
        // A file replaced keeps its attributes, as on Linux its mode: a
        // read-only one is replaced too, and the new one is read-only.
        const std::wstring target = utf16(o.target);
        const DWORD kept = o.replace ? GetFileAttributesW(target.c_str()) : INVALID_FILE_ATTRIBUTES;
        const DWORD own = kept == INVALID_FILE_ATTRIBUTES ? 0 : kept & replaced_attributes;
        if (own & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(target.c_str(), kept & ~DWORD(FILE_ATTRIBUTE_READONLY));
        named = rename_open(h, o.target, o.replace);
        DWORD err = GetLastError();
        if (!named && !o.replace && o.force && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) &&
            may_replace_appeared(o)) {
            named = rename_open(h, o.target, true);
            err = GetLastError();
        }
        if (own && named)
            set_attributes(h, own | FILE_ATTRIBUTE_ARCHIVE);  // as a new file has it
        else if (own & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(target.c_str(), kept);
        if (!named && !cannot_rename_open(err)) {
            mark_for_deletion(h, true);
            e = errno_for(err);
            ok = false;
        }
    }
    // Unbuffered, and flushed above: closing writes nothing more.
    if (!close_stream(o.s) && ok) {
        ok = false;
        e = errno;
    }
    if (ok && !named) {
        // The old way, by names: the file closed, then moved.
        ok = MoveFileExW(utf16(o.temp).c_str(), utf16(o.target).c_str(), o.replace ? MOVEFILE_REPLACE_EXISTING : 0);
        DWORD err = GetLastError();
        if (!ok && !o.replace && o.force && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) &&
            may_replace_appeared(o)) {
            ok = MoveFileExW(utf16(o.temp).c_str(), utf16(o.target).c_str(), MOVEFILE_REPLACE_EXISTING);
            err = GetLastError();
        }
        if (!ok)
            e = errno_for(err);
    }
    output_release(o, ok);
    errno = e;
    return ok;
}

std::string backup_name(const Output& o) { return o.name + "~"; }

// Only a folder as named refuses here: links to folders are made by
// administrators alone by default.
std::string refusing_folder(const Output&) { return ""; }

// Makes `b.temp` a second name for the output's target where NTFS allows
// one, else a copy, registered for the clean-up; false with the system's
// error.
static bool second_name(Backup& b, const Output& o)
{
    if (!cleanup_hold()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    const std::wstring temp = utf16(b.temp), from = utf16(o.target);
    bool made = CreateHardLinkW(temp.c_str(), from.c_str(), nullptr);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
        made = CopyFileW(from.c_str(), temp.c_str(), TRUE);
    const DWORD err = GetLastError();
    if (made)
        b.slot = cleanup_add(b.temp);
    cleanup_release();
    SetLastError(err);
    return made;
}

bool backup_begin(Backup& b, const Output& o)
{
    // Beside the name given, a link's name too: where the user looks for it.
    for (int tries = 0; tries < 100; ++tries) {
        b.temp = temp_beside(o.name, (unsigned long)_getpid());
        if (second_name(b, o))
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            set_errno_from_system();
            b.temp.clear();
            return false;
        }
    }
    b.temp.clear();
    errno = EEXIST;
    return false;
}

bool backup_finish(Backup& b, const Output& o)
{
    if (!MoveFileExW(utf16(b.temp).c_str(), utf16(backup_name(o)).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        set_errno_from_system();
        return false;
    }
    cleanup_remove(b.slot);
    b = Backup{};
    return true;
}

void backup_drop(Backup& b, const Output&)
{
    if (b.temp.empty())
        return;
    DeleteFileW(utf16(b.temp).c_str());
    cleanup_remove(b.slot);
    b = Backup{};
}

// Windows reserves nothing ahead of the writes.
void file_reserve(int, uint64_t, uint64_t) {}
void file_unreserve(int) {}
