/*
 * Builds the fixed parts around a PCX picture's encoded rows, the 128-byte header and the marked
 * colour table behind them, and takes that table from the end of a reference picture. Size checks
 * and their messages stand apart from the header's writing, which checks nothing itself, so sizes
 * must be tested before a header is made. The table is read by positioning where the stream allows
 * it, and otherwise by reading to the end while a window of the last 769 bytes slides along. Both
 * ways give the same verdicts.
 */
#include "formats/pcx/header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

bool fits_pcx(int64_t X, int64_t Z) { return X >= 1 && X <= pcx_max_width && Z >= 1 && Z <= pcx_max_rows; }

std::string too_large_for_pcx(int64_t X, int64_t Z)
{
    // Width is tested first; a picture within the width limit is reported by its rows without
    // another test, so call this only for sizes that do not fit.
    if (X > pcx_max_width)
        return "too large for PCX: " + std::to_string(X) + " pixels wide, at most " + std::to_string(pcx_max_width);
    return "too large for PCX: " + std::to_string(Z) + " rows or more, at most " + std::to_string(pcx_max_rows);
}

std::string past_signed_pcx(int64_t X, int64_t Z)
{
    const bool wide = X > pcx_signed_max, tall = Z > pcx_signed_max;
    if (!wide && !tall)
        return "";
    std::string size = wide ? std::to_string(X) + " pixels wide" : "";
    if (tall)
        size += (wide ? " and " : "") + std::to_string(Z) + " rows high";
    return size + " (more than " + std::to_string(pcx_signed_max) +
           "): valid PCX, but some readers take the header's sizes as signed and refuse it";
}

// Low byte first; bits above the sixteenth are dropped silently.
static void put16(uint8_t* p, int64_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void make_header(uint8_t h[pcx_header_size], int64_t X, int64_t Z)
{
    std::memset(h, 0, pcx_header_size);
    h[0] = 10;  // ZSoft
    h[1] = 5;   // version 5: 256-colour table at the end
    h[2] = 1;   // run-length encoded
    h[3] = 8;   // bits per pixel
    // The last column and row are stored, not the counts: 65536 rows become 65535 and still fit,
    // while the width, stored whole as bytes per line below, must stop at 65535.
    put16(h + 8, X - 1);
    put16(h + 10, Z - 1);
    put16(h + 12, 320);
    put16(h + 14, 200);
    for (int n = 0; n < 16; ++n)
        std::memset(h + 16 + 3 * n, n, 3);
    h[65] = 1;  // planes
    put16(h + 66, X);
    put16(h + 68, 1);
    put16(h + 70, 320);
    put16(h + 72, 200);
}

bool write_header(Sink& out, int64_t X, int64_t Z)
{
    uint8_t h[pcx_header_size];
    make_header(h, X, Z);
    return put(out, h, sizeof h);
}

// A pipe cannot be positioned: it is read to its end, keeping the last
// 769 bytes, the marker's place and the table.
static TableRead read_colour_table_through(std::FILE* pal, uint8_t table[colour_table_size], bool* marked)
{
    return read_colour_table_behind(pal, nullptr, 0, table, marked);
}

TableRead read_colour_table_behind(std::FILE* pal, const uint8_t* head, size_t head_len,
                                   uint8_t table[colour_table_size], bool* marked)
{
    if (marked)
        *marked = false;
    uint8_t tail[colour_table_size + 1];
    size_t have = 0;
    if (head_len > 0) {
        // Only the end of the bytes already read can matter, at most 769 of them.
        have = std::min(head_len, sizeof tail);
        std::memcpy(tail, head + head_len - have, have);
    }
    const bool read = read_to_end(pal, [&](const uint8_t* buf, size_t n) {
        if (n >= sizeof tail) {
            std::memcpy(tail, buf + n - sizeof tail, sizeof tail);
            have = sizeof tail;
        } else {
            // Keeps just enough old bytes to fill the window: with 769 held and 100 new, the last
            // 669 move to the front and the new ones follow. The two ranges may overlap, hence
            // memmove.
            const size_t keep = std::min(have, sizeof tail - n);
            std::memmove(tail, tail + have - keep, keep);
            std::memcpy(tail + keep, buf, n);
            have = keep + n;
        }
        return true;
    });
    if (!read)
        return TableRead::failed;
    if (have < colour_table_size)
        return TableRead::too_short;
    std::memcpy(table, tail + have - colour_table_size, colour_table_size);
    // With exactly 768 bytes, tail[0] is the table's own first byte, so the length is tested
    // before the marker.
    if (marked)
        *marked = have == colour_table_size || tail[0] == colour_table_marker;
    return TableRead::ok;
}

TableRead read_colour_table(std::FILE* pal, uint8_t table[colour_table_size], bool* marked)
{
    if (marked)
        *marked = false;
    // A pipe is ESPIPE; Windows' C library says EINVAL, which positioning
    // a file at its end gives for nothing else.
    if (std::fseek(pal, 0, SEEK_END) != 0)
        return errno == ESPIPE || errno == EINVAL ? read_colour_table_through(pal, table, marked) : TableRead::failed;
    long size = std::ftell(pal);
    if (size < 0)
        return TableRead::failed;
    if (size < long(colour_table_size))
        return TableRead::too_short;
    const long from = size - long(colour_table_size);
    int marker = EOF;
    // Reading the marker leaves the stream at the table's first byte, so no second positioning is
    // needed.
    if (from > 0) {
        if (std::fseek(pal, from - 1, SEEK_SET) != 0 || (marker = std::fgetc(pal)) == EOF)
            return TableRead::failed;
    } else if (std::fseek(pal, from, SEEK_SET) != 0) {
        return TableRead::failed;
    }
    if (std::fread(table, 1, colour_table_size, pal) != colour_table_size)
        return TableRead::failed;
    if (marked)
        *marked = from == 0 || marker == colour_table_marker;
    return TableRead::ok;
}

bool write_colour_table(Sink& out, const uint8_t table[colour_table_size])
{
    return put(out, &colour_table_marker, 1) && put(out, table, colour_table_size);
}
