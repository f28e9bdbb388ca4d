// An edited picture's rows as indices of the reference table: a PCX or PNG
// reader with the colour mapping behind it, as the unstacking takes them.
#pragma once

#include <vector>

#include "formats/mip/unstack.h"
#include "formats/picture/palette_map.h"
#include "formats/pcx/read.h"
#include "formats/png/read.h"

struct PictureRows {
    PcxReader* pcx = nullptr;
    PngReader* png = nullptr;
    ColourMap* colours = nullptr;
    IndexMap indices;          // for an indexed picture
    std::vector<uint8_t> rgb;  // a PCX row of R, G, B
    std::vector<uint8_t> row;  // the row given
    PictureError err;          // why a row did not come
};

// `colours` holds the reference table; the pixels not matched exactly are
// counted in it.
void picture_rows_pcx(PictureRows& p, PcxReader& pcx, ColourMap& colours);
void picture_rows_png(PictureRows& p, PngReader& png, ColourMap& colours);

IndexRows index_rows(PictureRows& p);
