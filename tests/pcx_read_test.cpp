// Reading PCX pictures back, row by row; PNG as far as the build reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "formats/pcx/decode.h"
#include "formats/pcx/read.h"
#include "picture_makers.h"
#include "pieces.h"
#include "formats/png/read.h"

static Bytes some_table()
{
    Bytes t(768);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t(i * 11 + 3);
    return t;
}

// Every row of a PCX picture in memory, or the reason it stopped.
static std::string rows_of(const Bytes& file, PictureInfo& info, Bytes& rows)
{
    PcxReader r;
    Source in;
    PictureError e = pcx_open_memory(file.data(), file.size(), r, in);
    if (failed(e))
        return e.why;
    info = r.h.info;
    Bytes out(pcx_row_bytes(r.h));
    while (const uint8_t* row = pcx_row(r, out.data(), e))
        rows.insert(rows.end(), row, row + out.size());
    return e.why;
}

TEST(PcxRead, WindowPaddingVersionsAndRunsAcrossLineEndsGiveThePicturesRows)
{
    const Bytes table = some_table();
    const Bytes indices = {1, 200, 200, 200, 200, 7, 7, 7, 7};
    // Four planes are R, G, B and alpha, as ImageMagick saves an edited
    // indexed picture: read as the three, the alpha (of every kind) ignored.
    Bytes rgb, rgba;
    for (size_t i = 0; i < indices.size(); ++i) {
        const uint8_t v = indices[i];
        rgb.insert(rgb.end(), {v, uint8_t(v ^ 0x0F), uint8_t(255 - v)});
        rgba.insert(rgba.end(), {v, uint8_t(v ^ 0x0F), uint8_t(255 - v), uint8_t(i * 97)});
    }
    for (int planes : {1, 3, 4})
        for (int version : {0, 2, 3, 4, 5})
            for (bool cross : {false, true}) {
                SCOPED_TRACE(std::to_string(planes) + " planes, version " + std::to_string(version) +
                             (cross ? ", runs across lines" : ", lines padded"));
                PcxMade p{.width = 3,
                          .height = 3,
                          .planes = planes,
                          .pixels = planes == 1   ? indices
                                    : planes == 3 ? rgb
                                                  : rgba,
                          .table = table,
                          .xmin = 100,
                          .ymin = 7,
                          .padding = cross ? 0u : 3u,
                          .runs_cross_lines = cross,
                          .version = version};
                PictureInfo info;
                Bytes rows;
                ASSERT_EQ(rows_of(make_pcx(p), info, rows), "");
                EXPECT_EQ(info.width, 3);
                EXPECT_EQ(info.height, 3);
                EXPECT_EQ(info.indexed, planes == 1);
                EXPECT_EQ(rows, planes == 1 ? indices : rgb);
                if (planes == 1) {
                    EXPECT_EQ(Bytes(info.table, info.table + 768), table);
                }
            }
}

TEST(PcxRead, PicturesThatAreNotWholeOr8BitAreRefusedWithTheirReason)
{
    const Bytes table = some_table();
    const Bytes indexed = make_pcx({.width = 4, .height = 2, .pixels = {1, 2, 3, 4, 5, 6, 7, 8}, .table = table});
    const Bytes rgb = make_pcx({.width = 2, .height = 2, .planes = 3, .pixels = Bytes(12, 9)});
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.end() - long(n)); };
    struct Case {
        const char* what;
        Bytes file;
        std::string why;
    } cases[] = {
        {"a 1-bit picture", with(with(indexed, 3, 1), 65, 4),
         "1-bit picture (4 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"a 2-bit picture", with(indexed, 3, 2),
         "2-bit picture (2 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"a 4-bit picture", with(indexed, 3, 4),
         "4-bit picture (4 bits per pixel): only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"8 bits in 2 planes", with(rgb, 65, 2),
         "8 bits in 2 planes: only 8-bit pictures of 256 colours or 24-bit ones are read"},
        {"not a PCX file", with(indexed, 0, 'M'), "not a PCX picture"},
        {"shorter than a header", cut(indexed, indexed.size() - 100), "shorter than a PCX header"},
        {"a window that ends before it starts", with(indexed, 4, 0xFF), "the PCX window ends before it starts"},
        {"lines shorter than the width", with(indexed, 66, 3), "PCX lines of 3 bytes are too short for 4 pixels"},
        {"an 8-bit picture cut in its table", cut(indexed, 1),
         "no 256-colour table at the end of the PCX picture (cut?)"},
        {"a 24-bit picture cut in its last row", cut(rgb, 1), "the PCX picture ends in row 2 of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PictureInfo info;
        Bytes rows;
        EXPECT_EQ(rows_of(c.file, info, rows), c.why);
    }
}

