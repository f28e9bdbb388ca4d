// The command line on a file system that fails as real ones do: a disk
// that cannot read part of a file, and file systems without unnamed files,
// no-replace renames or links (exFAT, FAT). The file system is the tests'
// own (faulty_fs), mounted for each test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "support.h"

namespace {

// faulty_fs over `backing`, mounted at `at` until destroyed. `skip` tells
// why it could not be mounted, where FUSE is unusable here.
struct FaultyFs {
    std::string backing, at, log, skip;
    pid_t pid = -1;
    FaultyFs(const TempDir& d, const std::vector<std::string>& options);
    ~FaultyFs();
    std::string logged() const
    {
        Bytes b = read_file(log);
        return std::string(b.begin(), b.end());
    }
};

dev_t device_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

FaultyFs::FaultyFs(const TempDir& d, const std::vector<std::string>& options)
    : backing(d / "backing"), at(d / "mnt"), log(d.path + "/fs.log")
{
    mkdir(backing.c_str(), 0777);
    mkdir(at.c_str(), 0777);
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        skip = std::string("/dev/fuse cannot be opened here: ") + std::strerror(errno);
        return;
    }
    close(fuse);
    std::vector<std::string> args = {FAULTY_FS, backing, at, log};
    args.insert(args.end(), options.begin(), options.end());
    const std::string err = d.path + "/fs.err";
    pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const dev_t outside = device_of(d.path);
    for (int i = 0; i < 1000; ++i) {  // ten seconds
        if (device_of(at) != outside && device_of(at) != dev_t(-1))
            return;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            Bytes b = read_file(err);
            skip = "the test file system could not be mounted: " + std::string(b.begin(), b.end());
            return;
        }
        sleep_ms(10);
    }
    skip = "the test file system was not mounted within ten seconds";
}

FaultyFs::~FaultyFs()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended)
                sleep_ms(10);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    umount2(at.c_str(), MNT_DETACH);  // should it still be there
}

// A folder with a reference picture, and the file system over a part of it.
struct Folder : TempDir {
    Bytes table = test_table();
};

// A time limit for the program in a script: a hang fails the test instead
// of holding it.
const std::string limited = "timeout -s KILL 20 \"$0\"";

}  // namespace

TEST(FailingFileSystem, ADiskThatCannotReadIsAReadErrorAtOnceNeverAHangOrACrash)
{
    struct Case {
        const char* what;
        MipShape m;
        long eio_from;
        const char* command;  // run in the mounted folder
        const char* shown = "in.mip";
    } cases[] = {
        // 16 MiB: mapped a window at a time, the error in the second window.
        {"a large file", {.X = 4096, .height = 4094}, 6 << 20, " -q in.mip"},
        {"a large file, the error in its first window", {.X = 4096, .height = 4094}, 100000, " -q in.mip"},
        {"a large file as standard input", {.X = 4096, .height = 4094}, 6 << 20, " -q -o in.pcx - < in.mip", "-"},
        {"a large file among others", {.X = 4096, .height = 4094}, 6 << 20, " -q -j 2 in.mip ok.mip"},
        {"a small file", {.X = 64, .height = 62}, 1000, " -q in.mip"},
        {"a file whose header cannot be read", {.X = 64, .height = 62}, 0, " -q in.mip"},
    };
    // A mapped window's pages are read as they are touched, by any thread:
    // a page the disk cannot read is a fault, in whichever thread met it.
    for (const Case& c : cases) {
        const std::string what = c.what;
        Folder d;
        FaultyFs fs(d, {"--eio", "in.mip:" + std::to_string(c.eio_from)});
        if (!fs.skip.empty())
            GTEST_SKIP() << fs.skip;
        Bytes mip = mip_file(c.m, mip_pixels(c.m.X, c.m.height + 2, 1, 5));
        write_file(fs.backing + "/in.mip", mip);
        write_file(fs.backing + "/ok.mip", mip);
        write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
        int status = run_script(fs.at, limited + c.command + " 2>../err");
        EXPECT_EQ(status, 1) << what << (status == 128 + SIGKILL ? ": it hung" : "");
        Bytes err = read_file(d / "err");
        EXPECT_EQ(std::string(err.begin(), err.end()),
                  "mip2pcx: " + std::string(c.shown) + ": cannot read: Input/output error\n")
            << what;
        std::vector<std::string> want = {"in.mip", "ok.mip", "sunny.pcx"};
        if (std::string(c.command).find("ok.mip") != std::string::npos) {
            want.push_back("ok.pcx");
            EXPECT_TRUE(converted_from(read_file(fs.at + "/ok.pcx"), mip, false, d.table)) << what;
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(fs.backing), want) << what << ": something was left";
    }
}

