// Memory running out: under a limit on the address space, each run
// converts the picture whole or says so in one line, and leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Large enough to be mapped a window at a time, encoded in bands on
// several threads and written from a thread of its own.
const MipShape big{.X = 2048, .height = 2046, .count = 4};

struct Folder : PictureFolder {
    Folder()
    {
        write_file(*this / "big.mip", mip_file(big, mip_pixels(2048, 2048, 4, 7, 40, 180)));
    }
};

std::string limit(int kib) { return "ulimit -v " + std::to_string(kib) + ";"; }

// The smallest limit, in steps of a MiB, under which the program starts at
// all (its libraries mapped): below it nothing of ours runs.
int smallest_start(const Folder& d, const char* binary)
{
    for (int kib = 4096; kib < 65536; kib += 1024)
        if (run_program(d.path, {"--version"}, "", limit(kib), binary).status == 0)
            return kib;
    return 65536;
}

}  // namespace

TEST(OutOfMemory, TheCommandLineConvertsWholeOrSaysOutOfMemoryInOneLineAtEveryLimit)
{
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can be set";
    Folder d;
    Ran whole = run_program(d.path, {"-m", "-q", "-o", "whole.pcx", "big.mip"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Bytes want = read_file(d / "whole.pcx");
    std::remove((d / "whole.pcx").c_str());
    const int from = smallest_start(d, MIP2PCX_BINARY);
    int converted = 0, refused = 0;
    for (int kib = from; kib <= 61440; kib += 1024) {
        for (const char* jobs : {"1", "4"}) {
            Ran r = run_program(d.path, {"-m", "-j", jobs, "-o", "as.pcx", "big.mip"}, "", limit(kib));
            const std::string at = std::to_string(kib) + " KiB, -j " + jobs;
            if (r.status == 0) {
                ++converted;
                EXPECT_EQ(r.err, "") << at;
                EXPECT_EQ(read_file(d / "as.pcx"), want) << at;
            } else {
                ++refused;
                EXPECT_EQ(r.status, 1) << at << "\n" << r.err;
                EXPECT_EQ(r.err, "mip2pcx: big.mip: out of memory\n") << at;
            }
            std::remove((d / "as.pcx").c_str());
            EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"big.mip", "sunny.pcx"})) << at;
        }
    }
    EXPECT_GT(converted, 0) << "no limit was enough";
    EXPECT_GT(refused, 0) << "no limit was too small: the table tried nothing";
}

TEST(OutOfMemory, TheDialogueConvertsWholeOrSaysOutOfMemoryLeavesNoScratchFileAndGoesOnAtEveryLimit)
{
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can be set";
    Folder d;
    Ran whole = run_program(d.path, {"-m", "-q", "-o", "whole.pcx", "big.mip"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Bytes want = read_file(d / "whole.pcx");
    std::remove((d / "whole.pcx").c_str());
    const int from = smallest_start(d, MIP2PCX_RECORDED);
    int converted = 0, refused = 0;
    for (int kib = from; kib <= 61440; kib += 2048) {
        const std::string at = std::to_string(kib) + " KiB";
        Ran r = run_program(d.path, {}, "big.mip\nas.pcx\nm\n*\n", "export LC_ALL=C.UTF-8;" + limit(kib),
                            MIP2PCX_RECORDED, true);
        // The farewell exit, after the conversion or its failure.
        EXPECT_EQ(r.status, 1) << at << "\n" << r.err;
        EXPECT_NE(r.out.find("\r\nBYE BYE and have a good day...\r\n\n"), std::string::npos) << at << "\n" << r.out;
        if (file_exists(d / "as.pcx")) {
            ++converted;
            EXPECT_EQ(read_file(d / "as.pcx"), want) << at;
            EXPECT_EQ(r.out.find("out of memory"), std::string::npos) << at;
            std::remove((d / "as.pcx").c_str());
        } else {
            ++refused;
            EXPECT_NE(r.out.find("\r\n Cannot convert big.mip: out of memory !!!\r\n"), std::string::npos)
                << at << "\n" << r.out << r.err;
        }
        EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"big.mip", "sunny.pcx"})) << at << ": left behind";
    }
    EXPECT_GT(converted, 0) << "no limit was enough";
    EXPECT_GT(refused, 0) << "no limit was too small: the table tried nothing";
}