// A PCX file of the codes given as they are: `planes` planes of `bpl`
// bytes a line, run-length encoded (or stored), and a table behind them
// for one plane.
static Bytes pcx_of_codes(int64_t width, int64_t height, int planes, unsigned bpl, const Bytes& codes, bool rle = true)
{
    Bytes f(128 + codes.size() + (planes == 1 ? 769 : 0), 0);
    f[0] = 10;
    f[1] = 5;
    f[2] = rle ? 1 : 0;
    f[3] = 8;
    f[8] = uint8_t(width - 1);
    f[9] = uint8_t((width - 1) >> 8);
    f[10] = uint8_t(height - 1);
    f[11] = uint8_t((height - 1) >> 8);
    f[65] = uint8_t(planes);
    f[66] = uint8_t(bpl);
    f[67] = uint8_t(bpl >> 8);
    std::copy(codes.begin(), codes.end(), f.begin() + 128);
    if (planes == 1) {
        const Bytes t = some_table();
        f[128 + codes.size()] = 12;
        std::copy(t.begin(), t.end(), f.end() - 768);
    }
    return f;
}

struct RowsRead {
    Bytes rows;
    std::string why;  // "" when every row came
};

// The rows decoded in pieces of about `piece` bytes by `workers` threads
// besides this one, the file's bytes coming from a source in pieces of
// `sizes`, each overwritten once the source lets it go.
static RowsRead rows_in_pieces(const Bytes& file, const std::vector<size_t>& sizes, unsigned workers, size_t piece,
                               int64_t most_rows = INT64_MAX)
{
    RowsRead got;
    PcxHeader h;
    PictureError e = pcx_parse_header(file.data(), file.size(), h);
    uint64_t data_bytes = file.size() - pcx_header_size;
    if (!failed(e) && pcx_needs_table(h)) {
        e = pcx_take_table(h, file.data() + pcx_header_size, file.size() - pcx_header_size);
        data_bytes -= pcx_tail_size;
    }
    if (failed(e))
        return {{}, e.why};
    Pieces in;
    pieces_open(in, file.data() + pcx_header_size, file.size() - pcx_header_size, sizes);
    PcxReader r;
    pcx_begin(r, in.s, h, data_bytes);
    EXPECT_EQ(pcx_parallel(r, workers, piece), h.rle);
    Bytes out(pcx_row_bytes(h));
    for (int64_t n = 0; n < most_rows; ++n) {
        const uint8_t* row = pcx_row(r, out.data(), e);
        if (!row)
            break;
        got.rows.insert(got.rows.end(), row, row + out.size());
    }
    pcx_end(r);
    got.why = e.why;
    return got;
}

TEST(PcxRead, PiecesDecodedByThreadsGiveTheRowsAndTheStopOfOneCodeAfterAnother)
{
    std::mt19937 rng(7);
    // Codes at random, with as many bytes of 192 and more as `high` in 256:
    // runs and single pixels of any value, counts of 0 too.
    auto random_codes = [&rng](size_t n, unsigned high) {
        Bytes b;
        while (b.size() < n) {
            const unsigned v = rng() % 256;
            if (v < high) {
                b.push_back(uint8_t(192 + rng() % 64));
                b.push_back(uint8_t(rng() % 256 < high ? 192 + rng() % 64 : rng() % 192));
            } else {
                b.push_back(uint8_t(rng() % 192));
            }
        }
        return b;
    };
    auto repeat = [](const Bytes& unit, size_t times) {
        Bytes b;
        for (size_t i = 0; i < times; ++i)
            b.insert(b.end(), unit.begin(), unit.end());
        return b;
    };
    const Bytes random = random_codes(3000, 64), mostly_high = random_codes(3000, 230);
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"runs across line ends", pcx_of_codes(5, 6, 1, 5, repeat({0xC7, 9, 3, 0xC4, 200}, 5))},
        {"padded lines", pcx_of_codes(3, 8, 1, 6, repeat({1, 2, 3, 0xC3, 0xC9}, 8))},
        {"24-bit lines of three planes", pcx_of_codes(4, 5, 3, 5, repeat({0xCF, 17, 0xC0, 99}, 5))},
        {"runs of nothing and of 63", pcx_of_codes(70, 4, 1, 70, repeat({0xC0, 5, 0xFF, 6, 7, 0xC0, 0xC0}, 5))},
        {"long stretches of bytes of 192 and more",
         pcx_of_codes(50, 40, 1, 50, repeat({0xC3, 0xD0, 0xC1, 0xFF, 0xC2, 4}, 200))},
        {"runs that give far more than their codes", pcx_of_codes(100, 300, 1, 100, repeat({0xFF, 0xFF}, 480))},
        {"codes at random", pcx_of_codes(31, 60, 1, 32, random)},
        {"codes at random, mostly 192 and more", pcx_of_codes(47, 90, 1, 47, mostly_high)},
        {"24-bit codes at random", pcx_of_codes(13, 40, 3, 14, random)},
        {"cut in a row", pcx_of_codes(10, 10, 1, 10, repeat({0xC9, 3}, 9))},
        {"cut after a count byte", pcx_of_codes(10, 10, 1, 10, Bytes{0xC9, 3, 0xC1})},
        {"cut in a stretch of bytes of 192 and more", pcx_of_codes(100, 10, 1, 100, repeat({0xC5, 0xC6}, 150))},
        {"a 24-bit picture cut in its last row", pcx_of_codes(3, 3, 3, 3, repeat({0xC8, 1}, 3))},
        {"rows stored as they are", pcx_of_codes(4, 3, 1, 4, repeat({0xC1, 0xFF, 7}, 4), false)},
    };
    const std::vector<std::vector<size_t>> sources = {{1}, {2, 3}, {7}, {64, 1}, {size_t(1) << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RowsRead one;
        PictureInfo info;
        one.why = rows_of(c.file, info, one.rows);
        for (const auto& sizes : sources)
            for (unsigned workers : {0u, 1u, 3u})
                for (size_t piece : {1, 3, 16, 1024}) {
                    SCOPED_TRACE("source pieces of " + std::to_string(sizes[0]) + ", " + std::to_string(workers) +
                                 " threads, pieces of " + std::to_string(piece));
                    const RowsRead par = rows_in_pieces(c.file, sizes, workers, piece);
                    ASSERT_EQ(par.why, one.why);
                    ASSERT_EQ(par.rows, one.rows);
                }
    }
}

