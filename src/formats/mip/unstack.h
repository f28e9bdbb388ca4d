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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/mip/header.h"
#include "formats/picture/palette_map.h"
#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"
#include "core/thread_budget.h"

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
    scratch_failed,  // the scratch file of the smaller images could not be written or read back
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
    // Threads that make the smaller images beside the one that runs the
    // job, drawn from `threads` (all that are wanted without one).
    ThreadBudget* threads = nullptr;
    unsigned shrink_threads = 0;
    // A smaller image made anew of more bytes than this is written to a
    // scratch file while image 0 is, and read back after it; one of fewer
    // (or any, where no scratch file can be made) is held.
    int64_t hold_smaller = int64_t(1) << 20;
    int64_t shrink_batch = 0;  // rows of image 0 handed to the bands at a time; 0: about half a MiB of them
    int scratch_err = 0;       // where scratch_failed: why
    // With compare, the template's bytes under the picture's pixels are read
    // and `differs` tells whether any pixel the picture gives is another
    // (smaller images made anew aside): an unedited picture leaves its
    // template as it is.
    bool compare = false;
    bool differs = false;
};

// The picture's rows as a layout reads them: image k's band of rows,
// then the next's (with `every_image`), each row's first x(k) bytes.
struct LayoutRows {
    const MipLayout* layout = nullptr;
    PictureLayout fit = PictureLayout::neither;
    size_t k = 0;  // the image of the next row
    int64_t in_image = 0;
};
// How many of the next row's first bytes are pixels of an image, moving on
// a row: 0 for the fill below the images, and for every row past them.
int64_t next_row_used(LayoutRows& w);

// For a picture that fits (job.fit not neither), whose width is therefore
// one a picture can have. A front end that knows the template's size
// refuses one shorter than L.end before reading any row. Reads the
// template from its first byte in `tmpl` and every row of the picture
// from `rows`, and writes the new MIP file to `out` (all handed
// on when ok). The template is read once, in order; the rows stream;
// smaller images made anew wait for image 0 to be written, held or in
// scratch files (see hold_smaller), a third of its size.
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
//
// The images are made in bands of columns, each on a thread of its own
// where there are threads: a band reads the part of image 0's rows its
// pixels cover and keeps its own sums. Their rows come out in a ring per
// image, for the caller to take once every band has taken the rows of
// image 0 that finish them.
struct ShrinkBand {
    int64_t lo = 0, hi = 0;  // the columns of image 0 it reads
    // R, G, B of those of the current row summed from lo: below 2^28 (at
    // most 2^20 pixels of 255), as a column's sums are (x times the
    // pixels of X / x columns).
    std::vector<uint32_t> prefix;
    struct Part {
        int64_t c0 = 0, c1 = 0;  // its columns of the image
        // R, G, B of the current image-0 row under each pixel, times x
        // (where x divides X, not: x is in the rows' weights then).
        std::vector<uint32_t> colsum;
        // Rows in the making, by row mod their count: an image-0 row
        // meets two rows of an image no higher than image 0, more than
        // two (of four) only in images of a few rows.
        std::vector<std::vector<uint64_t>> acc;
    };
    std::vector<Part> part;  // of images 1 on
};

struct Shrinker {
    const MipLayout* L = nullptr;
    const ColourMap* colours = nullptr;
    int64_t j = 0;  // rows of image 0 taken by every band
    struct Image {
        int64_t x = 0, y = 0;
        int64_t ring = 0;           // rows it holds: row r at r mod ring
        std::vector<uint8_t> rows;  // finished, not taken yet
    };
    std::vector<Image> img;  // images 1 on
    std::vector<ShrinkBand> band;
    NearGrid grid;  // where there are several bands, filled before they share it
};

// For `bands` bands, taking up to `batch` rows of image 0 at a time.
void shrink_begin(Shrinker& s, const MipLayout& L, const ColourMap& colours, size_t bands, int64_t batch);
// Band b takes the next n rows of image 0 (X indices each, back to back),
// from row s.j on; the bands may do so at once.
void shrink_rows(Shrinker& s, size_t b, const uint8_t* rows, int64_t n);
// Once every band has taken them.
inline void shrink_taken(Shrinker& s, int64_t n) { s.j += n; }
// The rows of image k (1 on) finished so far.
inline int64_t shrink_finished(const Shrinker& s, size_t k)
{
    const Shrinker::Image& im = s.img[k - 1];
    return std::min(im.y, s.j * im.y / s.L->Y);
}
// Row r of image k, finished and not yet overwritten: each batch of rows
// taken finishes fewer than the ring holds.
inline const uint8_t* shrunk_row(const Shrinker& s, size_t k, int64_t r)
{
    const Shrinker::Image& im = s.img[k - 1];
    return im.rows.data() + size_t(r % im.ring) * size_t(im.x);
}
