#include "platform/file_source.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/win/wide.h"

// Read into buffers, never mapped: Windows cannot delete a file while a
// view of it is mapped, and an interrupt must be able to delete the
// scratch file while it is being read.
static constexpr size_t piece_size = size_t(1) << 20;

// At an offset of its own, as pread reads: the stream's position is not
// this reader's business.
static size_t read_at(FileSource& f, uint8_t* to, size_t n)
{
    HANDLE h = HANDLE(_get_osfhandle(f.fd));
    size_t got = 0;
    while (got < n) {
        OVERLAPPED at = {};
        const uint64_t pos = f.pos + got;
        at.Offset = DWORD(pos);
        at.OffsetHigh = DWORD(pos >> 32);
        DWORD r = 0;
        if (!ReadFile(h, to + got, DWORD(n - got), &r, &at)) {
            DWORD e = GetLastError();
            if (e != ERROR_HANDLE_EOF)
                f.err = errno_for(e);
            r = 0;
        }
        if (r == 0 && !f.err && pos < f.size)
            f.err = source_shrank;
        if (r == 0)
            break;
        got += r;
    }
    f.pos += got;
    return got;
}

static size_t read_on(FileSource& f, uint8_t* to, size_t n)
{
    size_t got = std::fread(to, 1, n, f.in);
    if (got < n && std::ferror(f.in))
        f.err = errno ? errno : EIO;
    return got;
}

static bool refill(Source& s, bool drop_current)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    if (f.err)
        return false;
    if (!drop_current)
        f.cur ^= 1;  // the current piece becomes the one before
    uint8_t* to = f.buf[f.cur].get();
    size_t have = f.head;
    f.head = 0;
    have += f.in ? read_on(f, to + have, f.piece - have) : read_at(f, to + have, f.piece - have);
    if (have == 0)
        return false;
    s.next = to;
    s.avail = have;
    return true;
}

static void begin(FileSource& f, size_t piece)
{
    f.err = 0;
    f.cur = 0;
    f.head = 0;
    f.piece = piece;
    for (auto& b : f.buf)
        b.reset(new uint8_t[piece]);
    f.s = Source{};
    f.s.refill = refill;
    f.s.owner = &f;
}

// The size of a file on a disk; false for a pipe, the console or a device.
static bool disk_file_size(int fd, uint64_t& size)
{
    HANDLE h = HANDLE(_get_osfhandle(fd));
    LARGE_INTEGER n;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &n))
        return false;
    size = uint64_t(n.QuadPart);
    return true;
}

void source_open(FileSource& f, int fd, uint64_t start)
{
    uint64_t size = 0;
    disk_file_size(fd, size);
    // A small file gets buffers of its size: no large allocation per file
    // when there are thousands of them.
    const uint64_t rest = size > start ? size - start : 0;
    begin(f, size_t(std::clamp<uint64_t>(rest, 4096, piece_size)));
    f.fd = fd;
    f.in = nullptr;
    f.pos = start;
    f.size = size;
}

void source_open_stream(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed)
{
    begin(f, piece_size);
    f.fd = -1;
    f.in = in;
    // The first piece starts with what the header reading took past `start`.
    // Buffer 1 receives it: the first refill turns to it.
    if (start < consumed) {
        f.head = size_t(consumed - start);
        std::memcpy(f.buf[1].get(), head + start, f.head);
    }
    for (uint64_t skip = start > consumed ? start - consumed : 0; skip > 0;) {
        size_t n = skip < piece_size ? size_t(skip) : piece_size;
        size_t got = read_on(f, f.buf[0].get(), n);
        skip -= got;
        if (got < n)
            break;
    }
}

void source_open_input(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed)
{
    uint64_t size;
    // Offsets count from where the header was read: standard input may be
    // a file that the shell has already read into.
    const long long at = _ftelli64(in);
    const uint64_t from = at >= 0 && uint64_t(at) >= consumed ? uint64_t(at) - consumed : 0;
    if (disk_file_size(_fileno(in), size))
        source_open(f, _fileno(in), from + start);
    else
        source_open_stream(f, in, start, head, consumed);
}

const char* source_error_text(int err)
{
    return err == source_shrank ? "the file became shorter while it was read" : std::strerror(err);
}

void source_close(FileSource& f)
{
    for (auto& b : f.buf)
        b.reset();
}