// A reader that stops early (the output failed) ends the threads while
// they still decode pieces ahead: nothing they touch may go first.
TEST(PcxRead, AReaderStoppingEarlyEndsTheDecodingThreadsWithTheRowsItHadRight)
{
    std::mt19937 rng(11);
    Bytes codes;
    while (codes.size() < 200000) {
        if (rng() % 3 == 0)
            codes.push_back(uint8_t(192 + rng() % 64));
        codes.push_back(uint8_t(rng() % 192));
    }
    const Bytes file = pcx_of_codes(300, 2000, 1, 300, codes);
    RowsRead one;
    PictureInfo info;
    one.why = rows_of(file, info, one.rows);
    ASSERT_EQ(one.why, "");
    for (int64_t rows : {0, 1, 150, 1000})
        for (const auto& sizes : std::vector<std::vector<size_t>>{{4096}, {size_t(1) << 20}})
            for (size_t piece : {64, 1024}) {
                SCOPED_TRACE(std::to_string(rows) + " rows, source pieces of " + std::to_string(sizes[0]) +
                             ", pieces of " + std::to_string(piece));
                const RowsRead par = rows_in_pieces(file, sizes, 4, piece, rows);
                EXPECT_EQ(par.why, "");
                ASSERT_EQ(par.rows, Bytes(one.rows.begin(), one.rows.begin() + rows * 300));
            }
}

// Codes decoded one at a time, the plain way: the bytes they make.
static Bytes decoded_one_at_a_time(const Bytes& codes)
{
    Bytes out(codes.size() * 63 + pcx_decode_slack);
    PcxCodes d{codes.data(), codes.data() + codes.size(), out.data(), 0};
    pcx_decode_codes(d, SIZE_MAX);
    out.resize(d.n);
    return out;
}

