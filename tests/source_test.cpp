// Reading bytes in pieces: from memory, from a file at offsets, from a stream;
// and the clean-up of files that a signal must not leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/cleanup.h"
#include "core/file_sink.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "pieces.h"
#include "support.h"

namespace {

// Takes rows of random lengths from `src` until the end, checking each
// against `data` from `at`, and that the row before is still intact.
void take_all(Source& src, const Bytes& data, size_t at, std::mt19937& rng, size_t longest, const std::string& what)
{
    Bytes spare[2] = {Bytes(longest), Bytes(longest)};
    const uint8_t* before = nullptr;
    size_t before_at = 0, before_len = 0;
    for (int i = 0; at < data.size(); ++i) {
        size_t want = 1 + rng() % longest, got = 0;
        const uint8_t* row = take(src, want, spare[i & 1].data(), got);
        ASSERT_EQ(got, std::min(want, data.size() - at)) << what << " at " << at;
        ASSERT_TRUE(std::equal(row, row + got, data.begin() + long(at))) << what << " at " << at;
        if (before) {
            ASSERT_TRUE(std::equal(before, before + before_len, data.begin() + long(before_at)))
                << what << ": the row before changed, at " << before_at;
        }
        before = row;
        before_at = at;
        before_len = got;
        at += got;
    }
    size_t got = 1;
    take(src, 10, spare[0].data(), got);
    EXPECT_EQ(got, 0u) << what;
    if (before) {
        EXPECT_TRUE(std::equal(before, before + before_len, data.begin() + long(before_at)))
            << what << ": the last row changed at the end";
    }
}

}  // namespace

TEST(Source, RowsComeOutWholeAndTheOneBeforeStaysValidWhateverThePieceSizes)
{
    std::mt19937 rng(7);
    Bytes data(20000);
    for (auto& b : data)
        b = uint8_t(rng());
    std::vector<std::vector<size_t>> patterns;
    for (size_t n = 1; n <= 40; ++n)
        patterns.push_back({n});
    patterns.push_back({1000, 1});  // a long piece, then a short one: a row straddling the short one
    patterns.push_back({4096, 3, 1, 4096});
    patterns.push_back({7, 1, 2, 1, 33, 1});
    for (const auto& sizes : patterns) {
        for (size_t longest : {size_t(1), size_t(3), size_t(64), size_t(1500)}) {
            Pieces c;
            pieces_open(c, data.data(), data.size(), sizes);
            std::string what = "pieces of " + std::to_string(sizes[0]) + (sizes.size() > 1 ? ",..." : "") +
                               ", rows up to " + std::to_string(longest);
            take_all(c.s, data, 0, rng, longest, what);
        }
    }
}

