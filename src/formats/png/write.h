// The stacked picture as an indexed PNG: 8 bits a pixel, colour type 3, the
// reference table as its 256-colour PLTE, the same rows and pixels as the
// PCX file holds. Written as the rows come, so memory stays the bands of
// rows being compressed (a few tens of megabytes at most) whatever the
// picture's size. On Windows the system's encoder writes the same picture
// (wic_write.cpp), on one thread: the compression settings are libpng's.
#pragma once

#include <cstdint>
#include <string>

#include "formats/pcx/header.h"
#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"
#include "core/thread_budget.h"

// How hard zlib works: the default is the fastest that still compresses
// (measured on the bench's pictures). Rows are not filtered: for indexed
// pixels the filters cost more time than they save bytes. The picture is
// compressed in bands of rows on a few threads, each band a deflate stream
// of its own flushed to a byte boundary, one after the other in one zlib
// stream, as parallel gzip does.
struct PngCompression {
    int level = 1;         // zlib's 0 to 9
    int strategy = 3;      // zlib's: 0 default, 1 filtered, 2 Huffman only, 3 RLE
    unsigned threads = 0;  // at most; 0: one per core
};

// A PNG's sides are 31-bit numbers.
constexpr int64_t png_max_side = 0x7fffffff;
inline bool fits_png(int64_t X, int64_t Z) { return X >= 1 && Z >= 1 && X <= png_max_side && Z <= png_max_side; }

// Null where this build writes PNG; otherwise the line to tell the user.
const char* png_write_unsupported();

// As write_pcx: `in` gives the MIP file from `start` on; `st` has been
// judged and its Z counted, and fits_png. False when a write failed
// (out.err has the errno; ENOTSUP where this build has no PNG, ENOMEM
// where there is no memory for a band) or libpng refused, with its reason
// in `why` when given. The threads beyond the caller's are drawn
// from `budget`, when given. `missing` gets the pixels the file ended
// before, given colour 255.
bool write_png(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size], Progress p,
               int64_t* missing = nullptr, const PngCompression& how = {}, std::string* why = nullptr,
               ThreadBudget* budget = nullptr);

// A conversion's compressing threads at most, its own among them: each
// holds two bands of rows and their deflated bytes in flight, about a
// megabyte, so that one conversion stays near 16 MiB however many cores
// the machine has. (4096² texture at load 10: 0.10 s and 19 MiB on four
// threads, against 0.23 s and 23 MiB on two with bands of a megabyte.)
constexpr unsigned png_threads_per_file = 4;

// write_png in write_pcx's shape, for a front end that picks either: the
// default compression on at most png_threads_per_file threads.
inline bool write_png_picture(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
                              Progress p, int64_t* missing, ThreadBudget* budget)
{
    PngCompression how;
    how.threads = png_threads_per_file;
    return write_png(in, out, st, table, p, missing, how, nullptr, budget);
}
