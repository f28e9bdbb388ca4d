/*
 * Moves next and avail together, so that each take resumes where the last one stopped.
 */
#include "source.h"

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
    got = 0;
    while (got < n) {
        // A memory source has no refill: it ends here, with got below n.
        if (s.avail == 0 && !(s.refill && s.refill(s)))
            break;
        // With n 10 and 4 left: 4, then at most 6.
        size_t part = s.avail < n - got ? s.avail : n - got;
        std::memcpy(spare + got, s.next, part);
        s.next += part;
        s.avail -= part;
        got += part;
    }
    return spare;
}
