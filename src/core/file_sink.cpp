#include "core/file_sink.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/files.h"
#include "platform/reserve.h"

// Written as it fills, from one buffer: its pages are touched only as far
// as a picture fills it, so a small picture costs next to nothing; a
// smaller one first, swapped for this one once full, cost every larger
// picture the faults of both and one more unmap. Each holds an encoded
// row of the widest picture (file_sink_buffer).
static constexpr size_t sink_buffer = file_sink_buffer;
static constexpr size_t threaded_buffer = file_sink_buffer;  // each of the ring

// Reserved in pieces that grow with the picture, from 4 MiB to 64 MiB: a
// large picture reserves few times. Only a full buffer reserves: the last
// one, handed on part full, has nothing behind it. Nothing is reserved
// before the first 4 MiB are written, with a writer thread or without:
// what is left of a reservation is given back at the close, and on a file
// system that discards freed blocks that waits for the disk (a quarter to
// half a millisecond; an eighth of a 2048² texture's -s).
static constexpr uint64_t reserves_after = uint64_t(4) << 20;

// Where the writer can tell how many bytes are to follow (`more`), the
// room stops at half of them, as its guess may be high (a stacked
// picture's smaller images come last): what is reserved past the end is
// given back, and that waits for the disk where freed blocks are
// discarded. The rest is written into room found as it comes; less than
// this is not worth a call.
static constexpr uint64_t least_reserved = uint64_t(256) << 10;

static void reserve_for(FileSink& k, size_t n, bool full, uint64_t more)
{
    if (!k.reserve)
        return;
    const uint64_t end = k.at + n;
    if (end > k.reserved_to && full && k.at >= k.reserve_after) {
        k.reserved_to = std::max(k.reserved_to, k.at);
        const uint64_t piece = std::clamp<uint64_t>(k.reserved_to, uint64_t(4) << 20, uint64_t(64) << 20);
        uint64_t to = std::max(end, k.reserved_to + piece);
        if (more)
            to = std::min(to, end + more / 2);
        if (to >= k.reserved_to + least_reserved) {
            file_reserve(k.fd, k.reserved_to, to - k.reserved_to);
            k.reserved_to = to;
        }
    }
    k.at = end;
}

static bool write_now(Sink& s)
{
    auto& k = *static_cast<FileSink*>(s.owner);
    reserve_for(k, s.used, s.used >= s.cap / 2, s.more);
    if (!write_fd(k.fd, s.buf, s.used))
        s.err = errno ? errno : EIO;
    s.used = 0;
    return s.err == 0;
}

// The writer's work: the buffer in `slot`, written; false stops it.
static bool write_slot(void* ctx, size_t slot)
{
    auto& k = *static_cast<FileSink*>(ctx);
    const size_t n = k.lens[slot];
    reserve_for(k, n, n >= threaded_buffer / 2, k.more[slot]);
    errno = 0;
    if (write_fd(k.fd, k.bufs[slot].get(), n))
        return true;
    k.write_err = errno ? errno : EIO;
    return false;
}

// With the oldest buffer written, or the writer stopped on a failure:
// frees its slot, or sets the sink's error. False on a failure.
static bool hand_back_oldest(FileSink& k, bool wait)
{
    Ordered& o = *k.writer;
    size_t slot;
    while (ordered_oldest(o, wait, slot))
        ordered_hand_on(o);
    if (o.failed && !k.s.err) {
        ordered_stop(o);  // the writer's error is read once it has ended
        k.s.err = k.write_err;
    }
    return !k.s.err;
}

// Queues the buffer and fills the next one of the ring, once the writer is
// done with it: the writer rarely waits, nor does the filling.
static bool hand_to_writer(Sink& s)
{
    auto& k = *static_cast<FileSink*>(s.owner);
    Ordered& o = *k.writer;
    if (s.err)
        return false;
    k.lens[ordered_next_slot(o)] = s.used;
    k.more[ordered_next_slot(o)] = s.more;
    ordered_cut(o);
    if (!hand_back_oldest(k, false) || (ordered_full(o) && !hand_back_oldest(k, true)))
        return false;
    s.buf = k.bufs[ordered_next_slot(o)].get();
    s.used = 0;
    return true;
}

// Lent bytes written at once, behind what the buffer holds: a band of
// code goes out from where it was encoded, not through a copy. With a
// writer thread, bands are copied into its ring instead: written from the
// bands' own buffers, each band was a write and a hand-over of its own,
// and the writer, which large pictures wait on, took longer (8192² -s
// 46.6 ms copied, 50.4 lent; 4096² 16.6, 17.2; 2048² and 2304² alike).
static bool lend_now(Sink& s, const uint8_t* p, size_t n)
{
    auto& k = *static_cast<FileSink*>(s.owner);
    if (s.err || (s.used && !write_now(s)))
        return false;
    reserve_for(k, n, true, s.more);  // a piece of the picture's middle: more follows
    if (!write_fd(k.fd, p, n))
        s.err = errno ? errno : EIO;
    return s.err == 0;
}

void sink_open(FileSink& k, int fd, bool threaded, bool reserve)
{
    k.fd = fd;
    k.reserve = reserve;
    k.reserve_after = reserves_after;
    k.at = k.reserved_to = 0;
    k.write_err = 0;
    k.writer.reset();
    for (int i = 0; i < FileSink::ring; ++i)
        k.bufs[i].reset();
    k.bufs[0].reset(new uint8_t[threaded ? threaded_buffer : sink_buffer]);
    k.s = Sink{k.bufs[0].get(), threaded ? threaded_buffer : sink_buffer, 0, write_now, &k};
    k.s.lend = lend_now;
    if (!threaded)
        return;
    try {
        for (int i = 1; i < FileSink::ring; ++i)
            k.bufs[i].reset(new uint8_t[threaded_buffer]);
        // One thread, so that the buffers are written in the order handed on.
        auto writer = std::make_unique<Ordered>();
        ordered_take(*writer, nullptr, 1);
        ordered_start(*writer, FileSink::ring, write_slot, &k);
        if (writer->crew.empty())
            return;  // no thread to be had: written as each buffer fills
        k.writer = std::move(writer);
    } catch (const std::bad_alloc&) {
        for (int i = 1; i < FileSink::ring; ++i)
            k.bufs[i].reset();
        return;  // no memory for the ring: written as each buffer fills
    }
    k.s.cap = threaded_buffer;
    k.s.hand_on = hand_to_writer;
    k.s.lend = nullptr;
}

bool sink_close(FileSink& k)
{
    drain(k.s);
    if (k.writer) {
        hand_back_oldest(k, true);
        ordered_stop(*k.writer);
        k.writer.reset();
    }
    if (k.reserved_to > 0) {
        file_unreserve(k.fd);
        k.reserved_to = 0;
    }
    return k.s.err == 0;
}

FileSink::~FileSink()
{
    if (writer)
        sink_close(*this);
}