TEST(FailingFileSystem, AnEditedPictureTheDiskCannotReadIsAReadErrorWhenShownOrPutBackNeverACutPicture)
{
    // The pictures of a MIP file, made by the program itself, and a 24-bit
    // PCX picture stored plainly, whose rows have no table behind them.
    PictureFolder made;
    // Larger than the buffer a stream reads its header with.
    const MipShape m{.X = 256, .height = 254};
    made.mip("wall.mip", m, 5);
    ASSERT_EQ(made.run({"-q", "wall.mip"}).status, 0);
    ASSERT_EQ(made.run({"-q", "--format=png", "-o", "wall.png", "wall.mip"}).status, 0);
    uint8_t h[pcx_header_size];
    make_header(h, 256, 256);
    h[2] = 0;   // stored as it is
    h[65] = 3;  // R, G, B planes
    Bytes rgb(h, h + sizeof h);
    for (size_t i = 0; i < size_t(256) * 256 * 3; ++i)
        rgb.push_back(uint8_t(i * 7));
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"wall.pcx", read_file(made / "wall.pcx")},  // its table unreadable
        {"rgb.pcx", rgb},                            // its rows unreadable
        {"wall.png", read_file(made / "wall.png")},
    };
    for (const auto& c : cases) {
        Folder d;
        // Half way into the file: behind its header, before a PCX table.
        FaultyFs fs(d, {"--eio", std::string(c.name) + ":" + std::to_string(c.bytes.size() / 2)});
        if (!fs.skip.empty())
            GTEST_SKIP() << fs.skip;
        write_file(fs.backing + "/" + c.name, c.bytes);
        write_file(fs.backing + "/wall.mip", read_file(made / "wall.mip"));
        write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
        const std::string unreadable = std::string(": ") + c.name + ": cannot read: Input/output error\n";
        Ran shown = run_program(fs.at, {"--show=30x10", c.name}, "", "export TERM=dumb LC_ALL=C; ");
        EXPECT_EQ(shown.status, 1) << c.name;
        EXPECT_EQ(shown.err, "mip2pcx" + unreadable);
        Ran back = run_program(fs.at, {"-q", "-t", "wall.mip", "-o", "out.mip", c.name}, "", "export LC_ALL=C; ",
                               PCX2MIP_BINARY);
        EXPECT_EQ(back.status, 1) << c.name;
        EXPECT_EQ(back.err, "pcx2mip" + unreadable);
        std::vector<std::string> want = {c.name, "sunny.pcx", "wall.mip"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(fs.backing), want) << c.name << ": something was left";
    }
}

