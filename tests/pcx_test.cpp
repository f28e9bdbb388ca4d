// The PCX header, the colour table and the run-length encoding.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>

#include "pipelines/mip_to_pcx.h"
#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "formats/pcx/bands.h"
#include "formats/pcx/rle.h"
#include "core/file_sink.h"
#include "platform/process.h"
#include "support.h"

static Bytes header_bytes(int64_t X, int64_t Z)
{
    Collect c;
    collect(c);
    EXPECT_TRUE(write_header(c.s, X, Z));
    return collected(c);
}

TEST(PcxHeader, IsExactly128BytesWithTheFixedFields)
{
    Bytes h = header_bytes(64, 125);
    ASSERT_EQ(h.size(), 128u);
    Bytes want(128, 0);
    const uint8_t head[] = {10, 5, 1, 8, 0, 0, 0, 0, 0x3F, 0, 0x7C, 0, 0x40, 0x01, 0xC8, 0};
    std::copy(std::begin(head), std::end(head), want.begin());
    for (int n = 0; n < 16; ++n)
        want[16 + 3 * size_t(n)] = want[17 + 3 * size_t(n)] = want[18 + 3 * size_t(n)] = uint8_t(n);
    const uint8_t tail[] = {0, 1, 0x40, 0, 1, 0, 0x40, 0x01, 0xC8, 0};
    std::copy(std::begin(tail), std::end(tail), want.begin() + 64);
    EXPECT_EQ(h, want);
}

