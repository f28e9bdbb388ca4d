// The stacking read backwards: the pixels of an edited picture put in place
// of a MIP file's images, in a copy of the file (the template) that keeps
// every other byte: the header, whatever lies before the data offset, and
// whatever follows the last image.
//
// Image k is y(k) rows of x(k) bytes, back to back from `start`, with the
// sizes of the stacking (x(k) = x(k-1) div 2, y(k) = ceil(y(k-1) / 2) + 1).
// A picture gives either every image (the stacked layout: X wide, Z rows,
// image k from its band of rows, its first x(k) columns) or the first
// image alone (X by Y), the smaller ones then made anew from it or kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/mip/header.h"
#include "formats/picture/palette_map.h"
#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"

struct MipLayout {
    int64_t X = 0, Y = 0, start = 0;
    int64_t Z = 0;  // rows of the stacked layout, or more than max_picture_side
    // Images that hold pixels (the later ones are 0 wide): width and rows.
    std::vector<int64_t> x, y;
    int64_t end = 0;  // offset behind the last image's pixels
};

// The layout of a template whose header has been judged good.
void mip_layout(const ConversionState& st, MipLayout& L);

enum class PictureLayout { every_image, first_image, neither };

PictureLayout fit_picture(const MipLayout& L, int64_t width, int64_t height);

// The sizes a picture may have, for the line that refuses another:
// "64 x 125 (every image) or 64 x 64 (the first image)".
std::string sizes_that_fit(const MipLayout& L);

// Rows of the picture, already indices of the reference table: `next`
// returns the next row of the picture's width, or null when it could not
// (its owner keeps why). Only its first `used` pixels are read (fewer in
// the fill of the every-image layout, none in its rows of fill): the rest
// need not be mapped, and are not counted in warnings.
struct IndexRows {
    const uint8_t* (*next)(void* ctx, int64_t used) = nullptr;
    void* ctx = nullptr;
};

enum class UnstackVerdict {
    ok,
    template_cut,    // the template ends before its images do
    header_changed,  // pixels that are header bytes would change
    picture_failed,  // a row did not come
    write_failed,
};

struct UnstackJob {
    const MipLayout* layout = nullptr;
    PictureLayout fit = PictureLayout::neither;  // every_image or first_image
    bool keep_smaller = false;                   // with first_image: the template's smaller images stay
    ColourMap* colours = nullptr;                // the reference table, to make smaller images through
    int64_t header_offset = -1;                  // where header_changed: the first byte that would change
    // Passes over template bytes that are replaced, without reading them
    // where it can; false where the template ends first. Null: they are read.
    bool (*pass_over)(Source& tmpl, int64_t n) = nullptr;
    // With compare, the template's bytes under the picture's pixels are read
    // and `differs` tells whether any pixel the picture gives is another
    // (smaller images made anew aside): an unedited picture leaves its
    // template as it is.
    bool compare = false;
    bool differs = false;
};

// For a picture that fits (job.fit not neither), whose width is therefore
// one a picture can have. A front end that knows the template's size
// refuses one shorter than L.end before reading any row. Reads the
// template from its first byte in `tmpl` and every row of the picture
// from `rows`, and writes the new MIP file to `out` (all handed
// on when ok). The template is read once, in order; the rows of the
// stacked layout stream; smaller images made anew are held until image 0
// has been written, a third of its size.
UnstackVerdict unstack(Source& tmpl, IndexRows rows, Sink& out, UnstackJob& job);

// The smaller images made from image 0, row by row. Each pixel of image k
// stands for the part of image 0 it covers when image 0 is scaled to image
// k's size: pixel (c, r) covers columns [c X / x(k), (c + 1) X / x(k)) and
// rows [r Y / y(k), (r + 1) Y / y(k)) of image 0, pixels there counting by
// the area they share with it (so rows, which y(k) makes more than half of
// y(k-1), share image 0's rows between them). Its colour is the table's
// nearest to the exact average of theirs, through the table (no channel
// rounded first: that picks another colour for about one pixel in eight of
// a noisy picture), ties to the lowest index. Integer weights: column
// overlaps in 1/x(k) of a pixel, row overlaps in 1/y(k).
struct Shrinker {
    const MipLayout* L = nullptr;
    ColourMap* colours = nullptr;
    int64_t j = 0;                 // rows of image 0 taken
    std::vector<uint64_t> prefix;  // R, G, B of the current image-0 row summed from its left
    struct Image {
        int64_t x = 0, y = 0;
        std::vector<uint64_t> colsum;  // x times R, G, B of the current image-0 row
        std::vector<uint64_t> acc[4];  // rows in the making, by row mod 4
        std::vector<uint8_t> pixels;   // the finished image
    };
    std::vector<Image> img;  // images 1 on
    // By the average rounded to integers (rgb + 1; 0 is an empty slot):
    // the colours that may be nearest to an average that rounds so, or
    // none where there are more (then all are compared). Made at the first
    // average that is not whole.
    struct Near {
        uint32_t key = 0;
        uint8_t n = 0;
        uint8_t index[11] = {};
    };
    static constexpr unsigned near_bits = 15;
    std::unique_ptr<Near[]> near;
};

void shrink_begin(Shrinker& s, const MipLayout& L, ColourMap& colours);
// Takes the next row of image 0 (X indices).
void shrink_row(Shrinker& s, const uint8_t* row);
// Image k (1 on), once every row of image 0 has been taken.
inline const std::vector<uint8_t>& shrunk(const Shrinker& s, size_t k) { return s.img[k - 1].pixels; }