TEST(FailingFileSystem, WithoutUnnamedFilesNoReplaceRenamesOrLinksPicturesAreWrittenAllTheSame)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* binary;
        const char* way;                       // what the file system sees of the new name being given, "" on none
        const char* never = "create new.pcx";  // the final name made before its picture is whole
    } cases[] = {
        {"unnamed, given its name by a link", {}, nullptr, ""},
        {"a temporary name, renamed without replacing", {}, MIP2PCX_BINARY, "rename .mip2pcx-T new.pcx 1"},
        {"a temporary name, linked", {"--no-rename-flags"}, MIP2PCX_BINARY, "link .mip2pcx-T new.pcx"},
        {"a temporary name, renamed while the name is free",
         {"--no-rename-flags", "--no-link"},
         MIP2PCX_BINARY,
         "rename .mip2pcx-T new.pcx 0"},
    };
    for (const Case& c : cases) {
        Folder d;
        // Unnamed files are had on the machine's own file system: the
        // test's does not offer them.
        FaultyFs fs(d, c.options);
        if (c.binary && !fs.skip.empty())
            GTEST_SKIP() << fs.skip;
        const std::string dir = c.binary ? fs.at : d.path;
        const std::string real = c.binary ? fs.backing : d.path;
        const char* binary = c.binary ? c.binary : MIP2PCX_BINARY;
        const MipShape m{.X = 64, .height = 62};
        Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 6));
        write_file(dir + "/in.mip", mip);
        write_file(dir + "/sunny.pcx", reference_picture(d.table));
        write_file(dir + "/old.pcx", {1, 2, 3});
        chmod((dir + "/old.pcx").c_str(), 0640);
        std::vector<std::string> many = {"-q", "-j", "4"};
        for (int i = 0; i < 8; ++i) {
            const std::string name = std::string(1, 'm') + char('0' + i) + ".mip";
            write_file(dir + "/" + name, mip);
            many.push_back(name);
        }

        Ran r = run_program(dir, {"-q", "-o", "new.pcx", "in.mip"}, "", "", binary);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE(converted_from(read_file(dir + "/new.pcx"), mip, false, d.table)) << c.what;
        std::string logged = fs.skip.empty() ? fs.logged() : "";
        // The temporary name's numbers vary: T stands for them.
        auto matches = [](const std::string& line, const std::string& step) {
            size_t t = step.find('T');
            if (t == std::string::npos)
                return line == step;
            const size_t tail = step.size() - t - 1;
            return line.size() > step.size() && line.compare(0, t, step, 0, t) == 0 &&
                   line.compare(line.size() - tail, tail, step, t + 1, tail) == 0;
        };
        std::istringstream steps(c.way);
        for (std::string step; std::getline(steps, step, '|');) {
            bool found = false;
            std::istringstream lines(logged);
            for (std::string line; std::getline(lines, line);)
                found = found || matches(line, step);
            EXPECT_TRUE(found) << c.what << ": no \"" << step << "\" in\n" << logged;
        }
        EXPECT_EQ(logged.find(std::string(c.never) + "\n"), std::string::npos)
            << c.what << ": the name was taken by an empty file first:\n"
            << logged;

        r = run_program(dir, {"-q", "-o", "new.pcx", "in.mip"}, "", "", binary);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "mip2pcx: new.pcx: already exists (use --force to replace it)\n") << c.what;

        r = run_program(dir, {"-q", "-f", "-o", "old.pcx", "in.mip"}, "", "", binary);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE(converted_from(read_file(dir + "/old.pcx"), mip, false, d.table)) << c.what;
        struct stat st;
        EXPECT_TRUE(stat((real + "/old.pcx").c_str(), &st) == 0 && (st.st_mode & 07777) == 0640) << c.what;

        r = run_program(dir, many, "", "", binary);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        std::vector<std::string> want = {"in.mip", "new.pcx", "old.pcx", "sunny.pcx"};
        for (int i = 0; i < 8; ++i) {
            const std::string stem = std::string(1, 'm') + char('0' + i);
            EXPECT_TRUE(converted_from(read_file(dir + "/" + stem + ".pcx"), mip, false, d.table)) << c.what;
            want.push_back(stem + ".mip");
            want.push_back(stem + ".pcx");
        }
        std::sort(want.begin(), want.end());
        std::vector<std::string> left = names_in(real);
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](const std::string& n) {
                                      return !c.binary &&
                                             (n == "backing" || n == "mnt" || n == "fs.log" || n == "fs.err");
                                  }),
                   left.end());
        EXPECT_EQ(left, want) << c.what << ": a temporary file was left";
    }
}

