#include "formats/picture/palette_map.h"

#include <cstring>

static uint32_t rgb_of(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

static size_t slot_of(uint32_t rgb, unsigned bits) { return size_t((rgb * 2654435761u) >> (32 - bits)); }

void colour_map_init(ColourMap& m, const uint8_t table[colour_table_size])
{
    std::memcpy(m.table, table, colour_table_size);
    std::memset(m.exact_key, 0, sizeof m.exact_key);
    m.cache.reset();
    m.inexact = 0;
    m.moved = 0;
    // From the highest index down, so that where the table repeats a
    // colour the lowest index is the one that stays.
    for (int i = 255; i >= 0; --i) {
        const uint32_t key = rgb_of(table[3 * i], table[3 * i + 1], table[3 * i + 2]) + 1;
        size_t s = slot_of(key - 1, 10);
        while (m.exact_key[s] != 0 && m.exact_key[s] != key)
            s = (s + 1) % ColourMap::exact_slots;
        m.exact_key[s] = key;
        m.exact_index[s] = uint8_t(i);
    }
}

static bool exact_index(const ColourMap& m, uint32_t rgb, uint8_t& index)
{
    const uint32_t key = rgb + 1;
    for (size_t s = slot_of(rgb, 10);; s = (s + 1) % ColourMap::exact_slots) {
        if (m.exact_key[s] == key) {
            index = m.exact_index[s];
            return true;
        }
        if (m.exact_key[s] == 0)
            return false;
    }
}

static uint8_t search_nearest(const ColourMap& m, uint8_t r, uint8_t g, uint8_t b)
{
    int best = 0;
    int32_t best_d = INT32_MAX;
    for (int i = 0; i < 256; ++i) {
        const int32_t dr = int32_t(m.table[3 * i]) - r, dg = int32_t(m.table[3 * i + 1]) - g,
                      db = int32_t(m.table[3 * i + 2]) - b;
        const int32_t d = dr * dr + dg * dg + db * db;
        if (d < best_d) {  // strictly: ties keep the lower index
            best_d = d;
            best = i;
        }
    }
    return uint8_t(best);
}

uint8_t nearest_index(ColourMap& m, uint8_t r, uint8_t g, uint8_t b, bool& exact)
{
    const uint32_t rgb = rgb_of(r, g, b);
    uint8_t index;
    if ((exact = exact_index(m, rgb, index)))
        return index;
    if (!m.cache)
        m.cache.reset(new uint64_t[size_t(1) << ColourMap::cache_bits]());
    uint64_t& e = m.cache[slot_of(rgb, ColourMap::cache_bits)];
    if (e >> 32 == uint64_t(rgb) + 1)
        return uint8_t(e);
    index = search_nearest(m, r, g, b);
    e = (uint64_t(rgb) + 1) << 32 | index;
    return index;
}

void map_rgb_row(ColourMap& m, const uint8_t* rgb, size_t n, uint8_t* out)
{
    // Pictures come in areas of one colour: the pixel before is the
    // likeliest answer.
    uint32_t last = UINT32_MAX;
    uint8_t last_index = 0;
    bool last_exact = true;
    int64_t inexact = 0;
    for (size_t i = 0; i < n; ++i, rgb += 3) {
        const uint32_t c = rgb_of(rgb[0], rgb[1], rgb[2]);
        if (c != last) {
            last = c;
            last_index = nearest_index(m, rgb[0], rgb[1], rgb[2], last_exact);
        }
        out[i] = last_index;
        inexact += !last_exact;
    }
    m.inexact += inexact;
}

void index_map_init(IndexMap& im, ColourMap& m, const uint8_t picture_table[colour_table_size], int entries)
{
    im = IndexMap{};
    im.identity = entries == 256 && std::memcmp(picture_table, m.table, colour_table_size) == 0;
    for (int i = 0; i < entries && i < 256; ++i) {
        const uint8_t* c = picture_table + 3 * i;
        bool exact;
        im.to[i] = nearest_index(m, c[0], c[1], c[2], exact);
        im.inexact[i] = !exact;
        im.agrees[i] = std::memcmp(c, m.table + 3 * i, 3) == 0;
        im.moved[i] = im.agrees[i] && im.to[i] != i;
    }
}

const uint8_t* map_index_row(IndexMap& im, ColourMap& m, const uint8_t* in, size_t n, uint8_t* out)
{
    if (im.identity)
        return in;
    if (!im.mapping) {
        bool agree = true;
        for (size_t i = 0; i < n; ++i)
            agree &= im.agrees[in[i]];
        if (agree)
            return in;
        im.mapping = true;
    }
    int64_t inexact = 0, moved = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = in[i];
        out[i] = im.to[v];
        inexact += im.inexact[v];
        moved += im.moved[v];
    }
    m.inexact += inexact;
    m.moved += moved;
    return out;
}
