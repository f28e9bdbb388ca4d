// Memory running out: under a limit on the address space, each run
// converts the picture whole or says so in one line, and leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro when AddressSanitizer is on, while Clang answers through __has_feature. The
// call stands in an #if of its own because a compiler without __has_feature could not parse it,
// even after a defined() test in the same condition.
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

// Each test makes its own folder, so files left by one cannot upset another's listing. The
// header's height is two less than the rows of the largest image: 2046 here goes with 2048 rows of
// pixels, and the program reports 2048x2048.
struct Folder : PictureFolder {
    Folder() { write_file(*this / "big.mip", mip_file(big, mip_pixels(2048, 2048, 4, 7, 40, 180))); }
};

// Shell text to put before a command: ulimit -v counts in KiB and binds the shell that runs it and
// whatever that shell starts, not this test process. The closing semicolon lets a command follow
// directly.
std::string limit(int kib) { return "ulimit -v " + std::to_string(kib) + ";"; }

// The smallest limit, in steps of a MiB, under which the program starts at
// all (its libraries mapped): below it nothing of ours runs.
int smallest_start(const Folder& d, const char* binary)
{
    // Searches upwards, so the first success is the smallest limit of those tried, 4096 to 64512
    // KiB.
    for (int kib = 4096; kib < 65536; kib += 1024)
        if (run_program(d.path, {"--version"}, "", limit(kib), binary).status == 0)
            return kib;
    // Past the 61440 KiB where the conversion loops end: if the program never starts, those loops
    // run no case and the counts after them fail the test.
    return 65536;
}

}  // namespace

TEST(OutOfMemory, TheCommandLineConvertsWholeOrSaysOutOfMemoryInOneLineAtEveryLimit)
{
    // Skips before the folder is made, so no large picture is built for nothing.
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can be set";
    Folder d;
    // A run without a limit gives the bytes that every successful limited run must match. Its
    // output is removed again, since the listings below allow only the two inputs.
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
                // Compares all of the error output, so a second line or a half-written one fails
                // too.
                EXPECT_EQ(r.err, "mip2pcx: big.mip: out of memory\n") << at;
            }
            std::remove((d / "as.pcx").c_str());
            EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"big.mip", "sunny.pcx"})) << at;
        }
    }
    // Both outcomes must occur, or the range of limits has missed the boundary between them and
    // proves little.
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
    // Measured on the binary this test runs, since the smallest limit belongs to a program and the
    // libraries it maps.
    const int from = smallest_start(d, MIP2PCX_RECORDED);
    int converted = 0, refused = 0;
    for (int kib = from; kib <= 61440; kib += 2048) {
        const std::string at = std::to_string(kib) + " KiB";
        // Without arguments the program takes its answers from standard input, one a line,
        // beginning with the input and output names.
        Ran r = run_program(d.path, {}, "big.mip\nas.pcx\nm\n*\n", "export LC_ALL=C.UTF-8;" + limit(kib),
                            MIP2PCX_RECORDED, true);
        // The farewell exit, after the conversion or its failure.
        EXPECT_EQ(r.status, 1) << at << "\n" << r.err;
        EXPECT_NE(r.out.find("\r\nBYE BYE and have a good day...\r\n\n"), std::string::npos) << at << "\n" << r.out;
        // The exit status is 1 either way, so the output file tells success from failure. A partly
        // written one lands in this branch and fails the comparison.
        if (file_exists(d / "as.pcx")) {
            ++converted;
            EXPECT_EQ(read_file(d / "as.pcx"), want) << at;
            EXPECT_EQ(r.out.find("out of memory"), std::string::npos) << at;
            std::remove((d / "as.pcx").c_str());
        } else {
            ++refused;
            EXPECT_NE(r.out.find("\r\n Cannot convert big.mip: out of memory !!!\r\n"), std::string::npos)
                << at << "\n"
                << r.out << r.err;
        }
        EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"big.mip", "sunny.pcx"})) << at << ": left behind";
    }
    EXPECT_GT(converted, 0) << "no limit was enough";
    EXPECT_GT(refused, 0) << "no limit was too small: the table tried nothing";
}

