// An edited picture opened to be read, whichever kind it is (PCX or PNG)
// and wherever it comes from (a file, or standard input from a pipe): its
// kind judged by its first bytes, its header read, and its rows given one
// after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pcx/read.h"
#include "formats/picture/palette_map.h"
#include "formats/picture/picture_rows.h"
#include "formats/png/read.h"
#include "platform/file_source.h"
#include "platform/files.h"

struct PictureFile {
    Stream in;
    Stream spooled;  // a PCX picture with a table from a pipe, copied to be read as a file
    FileSource file;
    bool file_open = false;
    PcxReader pcx;
    PngReader png;
    bool is_png = false;
    size_t head_bytes = 0;     // read from `in` before the PNG reader's source was opened
    PictureInfo info;          // indexed: rows of indices into info.table
    std::vector<uint8_t> row;  // a PCX row, as picture_row gives it
    PictureFile() = default;
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;
    ~PictureFile();
};

// Whether a file's first bytes are those of a PNG or a PCX picture.
bool picture_signature(const uint8_t* b, size_t n);

// Opens `name` ("-": standard input) and reads its header (and, for a PCX
// picture with a colour table, that table): "" or the reason it cannot
// be read, for the line that names the file.
std::string picture_open(PictureFile& p, const std::string& name);
// The same for `in`, opened already, from which the first `n` bytes
// (no more than a PCX header's) have been read into `head`.
std::string picture_begin(PictureFile& p, Stream&& in, const uint8_t* head, size_t n);

// The next row: width bytes of indices (info.indexed), or width times R,
// G, B. Null when every row has been read, or with `err` set where the
// picture is cut or damaged.
const uint8_t* picture_row(PictureFile& p, PictureError& err);
// The rows as indices of the reference table in `colours`, for unstacking.
void picture_rows(PictureRows& rows, PictureFile& p, ColourMap& colours);

// Stops the decoding threads and lets the file go: its read error
// (errno, or source_shrank), or 0. A row that did not come for a read
// error is that error, not a cut picture.
int picture_close(PictureFile& p);
