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
