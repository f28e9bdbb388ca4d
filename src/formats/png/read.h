// Reading PNG pictures back, with libpng (read.cpp) or on Windows with the
// system's own decoder (wic_read.cpp): indexed, grey and RGB pictures,
// with or without alpha (which is dropped), of any bit depth, given row by
// row: an indexed picture as its indices (one byte each, whatever the
// depth) into its palette, any other as R, G, B of 8 bits (16-bit samples
// keep their high byte, depths below 8 are widened). An index past the
// palette is a damaged picture. Interlaced pictures cannot stream: they
// are read whole first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/picture/picture.h"
#include "base/source.h"

constexpr size_t png_signature_size = 8;
// An interlaced picture is held whole, four bytes a pixel at most.
constexpr uint64_t max_interlaced_pixels = uint64_t(1) << 26;
bool png_signature(const uint8_t* b, size_t n);

// Whether this build reads PNG at all.
bool png_supported();

struct PngAhead;  // a thread decoding rows ahead (read.cpp)
struct PngBands;  // bands of the image data inflated on threads (read.cpp)

struct PngReader {
    void* png = nullptr;  // libpng's read and info structures (the decoder's state on Windows)
    void* info = nullptr;
    Source* in = nullptr;
    PictureInfo pic;   // indexed: its table the palette, zeros past it
    int channels = 0;  // as libpng gives them: 3, or 4 with alpha, or 1 index
    int colours = 0;   // of the palette, for an indexed picture
    bool interlaced = false;
    int64_t row = 0;
    std::vector<uint8_t> raw;         // one row as libpng gives it, or the whole picture if interlaced
    std::vector<uint8_t> rgb;         // one row as we give it
    char why[200] = {};               // libpng's message for its last error
    bool cut = false;                 // the error was the end of the file
    std::shared_ptr<PngAhead> ahead;  // where png_read_ahead started
    std::shared_ptr<PngBands> bands;  // where png_read_bands started
    // Gives the file again from its first byte, for libpng to read anew
    // where the bands' reader met anything it does not judge itself; null
    // where it cannot (a pipe). Set by the caller after png_begin.
    Source* (*reopen)(void* ctx) = nullptr;
    void* reopen_ctx = nullptr;
    int stored_type = -1, stored_depth = 0;  // the picture's colour type and depth as the file has them
    uint8_t chunk_head[8] = {};              // the last chunk header libpng read: the first IDAT's, after png_begin
};

// Reads the signature and the header from `in` (the file from its first
// byte) and sets `r.pic`.
PictureError png_begin(PngReader& r, Source& in);

// The next row, width indices (pic.indexed) or width times R, G, B; null when every row has been read, or
// with `err` set when the picture is cut or damaged. After the last row,
// the rest of the file is read to its end mark, so that a cut file is
// refused even where its rows are whole.
const uint8_t* png_row(PngReader& r, PictureError& err);

// Before the first row: the rows are decoded on a thread of their own,
// into a ring a few rows ahead of png_row, which gives them as it would
// have (the same rows, the same error in the same row), each until the
// next call. The source must stay until png_end. False where they cannot
// be (an interlaced picture, rows begun, no thread to be had, or a reader
// that decodes the picture whole first, as the Windows build's does).
bool png_read_ahead(PngReader& r);
// Before the first row of an 8-bit indexed or RGB picture (with alpha or
// not), not interlaced, that can be reopened: its image data is cut into
// the bands its writer flushed at (the bytes 0, 0, 255, 255, where the
// stream starts anew), which `workers` threads beside the caller's inflate
// on their own (none: the caller, in the same bands), and png_row gives
// their rows. Every chunk's CRC, the stream's end and check, and each
// band's ending where the next may start afresh are checked; where
// anything is otherwise, the file is read again by libpng from its start,
// the rows given passed over, so that the rows and errors are always
// libpng's. False where the rows cannot be read so (then read as before).
bool png_read_bands(PngReader& r, unsigned workers);

// Stops those threads, which read the source: before the source goes.
void png_end(PngReader& r);

// Lets libpng's structures go; on every path.
void png_close(PngReader& r);
