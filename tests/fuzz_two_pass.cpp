// The dialogue's two passes (stack the picture into a scratch file, then
// encode the scratch file) against the command line's one pass: the same
// PCX file to the byte, and the scratch file the rules' stacked picture.
#include "fuzz_rules.h"
#include "formats/pcx/bands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzConversion c;
    if (!fuzz_conversion(data, size, c))
        return 0;
    const ConversionState& st = c.st;
    uint8_t table[colour_table_size];
    fuzz_table(table);

    const Bytes a = fuzz_one_pass(c, table);

    // The scratch file's sink may hold less than a row: stacking writes
    // through put(), which takes any room.
    MemorySink scratch;
    memory_sink(scratch, size > 2 ? size_t(data[2]) + 1 : 1);
    Source in = memory_source(c.pixels, c.pixel_bytes);
    ProgressCheck stacking;
    FUZZ_CHECK(stack(in, scratch.s, st, progress_to(stacking)), "a write to memory failed");
    FUZZ_CHECK(drain(scratch.s), "a write to memory failed");
    FUZZ_CHECK(stacking.last == (scratch.bytes.empty() ? 0 : 100), "stacking's progress ended at %d", stacking.last);
    FUZZ_CHECK(scratch.bytes == rules_stack(c.pixels, c.pixel_bytes, st), "scratch file of %zu bytes differs",
               scratch.bytes.size());

    MemorySink two;
    memory_sink(two, c.sink_cap);
    Source back = memory_source(scratch.bytes.data(), scratch.bytes.size());
    ProgressCheck encoding;
    FUZZ_CHECK(write_header(two.s, st.X, st.Z) &&
                   encode(back, two.s, st, progress_to(encoding), band_plan(st.X, st.Z)) &&
                   write_colour_table(two.s, table) && drain(two.s),
               "a write to memory failed");
    FUZZ_CHECK(encoding.last == 100, "encoding's progress ended at %d", encoding.last);
    FUZZ_CHECK(back.avail == 0, "%zu bytes of the scratch file not encoded", back.avail);

    const Bytes& b = two.bytes;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    FUZZ_CHECK(a.size() == b.size() && i == a.size(),
               "two passes differ from one at byte %zu (one pass %zu bytes, two %zu; X %d, Z %lld)", i, a.size(),
               b.size(), st.X, (long long)st.Z);
    return 0;
}
