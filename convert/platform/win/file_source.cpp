#include "platform/file_source.h"

#include <io.h>

#include <cerrno>

#include "platform/win/wide.h"

// Always read into buffers, never mapped: Windows cannot delete a file
// while a view of it is mapped, and an interrupt must be able to delete
// the scratch file while it is being read.
static constexpr size_t read_piece = size_t(1) << 18;

static void release(FileSource::Piece& p)
{
    delete[] p.data;
    p = {};
}

// The piece before the current one stays, for a row still being encoded.
static bool refill(Source& s)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    release(f.piece[1]);
    f.piece[1] = f.piece[0];
    f.piece[0] = {new uint8_t[read_piece], read_piece};
    HANDLE h = HANDLE(_get_osfhandle(f.fd));
    if (h == INVALID_HANDLE_VALUE) {
        f.err = EBADF;
        return false;
    }
    // At an offset of its own, as pread reads: the stream's position is
    // not this reader's business.
    OVERLAPPED at = {};
    at.Offset = DWORD(f.pos);
    at.OffsetHigh = DWORD(f.pos >> 32);
    DWORD got = 0;
    if (!ReadFile(h, f.piece[0].data, DWORD(read_piece), &got, &at)) {
        DWORD e = GetLastError();
        if (e != ERROR_HANDLE_EOF && e != ERROR_BROKEN_PIPE)
            f.err = errno_for(e);
        return false;
    }
    if (got == 0)
        return false;
    s.next = f.piece[0].data;
    s.avail = got;
    f.pos += got;
    return true;
}

void source_open_unmapped(FileSource& f, int fd, uint64_t start)
{
    f.fd = fd;
    f.pos = start;
    f.mapped = false;
    f.err = 0;
    f.s = Source{};
    f.s.refill = refill;
    f.s.owner = &f;
}

void source_open(FileSource& f, int fd, uint64_t start) { source_open_unmapped(f, fd, start); }

void source_close(FileSource& f)
{
    release(f.piece[0]);
    release(f.piece[1]);
}