TEST(FailingFileSystem, ASignalDuringManyConversionsOnAFileSystemWithoutLinksLeavesNoFileBehind)
{
    Folder d;
    FaultyFs fs(d, {"--no-rename-flags", "--no-link"});
    if (!fs.skip.empty())
        GTEST_SKIP() << fs.skip;
    const MipShape m{.X = 1024, .height = 1022};
    Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 7));
    write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
    for (int i = 10; i < 50; ++i)
        write_file(fs.backing + "/f" + std::to_string(i) + ".mip", mip);
    // A pipe that nobody writes: the program cannot end by itself.
    ASSERT_EQ(mkfifo((fs.backing + "/f00.mip").c_str(), 0644), 0);
    // Ended once some outputs are open, while jobs keep making more. The
    // watchdog takes its sleep down with it when it is ended: a sleep left
    // behind would hold the test's output open for its 20 s.
    int status = run_script(fs.at,
                            "\"$0\" -q -j 8 f*.mip & p=$!\n"
                            "(trap 'kill $! 2>/dev/null; exit' TERM; sleep 20 & wait $!; kill -KILL $p) & w=$!\n"
                            "for i in $(seq 5000); do\n"
                            "  ls -l /proc/$p/fd 2>/dev/null | grep -q -- \"-> $PWD/[#.]\" && break\n"
                            "  kill -0 $p 2>/dev/null || break\n"
                            "  sleep 0.001\n"
                            "done\n"
                            "kill -TERM $p; wait $p; s=$?; kill $w; exit $s");
    EXPECT_EQ(status, 128 + SIGTERM);
    for (const std::string& name : names_in(fs.backing)) {
        if (name == "sunny.pcx")
            continue;
        EXPECT_TRUE(name.size() == 7 && name[0] == 'f') << name << " was left";
        if (name.size() == 7 && name.substr(3) == ".pcx") {
            EXPECT_TRUE(converted_from(read_file(fs.backing + "/" + name), mip, false, d.table)) << name;
        }
    }
}

TEST(FailingFileSystem, ABackupIsReplacedOnlyOnceTheNewTemplateIsInPlace)
{
    // A write error reported at the close, as NFS and FUSE report them: the
    // template stays, and so does the older backup.
    Folder d;
    FaultyFs fs(d, {"--eio-close"});
    if (!fs.skip.empty())
        GTEST_SKIP() << fs.skip;
    const MipShape m{.X = 64, .height = 62};
    const Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 8));
    const Bytes older = {'o', 'l', 'd'};
    // The picture is made where files can be written.
    mkdir((d / "plain").c_str(), 0777);
    write_file(d / "plain/wall.mip", mip);
    write_file(d / "plain/sunny.pcx", reference_picture(d.table));
    ASSERT_EQ(run_program(d / "plain", {"-q", "-m", "wall.mip"}).status, 0);
    for (const char* name : {"wall.mip", "sunny.pcx", "wall.pcx"})
        write_file(fs.backing + "/" + name, read_file(d / "plain/" + name));
    write_file(fs.backing + "/wall.mip~", older);

    Ran r = run_program(fs.at, {"-b", "wall.pcx"}, "", "", PCX2MIP_BINARY);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcx2mip: wall.mip: cannot write: Input/output error\n");
    EXPECT_EQ(read_file(fs.backing + "/wall.mip"), mip);
    EXPECT_EQ(read_file(fs.backing + "/wall.mip~"), older) << "the older backup was lost";
    EXPECT_EQ(names_in(fs.backing), (std::vector<std::string>{"sunny.pcx", "wall.mip", "wall.mip~", "wall.pcx"}));
}

