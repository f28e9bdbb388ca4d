/*
 * Walks the series of shrinking images, either to size the stacked picture or to produce its rows.
 * For the latter, stack_begin resets the Stacker, then each stack_row call takes pixels through
 * stack_row_pixels and fills up the width. Z must be set by total_rows before stack runs, which
 * gives it to the progress meter.
 */
#include "formats/mip/stack.h"

#include <cstring>
#include <vector>

// From 10 rows: 6, 4, 3, 3 and so on; it does not reach 0, unlike the width.
static int64_t next_rows(int64_t y) { return (y + 1) / 2 + 1; }

std::vector<ImageSize> image_sizes(const ConversionState& st)
{
    std::vector<ImageSize> sizes;
    int64_t x = st.X, y = st.Y;
    for (int64_t k = 0; k < st.img && x > 0; ++k) {
        sizes.push_back({x, y});
        x /= 2;
        y = next_rows(y);
    }
    return sizes;
}

void total_rows(ConversionState& st, int64_t cap)
{
    st.Z = st.Y;
    int64_t y = st.Y;
    for (int64_t k = 1; k < st.img && st.Z <= cap; ++k) {
        y = next_rows(y);
        st.Z += y;
    }
}

void stack_begin(Stacker& s, Source& in, const ConversionState& st)
{
    s = Stacker{};
    s.in = &in;
    s.X = st.X;
    s.img = st.img;
    s.x = st.X;
    s.y = st.Y;
}

const uint8_t* stack_row_pixels(Stacker& s, uint8_t* spare, size_t& got)
{
    got = 0;
    if (s.row == s.y) {
        ++s.k;
        s.x /= 2;
        s.y = next_rows(s.y);
        s.row = 0;
    }
    if (!(s.k < s.img))
        return nullptr;
    ++s.row;
    // An image whose width has halved to 0 still yields its rows, entirely of fill.
    const uint8_t* row = s.x > 0 ? take(*s.in, size_t(s.x), spare, got) : spare;
    if (s.x > 0)
        s.missing += s.x - int64_t(got);
    return row;
}

const uint8_t* stack_row(Stacker& s, uint8_t* spare)
{
    size_t got = 0;
    const uint8_t* row = stack_row_pixels(s, spare, got);
    if (!row || got == size_t(s.X))
        return row;
    // Pixels lying in the source's own memory are copied out before the fill is added.
    if (row != spare)
        std::memcpy(spare, row, got);
    std::memset(spare + got, 255, size_t(s.X) - got);
    return spare;
}

bool stack(Source& in, Sink& out, const ConversionState& st, Progress p)
{
    Stacker s;
    stack_begin(s, in, st);
    ProgressMeter meter{p, st.Z};
    std::vector<uint8_t> spare(size_t(st.X));
    int64_t done = 0;
    while (const uint8_t* row = stack_row(s, spare.data())) {
        if (!put(out, row, spare.size()))
            return false;
        progress_rows(meter, ++done);
    }
    return true;
}
