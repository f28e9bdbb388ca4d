// The run-length encoding written out pixel by pixel, as the rules read:
// the reference that the unit tests and the fuzz drivers hold every
// encoder to. It needs nothing but the standard library.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The encoding, pixel by pixel: `at(s)` is the stacked picture's pixel s,
// or -1 past its end; each pixel is compared with the one after it.
template <class At>
Bytes rules_encode(At at, int64_t X, int64_t Z)
{
    Bytes out;
    auto put = [&](int v) { out.push_back(uint8_t(v)); };
    int64_t s = 0;
    for (int64_t row = 0; row < Z; ++row) {
        int d = 0, a = 0;
        bool written = false;
        for (int64_t col = 0; col < X; ++col) {
            written = false;
            a = at(s);
            const int b = at(s + 1);
            ++s;
            if (a == b)
                ++d;
            if (a != b) {
                if (d == 0) {
                    if ((a & 255) >= 192)
                        put(193);
                    put(a);
                } else {
                    put(193 + d);
                    put(a);
                    d = 0;
                }
                written = true;
            }
            if (d == 63) {
                put(255);
                put(a);
                written = true;
                d = 0;
            }
        }
        if (!written) {
            put(192 + d);
            put(a);
        }
    }
    return out;
}