// The block decoder finds the counts of 64 bytes at once, from where a
// stretch of bytes of 192 and more starts and whether the block begins
// with the value of a count before it: a count taken for a value, or the
// other way round, makes other pixels from there on. Whatever it stops
// at, the codes after it decode one at a time to the same bytes, and so
// do the rows of a picture read on one thread or many.
TEST(PcxRead, CodesDecodedManyAtATimeGiveTheBytesOfOneAtATime)
{
    std::mt19937 rng(5);
    // `lead` plain bytes, then codes from `unit` over and over.
    auto shape = [](size_t lead, const Bytes& unit, size_t n) {
        Bytes b(lead, 7);
        while (b.size() < n)
            b.insert(b.end(), unit.begin(), unit.end());
        return b;
    };
    // Codes at random: a count (any, 0 too) in `high` of 256, its value
    // of 192 and more as often; plain bytes otherwise.
    auto random_codes = [&rng](size_t n, unsigned high, unsigned most) {
        Bytes b;
        while (b.size() < n) {
            if (rng() % 256 < high) {
                b.push_back(uint8_t(192 + rng() % (most + 1)));
                b.push_back(uint8_t(rng() % 256 < high ? 192 + rng() % 64 : rng() % 192));
            } else {
                b.push_back(uint8_t(rng() % 192));
            }
        }
        return b;
    };
    Bytes long_plain(150, 44);
    long_plain.insert(long_plain.end(), {0xC3, 0xC4});
    struct Case {
        std::string what;
        Bytes codes;
    };
    std::vector<Case> cases = {
        {"plain bytes alone", shape(0, {1, 2, 3, 191, 0}, 700)},
        {"lone pixels of 192 and more", shape(0, {0xC1, 0xC0, 0xC1, 0xFF, 0xC1, 0xD5}, 700)},
        {"runs of 63", shape(0, {0xFF, 9}, 700)},
        {"runs of nothing", shape(0, {0xC0, 0xC0, 0xC0, 3, 4}, 700)},
        {"runs of 17 and of 16, beside plain bytes", shape(0, {0xD1, 5, 6, 0xD0, 200, 7, 8, 9}, 700)},
        {"plain stretches longer than a block", shape(0, long_plain, 900)},
        {"codes at random", random_codes(5000, 90, 63)},
        {"codes at random, making more than a thread holds at a time", random_codes(30000, 90, 63)},
        {"codes at random, short runs, as textures have", random_codes(5000, 120, 8)},
        {"codes at random, mostly 192 and more", random_codes(5000, 235, 63)},
    };
    // A stretch of bytes of 192 and more (count, value, count, ...) from
    // each place in a block, of odd and even length, so that it crosses
    // the block's end both ways.
    for (size_t lead = 0; lead < 64; ++lead)
        for (const Bytes& unit :
             {Bytes{0xC2, 0xC9, 0xC3, 0xE0, 0xC4, 0xFE, 5}, Bytes{0xC2, 0xC9, 0xC3, 0xE0, 0xC1, 6, 7}})
            cases.push_back({"a stretch of 192 and more from byte " + std::to_string(lead) + " of " +
                                 std::to_string(unit.size()),
                             shape(lead, unit, 400)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes want = decoded_one_at_a_time(c.codes);
        for (size_t limit : {size_t(0), size_t(1), size_t(63), size_t(100), size_t(1000), want.size(), SIZE_MAX}) {
            SCOPED_TRACE("stopping at " + std::to_string(limit));
            Bytes out(want.size() + 64 + pcx_decode_slack, 0);
            PcxCodes d{c.codes.data(), c.codes.data() + c.codes.size(), out.data(), 0};
            pcx_decode_blocks(d, limit);
            ASSERT_LE(d.n, limit);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + long(d.n), want.begin()));
            pcx_decode_codes(d, SIZE_MAX);
            ASSERT_EQ(d.c, c.codes.data() + c.codes.size());
            ASSERT_EQ(Bytes(out.begin(), out.begin() + long(d.n)), want);
        }
        // As the rows of a picture, runs crossing their ends: on one
        // thread, and in pieces on threads, small ones and ones that make
        // more than the decoding threads hold at a time (pcx_stage).
        const int64_t width = 97, height = int64_t(want.size()) / width;
        const Bytes file = pcx_of_codes(width, height, 1, unsigned(width), c.codes);
        PictureInfo info;
        Bytes rows;
        ASSERT_EQ(rows_of(file, info, rows), "");
        ASSERT_EQ(rows, Bytes(want.begin(), want.begin() + height * width));
        for (size_t piece : {size_t(300), size_t(1) << 16}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const RowsRead par = rows_in_pieces(file, {size_t(1) << 20}, 2, piece);
            ASSERT_EQ(par.why, "");
            ASSERT_EQ(par.rows, rows);
        }
    }
}

TEST(PngRead, APngPictureIsReadOrRefusedWithALineWhereTheBuildHasNoLibpng)
{
    const uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    ASSERT_TRUE(png_signature(head, sizeof head));
    Source in = memory_source(head, sizeof head);
    PngReader r;
    PictureError e = png_begin(r, in);
    png_close(r);
    if (png_supported()) {
        EXPECT_EQ(e.verdict, PictureVerdict::cut);  // only the start of a header
    } else {
        EXPECT_EQ(e.verdict, PictureVerdict::unsupported);
        EXPECT_EQ(e.why, "PNG pictures are not read by this build; save it as PCX");
    }
}

// The pictures are made with libpng and zlib, which the Windows build lacks.
#ifndef _WIN32
#include <zlib.h>

// A PNG picture's rows as png_row gives them, plain or decoded ahead on a
// thread, from a source in pieces of `sizes`; at most `most_rows` of them,
// then the reader closed while its thread may still be ahead.
struct PngRowsRead {
    Bytes rows;
    int64_t given = 0;   // rows before png_row gave none
    std::string why;     // "" when every row came
    bool ahead = false;  // png_read_ahead took the rows
    std::string begin;   // why the header was refused
    int reread = 0;      // times the file was read anew from its start
};

static PngRowsRead png_rows(const Bytes& file, const std::vector<size_t>& sizes, bool ahead,
                            int64_t most_rows = INT64_MAX)
{
    PngRowsRead got;
    Pieces in;
    pieces_open(in, file.data(), file.size(), sizes);
    PngReader r;
    PictureError e = png_begin(r, in.s);
    if (failed(e)) {
        png_close(r);
        got.begin = e.why;
        return got;
    }
    if (ahead)
        got.ahead = png_read_ahead(r);
    const size_t row_bytes = size_t(r.pic.width) * (r.pic.indexed ? 1 : 3);
    for (; got.given < most_rows; ++got.given) {
        const uint8_t* row = png_row(r, e);
        if (!row)
            break;
        got.rows.insert(got.rows.end(), row, row + row_bytes);
    }
    got.why = e.why;
    png_close(r);
    return got;
}

