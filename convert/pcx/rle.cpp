#include "pcx/rle.h"

#include <cstring>

static uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static bool has_zero_byte(uint64_t v)
{
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// A lone pixel below 192 is itself; from 192 on it needs a count of one.
static uint8_t* put_lone(uint8_t* o, uint8_t v)
{
    *o = 193;
    o += v >= 192;
    *o++ = v;
    return o;
}

// n equal pixels of value v, as runs of 63 and then the rest. An open run
// (see rle.h) counts the pixel after it too, so its rest is never lone.
static uint8_t* put_run(uint8_t* o, uint8_t v, size_t n, bool open)
{
    size_t full = open ? n / 63 : (n - 1) / 63;
    for (size_t q = 0; q < full; ++q) {
        *o++ = 255;
        *o++ = v;
    }
    size_t rest = n - 63 * full;
    if (rest == 1 && !open)
        return put_lone(o, v);
    if (rest > 0) {
        *o++ = uint8_t(192 + rest);
        *o++ = v;
    }
    return o;
}

size_t encode_row(const uint8_t* p, size_t X, int next, uint8_t* dst)
{
    uint8_t* o = dst;
    size_t i = 0;
    while (i < X) {
        // Eight pixels that each differ from the one after them, inside the
        // row, are eight lone pixels: the common case of a noisy picture.
        while (i + 9 <= X && !has_zero_byte(load64(p + i) ^ load64(p + i + 1))) {
            for (size_t t = 0; t < 8; ++t)
                o = put_lone(o, p[i + t]);
            i += 8;
        }
        uint8_t v = p[i];
        size_t j = i + 1;
        const uint64_t vv = 0x0101010101010101ull * v;
        while (j + 8 <= X && load64(p + j) == vv)
            j += 8;
        while (j < X && p[j] == v)
            ++j;
        o = put_run(o, v, j - i, j == X && next == v);
        i = j;
    }
    return size_t(o - dst);
}

size_t encode_missing(size_t n, uint8_t* dst)
{
    return n ? size_t(put_run(dst, 255, n, true) - dst) : 0;
}

bool encode(std::FILE* in, std::FILE* out, const ConversionState& st, Progress p)
{
    auto next_row = [in, X = size_t(st.X)](uint8_t* row) { return std::fread(row, 1, X, in); };
    return encode_rows(next_row, st.X, st.Z, out, p);
}
