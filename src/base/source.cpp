#include "base/source.h"

#include <cstring>

Source memory_source(const uint8_t* data, size_t n)
{
    Source s;
    s.next = data;
    s.avail = n;
    return s;
}

const uint8_t* take(Source& s, size_t n, uint8_t* spare, size_t& got)
{
    if (s.avail >= n) {
        const uint8_t* p = s.next;
        s.next += n;
        s.avail -= n;
        got = n;
        return p;
    }
    // The row before lies in the current piece, or in its own spare. The
    // first refill keeps the current piece; any further one drops only the
    // piece just copied, so that the row before is never freed under it.
    got = 0;
    bool refilled = false;
    while (got < n) {
        if (s.avail == 0) {
            if (!(s.refill && s.refill(s, refilled)))
                break;
            refilled = true;
        }
        size_t part = s.avail < n - got ? s.avail : n - got;
        std::memcpy(spare + got, s.next, part);
        s.next += part;
        s.avail -= part;
        got += part;
    }
    return spare;
}
