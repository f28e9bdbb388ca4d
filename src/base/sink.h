// Bytes written in large pieces: gathered in a buffer that is handed on
// whole when full, to be written to a file now, or by another thread while
// the next buffer fills, or kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sink {
    uint8_t* buf = nullptr;  // room to fill
    size_t cap = 0;
    size_t used = 0;
    // Takes buf[0, used) away to be written and gives room again (the same
    // buffer or another), with used 0. False, with err set, when writing
    // failed.
    bool (*hand_on)(Sink& s) = nullptr;
    void* owner = nullptr;
    int err = 0;  // the errno of a failed write
    // Where set: writes p[0, n) behind buf[0, used) from where it lies, not
    // through a copy into buf, before it returns. False, with err set, when
    // writing failed.
    bool (*lend)(Sink& s, const uint8_t* p, size_t n) = nullptr;
    // How many bytes the writer expects behind those handed on or lent so
    // far, 0 where it cannot tell: room reserved ahead stops short of it.
    uint64_t more = 0;
};

// Room for n more bytes, handing the buffer on if need be; null when that
// failed, or, with err ENOBUFS, when n is more than the buffer holds. The
// caller adds what it wrote to `used`.
uint8_t* room(Sink& s, size_t n);
bool put(Sink& s, const void* bytes, size_t n);
// p[0, n) written next: from where they lie where the sink can, copied
// in otherwise.
bool put_lent(Sink& s, const uint8_t* p, size_t n);
// Hands on what is left.
bool drain(Sink& s);
