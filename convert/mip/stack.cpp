/*
 * Turns the images into rows of one width: total_rows counts them, stack_begin sets the state to
 * image 0, and stack_row then yields one row a call, which stack writes out until none is left.
 */
#include "mip/stack.h"

#include <cstring>
#include <vector>

// 64 rows give 33, then 18; the count settles at 2 and never falls to 0.
static int64_t next_rows(int64_t y) { return (y + 1) / 2 + 1; }

void total_rows(ConversionState& st, int64_t cap)
{
    st.Z = st.Y;
    int64_t y = st.Y;
    for (int64_t k = 1; k < st.img && st.Z <= cap; ++k) {
        y = next_rows(y);
        st.Z += y;
    }
}

void stack_begin(Stacker& s, std::FILE* in, const ConversionState& st)
{
    s = Stacker{};
    s.in = in;
    s.X = st.X;
    s.img = st.img;
    s.x = st.X;
    s.y = st.Y;
}

bool stack_row(Stacker& s, uint8_t* row)
{
    if (s.row == s.y) {
        ++s.k;
        s.x /= 2;
        s.y = next_rows(s.y);
        s.row = 0;
    }
    if (!(s.k < s.img))
        return false;
    // Once x has been halved to 0 nothing is read, and the whole row is 255s.
    size_t got = s.x > 0 ? std::fread(row, 1, size_t(s.x), s.in) : 0;
    std::memset(row + got, 255, size_t(s.X) - got);
    ++s.row;
    return true;
}

bool stack(std::FILE* in, std::FILE* out, const ConversionState& st, Progress p)
{
    Stacker s;
    stack_begin(s, in, st);
    ProgressMeter meter{p, st.Z};
    std::vector<uint8_t> row(size_t(st.X));
    int64_t done = 0;
    while (stack_row(s, row.data())) {
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size())
            return false;
        progress_rows(meter, ++done);
    }
    return true;
}
