// A sink that writes to a stream: as each buffer fills, or, with a thread
// of its own, while the next buffer fills, so that making the bytes and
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
    Sink s;
    std::FILE* f = nullptr;
    std::unique_ptr<uint8_t[]> bufs[2];
    std::thread writer;
    std::mutex lock;
    std::condition_variable changed;
    uint8_t* pending = nullptr;  // handed on, not yet written
    size_t pending_len = 0;
    bool closing = false;
    FileSink() = default;
    FileSink(const FileSink&) = delete;
    ~FileSink();
};

void sink_open(FileSink& k, std::FILE* f, bool threaded);
// Hands on the rest and waits for the writes. False, with s.err set, when
// one failed.
bool sink_close(FileSink& k);
