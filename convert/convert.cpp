#include "convert.h"

#include "mip/stack.h"
#include "pcx/rle.h"

bool write_pcx(std::FILE* in, std::FILE* out, const ConversionState& st,
               const uint8_t table[colour_table_size], Progress p)
{
    Stacker s;
    stack_begin(s, in, st);
    auto next_row = [&s](uint8_t* row) { return stack_row(s, row) ? size_t(s.X) : 0; };
    return write_header(out, st.X, st.Z) && encode_rows(next_row, st.X, st.Z, out, p) &&
           write_colour_table(out, table);
}
