#include "base/sink.h"

#include <cerrno>
#include <cstring>

// Apart, so that the room there already costs no more than a compare.
[[gnu::noinline]] static uint8_t* room_handing_on(Sink& s, size_t n)
{
    if (!s.hand_on(s))
        return nullptr;
    if (s.cap - s.used < n) {
        s.err = ENOBUFS;  // more than a whole buffer: refused, not overrun
        return nullptr;
    }
    return s.buf + s.used;
}

uint8_t* room(Sink& s, size_t n)
{
    if (s.cap - s.used < n)
        return room_handing_on(s, n);
    return s.buf + s.used;
}

bool put(Sink& s, const void* bytes, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        if (s.used == s.cap && !s.hand_on(s))
            return false;
        size_t part = s.cap - s.used < n ? s.cap - s.used : n;
        std::memcpy(s.buf + s.used, p, part);
        s.used += part;
        p += part;
        n -= part;
    }
    return true;
}

bool put_lent(Sink& s, const uint8_t* p, size_t n)
{
    if (!s.lend || n == 0)
        return put(s, p, n);
    return s.lend(s, p, n);
}

bool drain(Sink& s) { return s.used == 0 || s.hand_on(s); }