TEST(FailingFileSystem, ASignalWhileABackupIsCopiedLeavesOnlyTheUsersFilesAndACopyKeepsTheTemplatesMode)
{
    // Without hard links the backup is a copy, slow here: a signal during
    // it, taken by another thread than the copy's, leaves nothing of the run. Unhindered, the copy has the template's
    // owner and permissions whatever the umask, as the template replaced
    // keeps them.
    const MipShape m{.X = 1024, .height = 1022};
    const Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 9));
    for (const bool signalled : {true, false}) {
        Folder d;
        FaultyFs fs(d, {"--no-link", "--no-rename-flags", "--slow-write", signalled ? "150" : "0"});
        if (!fs.skip.empty())
            GTEST_SKIP() << fs.skip;
        mkdir((d / "plain").c_str(), 0777);
        write_file(d / "plain/wall.mip", mip);
        write_file(d / "plain/sunny.pcx", reference_picture(d.table));
        ASSERT_EQ(run_program(d / "plain", {"-q", "-m", "wall.mip"}).status, 0);
        write_file(d / "plain/tiny.mip", mip_file({.X = 8, .height = 6}, mip_pixels(8, 8, 1, 3)));
        ASSERT_EQ(run_program(d / "plain", {"-q", "-m", "tiny.mip"}).status, 0);
        for (const char* name : {"wall.mip", "sunny.pcx", "wall.pcx", "tiny.mip", "tiny.pcx"})
            write_file(fs.backing + "/" + name, read_file(d / "plain/" + name));
        ASSERT_EQ(chmod((fs.backing + "/wall.mip").c_str(), 0664), 0);
        const uid_t owner = geteuid() == 0 ? 65534 : geteuid();  // root gives another user's file back to them
        ASSERT_EQ(chown((fs.backing + "/wall.mip").c_str(), owner, gid_t(-1)), 0);
        if (signalled) {
            // Ended once the backup's copy is begun (its link refused).
            const int status = run_script(fs.at,
                                          "umask 077; " + limited +
                                              " -q -j 2 -b wall.pcx tiny.pcx & p=$!\n"
                                              "for i in $(seq 4000); do\n"
                                              "  grep -q '^link wall.mip ' ../fs.log && sleep 0.3 && break\n"
                                              "  kill -0 $p 2>/dev/null || break\n"
                                              "  sleep 0.005\n"
                                              "done\n"
                                              "kill -TERM $p; wait $p",
                                          PCX2MIP_BINARY);
            EXPECT_EQ(status, 128 + SIGTERM);
            std::vector<std::string> left = names_in(fs.backing);
            left.erase(std::remove(left.begin(), left.end(), "tiny.mip~"), left.end());  // done by then, maybe
            EXPECT_EQ(left, (std::vector<std::string>{"sunny.pcx", "tiny.mip", "tiny.pcx", "wall.mip", "wall.pcx"}))
                << "a temporary file was left";
            EXPECT_EQ(read_file(fs.backing + "/wall.mip"), mip);
        } else {
            const int status = run_script(fs.at, "umask 077; \"$0\" -q -b wall.pcx", PCX2MIP_BINARY);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(read_file(fs.backing + "/wall.mip~"), mip);
            struct stat st {};
            ASSERT_EQ(stat((fs.backing + "/wall.mip~").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0664u) << "the copy's mode";
            EXPECT_EQ(st.st_uid, owner) << "the copy's owner";
            ASSERT_EQ(stat((fs.backing + "/wall.mip").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0664u) << "the template's mode";
        }
    }
}

TEST(FailingFileSystem, OnAFileSystemThatIgnoresCaseTwoNamesOfOneOutputDoNotReplaceEachOthersPicture)
{
    // Whether two spellings are one file is the file system's to say: the
    // later file is refused where they are, converted where they are not.
    struct Case {
        const char* what;
        bool ignore_case;
        const char* first;
        const char* second;
        const char* second_output;
    } cases[] = {
        {"ignoring case", true, "d1/tex.mip", "d2/TEX.MIP", "out/TEX.PCX"},
        {"ignoring case, the folder still to be made", true, "d1/tex.mip", "d2/TEX.MIP", "out/new/TEX.PCX"},
        {"keeping case", false, "d1/tex.mip", "d2/TEX.MIP", "out/TEX.PCX"},
        {"ignoring the case of ASCII letters alone", true, "d1/\xc3\xa9.mip", "d2/\xc3\x89.mip", "out/\xc3\x89.pcx"},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            for (bool force : {false, true}) {
                const std::string what = std::string(c.what) + " -j " + jobs + (force ? " -f" : "");
                Folder d;
                std::vector<std::string> options;
                if (c.ignore_case)
                    options.push_back("--ignore-case");
                FaultyFs fs(d, options);
                if (!fs.skip.empty())
                    GTEST_SKIP() << fs.skip;
                for (const char* f : {"d1", "d2", "out"})
                    mkdir((fs.backing + "/" + f).c_str(), 0777);
                const MipShape m{.X = 64, .height = 62};
                const Bytes first = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 9));
                const Bytes second = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 10));
                write_file(fs.backing + "/" + c.first, first);
                write_file(fs.backing + "/" + c.second, second);
                write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
                const std::string into = std::string(c.second_output).find("new") != std::string::npos ? "out/new"
                                                                                                       : "out";
                std::vector<std::string> args = {"-j", jobs, "-d", into, c.first, c.second};
                if (force)
                    args.insert(args.begin(), "-f");
                Ran r = run_program(fs.at, args);
                const std::string first_output = into + "/" +
                                                 (std::string(c.first).substr(3, std::string(c.first).size() - 7)) +
                                                 ".pcx";
                const bool one = c.ignore_case && c.first[3] == 't';
                EXPECT_EQ(r.status, one ? 1 : 0) << what;
                EXPECT_EQ(r.err, one ? "mip2pcx: " + std::string(c.second_output) + ": the output of " + c.second +
                                           " would replace that of " + c.first + "\nmip2pcx: 1 converted, 1 failed\n"
                                     : std::string("mip2pcx: 2 converted, 0 failed\n"))
                    << what;
                EXPECT_TRUE(converted_from(read_file(fs.backing + "/" + first_output), first, false, d.table)) << what;
                if (!one) {
                    EXPECT_TRUE(converted_from(read_file(fs.backing + "/" + c.second_output), second, false, d.table))
                        << what;
                }
                EXPECT_EQ(names_in(fs.backing + "/" + into).size(), one ? 1u : 2u) << what;
            }
        }
    }
}