TEST(PcxHeader, SizesAreLittleEndian16Bits)
{
    struct Case {
        int64_t X, Z;
        uint8_t xmax[2], ymax[2], bpl[2];
    } cases[] = {
        {300, 2, {0x2B, 0x01}, {0x01, 0x00}, {0x2C, 0x01}},
        {301, 7, {0x2C, 0x01}, {0x06, 0x00}, {0x2D, 0x01}},  // odd width: bytes per line = width
        {1, 1, {0, 0}, {0, 0}, {1, 0}},
        {65535, 65536, {0xFE, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes h = header_bytes(c.X, c.Z);
        EXPECT_EQ(h[8], c.xmax[0]) << c.X;
        EXPECT_EQ(h[9], c.xmax[1]) << c.X;
        EXPECT_EQ(h[10], c.ymax[0]) << c.Z;
        EXPECT_EQ(h[11], c.ymax[1]) << c.Z;
        EXPECT_EQ(h[66], c.bpl[0]) << c.X;
        EXPECT_EQ(h[67], c.bpl[1]) << c.X;
    }
}

TEST(PcxHeader, PicturesPcxCannotDescribeAreRefused)
{
    EXPECT_TRUE(fits_pcx(65535, 65536));
    EXPECT_FALSE(fits_pcx(65536, 2));
    EXPECT_FALSE(fits_pcx(64, 65537));
}

TEST(PcxHeader, SizesPast32767AreNamedForAWarning)
{
    const std::string why =
        " (more than 32767): valid PCX, but some readers take the header's sizes as signed and refuse it";
    struct Case {
        int64_t X, Z;
        std::string said;
    } cases[] = {
        {32767, 32767, ""},
        {1, 1, ""},
        {32768, 1, "32768 pixels wide" + why},
        {1, 32768, "32768 rows high" + why},
        {65535, 65536, "65535 pixels wide and 65536 rows high" + why},
    };
    for (const Case& c : cases)
        EXPECT_EQ(past_signed_pcx(c.X, c.Z), c.said) << c.X << " x " << c.Z;
}

// The bytes through a pipe, which cannot be positioned, as `-p <(...)` gives;
// written whole beforehand into a pipe made large enough.
#ifdef _WIN32
// On Windows a thread of its own writes them: a pipe's buffer may be
// smaller than asked for.
static std::FILE* pipe_of(const Bytes& b)
{
    int fd[2];
    if (_pipe(fd, 1 << 20, _O_BINARY) != 0)
        throw std::runtime_error("cannot make a pipe");
    std::thread([w = fd[1], b] {
        (void)!_write(w, b.data(), unsigned(b.size()));
        _close(w);
    }).detach();
    return _fdopen(fd[0], "rb");
}
#else
static std::FILE* pipe_of(const Bytes& b)
{
    int fd[2];
    if (pipe(fd) != 0 || fcntl(fd[1], F_SETPIPE_SZ, 1 << 20) < int(b.size()) ||
        write(fd[1], b.data(), b.size()) != ssize_t(b.size()))
        throw std::runtime_error("cannot make a pipe");
    close(fd[1]);
    return fdopen(fd[0], "rb");
}
#endif

// The reference picture as a file and as a pipe.
const struct {
    const char* name;
    std::FILE* (*open)(const Bytes&);
} reference_sources[] = {{"file", stream_of}, {"pipe", pipe_of}};

TEST(ColourTable, IsTheReferencePicturesLast768BytesBehindMarker12)
{
    Bytes table = test_table();
    for (const auto& src : reference_sources) {
        for (size_t before : {size_t(0), size_t(1), size_t(5000), size_t(100000)}) {
            std::FILE* pal = src.open(reference_picture(table, before));
            uint8_t got[colour_table_size];
            ASSERT_EQ(read_colour_table(pal, got), TableRead::ok) << src.name << " " << before;
            std::fclose(pal);
            Collect out;
            collect(out);
            ASSERT_TRUE(write_colour_table(out.s, got));
            Bytes written = collected(out);
            ASSERT_EQ(written.size(), 769u);
            EXPECT_EQ(written[0], 12);
            EXPECT_TRUE(std::equal(table.begin(), table.end(), written.begin() + 1)) << src.name << " " << before;
        }
    }
}

TEST(ColourTable, AReferencePictureShorterThan768BytesIsRefused)
{
    for (const auto& src : reference_sources) {
        for (size_t n : {size_t(0), size_t(767)}) {
            std::FILE* pal = src.open(Bytes(n, 1));
            uint8_t got[colour_table_size];
            EXPECT_EQ(read_colour_table(pal, got), TableRead::too_short) << src.name << " " << n;
            std::fclose(pal);
        }
    }
}

TEST(ColourTable, TellsWhetherTheTableIsMarkedOrAlone)
{
    Bytes table = test_table();
    auto with = [&](Bytes before) {
        before.insert(before.end(), table.begin(), table.end());
        return before;
    };
    struct Case {
        const char* what;
        Bytes file;
        bool marked;
    } cases[] = {
        {"a 256-colour PCX", reference_picture(table), true},
        {"marker alone before the table", with({12}), true},
        {"the table alone, as a .pal or .lmp file keeps it", table, true},
        {"one byte before the table", with({0}), false},
        {"another byte before the table", with(Bytes(200, 0x55)), false},
        {"marker one byte too early", with({12, 0}), false},
    };
    for (const auto& src : reference_sources) {
        for (const Case& c : cases) {
            std::FILE* pal = src.open(c.file);
            uint8_t got[colour_table_size];
            bool marked = !c.marked;
            ASSERT_EQ(read_colour_table(pal, got, &marked), TableRead::ok) << src.name << " " << c.what;
            std::fclose(pal);
            EXPECT_EQ(marked, c.marked) << src.name << " " << c.what;
            EXPECT_TRUE(std::equal(table.begin(), table.end(), got)) << src.name << " " << c.what;
        }
    }
}

// Every row encoder: a test on one that this processor lacks what it needs
// for is skipped, saying so.
struct RowPathCase {
    const char* name;
    RowPath path;
};
const RowPathCase row_paths[] = {{"best", RowPath::best},   {"portable", RowPath::portable},
                                 {"ssse3", RowPath::ssse3}, {"mixed", RowPath::mixed},
                                 {"avx2", RowPath::avx2},   {"avx512", RowPath::avx512}};
// The name, in test lists, instead of the bytes.
void PrintTo(const RowPathCase& c, std::ostream* os) { *os << c.name; }
using EachRowEncoder = testing::TestWithParam<RowPathCase>;
INSTANTIATE_TEST_SUITE_P(RunLength, EachRowEncoder, testing::ValuesIn(row_paths),
                         [](const testing::TestParamInfo<RowPathCase>& i) { return std::string(i.param.name); });

static std::string not_tested(const RowPathCase& c)
{
    return std::string("the ") + c.name + " encoder is not tested: " + row_encoder_missing(c.path);
}

static Bytes row_bytes(const Bytes& row, int next, RowEncoder encode)
{
    Bytes dst(max_encoded_row(row.size()) + 1, 0xEE);
    size_t n = encode(row.data(), row.size(), next, dst.data());
    EXPECT_EQ(dst[max_encoded_row(row.size())], 0xEE) << "wrote past the worst case";
    dst.resize(n);
    return dst;
}

static Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

static Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(EachRowEncoder, EachRowIsWrittenAsTheRunsAndCountsARowOfThatKindNeeds)
{
    const RowEncoder encoder = row_encoder(GetParam().path);
    if (!encoder)
        GTEST_SKIP() << not_tested(GetParam());
    struct Case {
        const char* what;
        Bytes row;
        int next;
        Bytes want;
    } cases[] = {
        {"64 equal pixels, the next row starting otherwise", repeat(64, 7), 3, {255, 7, 7}},
        {"64 equal pixels, the next row starting the same", repeat(64, 7), 7, {255, 7, 193, 7}},
        {"64 equal pixels at the end of the picture", repeat(64, 7), no_pixel, {255, 7, 7}},
        {"exactly 63, closed", repeat(63, 5), 9, {255, 5}},
        {"exactly 63, open", repeat(63, 5), 5, {255, 5}},
        {"126, open", repeat(126, 5), 5, {255, 5, 255, 5}},
        {"127, closed", repeat(127, 5), no_pixel, {255, 5, 255, 5, 5}},
        {"a lone last 200, closed", {1, 200}, 3, {1, 193, 200}},
        {"a lone last 200, open", {1, 200}, 200, {1, 193, 200}},
        {"a lone 191 inside a row", {1, 191, 2}, no_pixel, {1, 191, 2}},
        {"a lone 192 inside a row", {1, 192, 2}, no_pixel, {1, 193, 192, 2}},
        {"two of 200", {200, 200, 1}, no_pixel, {194, 200, 1}},
        {"one pixel, open", {7}, 7, {193, 7}},
        {"one pixel, closed", {7}, 8, {7}},
        {"every pixel differs from the one after it",
         {0, 191, 192, 255, 10, 193, 11, 12, 250, 13, 14},
         3,
         {0, 191, 193, 192, 193, 255, 10, 193, 193, 11, 12, 193, 250, 13, 14}},
        {"long runs behind short ones",
         join({1, 2, 2}, join(repeat(130, 7), {3})),
         no_pixel,
         {1, 194, 2, 255, 7, 255, 7, 196, 7, 3}},
        {"long runs behind short ones, open", join({1, 2, 2}, repeat(127, 7)), 7, {1, 194, 2, 255, 7, 255, 7, 193, 7}},
        {"a long run closed by the row's end", join({200, 1}, repeat(64, 9)), 5, {193, 200, 1, 255, 9, 9}},
        {"fifteen lone pixels and a run to the row's end, open",
         join({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, repeat(64, 7)),
         7,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255, 7, 193, 7}},
        {"fifteen lone pixels and a run to the row's end, closed",
         join({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, repeat(64, 7)),
         8,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255, 7, 7}},
        {"a run behind eight lone pixels",
         join({1, 2, 3, 4, 5, 6, 7, 8, 9}, repeat(4, 9)),
         no_pixel,
         {1, 2, 3, 4, 5, 6, 7, 8, 197, 9}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row_bytes(c.row, c.next, encoder), c.want) << c.what;
}

TEST(RunLength, MissingPixelsAreRunsOf255)
{
    struct Case {
        size_t n;
        Bytes want;
    } cases[] = {
        {0, {}}, {1, {193, 255}}, {63, {255, 255}}, {64, {255, 255, 193, 255}}, {130, {255, 255, 255, 255, 196, 255}}};
    for (const Case& c : cases) {
        Bytes dst(max_encoded_row(c.n) + 2);
        dst.resize(encode_missing(c.n, dst.data()));
        EXPECT_EQ(dst, c.want) << c.n;
    }
}

// The picture, made of `values` colours from `base`, so that some have runs,
// some have none, and some sit on the 192 boundary. With no values given,
// runs of any length from 1 to 150 of any colour.
static Bytes picture(int64_t X, int64_t Z, std::mt19937& rng, int values, int base)
{
    Bytes b(size_t(X * Z));
    for (size_t i = 0; i < b.size();) {
        size_t n = values ? 1 : 1 + rng() % 150;
        uint8_t v = values ? uint8_t(base + int(rng() % unsigned(values))) : uint8_t(rng());
        for (; n && i < b.size(); --n)
            b[i++] = v;
    }
    return b;
}

static Bytes fast_encode(const Bytes& stacked, int64_t X, int64_t Z, RowEncoder encoder = row_encoder(RowPath::best))
{
    Source in = memory_source(stacked.data(), stacked.size());
    Collect out;
    collect(out, max_encoded_row(size_t(X)) + 5);  // handed on every row or two
    ConversionState st;
    st.X = int32_t(X);
    st.Z = Z;
    EncodePlan plan = band_plan(st.X, st.Z);
    plan.encoder = encoder;
    EXPECT_TRUE(encode(in, out.s, st, {}, plan));
    return collected(out);
}

TEST_P(EachRowEncoder, MatchesTheRulesPixelByPixelAndDecodesBack)
{
    const RowEncoder encoder = row_encoder(GetParam().path);
    if (!encoder)
        GTEST_SKIP() << not_tested(GetParam());
    std::mt19937 rng(42);
    const int64_t widths[] = {1, 2, 3, 7, 8, 9, 16, 17, 18, 32, 33, 34, 62, 63, 64, 65, 96, 97, 127, 200, 301, 1000};
    const struct {
        int values, base;
    } mixes[] = {{1, 7}, {2, 190}, {3, 0}, {256, 0}, {2, 254}, {64, 192}, {200, 0}, {0, 0}};
    for (int64_t X : widths)
        for (auto mix : mixes) {
            int64_t Z = 1 + int64_t(rng() % 9);
            Bytes pic = picture(X, Z, rng, mix.values, mix.base);
            Bytes want = slow_encode(pic, X, Z);
            Bytes enc = fast_encode(pic, X, Z, encoder);
            ASSERT_EQ(enc, want) << "width " << X << " colours " << mix.values;
            Bytes by_rows;
            for (int64_t r = 0; r < Z; ++r) {
                Bytes row(pic.begin() + long(r * X), pic.begin() + long((r + 1) * X));
                const int next = r + 1 < Z ? pic[size_t((r + 1) * X)] : no_pixel;
                Bytes e = row_bytes(row, next, encoder);
                by_rows.insert(by_rows.end(), e.begin(), e.end());
            }
            ASSERT_EQ(by_rows, want) << "row by row, width " << X << " colours " << mix.values;
            Bytes file = header_bytes(X, Z);
            file.insert(file.end(), enc.begin(), enc.end());
            file.push_back(12);
            file.resize(file.size() + 768);
            Pcx p = decode_pcx(file);
            ASSERT_EQ(p.error, "") << "width " << X;
            ASSERT_EQ(p.pixels, pic) << "width " << X;
        }
}

TEST(RunLength, AShortStackedPictureEncodesAsTheRulesSay)
{
    std::mt19937 rng(7);
    for (int64_t X : {1, 5, 64, 70}) {
        const int64_t Z = 4;
        Bytes pic = picture(X, Z, rng, 2, 254);
        for (size_t keep : {size_t(0), size_t(1), size_t(X), size_t(X + 1), size_t(X * Z - 1)}) {
            Bytes cut(pic.begin(), pic.begin() + long(keep));
            ASSERT_EQ(fast_encode(cut, X, Z), slow_encode(cut, X, Z)) << "width " << X << " keeping " << keep;
        }
    }
}

// A source that gives its bytes in pieces of `size`, each a copy that is
// spoiled and freed once the source has moved on twice, as a file's
// mappings are: a row used after that would show in the encoding.
struct Pieces {
    Source s;
    const Bytes* data = nullptr;
    size_t pos = 0, size = 1;
    std::deque<Bytes> kept;
};

static bool next_piece(Source& s, bool drop_current)
{
    auto& k = *static_cast<Pieces*>(s.owner);
    if (drop_current && !k.kept.empty()) {
        std::fill(k.kept.back().begin(), k.kept.back().end(), uint8_t(0xA5));
        k.kept.pop_back();
    }
    if (k.pos >= k.data->size()) {
        // A refill that fails moves on as well, as a mapped file's windows
        // do: the piece a new one would have replaced goes, and the
        // current one is the one before, gone at the next refill.
        if (!drop_current) {
            if (k.kept.size() > 1) {
                std::fill(k.kept.front().begin(), k.kept.front().end(), uint8_t(0xA5));
                k.kept.pop_front();
            }
            k.kept.emplace_back();
        }
        return false;
    }
    const size_t n = std::min(k.size, k.data->size() - k.pos);
    k.kept.emplace_back(k.data->begin() + long(k.pos), k.data->begin() + long(k.pos + n));
    k.pos += n;
    if (k.kept.size() > 2) {
        std::fill(k.kept.front().begin(), k.kept.front().end(), uint8_t(0xA5));
        k.kept.pop_front();
    }
    s.next = k.kept.back().data();
    s.avail = n;
    return true;
}

// Bands of rows encoded on threads, as large pictures are, here made small
// so that every band edge, a short last band and a picture cut short fall
// inside a small picture; the rows used in place or copied.
TEST(RunLength, BandsOnThreadsEncodeAsTheRulesSay)
{
    std::mt19937 rng(11);
    const struct {
        int values, base;
    } mixes[] = {{1, 7}, {2, 254}, {3, 0}, {256, 0}};
    for (int64_t X : {1, 2, 17, 64, 301})
        for (size_t rows : {1, 2, 3, 7})
            for (unsigned threads : {0u, 1u, 3u})
                for (size_t piece : {size_t(0), size_t(7), size_t(X * 3 + 1), size_t(1000)})
                    for (bool in_place : {false, true})
                        for (auto mix : mixes) {
                            const int64_t Z = 1 + int64_t(rng() % 130);
                            Bytes pic = picture(X, Z, rng, mix.values, mix.base);
                            pic.resize(rng() % 4 ? pic.size() : rng() % pic.size());  // some cut short
                            Pieces in;
                            in.data = &pic;
                            in.size = piece;
                            in.s = piece ? Source{nullptr, 0, next_piece, &in} : memory_source(pic.data(), pic.size());
                            auto next_row = [&in, X](uint8_t* spare, size_t& got) {
                                return take(in.s, size_t(X), spare, got);
                            };
                            RowFeed feed{[](void* ctx, uint8_t* spare, size_t& got) {
                                             return (*static_cast<decltype(next_row)*>(ctx))(spare, got);
                                         },
                                         &next_row, in_place ? &in.s : nullptr};
                            Collect out;
                            collect(out, max_encoded_row(size_t(X)) + 3);
                            std::vector<int> seen;
                            Progress p{[](void* ctx, int percent) {
                                           static_cast<std::vector<int>*>(ctx)->push_back(percent);
                                       },
                                       &seen};
                            const EncodePlan plan{.rows = rows, .threads = threads};
                            ASSERT_TRUE(encode_rows(feed, int32_t(X), Z, out.s, p, plan));
                            ASSERT_EQ(collected(out), slow_encode(pic, X, Z))
                                << "width " << X << ", " << Z << " rows, bands of " << rows << " on " << threads
                                << " threads, " << pic.size() << " pixels there, pieces of " << piece
                                << (in_place ? ", rows used in place" : "");
                            ASSERT_FALSE(seen.empty());
                            EXPECT_GE(seen.front(), 1);
                            EXPECT_EQ(seen.back(), 100);
                            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
                            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
                                << "a percentage shown twice";
                            if (Z >= 100) {
                                EXPECT_EQ(seen.size(), 100u) << "a percentage skipped";
                            }
                        }
}

// Flat stretches of rows between noisy ones: bands grow on flat rows, and
// those that meet noisy rows outgrow their buffers, their rest encoded
// straight into the sink as they are written, while other bands are
// encoded beside them; the bands are still written in order.
TEST(RunLength, FlatBandsBetweenNoisyOnesAreWrittenInOrder)
{
    std::mt19937 rng(29);
    for (int64_t X : {64, 301, 4096})
        for (size_t rows : {1, 3})
            for (int round = 0; round < 4; ++round) {
                const int64_t Z = 200;
                Bytes pic;
                while (pic.size() < size_t(X * Z)) {
                    const int64_t n = 1 + int64_t(rng() % 12);
                    const Bytes part = rng() % 2 ? picture(X, n, rng, 0, 0) : Bytes(size_t(X * n), uint8_t(rng()));
                    pic.insert(pic.end(), part.begin(), part.end());
                }
                pic.resize(size_t(X * Z));
                Source in = memory_source(pic.data(), pic.size());
                auto next_row = [&in, X](uint8_t* spare, size_t& n) { return take(in, size_t(X), spare, n); };
                Collect out;
                collect(out, max_encoded_row(size_t(X)) + 3);
                const EncodePlan plan{.rows = rows, .threads = 3};
                ASSERT_TRUE(encode_rows(next_row, int32_t(X), Z, out.s, {}, plan, &in));
                ASSERT_EQ(collected(out), slow_encode(pic, X, Z))
                    << "width " << X << ", bands of " << rows << ", round " << round;
            }
}

// Row encoders that count the rows they encode, each its own count.
template <int N>
static std::atomic<int64_t> counted_rows{0};

template <int N>
static size_t counting_encoder(const uint8_t* row, size_t X, int next, uint8_t* dst)
{
    counted_rows<N>.fetch_add(1, std::memory_order_relaxed);
    return row_encoder(RowPath::portable)(row, X, next, dst);
}

// Two pictures encoded at once, in bands on threads, each with another
// encoder: every band thread uses its own plan's, whatever the other chose.
TEST(RunLength, TwoPicturesEncodedAtOnceEachUseTheirOwnPlansEncoder)
{
    std::mt19937 rng(13);
    const int64_t X = 70, Z = 400;
    const Bytes pics[2] = {picture(X, Z, rng, 3, 190), picture(X, Z, rng, 0, 0)};
    const RowEncoder encoders[2] = {counting_encoder<0>, counting_encoder<1>};
    for (int round = 0; round < 20; ++round) {
        counted_rows<0> = 0;
        counted_rows<1> = 0;
        Bytes got[2];
        auto run = [&](int k) {
            Source in = memory_source(pics[k].data(), pics[k].size());
            auto next_row = [&in](uint8_t* spare, size_t& n) { return take(in, size_t(X), spare, n); };
            Collect out;
            collect(out, max_encoded_row(size_t(X)) + 3);
            const EncodePlan plan{.encoder = encoders[k], .rows = 3, .threads = 3};
            if (encode_rows(next_row, int32_t(X), Z, out.s, {}, plan))
                got[k] = collected(out);
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(got[k], slow_encode(pics[k], X, Z)) << "picture " << k << ", round " << round;
        ASSERT_EQ(counted_rows<0>.load(), Z) << "round " << round;
        ASSERT_EQ(counted_rows<1>.load(), Z) << "round " << round;
    }
}

// Band threads are drawn from the budget a front end shares among its
// conversions, as many as it has left, and all given back at the end; with
// none left, the rows are encoded in the calling thread, the same bytes.
TEST(RunLength, BandThreadsComeFromTheSharedBudgetAndAllGoBack)
{
    std::mt19937 rng(17);
    const int64_t X = 64, Z = 300;
    const Bytes pic = picture(X, Z, rng, 2, 254);
    const struct {
        unsigned budget, left_while_encoding;
    } cases[] = {{0, 0}, {1, 0}, {3, 0}, {5, 2}};
    for (const auto& c : cases) {
        ThreadBudget budget{c.budget};
        struct Seen {
            ThreadBudget* budget;
            unsigned least;
        } seen{&budget, c.budget};
        Progress p{[](void* ctx, int) {
                       auto& s = *static_cast<Seen*>(ctx);
                       s.least = std::min(s.least, s.budget->left.load());
                   },
                   &seen};
        Source in = memory_source(pic.data(), pic.size());
        auto next_row = [&in](uint8_t* spare, size_t& n) { return take(in, size_t(X), spare, n); };
        Collect out;
        collect(out, max_encoded_row(size_t(X)) + 3);
        const EncodePlan plan{.rows = 2, .threads = 3, .budget = &budget};
        ASSERT_TRUE(encode_rows(next_row, int32_t(X), Z, out.s, p, plan));
        EXPECT_EQ(collected(out), slow_encode(pic, X, Z)) << "a budget of " << c.budget;
        EXPECT_EQ(seen.least, c.left_while_encoding) << "a budget of " << c.budget;
        EXPECT_EQ(budget.left.load(), c.budget) << "threads not given back from a budget of " << c.budget;
    }
}

// A stacked picture's smaller images on band threads, as large ones are:
// their rows read where they lie, in pieces that are spoiled once let go,
// and the 255s after them encoded as runs, joined with the row's own 255s
// and with the next row's first pixel.
TEST(Conversion, SmallerImagesRowsOnThreadsEncodeAsTheStackedPicture)
{
    std::mt19937 rng(23);
    for (int32_t X : {1, 2, 33, 64, 301})
        for (int values : {1, 2, 256})
            for (size_t piece : {size_t(7), size_t(X) * 3 + 1, size_t(1000)})
                for (unsigned threads : {0u, 3u}) {
                    const MipShape m{.X = X, .height = 1 + int32_t(rng() % 40), .count = 5};
                    Bytes pixels = mip_pixels(m.X, m.height + 2, m.count, unsigned(rng()), values, 256 - values);
                    if (rng() % 3 == 0)
                        pixels.resize(rng() % pixels.size());  // cut short: the rest is 255s too
                    const Bytes mip = mip_file(m, pixels);
                    ConversionState st;
                    ASSERT_NE(judged(mip, true, st), Verdict::not_mip);
                    const Bytes body(mip.begin() + long(std::min(mip.size(), size_t(st.start))), mip.end());
                    Pieces in;
                    in.data = &body;
                    in.size = piece;
                    in.s = Source{nullptr, 0, next_piece, &in};
                    Stacker s;
                    stack_begin(s, in.s, st);
                    auto next_row = [&s](uint8_t* spare, size_t& got) { return stack_row_pixels(s, spare, got); };
                    Collect out;
                    collect(out, max_encoded_row(size_t(X)) + 3);
                    const EncodePlan plan{.rows = 1 + rng() % 5, .threads = threads};
                    ASSERT_TRUE(encode_rows(next_row, st.X, st.Z, out.s, {}, plan, &in.s, true));
                    ASSERT_EQ(collected(out), slow_encode(slow_stack(mip, st), st.X, st.Z))
                        << "width " << X << ", " << values << " values, pieces of " << piece << ", " << threads
                        << " threads, " << pixels.size() << " pixels there";
                }
}

TEST(Conversion, OnePassEqualsStackingThenEncoding)
{
    Bytes table = test_table();
    std::mt19937 rng(9);
    struct Case {
        MipShape m;
        bool single;
        size_t cut;  // pixels taken off the end of the file
    } cases[] = {
        {{.X = 64, .height = 62, .count = 4}, false, 0},
        {{.X = 64, .height = 62, .count = 4}, true, 0},
        {{.X = 33, .height = 5, .count = 6}, false, 0},
        {{.X = 64, .height = 62, .count = 4}, false, 3000},
        {{.X = 9, .height = 3, .count = 0}, false, 0},
        {{.X = 9, .height = 3, .count = -4}, false, 0},
        {{.X = 20, .height = 10, .count = 3, .imgval = 70, .datapos = 167}, false, 0},
    };
    for (const Case& c : cases) {
        Bytes pixels = mip_pixels(c.m.X, c.m.height + 2, std::max(c.m.count, 1), unsigned(rng()), 3, 190);
        pixels.resize(pixels.size() - std::min(c.cut, pixels.size()));
        Bytes mip = mip_file(c.m, pixels);

        ConversionState st;
        ASSERT_NE(judged(mip, !c.single, st), Verdict::not_mip);
        Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
        Collect out;
        collect(out);
        ASSERT_TRUE(write_pcx(src, out.s, st, table.data(), {}));
        Bytes file = out.bytes;  // all handed on already

        Bytes stacked = slow_stack(mip, st);
        Bytes want = header_bytes(st.X, st.Z);
        Bytes rows = slow_encode(stacked, st.X, st.Z);
        want.insert(want.end(), rows.begin(), rows.end());
        want.push_back(12);
        want.insert(want.end(), table.begin(), table.end());
        EXPECT_EQ(file, want) << "width " << c.m.X << " count " << c.m.count;

        Pcx p = decode_pcx(file);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.Z, st.Z);
        EXPECT_EQ(p.table, table);
        stacked.resize(size_t(st.X * st.Z), 255);  // an empty picture decodes as 255s
        EXPECT_EQ(p.pixels, stacked);
    }
}

// A picture large enough to be encoded in bands, written through a file
// sink with and without its writer thread: with it, the bands' buffers
// change hands with the writer's instead of being copied.
TEST(Conversion, ALargePictureWrittenToAFileIsTheSameWithOrWithoutTheWriterThread)
{
    Bytes table = test_table();
    const MipShape m{.X = 1500, .height = 700, .count = 4};
    Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, m.count, 5, 3, 190));
    ConversionState st;
    ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st));
    total_rows(st, pcx_max_rows);
    Bytes want = header_bytes(st.X, st.Z);
    Bytes rows = slow_encode(slow_stack(mip, st), st.X, st.Z);
    want.insert(want.end(), rows.begin(), rows.end());
    want.push_back(12);
    want.insert(want.end(), table.begin(), table.end());
    for (bool threaded : {false, true}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
        FileSink sink;
        sink_open(sink, fileno(f), threaded);
        ASSERT_TRUE(write_pcx(src, sink.s, st, table.data(), {}));
        ASSERT_TRUE(sink_close(sink));
        Bytes got(want.size() + 1);
        std::rewind(f);
        got.resize(std::fread(got.data(), 1, got.size(), f));
        std::fclose(f);
        EXPECT_EQ(got, want) << (threaded ? "with" : "without") << " the writer thread";
    }
}

