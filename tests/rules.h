// The conversion written out pixel by pixel, as the rules read: the
// stacking, the run-length encoding and its decoding, the reference that
// the unit tests and the fuzz drivers hold the fast code to. It needs
// nothing but the standard library and the header's values.
#pragma once

#include <cstdint>
#include <vector>

#include "core/state.h"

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

// The stacked picture: image k is X >> k wide and y(k) = ceil(y(k-1) / 2) + 1
// rows high (y(0) = Y), its rows filled to X with 255, and so are the pixels
// that a short file lacks.
inline Bytes rules_stack(const uint8_t* pixels, size_t n, const ConversionState& st)
{
    Bytes out;
    size_t pos = 0;
    int64_t x = st.X, y = st.Y;
    for (int64_t k = 0; k < st.img; ++k) {
        if (k > 0) {
            x /= 2;
            y = (y + 1) / 2 + 1;
        }
        for (int64_t r = 0; r < y; ++r)
            for (int64_t c = 0; c < st.X; ++c)
                out.push_back(c < x && pos < n ? pixels[pos++] : 255);
    }
    return out;
}

// Decodes Z rows of X pixels from `enc`; false, with `why`, where a row
// does not come out whole or bytes are left over.
inline bool rules_decode(const uint8_t* enc, size_t n, int64_t X, int64_t Z, Bytes& pixels, const char*& why)
{
    size_t i = 0;
    for (int64_t r = 0; r < Z; ++r) {
        int64_t filled = 0;
        while (filled < X) {
            if (i >= n)
                return why = "rows end early", false;
            int64_t count = 1;
            uint8_t v = enc[i++];
            if (v >= 192) {
                count = v - 192;
                if (i >= n)
                    return why = "a count at the end", false;
                v = enc[i++];
            }
            if (count == 0 || filled + count > X)
                return why = "a run crosses a row's end", false;
            pixels.insert(pixels.end(), size_t(count), v);
            filled += count;
        }
    }
    if (i != n)
        return why = "bytes left behind the rows", false;
    return true;
}
