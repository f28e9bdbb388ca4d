// Bytes handed out as a Source in pieces whose sizes follow a pattern, as a
// file read in buffers or a pipe gives them. Each piece is a heap block of
// its own, overwritten and freed as soon as the source lets it go, so that a
// row still pointing into it shows: as wrong bytes, or to the sanitizers.
// Needs nothing but the standard library, for the fuzz drivers too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/source.h"

struct Pieces {
    Source s;
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;   // pos: where the next piece starts
    std::vector<size_t> sizes;  // taken in turn, over and over
    size_t turn = 0;
    std::unique_ptr<uint8_t[]> current, before;
    size_t current_len = 0, before_len = 0;
};

inline void pieces_let_go(std::unique_ptr<uint8_t[]>& piece, size_t& len)
{
    if (piece)
        std::memset(piece.get(), 0xEE, len);
    piece.reset();
    len = 0;
}

// Two pieces stay, as the Source's contract says: the new one and the
// current one, or, when the current one has been copied whole, the one
// before it.
inline bool pieces_refill(Source& s, bool drop_current)
{
    auto& p = *static_cast<Pieces*>(s.owner);
    if (drop_current) {
        pieces_let_go(p.current, p.current_len);
    } else {
        pieces_let_go(p.before, p.before_len);
        p.before = std::move(p.current);
        p.before_len = p.current_len;
        p.current_len = 0;
    }
    if (p.pos >= p.size || p.sizes.empty())
        return false;
    const size_t want = p.sizes[p.turn++ % p.sizes.size()];
    const size_t n = want < p.size - p.pos ? want : p.size - p.pos;
    p.current.reset(new uint8_t[n]);  // exactly n: a read past it is caught
    std::memcpy(p.current.get(), p.data + p.pos, n);
    p.current_len = n;
    p.pos += n;
    s.next = p.current.get();
    s.avail = n;
    return true;
}

// The first piece is asked for by the first take; with `first_ready` it is
// there before, as with a mapped file.
inline void pieces_open(Pieces& p, const uint8_t* data, size_t n, std::vector<size_t> sizes, bool first_ready = false)
{
    p.data = data;
    p.size = n;
    p.sizes = std::move(sizes);
    p.s.refill = pieces_refill;
    p.s.owner = &p;
    if (first_ready)
        pieces_refill(p.s, false);
}