// Bands of code go to a file's sink: copied into its writer thread's
// ring, or, without one, written at once from the buffers they were
// encoded in. Rows of every density, bands grown long on flat rows and
// then filled with dense ones, rows wider than a band's share: the bytes
// are the plain encoder's. A write that fails ends the encoding with the
// sink's error, not a hang.
TEST(Bands, BandsWrittenToAFileWithOrWithoutItsWriterAreThePlainEncodersBytes)
{
    std::mt19937 rng(23);
    const struct {
        const char* what;
        int64_t X, Z;
        int values, base;   // of the top rows, as picture() makes them
        int64_t flat_rows;  // rows of one colour on top
        size_t rows;        // a band's rows, before it grows
    } cases[] = {
        {"lone pixels, escaped ones among them", 301, 400, 256, 0, 0, 7},
        {"runs around 192", 1000, 300, 3, 190, 0, 3},
        {"one colour, bands grown long, then noise", 64, 2000, 256, 0, 1500, 2},
        {"rows wider than a band's share", 20000, 24, 256, 0, 0, 1},
        {"a single row", 5000, 1, 2, 254, 0, 1},
    };
    for (const auto& c : cases)
        for (bool threaded : {false, true}) {
            Bytes pic(size_t(c.X * c.flat_rows), 9);
            const Bytes rest = picture(c.X, c.Z - c.flat_rows, rng, c.values, c.base);
            pic.insert(pic.end(), rest.begin(), rest.end());
            ConversionState st;
            st.X = int32_t(c.X);
            st.Z = c.Z;
            std::FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            Source in = memory_source(pic.data(), pic.size());
            FileSink sink;
            sink_open(sink, fileno(f), threaded);
            ASSERT_TRUE(encode(in, sink.s, st, {}, EncodePlan{.rows = c.rows, .threads = 3}));
            ASSERT_TRUE(sink_close(sink));
            const Bytes want = slow_encode(pic, c.X, c.Z);
            Bytes got(want.size() + 1);
            std::rewind(f);
            got.resize(std::fread(got.data(), 1, got.size(), f));
            std::fclose(f);
            EXPECT_EQ(got, want) << c.what << (threaded ? ", with" : ", without") << " the writer thread";
        }
#ifndef _WIN32
    for (bool threaded : {false, true}) {
        const int fd = open("/dev/full", O_WRONLY);
        if (fd < 0)
            GTEST_SKIP() << "no /dev/full to fail the writes";
        Bytes pic = picture(3000, 400, rng, 256, 0);
        ConversionState st;
        st.X = 3000;
        st.Z = 400;
        Source in = memory_source(pic.data(), pic.size());
        FileSink sink;
        sink_open(sink, fd, threaded);
        EXPECT_FALSE(encode(in, sink.s, st, {}, EncodePlan{.rows = 4, .threads = 3}) && sink_close(sink))
            << (threaded ? "with" : "without") << " the writer thread";
        sink_close(sink);
        EXPECT_EQ(sink.s.err, ENOSPC) << (threaded ? "with" : "without") << " the writer thread";
        close(fd);
    }
#endif
}

