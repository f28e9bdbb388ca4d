/*
 * Feeds a Source from a file read at offsets or from a stream, through two buffers that take
 * turns. source_buffered or source_open_stream prepares the state, then refill hands out one piece
 * at a time and source_pass_over skips bytes. An error stays in f.err and stops later refills,
 * while bytes read before it are still handed out.
 */
#include "platform/shared/buffered_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

static size_t read_on(FileSource& f, uint8_t* to, size_t n)
{
    size_t got = std::fread(to, 1, n, f.in);
    // errno may be 0 here, and 0 in f.err would mean no failure.
    if (got < n && std::ferror(f.in))
        f.err = errno ? errno : EIO;
    return got;
}

size_t source_read_at(FileSource& f, uint8_t* to, size_t n)
{
    int err = 0;
    const size_t got = read_at(f.fd, f.pos, to, n, err);
    if (err)
        f.err = err;
    else if (got < n && f.pos + got < f.size)
        f.err = source_shrank;
    f.pos += got;
    return got;
}

static bool refill(Source& s, bool drop_current)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    if (f.err)
        return false;
    // Turning to the other buffer keeps pointers into the piece just consumed good for one more
    // refill.
    if (!drop_current)
        f.cur ^= 1;  // the current piece becomes the one before
    uint8_t* to = f.buf[f.cur].get();
    size_t have = f.head;
    f.head = 0;
    have += f.in ? read_on(f, to + have, f.piece - have) : source_read_at(f, to + have, f.piece - have);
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
    f.mapped = false;
    for (auto& b : f.buf)
        b.reset(new uint8_t[piece]);
    f.s = Source{};
    f.s.refill = refill;
    f.s.owner = &f;
}

void source_buffered(FileSource& f, int fd, uint64_t start, uint64_t size)
{
    // A 10,000-byte file read from 128 gets buffers of 9,872 bytes; the floor of 4096 also covers
    // a start at or past the end.
    const uint64_t rest = size > start ? size - start : 0;
    begin(f, size_t(std::clamp<uint64_t>(rest, 4096, source_piece)));
    f.fd = fd;
    f.in = nullptr;
    f.pos = start;
    f.size = size;
}

void source_open_stream(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed)
{
    begin(f, source_piece);
    f.fd = -1;
    f.in = in;
    // The first piece starts with what the header reading took past `start`.
    // Buffer 1 receives it: the first refill turns to it.
    if (start < consumed) {
        f.head = size_t(consumed - start);
        std::memcpy(f.buf[1].get(), head + start, f.head);
    }
    // A stream is skipped by reading: with start 5000 and 4096 consumed, 904 bytes go into buffer
    // 0 and are dropped.
    for (uint64_t skip = start > consumed ? start - consumed : 0; skip > 0;) {
        size_t n = skip < source_piece ? size_t(skip) : source_piece;
        size_t got = read_on(f, f.buf[0].get(), n);
        skip -= got;
        if (got < n)
            break;
    }
}

bool source_pass_over(FileSource& f, uint64_t n)
{
    if (n > 0 && f.s.avail > 0 && !f.in)
        source_let_go(f);
    bool first = true;
    for (;;) {
        const size_t here = size_t(std::min<uint64_t>(n, f.s.avail));
        f.s.next += here;
        f.s.avail -= here;
        n -= here;
        if (n == 0)
            return true;
        if (!f.in) {
            // At offsets, mapped or read: the next piece starts at pos. A
            // window passed over need not keep its pages in memory.
            source_let_go(f);
            // min keeps the unsigned subtraction from wrapping when pos is past size.
            if (f.err || n > f.size - std::min(f.pos, f.size))
                return false;
            // pos already stands behind the current piece: with 300 bytes left in that, skipping
            // 500 moves pos by 200.
            f.pos += n;
            return true;
        }
        // The piece of what was taken last stays; the ones passed over go.
        if (!f.s.refill(f.s, !first))
            return false;
        first = false;
    }
}

const char* source_error_text(int err)
{
    return err == source_shrank ? "the file became shorter while it was read" : std::strerror(err);
}

void source_release_buffers(FileSource& f)
{
    for (auto& b : f.buf)
        b.reset();
}

uint64_t header_offset(long long told, size_t consumed)
{
    // A stream at 4608 after 4096 bytes read had its header at 512; an unknown position gives 0.
    return told >= 0 && uint64_t(told) >= consumed ? uint64_t(told) - consumed : 0;
}
