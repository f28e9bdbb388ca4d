// A sink that writes to a stream: as each buffer fills, or, with a thread
// of its own, while the next buffers fill, so that making the bytes and
// writing them overlap. The thread pays for itself on large pictures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "sink.h"

struct FileSink {
    static constexpr int ring = 4;  // buffers, with a writer thread
    Sink s;
    std::FILE* f = nullptr;
    std::unique_ptr<uint8_t[]> bufs[ring];
    size_t lens[ring] = {};
    std::thread writer;
    std::mutex lock;
    std::condition_variable changed;
    // Buffers handed on and not yet written: from bufs[written % ring] to
    // bufs[(handed - 1) % ring].
    uint64_t handed = 0, written = 0;
    bool closing = false;
    FileSink() = default;
    FileSink(const FileSink&) = delete;
    ~FileSink();
};

// With `threaded`, writes from a thread of its own, or, where one cannot
// be started, as each buffer fills.
void sink_open(FileSink& k, std::FILE* f, bool threaded);
// Hands on the rest and waits for the writes. False, with s.err set, when
// one failed.
bool sink_close(FileSink& k);
