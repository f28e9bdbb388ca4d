/*
 * Decodes PCX pictures of 8-bit samples, in one plane with a colour table or in three planes, a
 * row at a time. The header is checked first and gives the sizes; a table, where needed, comes
 * from the tail, and pcx_begin then sets up a reader for the bytes between. Each pcx_row call has
 * read_line fill one scan line of all planes, from the source's current piece where it can and
 * through next_byte where a piece runs out. The bytes left and any unfinished run stay in the
 * reader between calls.
 */
#include "pcx/read.h"

#include <cstring>

// Room behind a scan line for the 8-byte stores of short runs.
constexpr size_t line_slack = 8;

// Low byte first, whatever the processor: 0x40 0x01 is 320.
static unsigned u16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

bool pcx_signature(const uint8_t* b, size_t n)
{
    // ZSoft's mark, a version ZSoft gave out, and an encoding of 0 or 1.
    return n >= 3 && b[0] == 10 && b[1] <= 5 && b[2] <= 1;
}

// h is reset and then filled as the checks pass, so it is complete only when no error comes back.
// The version byte, which pcx_signature tests, is not looked at here.
PictureError pcx_parse_header(const uint8_t* b, size_t n, PcxHeader& h)
{
    h = PcxHeader{};
    if (n < pcx_header_size)
        return picture_error(PictureVerdict::cut, "shorter than a PCX header");
    if (b[0] != 10)
        return picture_error(PictureVerdict::not_picture, "not a PCX picture");
    if (b[2] > 1)
        return picture_error(PictureVerdict::malformed, "PCX encoding " + std::to_string(b[2]) + " is unknown");
    h.rle = b[2] == 1;
    const int bits = b[3], planes = b[65];
    if (bits == 1 || bits == 2 || bits == 4)
        return picture_error(PictureVerdict::unsupported,
                             std::to_string(bits) + "-bit picture (" + std::to_string(bits * planes) +
                                 " bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read");
    if (bits != 8 || (planes != 1 && planes != 3))
        return picture_error(PictureVerdict::unsupported,
                             std::to_string(bits) + " bits in " + std::to_string(planes) +
                                 " planes: only 8-bit pictures of 256 colours or 24-bit ones are read");
    const unsigned xmin = u16(b + 4), ymin = u16(b + 6), xmax = u16(b + 8), ymax = u16(b + 10);
    if (xmax < xmin || ymax < ymin)
        return picture_error(PictureVerdict::malformed, "the PCX window ends before it starts");
    // Both corners belong to the window: 0 to 319 is 320 pixels.
    h.info.width = int64_t(xmax - xmin) + 1;
    h.info.height = int64_t(ymax - ymin) + 1;
    h.planes = planes;
    h.info.indexed = planes == 1;
    h.bytes_per_line = u16(b + 66);
    // pcx_row uses `width` bytes of each plane, so a shorter line would have it run into the next
    // plane or past the data.
    if (int64_t(h.bytes_per_line) < h.info.width)
        return picture_error(PictureVerdict::malformed, "PCX lines of " + std::to_string(h.bytes_per_line) +
                                                            " bytes are too short for " +
                                                            std::to_string(h.info.width) + " pixels");
    return {};
}

PictureError pcx_take_table(PcxHeader& h, const uint8_t* tail, size_t n)
{
    // The marker is found by counting back from the end, so `tail` may begin anywhere before it
    // but must stop where the picture's file does.
    if (n < pcx_tail_size || tail[n - pcx_tail_size] != colour_table_marker)
        return picture_error(PictureVerdict::cut, "no 256-colour table at the end of the PCX picture (cut?)");
    std::memcpy(h.info.table, tail + n - colour_table_size, colour_table_size);
    return {};
}

// `in` must stand right behind the header and outlive the reader, which keeps its address.
// data_bytes leaves out the table, which would otherwise be decoded as pixels when the rows are
// cut short.
void pcx_begin(PcxReader& r, Source& in, const PcxHeader& h, uint64_t data_bytes)
{
    r.in = &in;
    r.h = h;
    r.left = data_bytes;
    r.line.assign(h.bytes_per_line * size_t(h.planes) + line_slack, 0);
    r.run_left = 0;
    r.run_value = 0;
    r.row = 0;
}

// The next byte of the rows; false at their end.
static bool next_byte(PcxReader& r, uint8_t& v)
{
    if (r.left == 0)
        return false;
    Source& s = *r.in;
    // A refill counts only if it succeeds and brings at least one byte; without one, the source
    // ends with its piece.
    if (s.avail == 0 && !(s.refill && s.refill(s, false) && s.avail > 0))
        return false;
    v = *s.next++;
    --s.avail;
    --r.left;
    return true;
}

