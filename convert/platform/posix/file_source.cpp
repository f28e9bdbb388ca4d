#include "platform/file_source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

static constexpr size_t map_window = size_t(4) << 20;
static constexpr size_t read_piece = size_t(1) << 18;

static void release(FileSource::Piece& p, bool mapped)
{
    if (!p.data)
        return;
    if (mapped)
        munmap(p.data, p.len);
    else
        delete[] p.data;
    p = {};
}

// The piece before the current one stays, for a row still being encoded.
static bool refill(Source& s)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    release(f.piece[1], f.mapped);
    f.piece[1] = f.piece[0];
    f.piece[0] = {};
    if (f.mapped) {
        if (f.pos >= f.size)
            return false;
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        uint64_t from = f.pos / page * page;
        size_t len = size_t(std::min<uint64_t>(f.size - from, map_window));
        // Populated at once: one call instead of a page fault every few pages.
        void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.fd, off_t(from));
        if (m == MAP_FAILED) {
            f.err = errno;
            return false;
        }
        f.piece[0] = {static_cast<uint8_t*>(m), len};
        s.next = f.piece[0].data + (f.pos - from);
        s.avail = size_t(from + len - f.pos);
        f.pos = from + len;
        return true;
    }
    f.piece[0] = {new uint8_t[read_piece], read_piece};
    ssize_t got;
    do
        got = pread(f.fd, f.piece[0].data, read_piece, off_t(f.pos));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0)
            f.err = errno;
        return false;
    }
    s.next = f.piece[0].data;
    s.avail = size_t(got);
    f.pos += uint64_t(got);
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

void source_open(FileSource& f, int fd, uint64_t start)
{
    source_open_unmapped(f, fd, start);
    struct stat st;
    // Only a regular file keeps still under a mapping; the first mapping
    // tells whether this one can be mapped at all.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > start + read_piece) {
        f.size = uint64_t(st.st_size);
        f.mapped = true;
        if (!refill(f.s) && f.err) {
            f.err = 0;
            f.mapped = false;
        }
    }
}

void source_close(FileSource& f)
{
    release(f.piece[0], f.mapped);
    release(f.piece[1], f.mapped);
}
