/*
 * Reads and writes palettes of 256 colours, and tells their form from a name or from a file's
 * first bytes. Reading goes from read_palette to one reader a form; text is first split by
 * lines_of into views of the caller's bytes, which must outlive them, and each line is then
 * consumed number by number. A reader answers with an empty string or the reason it refuses. It
 * may have filled part of the table by then, so the table counts only after an empty answer.
 * Writing builds the whole file in memory, in palette_file.
 */
#include "formats/palette/palette.h"

#include <cstdio>
#include <cstring>
#include <string_view>

static const char gimp_first[] = "GIMP Palette";
static const char jasc_first[] = "JASC-PAL";
constexpr size_t act_size = colour_table_size;
constexpr size_t act_counted_size = colour_table_size + 4;  // the count and the transparent index behind

// Letters A to Z only, whatever the locale.
static char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

PaletteForm palette_form_of(const std::string& name)
{
    const size_t dot = name.rfind('.');
    const size_t slash = name.find_last_of("/\\");
    // A dot before the last slash belongs to a directory: "a.gpl/b" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return PaletteForm::none;
    std::string ext;
    for (char c : name.substr(dot + 1))
        ext += lower(c);
    return ext == "gpl"   ? PaletteForm::gpl
           : ext == "pal" ? PaletteForm::jasc
           : ext == "act" ? PaletteForm::act
           : ext == "pcx" ? PaletteForm::pcx
                          : PaletteForm::none;
}

// A UTF-8 byte order mark, which some editors put before the first line.
static size_t bom_length(const uint8_t* p, size_t n)
{
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

static bool begins(const uint8_t* p, size_t n, const char* word)
{
    // The length is tested first, so a short head is not read past its end.
    const size_t len = std::strlen(word);
    return n >= len && std::memcmp(p, word, len) == 0;
}

PaletteForm text_palette_form(const uint8_t* head, size_t n)
{
    // Only the start of the line is compared here: "GIMP Palette 2" passes, while read_gimp wants
    // the whole line to match.
    const size_t bom = bom_length(head, n);
    if (begins(head + bom, n - bom, gimp_first))
        return PaletteForm::gpl;
    if (begins(head + bom, n - bom, jasc_first))
        return PaletteForm::jasc;
    return PaletteForm::none;
}

static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The file's lines, each without its line end and trailing blanks: LF and
// CRLF alike.
static std::vector<std::string_view> lines_of(const uint8_t* data, size_t n)
{
    const size_t bom = bom_length(data, n);
    std::string_view text(reinterpret_cast<const char*>(data) + bom, n - bom);
    std::vector<std::string_view> lines;
    // Empty lines are kept, so that an index here plus one is the line number an editor shows. A
    // line end at the very end of the text adds no line: "a\n" gives one.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Cuts the front only: lines_of has already cut the back.
static std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    return s;
}

// A number 0 to 255 at the start of `s` (after blanks), consumed.
static bool take_level(std::string_view& s, uint8_t& v)
{
    s = trimmed(s);
    size_t i = 0;
    unsigned n = 0;
    // Stops once past 255, so n reaches 2559 at most (255 and then a 9) and a long run of digits
    // cannot overflow it.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n <= 255)
        n = n * 10 + unsigned(s[i++] - '0');
    // The number must end at a blank or at the end of the line: "12" is taken, "12a" and "256" are
    // refused. On refusal v keeps its value.
    if (i == 0 || n > 255 || (i < s.size() && !blank(s[i])))
        return false;
    v = uint8_t(n);
    s.remove_prefix(i);
    return true;
}

// "R G B" at the start of a line, consumed.
static bool take_colour(std::string_view& s, uint8_t* rgb)
{
    // Left to right, each call going on where the last stopped; on failure the levels before the
    // bad one are already stored.
    return take_level(s, rgb[0]) && take_level(s, rgb[1]) && take_level(s, rgb[2]);
}

static std::string colours(size_t n) { return std::to_string(n) + (n == 1 ? " colour" : " colours"); }

static std::string count_refused(size_t n) { return "a palette of " + colours(n) + "; 256 are needed"; }

// Takes an index from 0 and shows it from 1.
static std::string on_line(size_t i, const std::string& what) { return "line " + std::to_string(i + 1) + ": " + what; }

static std::string read_gimp(const std::vector<std::string_view>& lines, uint8_t table[colour_table_size])
{
    if (lines.empty() || lines[0] != gimp_first)
        return "not a GIMP palette: its first line is not 'GIMP Palette'";
    size_t count = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view s = trimmed(lines[i]);
        if (s.empty() || s[0] == '#')
            continue;
        // What GIMP writes before the colours: the palette's name and how
        // many columns it shows.
        if (count == 0 && (s.substr(0, 5) == "Name:" || s.substr(0, 8) == "Columns:"))
            continue;
        uint8_t rgb[3];
        // What is left in s after the three numbers is the colour's name, which is ignored.
        if (!take_colour(s, rgb))
            return on_line(i, "not a colour: three numbers 0 to 255 (R G B), then its name if any");
        // Colours past the table's end are counted but not stored, so that the refusal can tell
        // how many there are.
        if (count < 256)
            std::memcpy(table + 3 * count, rgb, 3);
        ++count;
    }
    return count == 256 ? "" : count_refused(count);
}

