#include "platform/outputs.h"

#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cleanup.h"
#include "platform/paths.h"
#include "platform/win/wide.h"

bool create_scratch(Stream& s, const std::string& name, int& slot)
{
    HoldInterrupts hold;
    if (!create_new(s, name))
        return false;
    slot = cleanup_add(name);
    return true;
}

static HANDLE handle_of(const Stream& s) { return HANDLE(_get_osfhandle(_fileno(s.f))); }

// A file marked so is deleted when its last handle closes, however the
// process ends: killed from the task manager too.
static bool mark_for_deletion(HANDLE h, bool yes)
{
    FILE_DISPOSITION_INFO d = {};
    d.DeleteFile = yes;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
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

bool output_open(Output& o, const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    o.name = name;
    size_t b = name_start(name);
    std::string dir = name.substr(0, b), base = name.substr(b);
    for (int tries = 0; tries < 100; ++tries) {
        o.temp = dir + "." + base + "." + std::to_string(_getpid()) + "-" + std::to_string(counter++) + ".part";
        if (create_scratch(o.s, o.temp, o.slot)) {
            mark_for_deletion(handle_of(o.s), true);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    o.temp.clear();
    return false;
}

bool output_commit(Output& o, bool replace)
{
    bool ok = std::fflush(o.s.f) == 0 && !std::ferror(o.s.f);
    int e = errno;
    bool named = false;
    if (ok) {
        HANDLE h = handle_of(o.s);
        // Where it could not be marked, it cannot be unmarked either, and
        // needs not be.
        mark_for_deletion(h, false);
        named = rename_open(h, o.name, replace);
        DWORD err = GetLastError();
        if (!named && !cannot_rename_open(err)) {
            mark_for_deletion(h, true);
            e = errno_for(err);
            ok = false;
        }
    }
    // Unbuffered, and flushed above: closing writes nothing more.
    close_stream(o.s);
    if (ok && !named) {
        // The old way, by names: the file closed, then moved.
        ok = MoveFileExW(utf16(o.temp).c_str(), utf16(o.name).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
        e = errno_for(GetLastError());
    }
    if (!ok)
        DeleteFileW(utf16(o.temp).c_str());
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
    errno = e;
    return ok;
}

void output_discard(Output& o)
{
    close_stream(o.s);
    if (!o.temp.empty())
        DeleteFileW(utf16(o.temp).c_str());
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
}
