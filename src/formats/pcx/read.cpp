#include "formats/pcx/read.h"

#include <algorithm>
#include <cstring>

#include "core/ordered.h"
#include "formats/pcx/decode.h"

// Room behind a scan line for the decoders' stores of 8 and 16 bytes.
constexpr size_t line_slack = pcx_decode_slack;

static unsigned u16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

bool pcx_signature(const uint8_t* b, size_t n)
{
    // ZSoft's mark, a version ZSoft gave out, and an encoding of 0 or 1.
    return n >= 3 && b[0] == 10 && b[1] <= 5 && b[2] <= 1;
}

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
    // Four planes are RGBA, as ImageMagick writes an edited indexed
    // picture: the alpha plane is read past, as PNG's alpha is.
    if (bits != 8 || (planes != 1 && planes != 3 && planes != 4))
        return picture_error(PictureVerdict::unsupported,
                             std::to_string(bits) + " bits in " + std::to_string(planes) +
                                 " planes: only 8-bit pictures of 256 colours or 24-bit ones are read");
    const unsigned xmin = u16(b + 4), ymin = u16(b + 6), xmax = u16(b + 8), ymax = u16(b + 10);
    if (xmax < xmin || ymax < ymin)
        return picture_error(PictureVerdict::malformed, "the PCX window ends before it starts");
    h.info.width = int64_t(xmax - xmin) + 1;
    h.info.height = int64_t(ymax - ymin) + 1;
    h.planes = planes;
    h.info.indexed = planes == 1;
    h.bytes_per_line = u16(b + 66);
    if (int64_t(h.bytes_per_line) < h.info.width)
        return picture_error(PictureVerdict::malformed, "PCX lines of " + std::to_string(h.bytes_per_line) +
                                                            " bytes are too short for " + std::to_string(h.info.width) +
                                                            " pixels");
    return {};
}

PictureError pcx_take_table(PcxHeader& h, const uint8_t* tail, size_t n)
{
    if (n < pcx_tail_size || tail[n - pcx_tail_size] != colour_table_marker)
        return picture_error(PictureVerdict::cut, "no 256-colour table at the end of the PCX picture (cut?)");
    std::memcpy(h.info.table, tail + n - colour_table_size, colour_table_size);
    return {};
}

void pcx_begin(PcxReader& r, Source& in, const PcxHeader& h, uint64_t data_bytes)
{
    pcx_end(r);
    r.last = nullptr;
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
    if (s.avail == 0 && !(s.refill && s.refill(s, false) && s.avail > 0))
        return false;
    v = *s.next++;
    --s.avail;
    --r.left;
    return true;
}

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
            // Codes from the piece, many at a time while they fit in the
            // line; then one at a time while a run's two bytes lie in it.
            PcxCodes d{s.next, s.next + n, line, pos};
            pcx_decode_blocks(d, L);
            const size_t taken = size_t(d.c - s.next);
            s.next = d.c;
            s.avail -= taken;
            r.left -= taken;
            n -= taken;
            pos = d.n;
            if (n < 2)
                continue;
            const uint8_t* p = s.next;
            const uint8_t* end = p + n - 1;
            while (pos < L && p < end) {
                // A pixel, or a run of up to 8, as one store of 8 bytes
                // (the line has room behind it), without a branch to guess.
                // Arithmetic, not a choice: with a branch on `run` the
                // compiler splits the loop in two, and a picture mixing
                // pixels and runs at random mispredicts every other code.
                const size_t v = *p;
                const size_t run = (v + 64) >> 8;          // 1 from 192 on
                const size_t count = 1 + run * (v - 193);  // v - 192 for a run, wrapping to 0 for 192
                const uint8_t value = p[run];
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
                if (here < count) {
                    r.run_left = count - here;
                    r.run_value = value;
                }
            }
            const size_t used = size_t(p - s.next);
            s.next = p;
            s.avail -= used;
            r.left -= used;
            continue;
        }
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

// A piece of the codes, cut where a code starts, and what it decodes to:
// an item of the ordered pipeline.
struct PcxPiece {
    const uint8_t* in = nullptr;  // its codes: each lies whole in it
    size_t len = 0;
    size_t used = 0;      // of them decoded so far
    uint64_t window = 0;  // the source's piece it lies in
    bool own = false;     // in `bridge` instead: a code across two of the source's pieces
    uint8_t bridge[2] = {};
    std::unique_ptr<uint8_t[]> out;
    size_t made = 0;  // bytes in `out`
};

