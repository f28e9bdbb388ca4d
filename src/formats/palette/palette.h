// Palette files as editors write them, each of 256 colours: GIMP's
// (.gpl: "GIMP Palette", optional Name: and Columns: lines, # comments,
// one "R G B name" line a colour), JASC's of Paint Shop Pro and Aseprite
// (.pal: "JASC-PAL", "0100", the count, one "R G B" line a colour, CRLF or
// LF), Photoshop's (.act: 256 colours of three bytes, perhaps followed by a
// big-endian count and transparent index of two bytes each), and a PCX
// picture of 1 x 1 pixel that carries the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pcx/header.h"

enum class PaletteForm { none, gpl, jasc, act, pcx };

// The form a name's extension stands for, in any case: .gpl, .pal (JASC's),
// .act, .pcx; none for any other.
PaletteForm palette_form_of(const std::string& name);

// The text form whose first line a file's first bytes begin, GIMP's or
// JASC's; none when they begin neither (a PCX picture, a raw table).
PaletteForm text_palette_form(const uint8_t* head, size_t n);
// Bytes enough of a file's start for text_palette_form.
constexpr size_t palette_head_size = 16;
// Text palettes are small; a file past this is no palette.
constexpr size_t palette_file_max = size_t(1) << 20;

// Reads the 256 colours of a whole file of form gpl, jasc or act into
// `table`: "" or the reason it is refused, such as "a palette of 16
// colours; 256 are needed" or "line 7: not a colour: ...".
std::string read_palette(PaletteForm form, const uint8_t* data, size_t n, uint8_t table[colour_table_size]);

// The bytes of a file of form `form` (not none) holding `table`; `title`
// is the name a text palette is shown under in the editor.
std::vector<uint8_t> palette_file(PaletteForm form, const uint8_t table[colour_table_size], const std::string& title);