TEST(OutOfMemory, AShowUnderALimitTooSmallForItsThreadsDrawsOrSaysWhyAndNeverHangs)
{
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can be set";
    Folder d;
    const int from = smallest_start(d, MIP2PCX_BINARY);
    int drawn = 0;
    // From where nothing but the program fits to where every thread's
    // stack does: in between, drawing threads cannot all be made.
    for (int kib = from; kib <= from + 24 * 1024; kib += 1024) {
        const std::string at = std::to_string(kib) + " KiB";
        // The limit holds for timeout as well as for the program under it. KILL cannot be caught
        // or ignored, so even a program stuck waiting for its threads ends after 60 seconds.
        const int status = run_script(d.path, limit(kib) +
                                                  " TERM=xterm-256color LC_ALL=C.UTF-8 timeout -s KILL 60"
                                                  " \"$0\" --show=40x10 big.mip >out 2>err");
        // A run ended by signal 9 gives 128 + 9 = 137. The test stops there, as each further limit
        // could cost another minute.
        ASSERT_NE(status, 128 + 9) << at << ": still drawing after a minute";
        const Bytes o = read_file(d / "out"), e = read_file(d / "err");
        const std::string out(o.begin(), o.end()), err(e.begin(), e.end());
        if (status == 0) {
            ++drawn;
            // rfind from position 0 can match only at the very start, so this asks whether the
            // output begins with the line.
            EXPECT_EQ(out.rfind("big.mip: MIP 2048x2048, 4 images\n", 0), 0u) << at << "\n" << out;
            EXPECT_EQ(err, "") << at;
        } else {
            EXPECT_EQ(status, 1) << at << "\n" << err;
            // Only the number of lines is fixed, not the words: what runs out first may differ
            // from limit to limit.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << at << "\n" << err;
        }
        std::remove((d / "out").c_str());
        std::remove((d / "err").c_str());
    }
    EXPECT_GT(drawn, 0) << "no limit was enough";
}

TEST(OutOfMemory, APcxPictureFromAPipeGoesBackOrShowsUnderTheLimitsItsFileDoes)
{
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can be set";
    // A picture of 33 MB, 28 MB as PCX: held whole, it would need that
    // much more than the file does.
    Folder d;
    const MipShape large{.X = 4096, .height = 4094, .count = 4};
    write_file(d / "large.mip", mip_file(large, mip_pixels(4096, 4096, 4, 3)));
    ASSERT_EQ(run_program(d.path, {"-m", "-q", "-o", "large.pcx", "large.mip"}).status, 0);
    const Bytes picture = read_file(d / "large.pcx");
    // Keeps the test meaningful: the piped runs get at most 8 MiB more than the file needed, so a
    // picture above 24 MiB cannot be held whole in that room.
    ASSERT_GT(picture.size(), size_t(24) << 20);
    const std::string piped(picture.begin(), picture.end());
    struct Case {
        const char* what;
        const char* binary;
        // The two argument lists differ only in the last one, where "-" stands for standard input.
        std::vector<std::string> file, pipe;
        const char* output;  // or standard output
    } cases[] = {
        {"back into its template",
         PCX2MIP_BINARY,
         {"-t", "large.mip", "-o", "as.mip", "large.pcx"},
         {"-t", "large.mip", "-o", "as.mip", "-"},
         "as.mip"},
        {"shown", MIP2PCX_BINARY, {"--show=40x10", "large.pcx"}, {"--show=40x10", "-"}, nullptr},
    };
    // Used for the reference and the limited runs alike, so that the drawn text can be compared.
    const std::string term = "export TERM=dumb LC_ALL=C;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ran whole = run_program(d.path, c.file, "", term, c.binary);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const Bytes want = c.output ? read_file(d / c.output) : Bytes(whole.out.begin(), whole.out.end());
        // Removed so that a later comparison cannot read the reference run's file. When the case
        // writes to standard output there is none, and the call does nothing.
        std::remove((d / "as.mip").c_str());
        // The smallest limit, in steps of 2 MiB, under which the file goes
        // through; 4 MiB more is room for the copy's buffers.
        int kib = smallest_start(d, c.binary);
        // The first limit that works ends the loop and stays in kib, the base for the piped runs.
        for (; kib < 262144; kib += 2048) {
            Ran r = run_program(d.path, c.file, "", term + limit(kib), c.binary);
            std::remove((d / "as.mip").c_str());
            if (r.status == 0)
                break;
        }
        ASSERT_LT(kib, 262144) << "the file goes through under no limit";
        for (int k : {kib + 4096, kib + 8192}) {
            const std::string at = std::to_string(k) + " KiB";
            Ran r = run_program(d.path, c.pipe, piped, term + limit(k), c.binary, true);
            EXPECT_EQ(r.status, 0) << at << "\n" << r.err;
            // The first line of a look carries the picture's name, so the texts are compared from
            // the first newline on.
            if (c.output)
                EXPECT_EQ(read_file(d / c.output), want) << at;
            else  // the same look under the name "-"
                EXPECT_EQ(r.out.substr(r.out.find('\n')), whole.out.substr(whole.out.find('\n'))) << at;
            std::remove((d / "as.mip").c_str());
        }
    }
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"big.mip", "large.mip", "large.pcx", "sunny.pcx"}));
}