static std::string read_jasc(const std::vector<std::string_view>& lines, uint8_t table[colour_table_size])
{
    if (lines.empty() || lines[0] != jasc_first)
        return "not a JASC palette: its first line is not 'JASC-PAL'";
    if (lines.size() < 2 || trimmed(lines[1]) != "0100")
        return on_line(1, "not version 0100 of the JASC palette");
    // A missing third line becomes an empty one, refused below for having no digits.
    std::string_view c = lines.size() < 3 ? std::string_view() : trimmed(lines[2]);
    size_t count = 0, digits = 0;
    // Stops at six significant digits, so count cannot overflow. A longer number leaves digits
    // short of the line's length and is refused as no count; 100000 is refused for its size.
    for (; digits < c.size() && c[digits] >= '0' && c[digits] <= '9' && count < 100000; ++digits)
        count = count * 10 + size_t(c[digits] - '0');
    if (digits == 0 || digits != c.size())
        return on_line(2, "not a count of colours");
    if (count != 256)
        return count_refused(count);
    size_t got = 0, i = 3;
    for (; i < lines.size(); ++i) {
        std::string_view s = trimmed(lines[i]);
        if (s.empty())
            continue;
        // Tested before the line is parsed: it keeps the copy below inside the table, and whatever
        // follows the last colour, unless blank, is refused.
        if (got == 256)
            return on_line(i, "more colours than the 256 its count says");
        // "10 20 30 255" is taken and its 255 dropped; a fifth number, or a fourth above 255,
        // refuses the line.
        uint8_t rgb[3], alpha;
        // Some writers add an alpha level, which the table has no room for.
        if (!take_colour(s, rgb) || (!trimmed(s).empty() && (!take_level(s, alpha) || !trimmed(s).empty())))
            return on_line(i, "not a colour: three numbers 0 to 255 (R G B)");
        std::memcpy(table + 3 * got++, rgb, 3);
    }
    if (got < 256)
        return "the file ends after " + colours(got) + " of the 256 its count says";
    return "";
}

static std::string read_act(const uint8_t* data, size_t n, uint8_t table[colour_table_size])
{
    if (n != act_size && n != act_counted_size)
        return "not a Photoshop colour table: " + std::to_string(n) + " bytes, where one has 768 or 772";
    if (n == act_counted_size) {
        // High byte first: bytes 1 and 0 make 256.
        const size_t count = size_t(data[act_size]) << 8 | data[act_size + 1];
        if (count != 256)
            return count > 256 ? "not a Photoshop colour table: it counts " + colours(count) + ", more than fit"
                               : count_refused(count);
    }
    // Reached only once size and count are good, so a refused file leaves the table as it was.
    std::memcpy(table, data, colour_table_size);
    return "";
}

std::string read_palette(PaletteForm form, const uint8_t* data, size_t n, uint8_t table[colour_table_size])
{
    switch (form) {
    case PaletteForm::gpl: return read_gimp(lines_of(data, n), table);
    case PaletteForm::jasc: return read_jasc(lines_of(data, n), table);
    case PaletteForm::act: return read_act(data, n, table);
    // A PCX picture is not read here and gets the same refusal as no form at all.
    case PaletteForm::none:
    case PaletteForm::pcx: break;
    }
    return "not a palette file";
}

static void append(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::vector<uint8_t> palette_file(PaletteForm form, const uint8_t table[colour_table_size], const std::string& title)
{
    std::vector<uint8_t> out;
    // The longest line, "255 255 255", a tab, "Index 255" and the line end, takes 22 characters
    // and the closing zero.
    char line[40];
    switch (form) {
    case PaletteForm::gpl: {
        // The title on one line, whatever the name it comes from holds.
        std::string name;
        // A line end in the title would start a new line that reads as a bad colour. The cast
        // keeps bytes from 0x80 up, as in UTF-8, from comparing as negative where char is signed
        // and turning into underscores.
        for (char c : title)
            name += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '_' : c;
        append(out, std::string(gimp_first) + "\nName: " + name + "\nColumns: 16\n#\n");
        for (int i = 0; i < 256; ++i) {
            std::snprintf(line, sizeof line, "%3d %3d %3d\tIndex %d\n", table[3 * i], table[3 * i + 1],
                          table[3 * i + 2], i);
            append(out, line);
        }
        break;
    }
    case PaletteForm::jasc:
        // Its editors' own system's line ends.
        append(out, std::string(jasc_first) + "\r\n0100\r\n256\r\n");
        for (int i = 0; i < 256; ++i) {
            std::snprintf(line, sizeof line, "%d %d %d\r\n", table[3 * i], table[3 * i + 1], table[3 * i + 2]);
            append(out, line);
        }
        break;
    // The short form, without a count, which read_act takes as well.
    case PaletteForm::act: out.assign(table, table + colour_table_size); break;
    case PaletteForm::pcx: {
        // The order matters: header, pixel data, marker, table, since readers look for the marker
        // just before the last 768 bytes.
        uint8_t h[pcx_header_size];
        make_header(h, 1, 1);
        out.assign(h, h + pcx_header_size);
        out.push_back(0);  // the one pixel, colour 0: below 192, a byte of its own
        out.push_back(colour_table_marker);
        out.insert(out.end(), table, table + colour_table_size);
        break;
    }
    case PaletteForm::none: break;
    }
    return out;
}