TEST(MipFile, OpenedItsHeaderAndLengthAreReadAndItsSourceGivesTheBytesFromWhereAsked)
{
    TempDir d;
    Bytes px(20);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t(i * 7);
    const Bytes file = mip_file({.X = 8, .height = 2}, px);
    write_file(d / "a.mip", file);
    MipFile m;
    ASSERT_TRUE(mip_open(m, d / "a.mip"));
    EXPECT_EQ(m.head_len, mip_header_size);
    EXPECT_TRUE(std::equal(m.head, m.head + mip_header_size, file.begin()));
    EXPECT_EQ(m.length, int64_t(file.size()));
    for (uint64_t start : {uint64_t(0), uint64_t(mip_header_size), uint64_t(mip_header_size + 5)}) {
        FileSource f;
        mip_source(f, m, start);
        Bytes spare(file.size()), got;
        size_t n = 0;
        const uint8_t* p = take(f.s, file.size(), spare.data(), n);
        got.assign(p, p + n);
        EXPECT_EQ(got, Bytes(file.begin() + ptrdiff_t(start), file.end())) << "from " << start;
        EXPECT_EQ(f.err, 0);
        source_close(f);
    }
    ConversionState st;
    EXPECT_EQ(mip_judge(m, false, st), Verdict::cut);  // 32 pixels, 20 there
    mip_close(m);
    MipFile none;
    EXPECT_FALSE(mip_open(none, d / "none.mip"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileSource, RowsComeOutWholeAcrossPiecesAndTheOneBeforeStaysValid)
{
    TempDir d;
    Bytes data(5 * 1024 * 1024 + 12345);
    std::mt19937 rng(3);
    for (auto& b : data)
        b = uint8_t(rng());
    write_file(d / "f", data);
    const uint64_t start = 7;
    for (bool stream : {false, true}) {
        std::FILE* in = std::fopen((d / "f").c_str(), "rb");
        ASSERT_NE(in, nullptr);
        uint8_t head[36];
        ASSERT_EQ(std::fread(head, 1, sizeof head, in), sizeof head);
        FileSource f;
        stream ? source_open_stream(f, in, start, head, sizeof head) : source_open(f, fileno(in), start);
        take_all(f.s, data, start, rng, 70000, stream ? "a stream" : "at offsets");
        EXPECT_EQ(f.err, 0);
        source_close(f);
        std::fclose(in);
    }
}

// The way back passes over the template's replaced pixels: what follows
// them must be the file's bytes from there, across pieces and mapped
// windows, and a stretch beyond the end must say so.
TEST(FileSource, BytesPassedOverAreNotGivenAndTheNextOnesAreTheFilesFromThere)
{
    TempDir d;
    Bytes data(9 * 1024 * 1024 + 4321);
    std::mt19937 rng(5);
    for (auto& b : data)
        b = uint8_t(rng());
    write_file(d / "f", data);
    for (bool stream : {false, true}) {
        const std::string what = stream ? "a stream" : "at offsets";
        std::FILE* in = std::fopen((d / "f").c_str(), "rb");
        ASSERT_NE(in, nullptr);
        uint8_t head[36];
        ASSERT_EQ(std::fread(head, 1, sizeof head, in), sizeof head);
        FileSource f;
        stream ? source_open_stream(f, in, 0, head, sizeof head) : source_open(f, fileno(in), 0);
        Bytes spare[2] = {Bytes(5000), Bytes(5000)};
        const uint8_t* before = nullptr;
        size_t before_at = 0, before_len = 0;
        size_t at = 0;
        for (int i = 0; at < data.size(); ++i) {
            // Now and then a pass over longer than a piece or a window.
            const size_t over = i % 7 == 3 ? 5 * 1024 * 1024 + size_t(rng() % 100) : size_t(rng() % 200000);
            if (at + over > data.size())
                break;
            ASSERT_TRUE(source_pass_over(f, over)) << what << " at " << at;
            if (before) {
                ASSERT_TRUE(std::equal(before, before + before_len, data.begin() + long(before_at)))
                    << what << ": the row before changed, at " << before_at;
            }
            at += over;
            size_t got = 0;
            const uint8_t* p = take(f.s, spare[0].size(), spare[i & 1].data(), got);
            ASSERT_EQ(got, std::min(spare[0].size(), data.size() - at)) << what << " at " << at;
            ASSERT_TRUE(std::equal(p, p + got, data.begin() + long(at))) << what << " at " << at;
            before = p;
            before_at = at;
            before_len = got;
            at += got;
        }
        EXPECT_FALSE(source_pass_over(f, data.size() - at + 1)) << what;
        EXPECT_EQ(f.err, 0) << what;
        source_close(f);
        std::fclose(in);
    }
}

TEST(FileSource, AStreamSkipsToTheStartOrGoesBackIntoTheHeader)
{
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    for (uint64_t start : {uint64_t(1), uint64_t(35), uint64_t(36), uint64_t(37), uint64_t(2999), uint64_t(5000)}) {
        std::FILE* in = stream_of(data);
        uint8_t head[36];
        ASSERT_EQ(std::fread(head, 1, sizeof head, in), sizeof head);
        FileSource f;
        source_open_stream(f, in, start, head, sizeof head);
        Bytes rest;
        uint8_t spare[100];
        for (size_t got = 1; got;) {
            const uint8_t* p = take(f.s, sizeof spare, spare, got);
            rest.insert(rest.end(), p, p + got);
        }
        EXPECT_EQ(rest, Bytes(data.begin() + long(std::min<uint64_t>(start, data.size())), data.end())) << start;
        EXPECT_EQ(f.err, 0);
        source_close(f);
        std::fclose(in);
    }
}

TEST(FileSource, AFileCutShortWhileItIsReadIsAReadErrorNotACrash)
{
    // Cut in a window still to come, inside the window that rows are being
    // taken from, and by a little, inside the file's last page, where the
    // mapping gives zeros instead of a fault.
    for (size_t size : {size_t(12) << 20}) {
        for (size_t cut : {size_t(3 << 20) + 100, size_t(200000), size - 100}) {
            TempDir d;
            write_file(d / "f", Bytes(size, 5));
            int fd = open((d / "f").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            FileSource f;
            source_open(f, fd, 0);
            Bytes spare(300000);
            size_t got = 0, total = 0;
            const uint8_t* row = take(f.s, spare.size(), spare.data(), got);
            ASSERT_EQ(got, spare.size());
            EXPECT_EQ(row[0], 5);
            ASSERT_EQ(truncate((d / "f").c_str(), off_t(cut)), 0);  // another program cuts it
            do {
                take(f.s, spare.size(), spare.data(), got);  // whatever it gives, it does not crash
                total += got;
            } while (got == spare.size());
            EXPECT_LT(total, size) << size << " cut at " << cut;
            source_close(f);
            EXPECT_EQ(f.err, source_shrank) << size << " cut at " << cut;
            EXPECT_EQ(std::string(source_error_text(f.err)), "the file became shorter while it was read");
            close(fd);
        }
    }
}

// From now on, every mapping of anonymous pages at a fixed place fails, as
// it would with no memory left: the way a cut window gets its zeros.
static bool refuse_fixed_anonymous_maps()
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags' low half is read first");
    constexpr uint32_t both = MAP_FIXED | MAP_ANONYMOUS;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, both),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, both, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(FileSource, AFileCutShortWhereNoZerosCanStandInEndsTheProgramByItsFaultInsteadOfHanging)
{
    TempDir d;
    const std::string name = d / "f";
    write_file(name, Bytes(size_t(12) << 20, 5));
    pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int fd = open(name.c_str(), O_RDONLY);
        FileSource f;
        source_open(f, fd, 0);
        Bytes spare(300000);
        size_t got = 0;
        take(f.s, spare.size(), spare.data(), got);
        if (fd < 0 || !f.mapped || got != spare.size() || truncate(name.c_str(), 200000) != 0)
            _exit(10);
        if (!refuse_fixed_anonymous_maps())
            _exit(77);
        do
            take(f.s, spare.size(), spare.data(), got);
        while (got == spare.size());
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int ws = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid, &ws, WNOHANG) == pid;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        FAIL() << "the fault came back for ever";
    }
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77)
        GTEST_SKIP() << "no seccomp filter can be set here";
    ASSERT_FALSE(WIFEXITED(ws) && WEXITSTATUS(ws) == 10) << "the file could not be mapped and cut";
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's handler was there before ours: it reports the fault and ends with its own status.
    EXPECT_TRUE(WIFSIGNALED(ws) || (WIFEXITED(ws) && WEXITSTATUS(ws) != 0)) << "status " << ws;
