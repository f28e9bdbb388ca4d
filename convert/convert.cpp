/*
 * Joins the parts of a PCX file in order: header, rows pulled one by one from the Stacker, colour
 * table, drain; the first failure skips the rest.
 */
#include "convert.h"

#include "mip/stack.h"
#include "pcx/bands.h"

bool write_pcx(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
               Progress p, int64_t* missing, ThreadBudget* threads)
{
    Stacker s;
    stack_begin(s, in, st);
    auto next_row = [&s](uint8_t* spare, size_t& got) {
        const uint8_t* row = stack_row(s, spare);
        got = row ? size_t(s.X) : 0;
        return row;
    };
    bool ok = write_header(out, st.X, st.Z) &&
              encode_rows(next_row, st.X, st.Z, out, p, band_plan(st.X, st.Z, threads), &in) &&
              write_colour_table(out, table) && drain(out);
    // Set on failure too, when the rows may be incomplete.
    if (missing)
        *missing = s.missing;
    return ok;
}