// Fills the line with all its planes as one stretch of L bytes, so a run may cross from plane to
// plane and even into the next line. False when the data ends before the line is full.
static bool read_line(PcxReader& r)
{
    uint8_t* line = r.line.data();
    const size_t L = r.line.size() - line_slack;
    size_t pos = 0;
    while (pos < L) {
        if (r.run_left) {
            const size_t n = r.run_left < L - pos ? r.run_left : L - pos;
            std::memset(line + pos, r.run_value, n);
            pos += n;
            r.run_left -= n;
            continue;
        }
        Source& s = *r.in;
        size_t n = s.avail < r.left ? s.avail : size_t(r.left);
        if (!r.h.rle && n > 0) {
            // Plain bytes straight from the piece, while it lasts.
            if (n > L - pos)
                n = L - pos;
            std::memcpy(line + pos, s.next, n);
            s.next += n;
            s.avail -= n;
            r.left -= n;
            pos += n;
            continue;
        }
        if (n >= 2) {
            // Runs from the piece, while a run's two bytes lie in it.
            const uint8_t* p = s.next;
            // The piece's last byte may be a run's value but starts no code here, which keeps
            // p[run] inside the piece.
            const uint8_t* end = p + n - 1;
            while (pos < L && p < end) {
                // A pixel, or a run of up to 8, as one store of 8 bytes
                // (the line has room behind it), without a branch to guess.
                // Arithmetic, not a choice: with a branch on `run` the
                // compiler splits the loop in two, and a picture mixing
                // pixels and runs at random mispredicts every other code.
                const size_t v = *p;
                // A byte of 65 gives run 0 and count 1, and is its own value; 200 gives run 1 and
                // count 8, with the value in the byte after it.
                const size_t run = (v + 64) >> 8;  // 1 from 192 on
                const size_t count = 1 + run * (v - 193);  // v - 192 for a run, wrapping to 0 for 192
                const uint8_t value = p[run];
                // All 8 bytes are stored even for a smaller count; the surplus is overwritten by
                // later codes or falls into the slack, at most 7 bytes deep when pos is L - 1.
                if (count <= 8 && count <= L - pos) {
                    const uint64_t pattern = 0x0101010101010101ull * value;
                    std::memcpy(line + pos, &pattern, 8);
                    pos += count;
                    p += 1 + run;
                    continue;
                }
                p += 2;
                const size_t here = count < L - pos ? count : L - pos;
                std::memset(line + pos, value, here);
                pos += here;
                // With 10 bytes of the line left, a run of 63 writes 10 now and leaves 53 for the
                // next line.
                if (here < count) {
                    r.run_left = count - here;
                    r.run_value = value;
                }
            }
            // p may have stopped on the piece's last byte; that one stays in the source for the
            // slower way below.
            const size_t used = size_t(p - s.next);
            s.next = p;
            s.avail -= used;
            r.left -= used;
            continue;
        }
        // Fewer than two bytes are at hand, so a count and its value may lie in different pieces:
        // next_byte refills between them.
        uint8_t v;
        if (!next_byte(r, v))
            return false;
        if (r.h.rle && v >= 192) {
            // A count of 0 (192) repeats nothing: the scheme's arithmetic
            // says so, and it is harmless.
            r.run_left = v - 192u;
            if (!next_byte(r, r.run_value))
                return false;
        } else {
            line[pos++] = v;
        }
    }
    return true;
}

// Null with `err` empty means every row has been given; null with `err` set means the data was
// cut. One plane is returned in the reader's own line, which the next call overwrites; three
// planes are interleaved into `out`, which needs 3 bytes a pixel.
const uint8_t* pcx_row(PcxReader& r, uint8_t* out, PictureError& err)
{
    err = {};
    if (r.row >= r.h.info.height)
        return nullptr;
    if (!read_line(r)) {
        err = picture_error(PictureVerdict::cut, "the PCX picture ends in row " + std::to_string(r.row + 1) +
                                                     " of " + std::to_string(r.h.info.height));
        return nullptr;
    }
    ++r.row;
    const size_t W = size_t(r.h.info.width);
    if (r.h.planes == 1)
        return r.line.data();
    // The planes lie one behind the other: at width 319 and 320 bytes a line, green starts at 320
    // and the last byte of each plane is padding, left out.
    const uint8_t* red = r.line.data();
    const uint8_t* green = red + r.h.bytes_per_line;
    const uint8_t* blue = green + r.h.bytes_per_line;
    for (size_t i = 0; i < W; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
    return out;
}

// r and in are set only once the header and any table are accepted; on an error they stay as they
// were.
PictureError pcx_open_memory(const uint8_t* data, size_t n, PcxReader& r, Source& in)
{
    PcxHeader h;
    PictureError e = pcx_parse_header(data, n, h);
    if (failed(e))
        return e;
    // Cannot wrap below zero, as the header check has refused anything shorter than a header.
    uint64_t data_bytes = n - pcx_header_size;
    if (pcx_needs_table(h)) {
        if (failed(e = pcx_take_table(h, data + pcx_header_size, n - pcx_header_size)))
            return e;
        data_bytes -= pcx_tail_size;
    }
    in = memory_source(data + pcx_header_size, n - pcx_header_size);
    pcx_begin(r, in, h, data_bytes);
    return {};
}
