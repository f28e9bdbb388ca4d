/*
 * Turns a picture's colours or indices into indices of one reference table. A colour found in the
 * table is answered from a small hash; any other goes to a grid over RGB space whose cells list
 * the table entries that can be nearest there, so only a few distances are compared. Where a
 * colour repeats in the table, or two are equally near, the lowest index wins, and the order of
 * the lists upholds this. colour_map_init must come before any lookup. Grid cells are made one at
 * a time on demand, or all at once in parts that are then joined.
 */
#include "formats/picture/palette_map.h"

#include <algorithm>
#include <cstring>

// Red in the top byte, so values stay below 2^24: adding one cannot wrap, and UINT32_MAX is no
// colour.
static uint32_t rgb_of(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

// The product wraps at 32 bits and its top `bits` bits are the slot, so 10 gives 0 to 1023. `bits`
// must not be 0, which would shift by the full width.
static size_t slot_of(uint32_t rgb, unsigned bits) { return size_t((rgb * 2654435761u) >> (32 - bits)); }

static bool exact_index(const ColourMap& m, uint32_t rgb, uint8_t& index)
{
    // Keys are the colour plus one, so that black is 1 and 0 can mark an empty slot.
    const uint32_t key = rgb + 1;
    // Linear probing, in the same order as colour_map_init inserts: an empty slot ends the chain
    // and proves the colour absent. Nothing is ever removed singly, which would break chains.
    for (size_t s = slot_of(rgb, 10);; s = (s + 1) % ColourMap::exact_slots) {
        if (m.exact_key[s] == key) {
            index = m.exact_index[s];
            return true;
        }
        if (m.exact_key[s] == 0)
            return false;
    }
}

void colour_map_init(ColourMap& m, const uint8_t table[colour_table_size])
{
    std::memcpy(m.table, table, colour_table_size);
    std::memset(m.exact_key, 0, sizeof m.exact_key);
    // The grid's lists were chosen for the old table, so it goes; nearest_index makes a new one
    // when needed.
    m.grid.reset();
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
        // Written for a repeated key too: with one colour at 9 and 3, index 3 overwrites 9.
        m.exact_index[s] = uint8_t(i);
    }
    for (size_t i = 0; i < colour_table_size; ++i)
        m.real[i] = table[i];
    m.distinct_count = 0;
    // An entry whose lookup gives another index is a repeat and left out. The rest stand in
    // ascending order, which the tie rule in nearest_exactly depends on.
    for (int i = 0; i < 256; ++i) {
        uint8_t first = 0;
        exact_index(m, rgb_of(table[3 * i], table[3 * i + 1], table[3 * i + 2]), first);
        if (first == i)
            m.distinct[m.distinct_count++] = uint8_t(i);
    }
}

// The colours of `from` that can be nearest to a point of the box from
// `lo` to lo + side in each channel (its faces included), appended to the
// grid's lists: where.
static uint32_t make_list(std::vector<uint8_t>& lists, const ColourMap& m, const int lo[3], int side,
                          const uint8_t* from, int n)
{
    uint8_t in[256];
    std::memcpy(in, from, size_t(n));  // `from` may be in the lists, which grow
    int32_t least[256];
    int32_t best_far = INT32_MAX;  // the least, over the colours, of their farthest
    // Per channel, d is the distance to the box and e that to its farther face. For a box from 0
    // to 8 and a value of 20, d is 12 and e is 20. Some colour is within best_far of every point
    // in the box, so one whose least distance is greater can never be nearest. The colour that
    // sets best_far passes the test itself, so no list is empty.
    for (int k = 0; k < n; ++k) {
        const uint8_t* t = m.table + 3 * in[k];
        int32_t near = 0, far = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const int32_t below = lo[ch] - t[ch], above = t[ch] - (lo[ch] + side);
            const int32_t d = below > 0 ? below : above > 0 ? above : 0;
            const int32_t e = std::max(t[ch] - lo[ch], lo[ch] + side - t[ch]);
            near += d * d;
            far += e * e;
        }
        least[k] = near;
        best_far = std::min(best_far, far);
    }
    const uint32_t at = uint32_t(lists.size());
    // Room for the count, stored less one so that 256 colours fit a byte: with three colours the
    // size is at + 4, and 2 is stored.
    lists.push_back(0);
    for (int k = 0; k < n; ++k)
        if (least[k] <= best_far)  // ties kept: the lower index must be there to win them
            lists.push_back(in[k]);
    lists[at] = uint8_t(lists.size() - at - 2);
    return at;
}