#else
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGBUS) << "status " << ws;
#endif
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

// A request for more room than a sink's buffer holds fails as a write
// does, after what was there is handed on, instead of giving room that the
// caller would overrun.
TEST(Sink, MoreRoomThanTheBufferHoldsIsRefusedNotOverrun)
{
    Bytes buffer(8);
    Bytes handed;
    Sink s{buffer.data(), buffer.size(), 0,
           [](Sink& k) {
               auto& h = *static_cast<Bytes*>(k.owner);
               h.insert(h.end(), k.buf, k.buf + k.used);
               k.used = 0;
               return true;
           },
           &handed};
    ASSERT_TRUE(put(s, "abc", 3));
    EXPECT_NE(room(s, 5), nullptr);
    EXPECT_EQ(room(s, 9), nullptr);
    EXPECT_EQ(s.err, ENOBUFS);
    EXPECT_EQ(handed, (Bytes{'a', 'b', 'c'}));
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
        sink_open(sink, fileno(f), threaded);
        for (const Bytes& p : pieces)
            ASSERT_TRUE(put(sink.s, p.data(), p.size()));
        EXPECT_TRUE(sink_close(sink));
        std::fclose(f);
        EXPECT_EQ(read_file(name), want) << (threaded ? "threaded" : "plain");
    }
}

