// A sink that writes to a file's descriptor: as each buffer fills, or,
// with a thread of its own, while the next buffers fill, so that making
// the bytes and writing them overlap. The thread pays for itself on large
// pictures (large_enough_for_threads).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/sink.h"
#include "core/ordered.h"

// The bytes of each buffer: a PCX picture's widest encoded row fits in one
// (checked where PCX pictures are written to files).
inline constexpr size_t file_sink_buffer = size_t(1) << 18;

struct FileSink {
    static constexpr int ring = 4;  // buffers, with a writer thread
    Sink s;
    int fd = -1;
    std::unique_ptr<uint8_t[]> bufs[ring];
    size_t lens[ring] = {};
    uint64_t more[ring] = {};  // the sink's `more` as each buffer was handed on
    // The writer: an ordered pipeline whose crew of one writes the buffers
    // handed on, in order.
    std::unique_ptr<Ordered> writer;
    int write_err = 0;  // the writer's, handed on with the buffer that failed
    // Room reserved on the disk ahead of the writes (see sink_open): the
    // bytes written so far, and where the reserved room ends.
    bool reserve = false;
    uint64_t at = 0, reserved_to = 0, reserve_after = 0;
    FileSink() = default;
    FileSink(const FileSink&) = delete;
    ~FileSink();
};

// With `threaded`, writes from a thread of its own, or, where one cannot
// be started, as each buffer fills. With `reserve`, `fd` is an empty
// regular file that this program has just made (never a file replaced in
// place, a pipe or a device): once a picture has written 4 MiB, room on
// the disk is reserved ahead of the writes, in ever larger pieces, and
// what is left of it given back at the close.
void sink_open(FileSink& k, int fd, bool threaded, bool reserve = false);
// Hands on the rest and waits for the writes. False, with s.err set, when
// one failed.
bool sink_close(FileSink& k);
