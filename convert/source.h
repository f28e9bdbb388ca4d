// Bytes read front to back in pieces, whatever holds them: a file mapped a
// window at a time, a file read into buffers, or memory. Readers take what
// they need straight from the piece, and copy only what straddles two.
#pragma once

#include <cstddef>
#include <cstdint>

struct Source {
    const uint8_t* next = nullptr;  // the current piece's bytes not yet taken
    size_t avail = 0;
    // Makes next and avail the following piece; false at the end (or on a
    // read error, which the source's owner keeps). The piece before stays
    // valid, so that a row taken from it can still be used.
    bool (*refill)(Source& s) = nullptr;
    void* owner = nullptr;
};

// A source over memory that its caller keeps.
Source memory_source(const uint8_t* data, size_t n);

// Takes n bytes: a pointer to them where they lie in one piece, otherwise
// copies them into `spare` and returns it. `got` is n, or less at the end.
const uint8_t* take(Source& s, size_t n, uint8_t* spare, size_t& got);