// The widest picture PCX allows, small enough to be written without the
// writer thread, with every pixel taking two bytes: its rows must fit the
// file sink's first, smallest buffer.
TEST(Conversion, TheWidestRowsOfEscapedPixelsFitASmallPicturesFileSink)
{
    const int64_t X = pcx_max_width, Z = 3;
    Bytes pic(size_t(X * Z));
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = uint8_t(200 + i % 2);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ConversionState st;
    st.X = int32_t(X);
    st.Z = Z;
    ASSERT_FALSE(worth_a_writer(st));
    Source in = memory_source(pic.data(), pic.size());
    FileSink sink;
    sink_open(sink, fileno(f), false);
    EXPECT_TRUE(encode(in, sink.s, st, {}, band_plan(st.X, st.Z)));
    EXPECT_TRUE(sink_close(sink));
    Bytes want = slow_encode(pic, X, Z);
    ASSERT_EQ(want.size(), size_t(Z) * widest_encoded_row);
    Bytes got(want.size() + 1);
    std::rewind(f);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, want);
}

TEST(Conversion, ProgressGoesFrom1To100OnceEach)
{
    Bytes mip = mip_file({.X = 64, .height = 62, .count = 4}, mip_pixels(64, 64, 4, 3));
    ConversionState st;
    ASSERT_NE(judged(mip, true, st), Verdict::not_mip);
    Source pixels = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
    std::vector<int> seen;
    Progress p{[](void* ctx, int percent) { static_cast<std::vector<int>*>(ctx)->push_back(percent); }, &seen};
    Collect out;
    collect(out);
    ASSERT_TRUE(stack(pixels, out.s, st, p));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a percentage shown twice";
}