TEST(PngRead, RowsDecodedAheadOnAThreadAreThePlainReadersRowsAndStopsWithItsErrorInItsRow)
{
    if (!png_supported())
        GTEST_SKIP() << "this build reads no PNG";
    std::mt19937 rng(5);
    auto noise = [&rng](size_t n, unsigned below) {
        Bytes b(n);
        for (uint8_t& v : b)
            v = uint8_t(rng() % below);
        return b;
    };
    const Bytes table = some_table();
    auto indexed = [&](int64_t w, int64_t h, int colours, int depth, Bytes pixels) {
        return make_png({.width = w,
                         .height = h,
                         .kind = PngKind::indexed,
                         .pixels = std::move(pixels),
                         .table = table,
                         .colours = colours,
                         .depth = depth});
    };
    // An index past a palette of 200 in one row: in the middle, or the last.
    auto past_in_row = [&](int64_t row) {
        Bytes px = noise(size_t(37 * 300), 200);
        px[size_t(row * 37 + 5)] = 230;
        return indexed(37, 300, 200, 8, px);
    };
    const Bytes rgb = make_png({.width = 61, .height = 150, .kind = PngKind::rgb, .pixels = noise(61 * 150 * 3, 256)});
    Bytes flipped = rgb;
    flipped[flipped.size() / 2] ^= 0x40;  // in the image data: its chunk's CRC no longer matches
    struct Case {
        const char* what;
        Bytes file;
        bool ahead;  // whether the rows can be decoded ahead
    } cases[] = {
        {"256 colours, rows round the ring many times", indexed(37, 300, 256, 8, noise(37 * 300, 256)), true},
        {"a palette of 10 in 4 bits", indexed(9, 70, 10, 4, noise(9 * 70, 10)), true},
        {"one row", indexed(5, 1, 256, 8, noise(5, 256)), true},
        {"an index past the palette in a middle row", past_in_row(150), true},
        {"an index past the palette in the last row", past_in_row(299), true},
        {"an index past the palette in the first row", past_in_row(0), true},
        {"RGB", rgb, true},
        {"RGB with alpha",
         make_png({.width = 13, .height = 40, .kind = PngKind::rgb_alpha, .pixels = noise(13 * 40 * 3, 256)}), true},
        {"grey", make_png({.width = 8, .height = 20, .kind = PngKind::grey, .pixels = noise(8 * 20, 256)}), true},
        {"16-bit RGB", make_png({.width = 6, .height = 30, .kind = PngKind::rgb16, .pixels = noise(6 * 30 * 3, 256)}),
         true},
        {"rows wider than the ring holds many of",
         make_png({.width = 200000, .height = 9, .kind = PngKind::rgb, .pixels = noise(200000 * 9 * 3, 4)}), true},
        {"cut in its image data", Bytes(rgb.begin(), rgb.end() - 300), true},
        {"cut only in its end mark", Bytes(rgb.begin(), rgb.end() - 4), true},
        {"damaged in its image data", flipped, true},
        {"interlaced, read whole first",
         make_png(
             {.width = 11, .height = 12, .kind = PngKind::rgb, .pixels = noise(11 * 12 * 3, 256), .interlaced = true}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PngRowsRead plain = png_rows(c.file, {size_t(1) << 20}, false);
        ASSERT_EQ(plain.begin, "");
        for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {3, 100}, {4096}, {size_t(1) << 20}}) {
            SCOPED_TRACE("source pieces of " + std::to_string(sizes[0]));
            const PngRowsRead got = png_rows(c.file, sizes, true);
            EXPECT_EQ(got.ahead, c.ahead);
            EXPECT_EQ(got.why, plain.why);
            EXPECT_EQ(got.given, plain.given);
            ASSERT_EQ(got.rows, plain.rows);
            // Stopped early, its thread perhaps waiting for room in the
            // ring or in the middle of a row: it ends, the rows given right.
            for (int64_t most : {int64_t(0), int64_t(1), plain.given / 2}) {
                const PngRowsRead part = png_rows(c.file, sizes, true, most);
                ASSERT_EQ(part.rows, Bytes(plain.rows.begin(), plain.rows.begin() + long(part.rows.size())));
                EXPECT_EQ(part.given, std::min(most, plain.given));
            }
        }
    }
}

// A PNG file made chunk by chunk, its image data deflated as asked: in
// bands of rows each deflated on its own behind a flush (as mip2pcx
// writes them), in one stream flushed at the same rows (later rows may
// refer back across the flush), or in one stream unflushed.
enum class Deflated { bands, flushed, whole };
struct PngStream {
    int64_t width = 0, height = 0;
    int type = 3;  // 3: indexed, 2: RGB, 6: RGB and alpha
    Bytes rows;    // height rows of width pixels, filter byte first
    Bytes palette;
    Deflated how = Deflated::bands;
    int level = 1;
    int band_rows = 5;
    size_t chunk = 1 << 20;  // IDAT chunks of no more than this
    size_t band_bytes = 0;   // bands of this many bytes instead, cutting rows apart
};

