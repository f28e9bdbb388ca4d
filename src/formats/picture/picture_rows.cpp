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
    p = PictureRows{};
    p.png = &png;
    p.colours = &colours;
    p.row.resize(size_t(png.pic.width));
}

static const uint8_t* next_row(void* ctx)
{
    PictureRows& p = *static_cast<PictureRows*>(ctx);
    const size_t W = p.row.size();
    if (p.pcx) {
        const uint8_t* r = pcx_row(*p.pcx, p.rgb.data(), p.err);
        if (!r) {
            if (!failed(p.err))
                p.err = picture_error(PictureVerdict::malformed, "more rows asked for than the picture has");
            return nullptr;
        }
        if (p.pcx->h.info.indexed && p.indices.identity)
            return r;  // the reference table: the indices as they are, uncopied
        if (p.pcx->h.info.indexed)
            map_index_row(p.indices, *p.colours, r, W, p.row.data());
        else
            map_rgb_row(*p.colours, r, W, p.row.data());
        return p.row.data();
    }
    const uint8_t* r = png_row(*p.png, p.err);
    if (!r) {
        if (!failed(p.err))
            p.err = picture_error(PictureVerdict::malformed, "more rows asked for than the picture has");
        return nullptr;
    }
    map_rgb_row(*p.colours, r, W, p.row.data());
    return p.row.data();
}

IndexRows index_rows(PictureRows& p) { return IndexRows{next_row, &p}; }
