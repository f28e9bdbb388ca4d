// Reading a file's bytes in pieces: mapped windows, or buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "platform/file_sink.h"
#include "platform/file_source.h"
#include "platform/streams.h"
#include "support.h"

TEST(FileSource, RowsComeOutWholeAcrossPiecesAndTheOneBeforeStaysValid)
{
    TempDir d;
    Bytes data(9 * 1024 * 1024 + 12345);
    std::mt19937 rng(3);
    for (auto& b : data)
        b = uint8_t(rng());
    write_file(d / "f", data);
    for (bool mapped : {true, false}) {
        int fd = open((d / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        FileSource f;
        const uint64_t start = 7;  // not on a page boundary
        mapped ? source_open(f, fd, start) : source_open_unmapped(f, fd, start);
        EXPECT_EQ(f.mapped, mapped);
        Bytes spare[2] = {Bytes(70000), Bytes(70000)};
        const uint8_t* before = nullptr;
        size_t before_at = 0, before_len = 0, at = start;
        for (int i = 0; at < data.size(); ++i) {
            size_t want = 1 + rng() % 70000, got = 0;
            const uint8_t* row = take(f.s, want, spare[i & 1].data(), got);
            ASSERT_EQ(got, std::min(want, data.size() - at)) << "at " << at;
            ASSERT_TRUE(std::equal(row, row + got, data.begin() + long(at))) << "at " << at;
            if (before) {
                ASSERT_TRUE(std::equal(before, before + before_len, data.begin() + long(before_at)))
                    << "the row before changed, at " << before_at;
            }
            before = row;
            before_at = at;
            before_len = got;
            at += got;
        }
        size_t got = 1;
        take(f.s, 10, spare[0].data(), got);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(f.err, 0);
        source_close(f);
        close(fd);
    }
}

TEST(FileSource, AReadErrorIsKept)
{
    int fd = open("/proc/self/mem", O_RDONLY);  // reading it at offset 0 fails
    ASSERT_GE(fd, 0);
    FileSource f;
    source_open(f, fd, 0);
    uint8_t spare[36];
    size_t got = 1;
    take(f.s, sizeof spare, spare, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f.err, EIO);
    source_close(f);
    close(fd);
}

TEST(FileSource, StartingPastTheEndGivesNothing)
{
    TempDir d;
    write_file(d / "f", Bytes(100, 1));
    int fd = open((d / "f").c_str(), O_RDONLY);
    FileSource f;
    source_open(f, fd, 5000);
    uint8_t spare[10];
    size_t got = 1;
    take(f.s, sizeof spare, spare, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f.err, 0);
    source_close(f);
    close(fd);
}

TEST(FileSink, WritesTheSameBytesWithAndWithoutItsThread)
{
    TempDir d;
    std::mt19937 rng(5);
    Bytes want;
    std::vector<Bytes> pieces;
    for (int i = 0; i < 300; ++i) {
        Bytes p(rng() % 5000);
        for (auto& b : p)
            b = uint8_t(rng());
        want.insert(want.end(), p.begin(), p.end());
        pieces.push_back(std::move(p));
    }
    for (bool threaded : {false, true}) {
        std::string name = d / (threaded ? "threaded" : "plain");
        std::FILE* f = std::fopen(name.c_str(), "wb");
        FileSink sink;
        sink_open(sink, f, threaded);
        for (const Bytes& p : pieces)
            ASSERT_TRUE(put(sink.s, p.data(), p.size()));
        EXPECT_TRUE(sink_close(sink));
        std::fclose(f);
        EXPECT_EQ(read_file(name), want) << (threaded ? "threaded" : "plain");
    }
}
