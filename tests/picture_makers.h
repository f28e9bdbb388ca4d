// Pictures as a paint program saves them, made by the tests: PCX files of
// one plane or three, with a window, padded lines and runs across line
// ends, and PNG files written with libpng; and PNG files read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct PcxMade {
    int64_t width = 0, height = 0;
    int planes = 1;  // 1: pixels are indices; 3: R, G, B per pixel; 4: R, G, B, alpha
    int bits = 8;
    Bytes pixels = {};  // height rows of width (times 3)
    Bytes table = {};   // 768 bytes, for one plane
    unsigned xmin = 0, ymin = 0;
    size_t padding = 0;  // bytes per line beyond the width
    bool runs_cross_lines = false;
    int version = 5;
};
Bytes make_pcx(const PcxMade& p);

// A table of 256 different colours, so that a picture saved by colour
// maps back to the same indices.
Bytes unique_table();

enum class PngKind { indexed, grey, rgb, rgb_alpha, rgb16 };
struct PngMade {
    int64_t width = 0, height = 0;
    PngKind kind = PngKind::rgb;
    Bytes pixels = {};  // indices (indexed), greys (grey), or R, G, B per pixel
    Bytes table = {};   // for indexed: 768 bytes
    bool interlaced = false;
    // For indexed: the palette's first `colours` entries, in `depth` bits
    // an index. Pixels may name colours past them, as a damaged file does.
    int colours = 256;
    int depth = 8;
};
Bytes make_png(const PngMade& p);

// An 8-bit PNG as libpng reads it: its rows as they are stored (indices
// for an indexed picture) and its PLTE.
struct Png {
    std::string error;  // empty when it decoded
    int64_t X = 0, Z = 0;
    int bit_depth = 0, colour_type = 0;
    Bytes pixels;  // Z rows of X
    Bytes table;   // 3 bytes for each PLTE entry
};
Png decode_png(const Bytes& file);
