// What a MIP file holds, told without converting it: the facts of its
// header and its length, and the verdict a conversion of all its images
// would meet; as a line to read or as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipelines/mip_to_pcx.h"

struct MipFacts {
    std::string name;
    Verdict verdict = Verdict::not_mip;
    // "MIP" where the header makes sense; "PCX" or "PNG" for such a picture
    // given instead (its verdict not_mip); null for anything else.
    const char* kind = nullptr;
    bool header = false;          // a header that makes sense: the fields below hold
    int64_t width = 0, rows = 0;  // of the first image
    int64_t images = 0;           // as the header counts them
    // Widths and rows of the images in order. Each is half as wide as the
    // one before, so at most 32 have a width; those after them, of width 0,
    // are only counted, in `more`, so that a huge count makes no huge line.
    std::vector<std::pair<int64_t, int64_t>> sizes;
    int64_t more = 0;
    int64_t offset = 0;   // of the first pixel
    int64_t length = -1;  // of the file; -1 where it could not be counted
    // Of a stream that went on past what it was read to (stream_margin past
    // what the verdict needs): the bytes read, the length being -1.
    int64_t longer_than = -1;
    int64_t needed = 0;   // bytes from the file's start that all images take
    int64_t missing = 0;  // bytes the file lacks (of any header); -1 where unknown
    std::string why;      // verdict_text's, for the line
};

// How far past what its verdict needs (its header, or all its images) a
// stream is read to count its length: an endless one (/dev/zero, a device)
// is told as "more than N bytes" then, at once.
constexpr int64_t stream_margin = int64_t(1) << 20;

// Opens `name` ("-": standard input, read to its end or stream_margin
// past what its verdict needs, to count it) and tells what it holds. None
// or the failure of a file that cannot be opened or read.
Failure mip_facts(const std::string& name, MipFacts& f);

// "NAME: MIP 64x66, 4 images 64x66 32x34 16x18 8x10, pixels at 36,
// 5710 bytes, needs 5710, good", the name as the locale shows it.
// A count below 1 is "0 images (taken as 1) 64x66": the first image is
// read whatever the count.
std::string info_line(const MipFacts& f);

// The same as one JSON object on one line, with its newline.
std::string info_json(const MipFacts& f);

// `s` as a JSON string, quotes included. UTF-8 stays as it is, but for
// the controls, C0 and C1 (U+0080 to U+009F), and DEL, given as \u00XX
// (a line feed and a tab as \n and \t); a byte
// that is not part of a UTF-8 character becomes \udcXX (XX its value,
// 80 to FF), as Python's "surrogateescape" takes file names, so that the
// name's bytes can be had back exactly.
std::string json_string(std::string_view s);
