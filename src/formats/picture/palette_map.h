// Colours of an edited picture put back into the reference table's
// indices. A colour the table holds keeps its index (the lowest, where the
// table repeats a colour); any other takes the nearest colour of the table,
// by Euclidean distance in RGB, ties to the lowest index, and is counted so
// that the front end can warn once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/pcx/header.h"

// The colours that can be nearest to a point, by the cell of RGB space it
// lies in: cells 8 units a side, each with the list of colours nearest to
// some point of it (those no farther from the cell at their nearest than
// the best colour is at its farthest), in index order, each colour of the
// table once (its lowest index). Made cell by cell as points come, from
// cells 32 a side made the same way from the whole table, so that a
// picture of few colours makes few: one cell costs a microsecond, the
// whole grid some milliseconds. A list is a few colours, most often one.
struct NearGrid {
    static constexpr unsigned fine_bits = 3, coarse_bits = 5;
    static constexpr size_t fine_side = 256 >> fine_bits, coarse_side = 256 >> coarse_bits;
    static constexpr uint32_t unmade = UINT32_MAX;
    // Per cell: where its list is in `lists` (its length less one, then
    // its indices), or unmade.
    std::unique_ptr<uint32_t[]> fine, coarse;
    std::vector<uint8_t> lists;
    // Sums are divided by `area` (see nearest_to_sum), through its inverse.
    uint64_t area = 1;
    double inverse = 1;
};

struct ColourMap {
    uint8_t table[colour_table_size] = {};
    // The table's colours, for exact matches: open addressing on rgb + 1
    // (0 is an empty slot).
    static constexpr size_t exact_slots = 1024;
    uint32_t exact_key[exact_slots] = {};
    uint8_t exact_index[exact_slots] = {};
    // Each colour of the table once, at its lowest index, in index order:
    // the only ones that can be nearest.
    uint8_t distinct[256] = {};
    int distinct_count = 0;
    double real[colour_table_size] = {};  // the table, to compare in floating point
    // For colours the table lacks. Made at the first such colour: a
    // picture of the table's colours never needs it.
    std::unique_ptr<NearGrid> grid;
    int64_t inexact = 0;  // pixels mapped so far that had no exact match
    // Pixels of an indexed picture whose index held their colour in the
    // reference table too, given another index of that colour (the lowest,
    // where the table repeats it) since the picture was mapped by colour.
    int64_t moved = 0;
};

void colour_map_init(ColourMap& m, const uint8_t table[colour_table_size]);

// The index for a colour, and whether the table holds it exactly. Nothing
// is counted.
uint8_t nearest_index(ColourMap& m, uint8_t r, uint8_t g, uint8_t b, bool& exact);

// A grid for sums divided by `area` (1 for colours themselves), ready for
// colours of `m`'s table; its cells are made as they are asked for.
void near_grid_init(NearGrid& g, uint64_t area);

// Every cell made at once: a grid that threads may then ask together,
// since nothing is made any more.
void near_grid_fill(NearGrid& g, const ColourMap& m);
// The same by parts on threads at once, part of parts (at most
// coarse_side of them), each its lists in `lists`, on a grid just made;
// then the parts' lists joined into the grid's.
void near_grid_fill_part(NearGrid& g, const ColourMap& m, std::vector<uint8_t>& lists, size_t part, size_t parts);
void near_grid_join(NearGrid& g, std::vector<uint8_t>* lists, size_t parts);

// The list of the cell of the point f (its channels' whole parts), made
// where it is not yet: where it is in the grid's lists.
uint32_t near_grid_cell(NearGrid& g, const ColourMap& m, const uint32_t f[3]);
// Of the colours of `list`, the nearest to f + rest / area, in integers.
uint8_t nearest_exactly(const NearGrid& g, const ColourMap& m, const uint8_t* list, const uint32_t f[3],
                        const int64_t rest[3]);

// The table's nearest colour to the point acc / area (area as given to
// near_grid_init, acc[c] at most 255 area, area below 2^41), by exact
// distance, ties to the lowest index: the nearest colour to an average,
// not to its rounding. One grid per thread: it grows as it is asked,
// unless filled. Here, since a smaller image asks it for every pixel.
inline uint8_t nearest_to_sum(NearGrid& g, const ColourMap& m, const uint64_t acc[3])
{
    const uint64_t area = g.area;
    uint32_t f[3];    // the point's whole part
    int64_t rest[3];  // acc - area f: area times the part past f
    double p[3];      // the point, near enough to tell colours apart that are not about as near
    for (int ch = 0; ch < 3; ++ch) {
        // Through the inverse, off by one at most, then made exact.
        p[ch] = double(int64_t(acc[ch])) * g.inverse;
        uint64_t q = uint64_t(int64_t(p[ch]));
        if (q * area > acc[ch])
            --q;
        else if ((q + 1) * area <= acc[ch])
            ++q;
        f[ch] = uint32_t(q);
        rest[ch] = int64_t(acc[ch] - q * area);
    }
    const size_t side = NearGrid::fine_side;
    const unsigned bits = NearGrid::fine_bits;
    uint32_t cell = g.fine[((f[0] >> bits) * side + (f[1] >> bits)) * side + (f[2] >> bits)];
    if (cell == NearGrid::unmade)
        cell = near_grid_cell(g, m, f);
    const uint8_t* list = g.lists.data() + cell;
    const int n = list[0] + 1;
    if (n == 1)
        return list[1];
    // In floating point first: the squares are below 2^18 and off by far
    // less than 2^-20, so a colour nearer than every other by more than
    // that is the nearest. Others, about as near, are compared exactly.
    double first = 1e300, second = 1e300;
    int best = list[1];
    for (int k = 1; k <= n; ++k) {
        const double* t = m.real + 3 * list[k];
        const double e0 = p[0] - t[0], e1 = p[1] - t[1], e2 = p[2] - t[2];
        const double d = e0 * e0 + e1 * e1 + e2 * e2;
        if (d < first) {
            second = first;
            first = d;
            best = list[k];
        } else if (d < second) {
            second = d;
        }
    }
    if (second - first > 1.0 / (1 << 20))
        return uint8_t(best);
    return nearest_exactly(g, m, list, f, rest);
}

// `n` pixels of three bytes (R, G, B) to indices, counting the inexact.
void map_rgb_row(ColourMap& m, const uint8_t* rgb, size_t n, uint8_t* out);

// An indexed picture with a table of its own. While every index its
// pixels use holds the reference's colour there (`agrees`), the indices
// pass as they are, whatever the table's length; from the first row with
// an index that does not, the picture is mapped by colour (`mapping`):
// each index to the reference's index of its colour, or the nearest.
// Where the tables are equal (`identity`) nothing need be looked at.
struct IndexMap {
    uint8_t to[256] = {};
    bool inexact[256] = {};
    bool moved[256] = {};  // agrees, yet `to` is another index of the colour
    bool agrees[256] = {};
    bool identity = false;
    bool mapping = false;
};

// `entries` of `picture_table` are the picture's (a PNG palette may hold
// fewer than 256); an index past them is never given.
void index_map_init(IndexMap& im, ColourMap& m, const uint8_t picture_table[colour_table_size], int entries = 256);

// The first `n` indices of a row of the picture to the reference's,
// counting in `m` the inexact and the moved: `in` itself while the
// indices agree, else `out` (which may be `in`).
const uint8_t* map_index_row(IndexMap& im, ColourMap& m, const uint8_t* in, size_t n, uint8_t* out);
