// The one-pass conversion on any bytes as a MIP file: the PCX file that
// write_pcx makes must be the rules' file to the byte, and its rows must
// decode to the stacked picture.
#include <cstring>

#include "fuzz_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzConversion c;
    if (!fuzz_conversion(data, size, c))
        return 0;
    const ConversionState& st = c.st;
    uint8_t table[colour_table_size];
    fuzz_table(table);

    const Bytes file = fuzz_one_pass(c, table);

    // Every image exported has its rows, the first one always.
    const Bytes stacked = rules_stack(c.pixels, c.pixel_bytes, st);
    FUZZ_CHECK(int64_t(stacked.size()) == int64_t(st.X) * st.Z, "stacked %zu", stacked.size());
    const Bytes rows = rules_encode_picture(stacked, st.X, st.Z);

    FUZZ_CHECK(file.size() == pcx_header_size + rows.size() + 1 + colour_table_size,
               "file of %zu bytes, rows of %zu expected (X %d, Z %lld)", file.size(), rows.size(), st.X,
               (long long)st.Z);
    uint8_t header[pcx_header_size];
    make_header(header, st.X, st.Z);
    FUZZ_CHECK(std::memcmp(file.data(), header, pcx_header_size) == 0, "header differs");
    const uint8_t* enc = file.data() + pcx_header_size;
    for (size_t i = 0; i < rows.size(); ++i)
        FUZZ_CHECK(enc[i] == rows[i], "encoded byte %zu is %d, the rules give %d (X %d, Z %lld)", i, enc[i], rows[i],
                   st.X, (long long)st.Z);
    FUZZ_CHECK(enc[rows.size()] == colour_table_marker, "no marker");
    FUZZ_CHECK(std::memcmp(enc + rows.size() + 1, table, colour_table_size) == 0, "colour table differs");

    Bytes decoded;
    const char* why = "";
    FUZZ_CHECK(rules_decode(enc, rows.size(), st.X, st.Z, decoded, why), "rows do not decode: %s", why);
    Bytes whole = stacked;
    whole.resize(size_t(st.X) * size_t(st.Z), 255);
    FUZZ_CHECK(decoded == whole, "rows decode to another picture");
    return 0;
}