TEST(FailingFileSystem, KilledAtAnyStepOnAFileSystemWithoutLinksTheProgramLeavesNoEmptyPictureUnderItsName)
{
    // SIGKILL cannot be caught: whatever name the program has given by then
    // stays. Each step that names a file is held a while, and the program
    // killed in it, one step further each time: the picture's name is never
    // there without its picture, which the next run would refuse as existing.
    const MipShape m{.X = 64, .height = 62};
    const Bytes mip = mip_file(m, mip_pixels(m.X, m.height + 2, 1, 8));
    for (int step = 1; step <= 6; ++step) {
        Folder d;
        FaultyFs fs(d, {"--no-rename-flags", "--no-link", "--slow", "300"});
        if (!fs.skip.empty())
            GTEST_SKIP() << fs.skip;
        write_file(fs.backing + "/in.mip", mip);
        write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
        run_script(fs.at,
                   "\"$0\" -q -o new.pcx in.mip & p=$!\n"
                   "for i in $(seq 4000); do\n"
                   "  [ \"$(grep -c '' ../fs.log 2>/dev/null)\" -ge " +
                       std::to_string(step) +
                       " ] && break\n"
                       "  kill -0 $p 2>/dev/null || break\n"
                       "  sleep 0.005\n"
                       "done\n"
                       "kill -KILL $p; wait $p");
        const std::string at = "killed after step " + std::to_string(step) + " of\n" + fs.logged();
        if (file_exists(fs.backing + "/new.pcx")) {
            EXPECT_TRUE(converted_from(read_file(fs.backing + "/new.pcx"), mip, false, d.table)) << at;
        }
        for (const std::string& name : names_in(fs.backing))
            EXPECT_TRUE(name == "in.mip" || name == "sunny.pcx" || name == "new.pcx" || name.rfind(".mip2pcx-", 0) == 0)
                << name << " was left, " << at;
    }
}

TEST(FailingFileSystem, BackupsCopiedAtOnceWhereNoLinkCanBeMadeEachHoldTheirOwnTemplate)
{
    // Without hard links a backup is a copy: several jobs copy at once,
    // and none may take another's bytes.
    Folder d;
    FaultyFs fs(d, {"--no-link"});
    if (!fs.skip.empty())
        GTEST_SKIP() << fs.skip;
    write_file(fs.backing + "/sunny.pcx", reference_picture(d.table));
    const MipShape m{.X = 512, .height = 510};
    std::vector<Bytes> templates;
    std::vector<std::string> pictures = {"-q", "-b", "-j", "8"};
    for (int i = 0; i < 16; ++i) {
        const std::string stem = std::string("t") + char('a' + i);
        templates.push_back(mip_file(m, mip_pixels(m.X, m.height + 2, 1, 20 + unsigned(i))));
        write_file(fs.backing + "/" + stem + ".mip", templates.back());
        ASSERT_EQ(run_program(fs.at, {"-q", "-m", stem + ".mip"}).status, 0);
        pictures.push_back(stem + ".pcx");
    }
    Ran r = run_program(fs.at, pictures, "", "", PCX2MIP_BINARY);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 16; ++i) {
        const std::string stem = std::string("t") + char('a' + i);
        EXPECT_TRUE(read_file(fs.backing + "/" + stem + ".mip~") == templates[size_t(i)]) << stem << ".mip~";
    }
}
