// Palette files read as -p reads them: the first byte picks the form
// (GIMP, JASC, Photoshop), the rest is the file. A file is taken or
// refused with one line of reason, never read past its end; a table taken
// is written in each form and read back the same.
#include <cstring>
#include <string>

#include "formats/palette/palette.h"
#include "fuzz_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const PaletteForm forms[] = {PaletteForm::gpl, PaletteForm::jasc, PaletteForm::act};
    const PaletteForm form = forms[data[0] % 3];
    // The file alone in memory of its own size, so that a read past its
    // end is the sanitizer's to see.
    Bytes file(data + 1, data + size);
    uint8_t table[colour_table_size];
    const std::string why = read_palette(form, file.data(), file.size(), table);
    FUZZ_CHECK(why.find('\n') == std::string::npos && why.find('\r') == std::string::npos,
               "a reason of more than one line: %s\n", why.c_str());
    if (!why.empty())
        return 0;
    for (PaletteForm again : forms) {
        const Bytes written = palette_file(again, table, "fuzz");
        uint8_t back[colour_table_size];
        const std::string bad = read_palette(again, written.data(), written.size(), back);
        FUZZ_CHECK(bad.empty(), "a written palette refused: %s\n", bad.c_str());
        FUZZ_CHECK(std::memcmp(back, table, sizeof back) == 0, "a written palette read back differs\n");
    }
    return 0;
}
