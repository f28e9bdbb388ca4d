// A ZSoft PCX file of version 5, 8 bits per pixel, one plane:
//
//   offset 0          128-byte header
//   offset 128        Z run-length encoded rows of X pixels
//   end - 769         12, the colour table marker
//   end - 768         256 colours of three bytes: the last 768 bytes of the
//                     reference picture
//
// The header, two-byte fields little-endian:
//   0 manufacturer 10, 1 version 5, 2 encoding 1, 3 bits per pixel 8,
//   4 Xmin 0, 6 Ymin 0, 8 Xmax X-1, 10 Ymax Z-1, 12 resolution 320 x 200,
//   16 a 16-colour table of greys (n, n, n for n = 0..15), 64 reserved 0,
//   65 planes 1, 66 bytes per line X, 68 palette info 1,
//   70 screen size 320 x 200, 74 filler of 54 zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/sink.h"

constexpr size_t pcx_header_size = 128;
constexpr size_t colour_table_size = 768;
constexpr uint8_t colour_table_marker = 12;

// Xmax and bytes per line are 16 bits wide, and so is Ymax.
constexpr int64_t pcx_max_width = 65535;
constexpr int64_t pcx_max_rows = 65536;

bool fits_pcx(int64_t X, int64_t Z);
// Why a picture that does not fit does not, for a message.
std::string too_large_for_pcx(int64_t X, int64_t Z);

// Sizes past this are legal, but some readers take the header's 16-bit
// fields as signed and refuse them.
constexpr int64_t pcx_signed_max = 32767;
// For a warning: what of a picture that fits is past pcx_signed_max, and
// what that means; "" when nothing is.
std::string past_signed_pcx(int64_t X, int64_t Z);

void make_header(uint8_t h[pcx_header_size], int64_t X, int64_t Z);

// Writes the 128-byte header. False when the write failed.
bool write_header(Sink& out, int64_t X, int64_t Z);

enum class TableRead { ok, too_short, failed };

// Takes the colour table from the reference picture: its last 768 bytes.
// `marked`, when given, tells whether they are known to be a table: the
// byte before them is the marker, as in a 256-colour PCX, or there is no
// byte before them, as in the raw table of a .pal or .lmp file. The table
// is taken either way.
TableRead read_colour_table(std::FILE* pal, uint8_t table[colour_table_size], bool* marked = nullptr);

// The same of a stream that cannot be positioned, whose first `head_len`
// bytes, `head`, have been read from it already.
TableRead read_colour_table_behind(std::FILE* pal, const uint8_t* head, size_t head_len,
                                   uint8_t table[colour_table_size], bool* marked = nullptr);

// Writes the marker and the colour table. False when a write failed.
bool write_colour_table(Sink& out, const uint8_t table[colour_table_size]);