// The pieces of a decoding on threads: the caller's thread cuts them and
// hands their lines on, the crew decodes them.
struct PcxThreads {
    size_t piece = 0, cap = 0;         // encoded bytes per piece; decoded bytes a piece gives at a time
    std::unique_ptr<PcxPiece[]> ring;  // a piece per slot of the pipeline
    size_t at = 0;                     // of the oldest piece's decoded bytes, those handed on
    uint64_t window = 0;               // the source's piece being cut
    bool ended = false;                // the codes are all cut
    bool pending = false;              // a count byte at the end of the source's piece,
    uint8_t count = 0;                 // its value in the next
    bool ready = false;                // the oldest piece is decoded
    Ordered o;                         // last: its crew stops before the pieces go
};

// Decodes more of a piece into its `out` from the start: until its codes
// end, or from `cap` bytes on (a code makes at most 63, and `out` has room
// for them and the decoders' slack).
static void decode_piece(PcxPiece& p, size_t cap)
{
    // Decoded into a buffer of this thread's, which stays in its cache,
    // and copied on past the caches (see pcx_put_far): the piece's bytes
    // are read next by another thread, whose cache would otherwise have to
    // give up each line before this one could write it again.
    uint8_t stage[pcx_stage + pcx_decode_slack + 128];
    const uint8_t* c = p.in + p.used;
    const uint8_t* const end = p.in + p.len;
    uint8_t* const out = p.out.get();
    size_t made = 0, held = 0;  // bytes in `out`; and in `stage`, not yet copied
    while (c < end && made + held < cap) {
        const size_t limit = std::min(pcx_stage, cap - made);
        PcxCodes d{c, end, stage, held};
        pcx_decode_blocks(d, limit);
        pcx_decode_codes(d, limit);
        c = d.c;
        const size_t lines = d.n & ~size_t(63);
        pcx_put_far(out + made, stage, lines);
        made += lines;
        held = d.n - lines;
        std::memmove(stage, stage + lines, held);
    }
    pcx_put_far_end();
    std::memcpy(out + made, stage, held);
    p.used = size_t(c - p.in);
    p.made = made + held;
}

// The pipeline's work: a piece decoded, which cannot fail (a cut picture
// shows where its lines run out).
static bool decode_slot(void* ctx, size_t slot)
{
    PcxThreads& q = *static_cast<PcxThreads*>(ctx);
    decode_piece(q.ring[slot], q.cap);
    return true;
}

// Cuts the next piece of the codes into `p`, after `more` pieces cut
// since those the pipeline holds; false when there are none now: all cut,
// or the source's next piece would take away the one a piece not yet
// handed on lies in.
static bool cut_piece(PcxReader& r, PcxThreads& q, PcxPiece& p, size_t more)
{
    Source& s = *r.in;
    for (;;) {
        const size_t n = s.avail < r.left ? s.avail : size_t(r.left);
        if (n > 0) {
            // Starts where a code does; ends behind the first byte below
            // 192 from about `piece` bytes on, or at the end of what the
            // source holds.
            const uint8_t* const a = s.next;
            const uint8_t* const e = a + n;
            const uint8_t* cut = e;
            if (n > q.piece) {
                const uint8_t* f = a + q.piece - 1;
                while (f < e && *f >= 192)
                    ++f;
                if (f < e)
                    cut = f + 1;
            }
            size_t taken = size_t(cut - a);
            if (cut == e) {
                // The bytes of 192 and more at the end pair off, a count
                // and its value, from the last byte below 192 (or from `a`):
                // one left over is a count whose value comes next.
                const uint8_t* f = e;
                while (f > a && f[-1] >= 192)
                    --f;
                if ((e - f) & 1) {
                    --cut;
                    q.pending = true;
                    q.count = *cut;
                }
            }
            s.next += taken;
            s.avail -= taken;
            r.left -= taken;
            if (cut == a)
                continue;  // a count byte alone
            p.in = a;
            p.len = size_t(cut - a);
            p.own = false;
            p.window = q.window;
            return true;
        }
        if (r.left == 0) {
            q.ended = true;
            return false;
        }
        // The source keeps its current piece and the one before: none
        // still needed may lie further back.
        for (uint64_t i = q.o.handed; i < q.o.cut + more; ++i) {
            const PcxPiece& c = q.ring[size_t(i % q.o.slots)];
            if (!c.own && c.window < q.window)
                return false;
        }
        if (!(s.refill && s.refill(s, false) && s.avail > 0)) {
            q.ended = true;
            return false;
        }
        ++q.window;
        if (q.pending) {
            q.pending = false;
            p.bridge[0] = q.count;
            p.bridge[1] = *s.next++;
            --s.avail;
            --r.left;
            p.in = p.bridge;
            p.len = 2;
            p.own = true;
            return true;
        }
    }
}