void near_grid_init(NearGrid& g, uint64_t area)
{
    constexpr size_t fine = NearGrid::fine_side * NearGrid::fine_side * NearGrid::fine_side;
    constexpr size_t coarse = NearGrid::coarse_side * NearGrid::coarse_side * NearGrid::coarse_side;
    g.fine.reset(new uint32_t[fine]);
    g.coarse.reset(new uint32_t[coarse]);
    // new[] leaves the cells unset, and make_cell tells by `unmade` which still need a list.
    std::fill_n(g.fine.get(), fine, NearGrid::unmade);
    std::fill_n(g.coarse.get(), coarse, NearGrid::unmade);
    g.lists.clear();
    g.area = area;
    g.inverse = 1.0 / double(area);
}

static size_t cell_of(const uint32_t f[3], unsigned bits, size_t side)
{
    // Red varies slowest, so a range of reds is one unbroken stretch of cells; near_grid_join
    // relies on that.
    return ((f[0] >> bits) * side + (f[1] >> bits)) * side + (f[2] >> bits);
}

// The cell of f made, its lists (and its coarse cell's, where that is
// made too) put in `lists`.
static uint32_t make_cell(NearGrid& g, std::vector<uint8_t>& lists, const ColourMap& m, const uint32_t f[3])
{
    // Cells hold offsets into `lists`, not pointers, since the vector moves as it grows.
    uint32_t& cell = g.fine[cell_of(f, NearGrid::fine_bits, NearGrid::fine_side)];
    if (cell == NearGrid::unmade) {
        uint32_t& big = g.coarse[cell_of(f, NearGrid::coarse_bits, NearGrid::coarse_side)];
        if (big == NearGrid::unmade) {
            const int lo[3] = {int(f[0] >> NearGrid::coarse_bits << NearGrid::coarse_bits),
                               int(f[1] >> NearGrid::coarse_bits << NearGrid::coarse_bits),
                               int(f[2] >> NearGrid::coarse_bits << NearGrid::coarse_bits)};
            big = make_list(lists, m, lo, 1 << NearGrid::coarse_bits, m.distinct, m.distinct_count);
        }
        const int lo[3] = {int(f[0] >> NearGrid::fine_bits << NearGrid::fine_bits),
                           int(f[1] >> NearGrid::fine_bits << NearGrid::fine_bits),
                           int(f[2] >> NearGrid::fine_bits << NearGrid::fine_bits)};
        const uint32_t from = big;
        // The fine box lies inside the coarse one, so a colour dropped there cannot be nearest
        // here, and the coarse list is enough to choose from.
        cell = make_list(lists, m, lo, 1 << NearGrid::fine_bits, lists.data() + from + 1, lists[from] + 1);
    }
    return cell;
}

uint32_t near_grid_cell(NearGrid& g, const ColourMap& m, const uint32_t f[3]) { return make_cell(g, g.lists, m, f); }

void near_grid_fill_part(NearGrid& g, const ColourMap& m, std::vector<uint8_t>& lists, size_t part, size_t parts)
{
    // By coarse cells of red: no two parts make the same coarse cell.
    const size_t from = part * NearGrid::coarse_side / parts, to = (part + 1) * NearGrid::coarse_side / parts;
    // One step per fine cell. Parts write to separate cells of the shared grid and each to its own
    // `lists`, so they do not touch each other's data. The grid must be fresh from near_grid_init:
    // a cell already made would be skipped and keep an offset into other lists.
    for (uint32_t r = uint32_t(from << NearGrid::coarse_bits); r < uint32_t(to << NearGrid::coarse_bits);
         r += 1 << NearGrid::fine_bits)
        for (uint32_t gr = 0; gr < 256; gr += 1 << NearGrid::fine_bits)
            for (uint32_t b = 0; b < 256; b += 1 << NearGrid::fine_bits) {
                const uint32_t f[3] = {r, gr, b};
                make_cell(g, lists, m, f);
            }
}