TEST(Conversion, RandomPicturesMatchTheRulesPixelByPixel)
{
    Bytes table = test_table();
    std::mt19937 rng(2027);
    for (int round = 0; round < 300; ++round) {
        MipShape m;
        m.X = 1 + int32_t(rng() % 200);
        m.height = int32_t(rng() % 90);
        m.count = int32_t(rng() % 9) - 2;
        m.imgval = int32_t(rng() % 1000);
        m.datapos = m.imgval - 3 + 1 + int32_t(rng() % 80);  // start from 1 to 80, over the header too
        const int values = int(1 + rng() % 256);
        Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, std::max(m.count, 1), unsigned(rng()), values,
                                           int(rng() % unsigned(257 - values))));
        mip.resize(36 + rng() % mip.size());  // cut anywhere after the header, or not at all

        ConversionState st;
        ASSERT_TRUE(parse_header(mip.data(), mip.size(), st) && judge(st)) << round;
        if (rng() & 1)
            st.img = 1;
        total_rows(st, pcx_max_rows);
        size_t start = std::min(mip.size(), size_t(st.start));
        Source src = memory_source(mip.data() + start, mip.size() - start);
        Collect out;
        collect(out);
        ASSERT_TRUE(write_pcx(src, out.s, st, table.data(), {}));

        Bytes want = header_bytes(st.X, st.Z);
        Bytes rows = slow_encode(slow_stack(mip, st), st.X, st.Z);
        want.insert(want.end(), rows.begin(), rows.end());
        want.push_back(12);
        want.insert(want.end(), table.begin(), table.end());
        ASSERT_EQ(out.bytes, want) << "round " << round << ": width " << m.X << ", height " << m.height << ", count "
                                   << m.count << ", start " << st.start << ", " << mip.size() << " bytes";
    }
}

