// The command line as a script would use it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "support.h"

namespace {

struct Folder : TempDir {
    Bytes table = test_table();
    Folder() { write_file(*this / "sunny.pcx", reference_picture(table)); }
    void mip(const std::string& name, const MipSpec& m, unsigned seed = 1)
    {
        write_file(*this / name, mip_file(m, mip_pixels(m.X, m.height + 2, std::max(m.count, 1), seed, 4, 189)));
    }
    Ran run(const std::vector<std::string>& args, const std::string& prefix = "") const
    {
        return run_program(path, args, "", prefix);
    }
};

const MipSpec wall{.X = 64, .height = 62, .count = 4};

}  // namespace

TEST(CommandLine, ConvertsAFileToTheSameNameWithPcx)
{
    Folder d;
    d.mip("wall.mip", wall);
    Ran r = d.run({"wall.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    Pcx p = decode_pcx(read_file(d / "wall.pcx"));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.X, 64);
    EXPECT_EQ(p.Z, 64);  // the first image alone by default
    EXPECT_EQ(p.table, d.table);
    EXPECT_EQ((std::vector<std::string>{"sunny.pcx", "wall.mip", "wall.pcx"}), names_in(d.path));
}

TEST(CommandLine, MultiStacksAllImagesAndSingleTakesTheFirst)
{
    Folder d;
    d.mip("wall.mip", wall);
    EXPECT_EQ(d.run({"-m", "-o", "all.pcx", "wall.mip"}).status, 0);
    EXPECT_EQ(d.run({"--multi", "--single", "--output=one.pcx", "wall.mip"}).status, 0);
    Pcx all = decode_pcx(read_file(d / "all.pcx")), one = decode_pcx(read_file(d / "one.pcx"));
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(all.Z, 125);
    EXPECT_EQ(one.Z, 64);
    EXPECT_TRUE(std::equal(one.pixels.begin(), one.pixels.end(), all.pixels.begin()));
}

TEST(CommandLine, OutputNames)
{
    Folder d;
    mkdir((d / "dir.x").c_str(), 0777);
    for (const char* in : {"a.b.mip", "noext", "dir.x/wall", "dir.x/tex.MIP"})
        d.mip(in, wall);
    EXPECT_EQ(d.run({"a.b.mip", "noext", "dir.x/wall", "dir.x/tex.MIP"}).status, 0);
    for (const char* out : {"a.b.pcx", "noext.pcx", "dir.x/wall.pcx", "dir.x/tex.pcx"})
        EXPECT_TRUE(file_exists(d / out)) << out;
}

TEST(CommandLine, FindsTheReferencePictureWhateverItsCase)
{
    Folder d;
    rename((d / "sunny.pcx").c_str(), (d / "SUNNY.PCX").c_str());
    d.mip("wall.mip", wall);
    EXPECT_EQ(d.run({"wall.mip"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).table, d.table);
}

TEST(CommandLine, PaletteOption)
{
    Folder d;
    Bytes other = d.table;
    std::reverse(other.begin(), other.end());
    write_file(d / "other.pcx", reference_picture(other, 10));
    d.mip("wall.mip", wall);
    EXPECT_EQ(d.run({"-p", "other.pcx", "wall.mip"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).table, other);
}

TEST(CommandLine, FailuresNameTheFileAndTheReason)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {"missing input", {"none.mip"}, "mip2pcx: none.mip: not found\n", 1},
        {"bad header", {"bad.mip"}, "mip2pcx: bad.mip: not a MIP picture\n", 1},
        {"shorter than a header", {"stub.mip"}, "mip2pcx: stub.mip: not a MIP picture\n", 1},
        {"a directory", {"dir.mip"}, "mip2pcx: dir.mip: cannot read: Is a directory\n", 1},
        {"too wide", {"wide.mip"}, "mip2pcx: wide.mip: too large for PCX: 65536 pixels wide, at most 65535\n", 1},
        {"too many rows", {"-m", "tall.mip"}, "mip2pcx: tall.mip: too large for PCX: 75004 rows or more, at most 65536\n", 1},
        {"existing output", {"ok.mip", "-o", "taken.pcx"},
         "mip2pcx: taken.pcx: already exists (use --force to replace it)\n", 1},
        {"missing reference", {"-p", "gone.pcx", "ok.mip"}, "mip2pcx: gone.pcx: reference picture not found\n", 1},
        {"short reference", {"-p", "short.pcx", "ok.mip"},
         "mip2pcx: short.pcx: reference picture too short: a colour table needs 768 bytes\n", 1},
        {"output folder missing", {"ok.mip", "-o", "nowhere/x.pcx"},
         "mip2pcx: nowhere/x.pcx: cannot write: No such file or directory\n", 1},
        {"no file", {"-m"}, "mip2pcx: missing file operand\nTry 'mip2pcx --help' for more information.\n", 2},
        {"--output with two files", {"-o", "x.pcx", "ok.mip", "ok.mip"},
         "mip2pcx: --output names one file, but several were given\nTry 'mip2pcx --help' for more information.\n", 2},
        {"unknown option", {"--frobnicate", "ok.mip"},
         "mip2pcx: unrecognized option '--frobnicate'\nTry 'mip2pcx --help' for more information.\n", 2},
        {"unknown short option", {"-z", "ok.mip"},
         "mip2pcx: unrecognized option '-z'\nTry 'mip2pcx --help' for more information.\n", 2},
        {"option without its argument", {"ok.mip", "-o"},
         "mip2pcx: option '-o' requires an argument\nTry 'mip2pcx --help' for more information.\n", 2},
        {"bad job count", {"-j", "0", "ok.mip"},
         "mip2pcx: invalid number of jobs: '0'\nTry 'mip2pcx --help' for more information.\n", 2},
    };
    Folder d;
    d.mip("ok.mip", wall);
    d.mip("bad.mip", {.X = 0, .height = 5});
    write_file(d / "stub.mip", Bytes(20, 1));
    mkdir((d / "dir.mip").c_str(), 0777);
    d.mip("wide.mip", {.X = 65536, .height = 0});
    write_file(d / "tall.mip", mip_header({.X = 1, .height = 50000, .count = 2}));
    write_file(d / "taken.pcx", {1, 2, 3});
    write_file(d / "short.pcx", Bytes(767, 3));
    for (const Case& c : cases) {
        Ran r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    EXPECT_EQ(read_file(d / "taken.pcx"), (Bytes{1, 2, 3}));
    EXPECT_EQ((std::vector<std::string>{"bad.mip", "dir.mip", "ok.mip", "short.pcx", "stub.mip", "sunny.pcx",
                                        "taken.pcx", "tall.mip", "wide.mip"}),
              names_in(d.path))
        << "a failure left a file behind";
}

TEST(CommandLine, OneBadFileDoesNotStopTheOthers)
{
    Folder d;
    d.mip("a.mip", wall, 1);
    d.mip("b.mip", {.X = -3, .height = -3});
    d.mip("c.mip", wall, 2);
    for (const char* jobs : {"1", "3"}) {
        std::system(("rm -f '" + d / "a.pcx' '" + d / "c.pcx'").c_str());
        Ran r = d.run({"-j", jobs, "a.mip", "b.mip", "none.mip", "c.mip"});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err, "mip2pcx: b.mip: not a MIP picture\nmip2pcx: none.mip: not found\n") << jobs;
        EXPECT_EQ(decode_pcx(read_file(d / "a.pcx")).error, "") << jobs;
        EXPECT_EQ(decode_pcx(read_file(d / "c.pcx")).error, "") << jobs;
        EXPECT_FALSE(file_exists(d / "b.pcx")) << jobs;
    }
}

TEST(CommandLine, ForceReplacesAndNothingElseDoes)
{
    Folder d;
    d.mip("wall.mip", wall);
    write_file(d / "wall.pcx", {9, 9});
    EXPECT_EQ(d.run({"wall.mip"}).status, 1);
    EXPECT_EQ(read_file(d / "wall.pcx"), (Bytes{9, 9}));
    EXPECT_EQ(d.run({"-f", "wall.mip"}).status, 0);
    EXPECT_EQ(decode_pcx(read_file(d / "wall.pcx")).error, "");
}

TEST(CommandLine, AFailedWriteLeavesNoPartialOutput)
{
    // A file-size limit of 512 bytes stops the writing early: once for a
    // picture written as it is encoded, once for one written by a thread.
    for (int32_t X : {1000, 4096}) {
        Folder d;
        d.mip("big.mip", {.X = X, .height = 1100}, 3);
        Ran r = d.run({"big.mip"}, "ulimit -f 1;");
        EXPECT_EQ(r.status, 1) << X;
        EXPECT_EQ(r.err, "mip2pcx: big.pcx: cannot write: File too large\n") << X;
        EXPECT_EQ((std::vector<std::string>{"big.mip", "sunny.pcx"}), names_in(d.path)) << X;
    }
}

TEST(CommandLine, HelpAndVersion)
{
    Folder d;
    Ran h = d.run({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: mip2pcx [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(h.err, "");
    Ran v = d.run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "mip2pcx 2.0\n");
}

TEST(CommandLine, ASignalLeavesNoPartialOutput)
{
    Folder d;
    d.mip("huge.mip", {.X = 4096, .height = 16382}, 4);  // 64 MiB: still converting when the signal comes
    Ran r = d.run({"-q", "huge.mip"}, "(sleep 0.02; kill -TERM $$) &");
    EXPECT_EQ(r.status, 128 + 15);
    EXPECT_EQ((std::vector<std::string>{"huge.mip", "sunny.pcx"}), names_in(d.path));
}
