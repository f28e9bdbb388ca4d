#include "platform/outputs.h"

#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cleanup.h"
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

// Renames the open file within its folder; with `replace`, over a file of
// the new name, otherwise failing with ERROR_ALREADY_EXISTS should one be
// there, also one that appeared after the caller last looked.
static bool rename_open(HANDLE h, const std::wstring& base, bool replace)
{
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + base.size() * sizeof(wchar_t));
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    r->ReplaceIfExists = replace;
    r->RootDirectory = nullptr;
    r->FileNameLength = DWORD(base.size() * sizeof(wchar_t));
    std::memcpy(r->FileName, base.data(), r->FileNameLength);
    return SetFileInformationByHandle(h, FileRenameInfo, r, DWORD(buf.size()));
}

static size_t base_start(const std::string& name)
{
    size_t sep = name.find_last_of("/\\:");
    return sep == std::string::npos ? 0 : sep + 1;
}

bool output_open(Output& o, const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    o.name = name;
    size_t b = base_start(name);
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
    if (ok) {
        HANDLE h = handle_of(o.s);
        ok = mark_for_deletion(h, false) && rename_open(h, utf16(o.name.substr(base_start(o.name))), replace);
        if (!ok) {
            DWORD err = GetLastError();
            mark_for_deletion(h, true);
            e = errno_for(err);
        }
    }
    // Unbuffered, and flushed above: closing writes nothing more.
    close_stream(o.s);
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