// Pins this process to its first n cores for the test's length; false
// where it has fewer.
struct Pinned {
#ifdef _WIN32
    DWORD_PTR was = 0, system = 0;
    bool pin(unsigned n)
    {
        if (!GetProcessAffinityMask(GetCurrentProcess(), &was, &system))
            return false;
        DWORD_PTR want = 0;
        for (unsigned b = 0, k = 0; b < 8 * sizeof was && k < n; ++b)
            if (was >> b & 1) {
                want |= DWORD_PTR(1) << b;
                ++k;
            }
        return unsigned(__builtin_popcountll(want)) == n && SetProcessAffinityMask(GetCurrentProcess(), want);
    }
    ~Pinned() { SetProcessAffinityMask(GetCurrentProcess(), was); }
#else
    cpu_set_t was;
    bool pin(unsigned n)
    {
        if (sched_getaffinity(0, sizeof was, &was) != 0)
            return false;
        cpu_set_t want;
        CPU_ZERO(&want);
        for (int c = 0, k = 0; c < CPU_SETSIZE && unsigned(k) < n; ++c)
            if (CPU_ISSET(c, &was)) {
                CPU_SET(c, &want);
                ++k;
            }
        return unsigned(CPU_COUNT(&want)) == n && sched_setaffinity(0, sizeof want, &want) == 0;
    }
    ~Pinned() { sched_setaffinity(0, sizeof was, &was); }
#endif
};

