// Bytes read front to back in pieces, whatever holds them: a file read into
// buffers, or memory. Readers take what they need straight from the piece,
// and copy only what straddles two.
#pragma once

#include <cstddef>
#include <cstdint>

struct Source {
    const uint8_t* next = nullptr;  // the current piece's bytes not yet taken
    size_t avail = 0;
    // Makes next and avail the following piece; false at the end (or on a
    // read error, which the source's owner keeps). Two pieces stay valid:
    // the new one and one before it. Normally the one before is the piece
    // that was current; with `drop_current` the current piece is no longer
    // needed (it has been copied whole), so it goes and the one before it
    // stays. Either way, a piece that a failed refill would have replaced
    // is gone as well unless it is one of the two that stay.
    bool (*refill)(Source& s, bool drop_current) = nullptr;
    void* owner = nullptr;
};

// A source over memory that its caller keeps.
Source memory_source(const uint8_t* data, size_t n);

// Takes n bytes: a pointer to them where they lie in one piece, otherwise
// copies them into `spare` and returns it. `got` is n, or less at the end.
// What the call before returned stays valid until the call after this one,
// whatever the sizes of the pieces, so a reader may look at two rows at once
// (the spare of the one before must be another buffer).
const uint8_t* take(Source& s, size_t n, uint8_t* spare, size_t& got);
