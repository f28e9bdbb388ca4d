// Reading PCX pictures back: 8-bit pictures of one plane (indices into the
// 256-colour table at the file's end), of three (RGB, each scan line
// holding its red, green and blue planes in turn) or of four (RGBA, the
// alpha plane ignored), any version.
//
// The table lies behind the rows, after the marker 12 in the last 769
// bytes, but is needed before the first row: the caller gives those bytes
// first (a file is positioned at its end; a pipe is read into memory), and
// with them how many bytes the rows may take, so that rows running into the
// table are a cut picture, never colours.
//
// Rows stream: the reader holds one scan line. Runs may cross the end of a
// scan line, as some writers make them.
//
// A large picture's codes may be decoded by threads, a piece each: a byte
// below 192 is never a count, so the code after it always starts there,
// and the data can be cut at such bytes into pieces that decode on their
// own. A window of pieces is decoded ahead, and the scan lines handed on in
// order from their decoded bytes, the same lines as one thread makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/picture/picture.h"
#include "base/source.h"

constexpr size_t pcx_tail_size = colour_table_size + 1;  // the marker and the table

struct PcxHeader {
    PictureInfo info;
    int planes = 0;
    size_t bytes_per_line = 0;  // of each plane, padding included
    bool rle = true;            // encoding 1; 0 is rows stored as they are
};

// Whether the first bytes of a file look like a PCX header.
bool pcx_signature(const uint8_t* b, size_t n);

// Judges the 128-byte header.
PictureError pcx_parse_header(const uint8_t* b, size_t n, PcxHeader& h);

// Whether the picture needs the table at the end: the one-plane kind.
inline bool pcx_needs_table(const PcxHeader& h) { return h.planes == 1; }

// Takes the table from the last `n` bytes of the file (at least
// pcx_tail_size of them, or it is missing) for a picture that needs it.
PictureError pcx_take_table(PcxHeader& h, const uint8_t* tail, size_t n);

struct PcxThreads;  // the pieces and threads of a parallel decoding

struct PcxReader {
    Source* in = nullptr;
    PcxHeader h;
    uint64_t left = 0;          // bytes the rows may still take
    std::vector<uint8_t> line;  // one scan line, all planes, and room behind it
    size_t run_left = 0;        // of a run that crossed the end of a scan line
    uint8_t run_value = 0;
    int64_t row = 0;
    const uint8_t* last = nullptr;    // the scan line of the row given last, all planes
    std::shared_ptr<PcxThreads> par;  // where pcx_parallel started
};

// Rows from `in`, which gives the file from byte 128 on; `data_bytes` is
// how many of them the rows may take (the file's size less the header and,
// for a picture with a table, the tail; UINT64_MAX where unknown).
void pcx_begin(PcxReader& r, Source& in, const PcxHeader& h, uint64_t data_bytes);

// The next row: width bytes of indices, or width times R, G, B. `out`
// holds as many. Null, with `err` set, where the picture is cut, and when
// every row has been read (err then ok).
const uint8_t* pcx_row(PcxReader& r, uint8_t* out, PictureError& err);

// Encoded bytes from which decoding in threads pays for starting them.
constexpr uint64_t pcx_parallel_from = uint64_t(2) << 20;
// Pieces of about this many encoded bytes are decoded on their own.
constexpr size_t pcx_piece = size_t(48) << 10;

// Before the first row of a run-length encoded picture: its codes are
// decoded in pieces of about `piece` bytes, by `workers` threads beside
// the caller's (none: by the caller alone, in the same pieces), each
// piece's lines handed on as they are decoded. The source must stay
// until pcx_end. False where the picture is stored plainly (nothing to
// decode) or the rows have begun.
bool pcx_parallel(PcxReader& r, unsigned workers, size_t piece = pcx_piece);
// Stops the threads, which read the source: before the source goes.
void pcx_end(PcxReader& r);

// The size of a row as pcx_row gives it.
inline size_t pcx_row_bytes(const PcxHeader& h) { return size_t(h.info.width) * (h.info.indexed ? 1 : 3); }

// A whole file in memory, as a pipe is read: the header judged, the table
// taken and `r` ready at the first row over `in`, which the caller keeps.
PictureError pcx_open_memory(const uint8_t* data, size_t n, PcxReader& r, Source& in);