// Cuts pieces into the free slots, once half of them are free (or none is
// left to decode), and gives them to the crew together: it is woken for a
// few at a time, not for each piece handed on. Once the codes are all
// cut, the crew ends while their lines are handed on.
static void cut_pieces(PcxReader& r, PcxThreads& q)
{
    Ordered& o = q.o;
    const size_t free = o.slots - size_t(o.cut - o.handed);
    if (q.ended || (free < o.slots / 2 && o.cut > o.handed + 1))
        return;
    size_t n = 0;
    for (; n < free; ++n) {
        PcxPiece& p = q.ring[size_t((o.cut + n) % o.slots)];
        if (!cut_piece(r, q, p, n))
            break;
        p.used = p.made = 0;
    }
    ordered_cut_some(o, n, q.ended || r.left == 0);
}

// The next scan line from the pieces' decoded bytes: where it lies whole
// in one piece, there; otherwise gathered in r.line. Null where the codes
// end first.
static const uint8_t* pieces_line(PcxReader& r)
{
    PcxThreads& q = *r.par;
    Ordered& o = q.o;
    const size_t L = r.line.size() - line_slack;
    size_t got = 0;
    for (;;) {
        if (o.handed == o.cut) {
            cut_pieces(r, q);
            if (o.handed == o.cut)
                return nullptr;
        }
        size_t slot = size_t(o.handed % o.slots);
        // Decoded by the crew, or here where none of it has taken it.
        if (!q.ready && !(q.ready = ordered_oldest(o, true, slot)))
            return nullptr;  // the crew stopped: not while the lines are read
        PcxPiece& p = q.ring[slot];
        const size_t avail = p.made - q.at;
        if (got == 0 && avail >= L) {
            q.at += L;
            return p.out.get() + q.at - L;
        }
        const size_t k = avail < L - got ? avail : L - got;
        std::memcpy(r.line.data() + got, p.out.get() + q.at, k);
        got += k;
        q.at += k;
        if (got == L)
            return r.line.data();
        q.at = 0;
        if (p.used < p.len) {
            decode_piece(p, q.cap);  // its codes decode to more than `out` holds
            continue;
        }
        ordered_hand_on(o);
        q.ready = false;
        cut_pieces(r, q);
    }
}

bool pcx_parallel(PcxReader& r, unsigned workers, size_t piece)
{
    if (!r.h.rle || r.row != 0 || r.par)
        return false;
    auto q = std::make_shared<PcxThreads>();
    q->piece = piece < 1 ? 1 : piece;
    // Room for what pieces of ordinary pictures give, twice their size (a
    // game texture's give 1.75); a piece that gives more is decoded further
    // as it is handed on. Three pieces a thread keep the threads ahead of
    // the rows handed on: with two, the 4096² texture's way back took 10 to
    // 30 % longer; more would cost memory that a picture from a pipe needs
    // beside what its file does.
    q->cap = q->piece * 2 < 4096 ? 4096 : q->piece * 2;
    const size_t slots = 3 * size_t(workers) + 3;
    q->ring.reset(new PcxPiece[slots]);
    // Unset: only the pages decoded into are touched.
    for (size_t i = 0; i < slots; ++i)
        q->ring[i].out.reset(new uint8_t[q->cap + 64 + pcx_decode_slack]);
    // The caller's budget counts the threads; none started are none used.
    ordered_take(q->o, nullptr, workers);
    ordered_start(q->o, slots, decode_slot, q.get(), true);
    r.par = q;
    cut_pieces(r, *q);
    return true;
}

void pcx_end(PcxReader& r) { r.par.reset(); }

const uint8_t* pcx_row(PcxReader& r, uint8_t* out, PictureError& err)
{
    err = {};
    if (r.row >= r.h.info.height)
        return nullptr;
    const uint8_t* line = r.par ? pieces_line(r) : read_line(r) ? r.line.data() : nullptr;
    if (!line) {
        err = picture_error(PictureVerdict::cut, "the PCX picture ends in row " + std::to_string(r.row + 1) + " of " +
                                                     std::to_string(r.h.info.height));
        return nullptr;
    }
    ++r.row;
    r.last = line;
    const size_t W = size_t(r.h.info.width);
    if (r.h.planes == 1)
        return line;
    const uint8_t* red = line;
    const uint8_t* green = red + r.h.bytes_per_line;
    const uint8_t* blue = green + r.h.bytes_per_line;
    for (size_t i = 0; i < W; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
    return out;
}

PictureError pcx_open_memory(const uint8_t* data, size_t n, PcxReader& r, Source& in)
{
    PcxHeader h;
    PictureError e = pcx_parse_header(data, n, h);
    if (failed(e))
        return e;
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