// Pieces lent to the sink are written from where they lie (or, with its
// writer thread, copied in), in their turn among those copied in; once
// put_lent returns, their bytes are the caller's again, and what it writes
// there then must not reach the file.
TEST(FileSink, LentPiecesAreWrittenInTheirTurnAndAreTheCallersAgainOnceTaken)
{
    TempDir d;
    std::mt19937 rng(9);
    for (bool threaded : {false, true}) {
        Bytes want;
        const std::string name = d / (threaded ? "threaded" : "plain");
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        FileSink sink;
        sink_open(sink, fileno(f), threaded);
        for (int i = 0; i < 200; ++i) {
            // Small pieces copied in, large ones (up to beyond a buffer) lent,
            // some lent one after the other.
            Bytes p(i % 3 ? rng() % 300000 : rng() % 700);
            for (auto& b : p)
                b = uint8_t(rng());
            want.insert(want.end(), p.begin(), p.end());
            if (i % 3 == 0) {
                ASSERT_TRUE(put(sink.s, p.data(), p.size()));
                continue;
            }
            ASSERT_TRUE(put_lent(sink.s, p.data(), p.size()));
            // Scribbled over, as a band's buffer is encoded into again.
            std::fill(p.begin(), p.end(), uint8_t(0xA5));
        }
        EXPECT_TRUE(sink_close(sink));
        std::fclose(f);
        EXPECT_EQ(read_file(name), want) << (threaded ? "threaded" : "plain");
    }
}

TEST(Cleanup, AFileBeingCreatedWhenTheCleanUpStartsIsDeletedAndNoneIsCreatedAfter)
{
    // In a child of its own: once the clean-up has run, the process is ending.
    TempDir d;
    const std::string early = d / "early";
    pid_t pid = fork();
    if (pid == 0) {
        std::atomic<bool> holding{false};
        std::thread creator([&] {
            if (!cleanup_hold())
                _exit(10);
            holding = true;
            int fd = open(early.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            usleep(100000);  // the clean-up starts meanwhile, on the other thread
            cleanup_add(early);
            cleanup_release();
            close(fd);
        });
        while (!holding)
            usleep(1000);
        cleanup_run();
        creator.join();
        if (access(early.c_str(), F_OK) == 0)
            _exit(11);  // left behind
        if (cleanup_hold())
            _exit(12);  // a file could still be made
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(ws), 0) << "10: could not hold, 11: the file was left, 12: a file could be made after";
    EXPECT_FALSE(file_exists(early));
}

TEST(Stream, OneLeftOpenOnAWayOutClosesItsFileInsteadOfKeepingIt)
{
    TempDir d;
    const std::string name = d / "in";
    write_file(name, Bytes(10, 1));
    auto closed = [](int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
    int left = -1, moved_over = -1, taken = -1;
    {
        Stream s;
        ASSERT_TRUE(open_read(s, name));
        left = fileno(s.f);
        Stream t;
        ASSERT_TRUE(open_read(t, name));
        moved_over = fileno(t.f);
        t = std::move(s);  // its own file closed, the other one taken over
        EXPECT_TRUE(closed(moved_over));
        EXPECT_EQ(s.f, nullptr);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
        Stream u(std::move(t));
        taken = fileno(u.f);
        EXPECT_EQ(taken, left);
        EXPECT_FALSE(closed(taken));
    }
    EXPECT_TRUE(closed(left)) << "a stream that went out of scope open kept its descriptor";
}
