/*
 * Builds the small RGBA picture that the drawing code shows, and reads the terminal's locale from
 * its environment. canvas_begin chooses one step for both directions and clears the pixels;
 * canvas_row and canvas_fill then take picture coordinates and store just the pixels that fall on
 * a multiple of that step. mip_canvas puts these together: it lays the images out, fills their
 * rectangles with colour 255 and draws the file's pixels over them as they are read.
 */
#include "show/canvas.h"
#include "show/look.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "formats/mip/stack.h"

bool canvas_begin(Canvas& c, int64_t width, int64_t height, int32_t max_w, int32_t max_h)
{
    c = Canvas{};
    c.width = std::max<int64_t>(width, 1);
    c.height = std::max<int64_t>(height, 1);
    max_w = std::max(max_w, 1);
    max_h = std::max(max_h, 1);
    // The larger of the two rounded-up ratios, so that both sides fit and the shape is kept. 1000
    // by 600 into 320 by 200 needs 4 across and 3 down; step 4 gives a canvas of 250 by 150.
    c.step = std::max({int64_t(1), (c.width + max_w - 1) / max_w, (c.height + max_h - 1) / max_h});
    c.w = int32_t((c.width + c.step - 1) / c.step);
    c.h = int32_t((c.height + c.step - 1) / c.step);
    try {
        c.rgba.assign(size_t(c.w) * size_t(c.h) * 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The first canvas column at or after picture column x.
static int64_t first_column(const Canvas& c, int64_t x) { return (x + c.step - 1) / c.step; }

// Takes a row in pieces, each with its own x0. With step 4, x0 = 10 and n = 10 the canvas columns
// are 3 and 4, picture columns 12 and 16, read from px at 2 and 6.
void canvas_row(Canvas& c, int64_t x0, int64_t y, const uint8_t* px, int64_t n, const uint8_t* table)
{
    if (y < 0 || y % c.step != 0 || y / c.step >= c.h)
        return;
    uint8_t* out = c.rgba.data() + size_t(y / c.step) * size_t(c.w) * 4;
    const int64_t end = std::min<int64_t>(first_column(c, x0 + n), c.w);
    for (int64_t i = first_column(c, std::max<int64_t>(x0, 0)); i < end; ++i) {
        const uint8_t* v = table ? table + 3 * px[i * c.step - x0] : px + 3 * (i * c.step - x0);
        uint8_t* o = out + 4 * i;
        o[0] = v[0];
        o[1] = v[1];
        o[2] = v[2];
        o[3] = 255;
    }
}

// The far edges are cut to the canvas, but x0 and y0 must not be negative.
void canvas_fill(Canvas& c, int64_t x0, int64_t y0, int64_t width, int64_t height, const uint8_t* table, uint8_t index)
{
    const int64_t i_end = std::min<int64_t>(first_column(c, x0 + width), c.w);
    const int64_t j_end = std::min<int64_t>(first_column(c, y0 + height), c.h);
    for (int64_t j = first_column(c, y0); j < j_end; ++j)
        for (int64_t i = first_column(c, x0); i < i_end; ++i) {
            uint8_t* o = c.rgba.data() + (size_t(j) * size_t(c.w) + size_t(i)) * 4;
            o[0] = table[3 * index];
            o[1] = table[3 * index + 1];
            o[2] = table[3 * index + 2];
            o[3] = 255;
        }
}

bool mip_canvas(Source& in, const ConversionState& st, const uint8_t table[colour_table_size], int32_t max_w,
                int32_t max_h, Canvas& c, int64_t* missing)
{
    // The images that have pixels: widths halve, so there are at most 31.
    struct Image {
        int64_t x0, width, rows;
    };
    std::vector<Image> images;
    int64_t width = 0, height = 0;
    for (const ImageSize& i : image_sizes(st)) {
        images.push_back({width, i.x, i.y});
        width += i.x;
        height = std::max(height, i.y);
    }
    // About two character cells between images at any size.
    const int64_t gap = std::max<int64_t>(1, width / 40);
    // The gap depends on the summed widths, so it is added once they are known. Widths 320, 160,
    // 80 and 40 sum to 600 and give a gap of 15: the images start at 0, 335, 510 and 605, and the
    // whole is 645 wide.
    for (size_t k = 1; k < images.size(); ++k)
        images[k].x0 += int64_t(k) * gap;
    width += gap * int64_t(images.size() > 0 ? images.size() - 1 : 0);
    if (!canvas_begin(c, width, height, max_w, max_h))
        return false;
    // Colour 255 until the file's pixels say otherwise: what a cut file
    // lacks stays so, as in the converted picture.
    for (const Image& im : images)
        canvas_fill(c, im.x0, 0, im.width, im.rows, table, 255);

    // Rows are read in pieces, so a row as wide as the header may claim
    // needs no memory of its width.
    constexpr size_t piece = size_t(1) << 16;
    std::vector<uint8_t> spare(piece);
    int64_t read = 0, wanted = 0;
    bool ended = false;
    for (const Image& im : images) {
        // Counted even after the file has ended, so that `missing` includes the images that were
        // never reached.
        wanted += im.width * im.rows;
        for (int64_t r = 0; r < im.rows && !ended; ++r)
            for (int64_t done = 0; done < im.width && !ended;) {
                size_t n = size_t(std::min<int64_t>(im.width - done, int64_t(piece))), got = 0;
                const uint8_t* px = take(in, n, spare.data(), got);
                canvas_row(c, im.x0 + done, r, px, int64_t(got), table);
                done += int64_t(got);
                read += int64_t(got);
                ended = got < n;
            }
    }
    if (missing)
        *missing = wanted - read;
    return true;
}

// What both sides of the drawing judge a terminal's environment by.
std::string env_value(const std::vector<std::string>& env, const std::string& name)
{
    // The '=' must follow the name directly, or LANG would also match LANGUAGE. The first match
    // wins.
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return "";
}

bool env_utf8_locale(const std::vector<std::string>& env)
{
    // A variable set to nothing counts as unset, and the next one is asked.
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (!(locale = env_value(env, name)).empty())
            break;
    std::string folded;
    // Spellings are made alike before the search: "en_US.UTF-8" becomes "enus.utf8".
    for (char ch : locale)
        if (ch != '-' && ch != '_')
            folded += char(std::tolower(static_cast<unsigned char>(ch)));
    return folded.find("utf8") != std::string::npos;
}
