/*
 * Binds a PCX or PNG reader to a colour map and serves its rows as reference indices through one
 * callback. Reader, map and PictureRows are held by pointer, so they must outlive the IndexRows
 * handed out.
 */
#include "formats/picture/picture_rows.h"

void picture_rows_pcx(PictureRows& p, PcxReader& pcx, ColourMap& colours)
{
    p = PictureRows{};
    p.pcx = &pcx;
    p.colours = &colours;
    const PictureInfo& info = pcx.h.info;
    if (info.indexed)
        index_map_init(p.indices, colours, info.table);
    else
        p.rgb.resize(size_t(info.width) * 3);
    p.row.resize(size_t(info.width));
}

void picture_rows_png(PictureRows& p, PngReader& png, ColourMap& colours)
{
    // Clears `pcx` too: next_row reads from the PCX reader whenever that pointer is set.
    p = PictureRows{};
    p.png = &png;
    p.colours = &colours;
    if (png.pic.indexed)
        index_map_init(p.indices, colours, png.pic.table, png.colours);
    p.row.resize(size_t(png.pic.width));
}

static const uint8_t* next_row(void* ctx, int64_t used)
{
    PictureRows& p = *static_cast<PictureRows*>(ctx);
    const uint8_t* r = p.pcx ? pcx_row(*p.pcx, p.rgb.data(), p.err) : png_row(*p.png, p.err);
    if (!r) {
        // png_row past the last row returns null with no error set; the caller still needs a
        // reason.
        if (!failed(p.err))
            p.err = picture_error(PictureVerdict::malformed, "more rows asked for than the picture has");
        return nullptr;
    }
    const PictureInfo& info = p.pcx ? p.pcx->h.info : p.png->pic;
    // Fill is never looked at: an index there decides nothing, a colour
    // there is not counted.
    const size_t n = size_t(used);
    // This may return the reader's own row `r`, not p.row.
    if (info.indexed)
        return map_index_row(p.indices, *p.colours, r, n, p.row.data());
    map_rgb_row(*p.colours, r, n, p.row.data());
    return p.row.data();
}

IndexRows index_rows(PictureRows& p) { return IndexRows{next_row, &p}; }