static void put_be32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

static void put_chunk(Bytes& out, const char* type, const Bytes& data)
{
    put_be32(out, uint32_t(data.size()));
    Bytes c(type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    out.insert(out.end(), c.begin(), c.end());
    put_be32(out, uint32_t(crc32(0, c.data(), uInt(c.size()))));
}

static Bytes deflated(const Bytes& raw, const PngStream& p, size_t band)
{
    Bytes z = {0x78, 0x01};
    auto run = [&](z_stream& s, const uint8_t* in, size_t n, int flush) {
        s.next_in = const_cast<uint8_t*>(in);
        s.avail_in = uInt(n);
        uint8_t buf[4096];
        do {
            s.next_out = buf;
            s.avail_out = sizeof buf;
            deflate(&s, flush);
            z.insert(z.end(), buf, buf + (sizeof buf - s.avail_out));
        } while (s.avail_out == 0);
    };
    z_stream s{};
    for (size_t at = 0; at < raw.size() || at == 0; at += band) {
        const size_t n = std::min(band, raw.size() - at);
        const bool last = at + band >= raw.size();
        if (p.how == Deflated::bands || at == 0)
            deflateInit2(&s, p.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        run(s, raw.data() + at, n, last ? Z_FINISH : p.how == Deflated::whole ? Z_NO_FLUSH : Z_SYNC_FLUSH);
        if (p.how == Deflated::bands || last)
            deflateEnd(&s);
        if (last)
            break;
    }
    put_be32(z, uint32_t(adler32(1, raw.data(), uInt(raw.size()))));
    return z;
}

static Bytes png_of(const PngStream& p)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, uint32_t(p.width));
    put_be32(ihdr, uint32_t(p.height));
    ihdr.insert(ihdr.end(), {8, uint8_t(p.type), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    if (p.type == 3)
        put_chunk(out, "PLTE", p.palette);
    const size_t stride = p.rows.size() / size_t(p.height);
    const Bytes z = deflated(p.rows, p, p.band_bytes ? p.band_bytes : stride * size_t(p.band_rows));
    for (size_t at = 0; at < z.size(); at += p.chunk)
        put_chunk(out, "IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + p.chunk))));
    put_chunk(out, "IEND", {});
    return out;
}

// Rows of `bpp` bytes a pixel, each behind the filter byte of its row's
// turn (none, sub, up, average, Paeth, and again), filtered so.
static Bytes filtered_rows(const Bytes& px, int64_t width, int64_t height, size_t bpp, bool filters)
{
    const size_t n = size_t(width) * bpp;
    Bytes out, zero(n, 0);
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* x = px.data() + size_t(y) * n;
        const uint8_t* b = y ? px.data() + size_t(y - 1) * n : zero.data();
        const int f = filters ? int(y % 5) : 0;
        out.push_back(uint8_t(f));
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? x[i - bpp] : 0, c = i >= bpp ? b[i - bpp] : 0, up = b[i];
            const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
            const int pred = f == 0   ? 0
                             : f == 1 ? a
                             : f == 2 ? up
                             : f == 3 ? (a + up) / 2
                                      : (pa <= pb && pa <= pc ? a
                                         : pb <= pc           ? up
                                                              : c);
            out.push_back(uint8_t(x[i] - pred));
        }
    }
    return out;
}

// The bands' reader, its file read anew from a source in the same pieces
// where it has doubts.
struct Reread {
    const Bytes* file;
    std::vector<size_t> sizes;
    Pieces again;
    int times = 0;
};

static PngRowsRead band_rows(const Bytes& file, const std::vector<size_t>& sizes, unsigned workers,
                             int64_t most_rows = INT64_MAX)
{
    PngRowsRead got;
    Pieces in;
    pieces_open(in, file.data(), file.size(), sizes);
    PngReader r;
    PictureError e = png_begin(r, in.s);
    if (failed(e)) {
        png_close(r);
        got.begin = e.why;
        return got;
    }
    Reread again{&file, sizes, {}};
    r.reopen = [](void* ctx) -> Source* {
        auto& a = *static_cast<Reread*>(ctx);
        a.again = Pieces{};
        ++a.times;
        pieces_open(a.again, a.file->data(), a.file->size(), a.sizes);
        return &a.again.s;
    };
    r.reopen_ctx = &again;
    got.ahead = png_read_bands(r, workers);
    const size_t row_bytes = size_t(r.pic.width) * (r.pic.indexed ? 1 : 3);
    for (; got.given < most_rows; ++got.given) {
        const uint8_t* row = png_row(r, e);
        if (!row)
            break;
        got.rows.insert(got.rows.end(), row, row + row_bytes);
    }
    got.why = e.why;
    png_close(r);
    got.reread = again.times;
    return got;
}

TEST(PngRead, BandsInflatedOnThreadsGiveLibpngsRowsAndLibpngReadsAnewWhatIsNotPlainlyRight)
{
    std::mt19937 rng(9);
    auto noise = [&rng](size_t n, unsigned below) {
        Bytes b(n);
        for (uint8_t& v : b)
            v = uint8_t(rng() % below);
        return b;
    };
    auto smooth = [&rng](size_t n) {
        Bytes b(n);
        uint8_t v = 0;
        for (uint8_t& x : b)
            x = v = uint8_t(v + rng() % 3);
        return b;
    };
    const Bytes palette = some_table();
    const int64_t W = 23, H = 41;
    const Bytes idx = noise(size_t(W * H), 256);
    const PngStream indexed{
        .width = W, .height = H, .type = 3, .rows = filtered_rows(idx, W, H, 1, false), .palette = palette};
    auto with = [](PngStream p, auto change) {
        change(p);
        return p;
    };
    const Bytes ours = png_of(indexed);
    // Bytes of the file changed: where its image data begins (behind the
    // signature, IHDR and PLTE chunks, and the IDAT chunk's length and type).
    const size_t data_at = 8 + 25 + 12 + 768 + 8;
    auto changed = [&](size_t at, uint8_t x) {
        Bytes b = ours;
        b[at] ^= x;
        return b;
    };
    auto chunk_behind = [&](const char* type, const Bytes& data) {
        Bytes b(ours.begin(), ours.end() - 12);
        put_chunk(b, type, data);
        put_chunk(b, "IEND", {});
        return b;
    };
    Bytes past = idx;
    for (uint8_t& v : past)
        v = uint8_t(v % 100);
    past[size_t(30 * W + 2)] = 150;
    Bytes small_palette(palette.begin(), palette.begin() + 300);
    struct Case {
        const char* what;
        Bytes file;
        bool bands;   // whether the bands' reader takes it
        bool reread;  // whether libpng reads it anew
    } cases[] = {
        {"bands of 5 rows, as mip2pcx writes them", ours, true, false},
        {"bands of one row", png_of(with(indexed, [](PngStream& p) { p.band_rows = 1; })), true, false},
        {"one band", png_of(with(indexed, [](PngStream& p) { p.band_rows = 1000; })), true, false},
        {"bands in IDAT chunks of 1 and 7 bytes", png_of(with(indexed, [](PngStream& p) { p.chunk = 7; })), true,
         false},
        {"bands in IDAT chunks of 1 byte", png_of(with(indexed, [](PngStream& p) { p.chunk = 1; })), true, false},
        {"stored bands, the flush mark among the pixels",
         png_of(with(indexed,
                     [&](PngStream& p) {
                         p.level = 0;
                         Bytes px(size_t(W * H), 0);
                         for (size_t i = 0; i < px.size(); ++i)
                             px[i] = i % 7 < 2 ? 0 : 255;
                         p.rows = filtered_rows(px, W, H, 1, false);
                     })),
         true, true},
        {"every filter, RGB",
         png_of({.width = 17,
                 .height = 30,
                 .type = 2,
                 .rows = filtered_rows(smooth(17 * 30 * 3), 17, 30, 3, true),
                 .palette = {},
                 .band_rows = 4}),
         true, false},
        {"every filter, RGB of four values, whose predictions tie",
         png_of({.width = 15,
                 .height = 25,
                 .type = 2,
                 .rows = filtered_rows(noise(15 * 25 * 3, 4), 15, 25, 3, true),
                 .palette = {},
                 .band_rows = 2}),
         true, false},
        {"every filter, RGB, bands cutting rows apart",
         png_of({.width = 17,
                 .height = 30,
                 .type = 2,
                 .rows = filtered_rows(smooth(17 * 30 * 3), 17, 30, 3, true),
                 .palette = {},
                 .band_bytes = 37}),
         true, false},
        {"every filter, RGB and alpha",
         png_of({.width = 9,
                 .height = 26,
                 .type = 6,
                 .rows = filtered_rows(smooth(9 * 26 * 4), 9, 26, 4, true),
                 .palette = {},
                 .band_rows = 3}),
         true, false},
        {"every filter, indexed, of a palette of 100",
         png_of(with(indexed,
                     [&](PngStream& p) {
                         Bytes px = smooth(size_t(W * H));
                         for (uint8_t& v : px)
                             v = uint8_t(v % 100);
                         p.rows = filtered_rows(px, W, H, 1, true);
                         p.palette = small_palette;
                     })),
         true, false},
        {"flushed in one stream, later rows referring back",
         png_of(with(indexed,
                     [&](PngStream& p) {
                         p.how = Deflated::flushed;
                         p.level = 6;
                         p.rows = filtered_rows(Bytes(size_t(W * H), 7), W, H, 1, false);
                     })),
         true, true},
        {"one stream, unflushed, as other programs write",
         png_of(with(indexed, [](PngStream& p) { p.how = Deflated::whole; })), true, false},
        {"made by libpng, its small window declared: read by libpng from the start",
         make_png({.width = 31, .height = 50, .kind = PngKind::rgb, .pixels = smooth(31 * 50 * 3)}), false, true},
        {"an index past the palette",
         png_of(with(indexed,
                     [&](PngStream& p) {
                         p.rows = filtered_rows(past, W, H, 1, false);
                         p.palette = small_palette;
                     })),
         true, true},
        {"a filter that is none of PNG's",
         png_of(with(indexed,
                     [&](PngStream& p) {
                         p.rows[size_t(20 * (W + 1))] = 5;
                         p.level = 0;
                     })),
         true, true},
        {"a CRC that does not match, in a later IDAT chunk",
         [&] {
             Bytes b = png_of(with(indexed, [](PngStream& p) { p.chunk = 100; }));
             b[data_at + 100 + 12 + 40] ^= 1;
             return b;
         }(),
         true, true},
        {"damaged image data, its CRC made anew",
         [&] {
             PngStream p = with(indexed, [](PngStream& q) { q.chunk = 200; });
             Bytes b = png_of(p);
             Bytes z(b.begin() + long(data_at + 200 + 12), b.begin() + long(data_at + 400 + 12));
             z[50] ^= 0x55;
             Bytes fixed(b.begin(), b.begin() + long(data_at + 200 + 4));
             put_chunk(fixed, "IDAT", z);
             fixed.insert(fixed.end(), b.begin() + long(data_at + 412), b.end());
             return fixed;
         }(),
         true, true},
        {"a check of the stream that does not match",
         [&] {
             PngStream p = indexed;
             const Bytes z = deflated(p.rows, p, size_t(W + 1) * 5);
             Bytes bad = z;
             bad[bad.size() - 1] ^= 1;
             Bytes b(ours.begin(), ours.begin() + long(data_at - 8));
             put_chunk(b, "IDAT", bad);
             put_chunk(b, "IEND", {});
             return b;
         }(),
         true, true},
        {"too little image data",
         png_of(with(indexed, [&](PngStream& p) { p.rows.erase(p.rows.end() - 10, p.rows.end()); })), true, true},
        {"too much image data", png_of(with(indexed, [&](PngStream& p) { p.rows.insert(p.rows.end(), 30, 0); })), true,
         true},
        {"a text chunk behind the image data", chunk_behind("tEXt", {'a', 0, 'b'}), true, true},
        {"an empty IDAT chunk behind the image data", chunk_behind("IDAT", {}), true, true},
        {"an unknown critical chunk behind the image data", chunk_behind("ABCD", {1, 2}), true, true},
        {"cut in its image data", Bytes(ours.begin(), ours.begin() + long(data_at + 300)), true, true},
        {"cut in its end mark", Bytes(ours.begin(), ours.end() - 3), true, true},
        {"its end mark's CRC wrong", changed(ours.size() - 1, 1), true, true},
        {"a stream header of a smaller window", changed(data_at, 0x10), true, true},
        {"16-bit RGB, left to libpng",
         make_png({.width = 6, .height = 30, .kind = PngKind::rgb16, .pixels = noise(6 * 30 * 3, 256)}), false, false},
        {"grey, left to libpng",
         make_png({.width = 8, .height = 20, .kind = PngKind::grey, .pixels = noise(8 * 20, 256)}), false, false},
        {"interlaced, left to libpng",
         make_png(
             {.width = 11, .height = 12, .kind = PngKind::rgb, .pixels = noise(11 * 12 * 3, 256), .interlaced = true}),
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PngRowsRead plain = png_rows(c.file, {size_t(1) << 20}, false);
        ASSERT_EQ(plain.begin, "");
        for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {3, 100}, {size_t(1) << 20}})
            for (unsigned workers : {0u, 1u, 3u}) {
                SCOPED_TRACE("source pieces of " + std::to_string(sizes[0]) + ", " + std::to_string(workers) +
                             " threads");
                const PngRowsRead got = band_rows(c.file, sizes, workers);
                // Where the first bands cut show a doubt, libpng reads the
                // file before any row, and the bands' reader is not taken.
                if (!c.reread || !c.bands) {
                    EXPECT_EQ(got.ahead, c.bands);
                }
                EXPECT_EQ(got.reread > 0, c.reread);
                EXPECT_EQ(got.why, plain.why);
                // Where libpng stops, the bands' reader may have given a row or
                // two more, all of them libpng's: the picture is refused anyway.
                if (plain.why.empty()) {
                    EXPECT_EQ(got.given, plain.given);
                }
                ASSERT_GE(got.given, plain.given);
                ASSERT_EQ(Bytes(got.rows.begin(), got.rows.begin() + long(plain.rows.size())), plain.rows);
                // Stopped early, its threads perhaps inflating bands ahead.
                const PngRowsRead part = band_rows(c.file, sizes, workers, plain.given / 2);
                ASSERT_EQ(part.rows, Bytes(plain.rows.begin(), plain.rows.begin() + long(part.rows.size())));
            }
    }
}
#endif