void near_grid_join(NearGrid& g, std::vector<uint8_t>* lists, size_t parts)
{
    g.lists.clear();
    const size_t fine_per_red = NearGrid::fine_side * NearGrid::fine_side;
    const size_t coarse_per_red = NearGrid::coarse_side * NearGrid::coarse_side;
    for (size_t part = 0; part < parts; ++part) {
        // Each part's offsets count from the start of its own lists, so they move up by what
        // stands before them. `parts` must be the number used for filling, and every part filled,
        // or the wrong cells would be shifted.
        const uint32_t base = uint32_t(g.lists.size());
        g.lists.insert(g.lists.end(), lists[part].begin(), lists[part].end());
        const size_t from = part * NearGrid::coarse_side / parts, to = (part + 1) * NearGrid::coarse_side / parts;
        for (size_t c = from * coarse_per_red; c < to * coarse_per_red; ++c)
            g.coarse[c] += base;
        const size_t per = size_t(1) << (NearGrid::coarse_bits - NearGrid::fine_bits);  // fine reds per coarse red
        for (size_t c = from * per * fine_per_red; c < to * per * fine_per_red; ++c)
            g.fine[c] += base;
    }
}

void near_grid_fill(NearGrid& g, const ColourMap& m)
{
    std::vector<uint8_t> lists;
    near_grid_fill_part(g, m, lists, 0, 1);
    near_grid_join(g, &lists, 1);
}

uint8_t nearest_exactly(const NearGrid& g, const ColourMap& m, const uint8_t* list, const uint32_t f[3],
                        const int64_t rest[3])
{
    // area |p - t|^2 = area |f - t|^2 + 2 rest . (f - t) + area |p - f|^2,
    // whose last term is the same for every t: the rest is compared, in
    // integers (area below 2^41: no overflow).
    const int n = list[0] + 1;
    int best = list[1];
    int64_t best_d = INT64_MAX;
    for (int k = 1; k <= n; ++k) {
        const uint8_t* t = m.table + 3 * list[k];
        int64_t d = 0, s = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const int64_t e = int64_t(f[ch]) - t[ch];
            s += e * e;
            d += 2 * rest[ch] * e;
        }
        d += int64_t(g.area) * s;
        if (d < best_d) {  // strictly, in index order: ties keep the lower index
            best_d = d;
            best = list[k];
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
    // Made at the first colour not in the table, so exact pictures never pay for it. The area is 1
    // because the sum looked up is a single pixel.
    if (!m.grid) {
        m.grid = std::make_unique<NearGrid>();
        near_grid_init(*m.grid, 1);
    }
    const uint64_t acc[3] = {r, g, b};
    return nearest_to_sum(*m.grid, m, acc);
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
        // Counts pixels, not colours: a repeated pixel adds the remembered result again.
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
        // Tells whether the picture's entry i has the reference's colour at i. Where it has, but
        // that colour also stands lower down, to[i] is the lower index and the entry counts as
        // moved: equal colours at 3 and 9 send 9 to 3.
        im.agrees[i] = std::memcmp(c, m.table + 3 * i, 3) == 0;
        im.moved[i] = im.agrees[i] && im.to[i] != i;
    }
}

const uint8_t* map_index_row(IndexMap& im, ColourMap& m, const uint8_t* in, size_t n, uint8_t* out)
{
    if (im.identity)
        return in;
    // Until a row uses an index whose colours disagree, rows are handed back as they are, repeats
    // included. From that row on all are mapped, so the result depends on the rows before, and
    // `out` is filled only then: callers must use the returned pointer.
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