// Threads only where a picture has the pixels to pay for them: the 255s
// that fill a stacked picture's smaller images are no work.
TEST(Bands, OnlyPicturesWithManyPixelsOfTheirOwnStartEncoders)
{
    Pinned p;
    if (!p.pin(2))
        GTEST_SKIP() << "fewer than two cores";
    const struct {
        int32_t X;
        int64_t Z, own;
        bool threads;
    } cases[] = {
        {4096, 4096, -1, true},       {3072, 3072, -1, true},  {2048, 2048, -1, true},
        {1800, 1800, -1, false},      {1024, 1024, -1, false}, {65535, 140, 65535 * 140, true},
        {65535, 140, 5700000, true},   // 65535 × 64, 8 images stacked
        {65535, 140, 4000000, false},  // as many stacked, most of them 255s
        {1, 1 << 24, -1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(band_plan(c.X, c.Z, nullptr, c.own).threads > 0, c.threads)
            << c.X << " x " << c.Z << ", own " << c.own;
}

// taskset -c 0,1 must mean two cores, not all the machine's: band
// encoders, the thread budget and one job per core count those. The
// calling thread encodes too, so two cores get one band thread.
TEST(Bands, ALargePictureOnTwoCoresOfManyStartsOneEncoderBesideTheCallerAndOnOneCoreNone)
{
    {
        Pinned p;
        if (!p.pin(2))
            GTEST_SKIP() << "fewer than two cores";
        EXPECT_EQ(usable_cores(), 2u);
        EXPECT_EQ(band_plan(8192, 8192).threads, 1u);
        EXPECT_EQ(spare_threads(1), 3u);  // and a writer
        // PNG packers and PCX decoders ask the same: one beside the
        // caller, none beside the caller and a writer.
        EXPECT_EQ(threads_beside(3), 1u);
        EXPECT_EQ(threads_beside(4, 1), 0u);
    }
    {
        Pinned p;
        ASSERT_TRUE(p.pin(1));
        EXPECT_EQ(usable_cores(), 1u);
        EXPECT_EQ(band_plan(8192, 8192).threads, 0u);
        EXPECT_EQ(spare_threads(1), 2u);
        EXPECT_EQ(threads_beside(3), 0u);
        EXPECT_EQ(threads_beside(4, 1), 0u);
    }
}
