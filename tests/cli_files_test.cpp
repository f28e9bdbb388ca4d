// The command line against files that are not what they seem: cut off,
// shrinking, linked, the input itself, pipes, devices, closed descriptors,
// long names, a process limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "support.h"

namespace {

using Folder = PictureFolder;

// The small picture shape that most cases below share when size does not matter. The height field
// is two less than the rows of pixels behind it: the disk-space test below builds its pixels with
// shape.height + 2, so 62 here stands for 64 rows.
const MipShape wall{.X = 64, .height = 62, .count = 4};

// Asks lstat, not stat, so the link itself is examined and a dangling link still counts. A missing
// path gives false, and the && keeps st from being read when lstat has not filled it.
bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Pads to two digits and no further: 7 gives f07.mip, 299 gives f299.mip. Scripts pick the files
// up with f*.mip, and the signal test relies on seven-character names, which holds while i stays
// below 100.
std::string numbered(int i, const char* ext)
{
    char name[32];
    std::snprintf(name, sizeof name, "f%02d%s", i, ext);
    return name;
}

// Returns the type bits along with the permissions, so callers mask with 07777 before comparing
// modes and use S_ISFIFO or S_ISCHR for the kind. A missing file gives 0, which matches no kind.
// Links are not followed.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

// A cut file is converted with status 0 and a warning, not refused. The first two cuts fall just
// past 4 MiB: 4194304 + 1 and 4194304 + 3000. The third stops at 3145730, two bytes past 3 MiB, in
// a picture with three levels.
TEST(CommandLineFiles, AFileCutPartWayThroughARowJustPastFourMiBConvertsAsTheRulesSay)
{
    struct Case {
        MipShape m;
        size_t cut;
    } cases[] = {
        {{.X = 1000, .height = 4998}, 4194305},
        {{.X = 65535, .height = 100}, 4194304 + 3000},
        {{.X = 4097, .height = 3000, .count = 3}, 3 * 1048576 + 2},
    };
    for (const Case& c : cases) {
        Folder d;
        Bytes mip = d.mip("cut.mip", c.m, 9);
        // Without this check, resize could lengthen the data with zeros instead of cutting it, and
        // the case would test nothing.
        ASSERT_GT(mip.size(), c.cut);
        mip.resize(c.cut);
        // Overwrites the whole file that d.mip wrote. The shortened bytes in memory then serve as
        // the source that the picture is compared with below.
        write_file(d / "cut.mip", mip);
        Ran r = d.run({"-m", "cut.mip"});
        EXPECT_EQ(r.status, 0) << c.m.X << ": " << r.err;
        EXPECT_NE(r.err.find("cut.mip: warning: "), std::string::npos) << c.m.X << ": " << r.err;
        // The widest one is also past what readers of signed sizes take.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.m.X > 32767 ? 2 : 1) << c.m.X << ": " << r.err;
        // The third argument of converted_from goes with the -m option: true where the program ran
        // with it, false where it did not. The last but two of the tests derives it from the
        // arguments in just that way.
        EXPECT_TRUE(converted_from(read_file(d / "cut.pcx"), mip, true, d.table)) << c.m.X;
        EXPECT_EQ((std::vector<std::string>{"cut.mip", "cut.pcx", "sunny.pcx"}), names_in(d.path)) << c.m.X;
    }
}

// Half of the files are bad, so that messages are due while good pictures are being written. The
// scripts close descriptor 2 alone, then with 0, then with 1, which changes the numbers that newly
// opened files receive.
TEST(CommandLineFiles, WithStandardErrorClosedMessagesDoNotLandInPictures)
{
    // A message for a bad file is written while other files are being
    // converted: with descriptor 2 closed, it would go to whichever of their
    // files took that number.
    Folder d;
    // Holds the good files alone, those with even numbers, so file i is found at i / 2: f06.mip is
    // mips[3].
    std::vector<Bytes> mips;
    for (int i = 0; i < 40; ++i) {
        if (i % 2)
            d.mip(numbered(i, ".mip"), {.X = 0, .height = 5});  // not a MIP picture
        else
            mips.push_back(d.mip(numbered(i, ".mip"), {.X = 600, .height = 598, .count = 3}, unsigned(i)));
    }
    // Which file would take the freed number depends on how the jobs interleave, so one pass
    // proves little.
    for (int round = 0; round < 3; ++round) {
        for (const char* how : {"-j 8 f*.mip 2>&-", "-j 2 f*.mip 2>&- <&-", "-j 2 f*.mip 2>&- >&-"}) {
            // The old pictures must go first, because without -f an existing output is refused.
            // The exit status is ignored here: the bad files make a failure expected, and the
            // pictures are what is checked.
            run_script(d.path, "rm -f f*.pcx; exec \"$0\" -m " + std::string(how));
            for (int i = 0; i < 40; ++i) {
                std::string name = numbered(i, ".pcx");
                if (i % 2)
                    EXPECT_FALSE(file_exists(d / name)) << how << " " << name;
                else
                    EXPECT_TRUE(converted_from(read_file(d / name), mips[size_t(i / 2)], true, d.table))
                        << how << " " << name;
            }
        }
    }
}

// The script stops the program with SIGSTOP before it looks at how much has been read, so the
// answer cannot go stale before the cut. rchar counts all bytes the process has read, not just
// those of huge.mip, so the check errs towards skipping. If /proc gives no figure, the default in
// ${r:-...} is the full size, which also leads to the skip.
TEST(CommandLineFiles, AFileCutShortByAnotherProgramDuringTheConversionIsAReadError)
{
    Folder d;
    // Rows of 4096 by 16384 make over 64 MiB of pixels, which gives the script time to act before
    // the reading is done. The size is also the threshold for rchar.
    const size_t size = d.mip("huge.mip", {.X = 4096, .height = 16382}, 4).size();
    // Cut as soon as the conversion has its output open, stopped meanwhile.
    int status = run_script(d.path,
                            std::string("\"$0\" -q huge.mip 2>err & p=$!\n") + until_output_open +
                                "kill -STOP $p\n"
                                "r=$(sed -n 's/^rchar: //p' /proc/$p/io 2>/dev/null)\n"
                                "if [ \"${r:-" +
                                std::to_string(size) + "}\" -ge " + std::to_string(size) +
                                " ]; then\n"
                                "  kill -CONT $p; wait $p; exit 77\n"  // read whole already: too late to cut
                                "fi\n"
                                "truncate -s 1000000 huge.mip; kill -CONT $p; wait $p");
    // 77 is the script's own code for having come too late. It must be tested before the checks
    // below, since the program then ran to its normal end.
    if (status == 77)
        GTEST_SKIP() << "the machine read the whole file before it could be cut";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(d.text("err"), "mip2pcx: huge.mip: cannot read: the file became shorter while it was read\n");
    // Neither huge.pcx nor a temporary file may remain: a read error part way through discards the
    // output already begun.
    EXPECT_EQ((std::vector<std::string>{"err", "huge.mip", "sunny.pcx"}), names_in(d.path));
}

// All cases run in one folder, each with and without -f. That works because none of them may
// change anything, which the comparisons after the loop confirm for contents, links and names.
TEST(CommandLineFiles, AnOutputThatIsTheInputOrTheReferenceIsRefusedForceOrNot)
{
    // err is the complete text of standard error, and it is the same with and without -f. So these
    // refusals come before the "already exists" message, though the outputs named do exist. In the
    // two cases with two inputs, the messages follow the order of the arguments, with one job or
    // two.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a MIP file named .pcx", {"tex.pcx"}, "mip2pcx: tex.pcx: the output would replace the input\n"},
        {"the input named as the output",
         {"-o", "in.mip", "in.mip"},
         "mip2pcx: in.mip: the output would replace the input\n"},
        {"the reference picture",
         {"-o", "sunny.pcx", "in.mip"},
         "mip2pcx: sunny.pcx: the output would replace the reference picture\n"},
        {"a link to the input",
         {"-o", "link.pcx", "in.mip"},
         "mip2pcx: link.pcx: the output would replace the input\n"},
        {"a second name of the input",
         {"-o", "hard.pcx", "in.mip"},
         "mip2pcx: hard.pcx: the output would replace the input\n"},
        {"a link to the reference picture",
         {"-o", "ref.pcx", "in.mip"},
         "mip2pcx: ref.pcx: the output would replace the reference picture\n"},
        {"the reference picture named by -p",
         {"-p", "other.pcx", "-o", "other.pcx", "in.mip"},
         "mip2pcx: other.pcx: the output would replace the reference picture\n"},
        {"the input through its folder",
         {"-o", "./sub/../in.mip", "in.mip"},
         "mip2pcx: ./sub/../in.mip: the output would replace the input\n"},
        // tex.mip would become tex.pcx, a MIP file still to be converted or
        // converted already.
        {"another input, read after",
         {"-j", "1", "tex.mip", "tex.pcx"},
         "mip2pcx: tex.pcx: the output would replace another input\n"
         "mip2pcx: tex.pcx: the output would replace the input\n"
         "mip2pcx: 0 converted, 2 failed\n"},
        {"another input, read before",
         {"-j", "2", "tex.pcx", "tex.mip"},
         "mip2pcx: tex.pcx: the output would replace the input\n"
         "mip2pcx: tex.pcx: the output would replace another input\n"
         "mip2pcx: 0 converted, 2 failed\n"},
    };
    Folder d;
    // tex.pcx holds a MIP file in spite of its name. Its own output name is therefore itself, and
    // it is also the name that tex.mip would be converted to.
    Bytes in = d.mip("in.mip", wall), tex = d.mip("tex.pcx", wall, 2);
    d.mip("tex.mip", wall, 3);
    Bytes sunny = read_file(d / "sunny.pcx");
    write_file(d / "other.pcx", sunny);
    // Has to exist for ./sub/../in.mip to resolve at all.
    mkdir((d / "sub").c_str(), 0777);
    ASSERT_EQ(symlink("in.mip", (d / "link.pcx").c_str()), 0);
    // A hard link has no target to follow: only the identity of the file, its device and inode,
    // shows that hard.pcx and in.mip are one. The symbolic links on either side can be resolved by
    // name.
    ASSERT_EQ(link((d / "in.mip").c_str(), (d / "hard.pcx").c_str()), 0);
    ASSERT_EQ(symlink("sunny.pcx", (d / "ref.pcx").c_str()), 0);
    std::vector<std::string> before = names_in(d.path);
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            std::vector<std::string> args = c.args;
            if (force)
                args.insert(args.begin(), "-f");
            Ran r = d.run(args);
            EXPECT_EQ(r.status, 1) << c.what << (force ? " with --force" : "");
            EXPECT_EQ(r.err, c.err) << c.what << (force ? " with --force" : "");
        }
    }
    EXPECT_EQ(read_file(d / "in.mip"), in);
    EXPECT_EQ(read_file(d / "tex.pcx"), tex);
    EXPECT_EQ(read_file(d / "sunny.pcx"), sunny);
    EXPECT_EQ(read_file(d / "other.pcx"), sunny);
    EXPECT_TRUE(is_link(d / "link.pcx") && is_link(d / "ref.pcx"));
    EXPECT_EQ(names_in(d.path), before) << "something was written";
}

// The steps build on one folder and their outputs stay in it, so the listing at the end must name
// everything made along the way. A step added here needs its files added there.
TEST(CommandLineFiles, ForceReplacesALinksTargetAndAFileKeepingItsModeAndWritesAPipeInPlace)
{
    Folder d;
    Bytes mip = d.mip("in.mip", wall);
    ::umask(022);

    // A link stays a link; the file it points to is replaced.
    write_file(d / "real.pcx", {1, 2, 3});
    // The target is relative to the folder of the link. The picture has to arrive in real.pcx
    // while link.pcx itself remains a link.
    ASSERT_EQ(symlink("real.pcx", (d / "link.pcx").c_str()), 0);
    EXPECT_EQ(d.run({"-f", "-o", "link.pcx", "in.mip"}).status, 0);
    EXPECT_TRUE(is_link(d / "link.pcx"));
    EXPECT_TRUE(converted_from(read_file(d / "real.pcx"), mip, false, d.table));

    // A dangling link: its target is created.
    ASSERT_EQ(symlink("new.pcx", (d / "dangling.pcx").c_str()), 0);
    EXPECT_EQ(d.run({"-f", "-o", "dangling.pcx", "in.mip"}).status, 0);
    EXPECT_TRUE(is_link(d / "dangling.pcx"));
    EXPECT_TRUE(converted_from(read_file(d / "new.pcx"), mip, false, d.table));

    // A file of mode 0600 keeps it.
    write_file(d / "private.pcx", {4, 5});
    chmod((d / "private.pcx").c_str(), 0600);
    EXPECT_EQ(d.run({"-f", "-o", "private.pcx", "in.mip"}).status, 0);
    // The umask of 022 would give a new file 0644, so 0600 can only have been taken over from the
    // file that was replaced.
    EXPECT_EQ(mode_of(d / "private.pcx") & 07777, 0600u);
    EXPECT_TRUE(converted_from(read_file(d / "private.pcx"), mip, false, d.table));

    // A FIFO is written to, in order, and stays a FIFO.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    // Opening a FIFO for writing waits for a reader, so cat is started first in the background.
    // The timeout ends cat if nothing is ever written, and the status is saved in s because wait
    // would otherwise overwrite it.
    EXPECT_EQ(run_script(d.path, "timeout 20 cat fifo > got & \"$0\" -q -f -o fifo in.mip; s=$?; wait; exit $s"), 0);
    EXPECT_TRUE(S_ISFIFO(mode_of(d / "fifo")));
    EXPECT_TRUE(converted_from(read_file(d / "got"), mip, false, d.table));

    // Standard output's pipe, through a link of the kind /dev/stdout is
    // (made here, so that a fault replaces nothing outside the folder).
    ASSERT_EQ(symlink("/proc/self/fd/1", (d / "stdout").c_str()), 0);
    // /proc/self is looked up by the process that opens it, so the link leads to the program's own
    // standard output, here the pipe to cat. Replacing the link by a file would leave piped
    // without the picture.
    EXPECT_EQ(run_script(d.path, "\"$0\" -f -o stdout in.mip | cat > piped"), 0);
    EXPECT_TRUE(converted_from(read_file(d / "piped"), mip, false, d.table));
    EXPECT_TRUE(is_link(d / "stdout"));
    // ... and to a file opened for appending: appended to, as the shell asked.
    write_file(d / "appended", {'a', 'b', 'c'});
    EXPECT_EQ(run_script(d.path, "\"$0\" -f -o stdout in.mip >> appended"), 0);
    Bytes appended = read_file(d / "appended");
    // Must stop the test when it fails, since the ranges below start at begin() + 3 and would be
    // invalid on a shorter file.
    ASSERT_GE(appended.size(), 3u);
    EXPECT_EQ(Bytes(appended.begin(), appended.begin() + 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_TRUE(converted_from(Bytes(appended.begin() + 3, appended.end()), mip, false, d.table));

    // A character device (a null device of our own, where we may make one)
    // is written to and stays what it is.
    std::vector<std::string> devices;
    // Making a device needs a privilege that ordinary users lack. When mknod fails the step is
    // passed over, and devices stays empty so that the final listing does not expect the name.
    if (mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(d.run({"-f", "-o", "null", "in.mip"}).status, 0);
        EXPECT_TRUE(S_ISCHR(mode_of(d / "null")));
        devices.push_back("null");
    }

    // A directory is refused.
    mkdir((d / "dir.pcx").c_str(), 0777);
    // Even -f does not replace a directory, and the message gives the system's reason.
    Ran r = d.run({"-f", "-o", "dir.pcx", "in.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: dir.pcx: cannot write: Is a directory\n");

    std::vector<std::string> want = {"appended", "dangling.pcx", "dir.pcx",  "fifo",  "got",
                                     "in.mip",   "link.pcx",     "new.pcx",  "piped", "private.pcx",
                                     "real.pcx", "stdout",       "sunny.pcx"};
    // The optional device is added at the end, so the list has to be sorted again before it is
    // compared with names_in.
    want.insert(want.end(), devices.begin(), devices.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(d.path), want) << "a temporary file was left";
}

// Both inputs lead to x/t.pcx, and the one named first must win with one job or two, whichever
// would finish first. The run still converts that one and ends with status 1 for the other.
TEST(CommandLineFiles, TwoFilesThatMakeOneOutputDoNotReplaceEachOthersPicture)
{
    // However the second name spells the folder: the same folder and name
    // are the same output. (An extension of mixed case gives .pcx.)
    struct Case {
        const char* second;
        const char* output;
    } cases[] = {
        {"x/t.Mip", "x/t.pcx"},   {"./x/t.Mip", "./x/t.pcx"}, {"y/../x/t.Mip", "y/../x/t.pcx"},
        {"x//t.Mip", "x//t.pcx"}, {"lx/t.Mip", "lx/t.pcx"},   {"ABS/x/t.Mip", "ABS/x/t.pcx"},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            for (bool force : {false, true}) {
                // Each of the 24 combinations needs a fresh folder, because a successful run
                // leaves x/t.pcx behind and the next one without -f would then be refused for
                // another reason.
                Folder d;
                mkdir((d / "x").c_str(), 0777);
                mkdir((d / "y").c_str(), 0777);
                // Through lx the two names differ as text and still mean one folder, so comparing
                // spellings would miss the clash. y exists for the sake of y/../x.
                ASSERT_EQ(symlink("x", (d / "lx").c_str()), 0);
                Bytes lower = d.mip("x/t.mip", wall, 1);
                d.mip("x/t.Mip", wall, 2);
                if (force)
                    write_file(d / "x/t.pcx", Bytes(10, 1));  // an old picture, to be replaced
                std::string second = c.second, output = c.output;
                // ABS stands for the folder's path, known only at run time. Dropping three
                // characters keeps the slash: ABS/x/t.Mip becomes d.path followed by /x/t.Mip.
                if (second.compare(0, 3, "ABS") == 0) {
                    second = d.path + second.substr(3);
                    output = d.path + output.substr(3);
                }
                std::vector<std::string> args = {"-m", "-j", jobs, "x/t.mip", second};
                if (force)
                    args.insert(args.begin(), "-f");
                Ran r = d.run(args);
                const std::string what = std::string(c.second) + " -j " + jobs + (force ? " -f" : "");
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.err, "mip2pcx: " + output + ": the output of " + second +
                                     " would replace that of x/t.mip\nmip2pcx: 1 converted, 1 failed\n")
                    << what;
                // The kept picture must be that of x/t.mip, also with -f: forcing allows the old
                // file to be replaced, not the picture this same run has just made.
                EXPECT_TRUE(converted_from(read_file(d / "x/t.pcx"), lower, true, d.table)) << what;
            }
        }
    }
}

// A file reached twice under one output name is reported as given twice, not as a clash between
// two files. The first mention is still converted, so the summary counts one success and one
// failure.
TEST(CommandLineFiles, AFileGivenTwiceIsConvertedOnceAndTheSecondNameSaysSo)
{
    // However the second name reaches it: one file named twice is no clash
    // of two files.
    for (const char* second : {"x/t.mip", "./x/t.mip", "lx/t.mip", "x/hard.mip"}) {
        for (const char* jobs : {"1", "2"}) {
            Folder d;
            mkdir((d / "x").c_str(), 0777);
            ASSERT_EQ(symlink("x", (d / "lx").c_str()), 0);
            const Bytes mip = d.mip("x/t.mip", wall, 1);
            // The two names share one inode, yet their outputs are x/t.pcx and x/hard.pcx. Being
            // the same input is therefore not enough for a refusal.
            ASSERT_EQ(link((d / "x/t.mip").c_str(), (d / "x/hard.mip").c_str()), 0);
            // The hard link's output is another name: no clash, both made.
            const bool clash = std::string(second) != "x/hard.mip";
            Ran r = d.run({"-m", "-j", jobs, "x/t.mip", second});
            const std::string what = std::string(second) + " -j " + jobs;
            EXPECT_EQ(r.status, clash ? 1 : 0) << what;
            EXPECT_EQ(r.err, clash
                                 ? "mip2pcx: " + std::string(second) + ": given twice\nmip2pcx: 1 converted, 1 failed\n"
                                 : std::string("mip2pcx: 2 converted, 0 failed\n"))
                << what;
            EXPECT_TRUE(converted_from(read_file(d / "x/t.pcx"), mip, true, d.table)) << what;
        }
    }
}

// The shell holds the write end of feed open on descriptor 3, so the program sees no end of input
// between the two halves. It gets the first 36 bytes, opens its output and waits for pixels. Then
// c.appears runs, tail sends everything from byte 37 on, and closing descriptor 3 ends the input.
// wait passes on the program's status.
TEST(CommandLineFiles, WithForceWhatAppearsAtTheOutputDuringTheConversionIsReplacedIfAFile)
{
    // The output appears between the header and the pixels: the picture
    // comes through a pipe that the script holds meanwhile.
    struct Case {
        const char* what;
        const char* appears;  // a shell command
        int status;
        const char* err;
    } cases[] = {
        {"a file", "echo x > out.pcx; chmod 600 out.pcx", 0, ""},
        {"another conversion's picture", "\"$0\" -q -f -o out.pcx g.mip", 0, ""},
        {"a directory", "mkdir out.pcx", 1, "mip2pcx: out.pcx: cannot write: Is a directory\n"},
        {"a link", "ln -s g.mip out.pcx", 1,
         "mip2pcx: out.pcx: appeared during the conversion, not as a file to replace; left as it is\n"},
        {"the reference picture", "ln sunny.pcx out.pcx", 1,
         "mip2pcx: out.pcx: the output would replace the reference picture\n"},
    };
    // The same cases run with two builds of the program, which reach the finished output by
    // different ways: a file without a name, or one under a temporary name.
    for (const char* binary : {MIP2PCX_BINARY, MIP2PCX_NAMED}) {
        // One side has to be a std::string so that the text is compared and not the two pointers.
        const std::string how = binary == std::string(MIP2PCX_BINARY) ? "unnamed" : "temporary names";
        for (const Case& c : cases) {
            Folder d;
            Bytes f = d.mip("f.mip", wall, 1), g = d.mip("g.mip", wall, 2);
            ::umask(022);
            int status = run_script(d.path,
                                    "mkfifo feed\n"
                                    "\"$0\" -q -f -o out.pcx - < feed 2>err & p=$!\n"
                                    "exec 3>feed\n"
                                    "head -c 36 f.mip >&3\n" +
                                        until_output_open + c.appears +
                                        "\n"
                                        "tail -c +37 f.mip >&3; exec 3>&-\n"
                                        "wait $p",
                                    binary);
            EXPECT_EQ(status, c.status) << how << ", " << c.what;
            EXPECT_EQ(d.text("err"), c.err) << how << ", " << c.what;
            if (c.status == 0) {
                EXPECT_TRUE(converted_from(read_file(d / "out.pcx"), f, false, d.table)) << how << ", " << c.what;
            }
            // The file got mode 0600 only after the conversion had opened its output, so the mode
            // must be taken from what is there at the end, not from what was there at the start.
            if (std::string(c.what) == "a file") {
                EXPECT_EQ(mode_of(d / "out.pcx") & 07777, 0600u) << how;
            }
            if (std::string(c.what) == "a link") {
                EXPECT_TRUE(is_link(d / "out.pcx")) << how;
            }
            // In the link case out.pcx points at g.mip. Following the link would have destroyed an
            // input, so its bytes are checked as well.
            EXPECT_EQ(read_file(d / "g.mip"), g) << how << ", " << c.what;
            std::vector<std::string> names = names_in(d.path);
            // The folder's other contents vary from case to case, so leftovers are recognised by
            // the leading dot of a temporary name instead of by a full listing.
            EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
                << how << ", " << c.what << ": a temporary file was left";
        }
    }
}

// A message should name the real obstacle. The first part needs no privilege: a directory at the
// output is reported as a directory even without -f, not as something that --force could replace.
// The rest runs the program as user 65534 against a folder owned by root.
TEST(CommandLineFiles, AnOutputThatCannotBeMadeBlamesWhatIsAtFault)
{
    Folder d;
    d.mip("in.mip", wall);
    mkdir((d / "f.pcx").c_str(), 0777);
    Ran r = d.run({"-o", "f.pcx", "in.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: f.pcx: cannot write: Is a directory\n");

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user in a folder that user cannot write";
    // A folder that nobody may not write, with a file in it that nobody may:
    // replacing it needs the folder.
    chmod(d.path.c_str(), 0755);
    mkdir((d / "ro").c_str(), 0755);
    write_file(d / "ro/f.pcx", {1, 2});
    // The file itself is writable by everyone while its folder is not. The refusal can then come
    // only from the folder, which is what the messages have to say.
    chmod((d / "ro/f.pcx").c_str(), 0666);
    // The program runs as another user below and must be able to read both the input and the
    // reference picture, or it would fail for a different reason.
    chmod((d / "in.mip").c_str(), 0644);
    chmod((d / "sunny.pcx").c_str(), 0644);
    // Links that lead into it: the folder named is the one that refused, as
    // the system reached it, not the one the name spells.
    ASSERT_EQ(symlink("ro", (d / "lro").c_str()), 0);
    ASSERT_EQ(symlink("ro/f.pcx", (d / "lf.pcx").c_str()), 0);
    char real[PATH_MAX];
    // Resolves the folder to the absolute path expected for outputs reached through lro. For
    // lf.pcx the message says ro instead, as that link's target is ro/f.pcx.
    ASSERT_NE(realpath((d / "ro").c_str(), real), nullptr);
    struct Case {
        const char* dir;
        std::string args;
        std::string err;
    } cases[] = {
        {".", "-f -o ro/f.pcx in.mip", "mip2pcx: ro/f.pcx: cannot write into the folder ro: Permission denied\n"},
        {".", "-o ro/new.pcx in.mip", "mip2pcx: ro/new.pcx: cannot write into the folder ro: Permission denied\n"},
        {"ro", "-f -p ../sunny.pcx -o f.pcx ../in.mip",
         "mip2pcx: f.pcx: cannot write into the current folder: Permission denied\n"},
        {".", "-d lro in.mip",
         "mip2pcx: lro/in.pcx: cannot write into the folder " + std::string(real) + ": Permission denied\n"},
        {".", "-o lro/new.pcx in.mip",
         "mip2pcx: lro/new.pcx: cannot write into the folder " + std::string(real) + ": Permission denied\n"},
        {".", "-f -o lf.pcx in.mip", "mip2pcx: lf.pcx: cannot write into the folder ro: Permission denied\n"},
    };
    for (const Case& c : cases) {
        // The shell opens err while it is still root, before setpriv drops the user, group and
        // supplementary groups. Its path is given in full because cd may have changed the folder.
        int status = run_script(d.path,
                                std::string("cd ") + c.dir +
                                    " && setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" " + c.args + " 2>" +
                                    d.path + "/err",
                                runnable_by_anyone(MIP2PCX_BINARY));
        // 127 is what a shell returns for a command it cannot find.
        if (status == 127)
            GTEST_SKIP() << "setpriv is missing";
        EXPECT_EQ(status, 1) << c.args;
        EXPECT_EQ(d.text("err"), c.err) << c.args;
    }
    EXPECT_EQ(read_file(d / "ro/f.pcx"), (Bytes{1, 2}));
}

// A name that is taken counts as existing whatever is behind it. The dangling link is refused
// although its target is missing, and the FIFO is refused without waiting for a reader that never
// comes.
TEST(CommandLineFiles, WithoutForceNoKindOfFileIsReplaced)
{
    Folder d;
    d.mip("in.mip", wall);
    write_file(d / "real.pcx", {1, 2, 3});
    ASSERT_EQ(symlink("real.pcx", (d / "link.pcx").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.pcx", (d / "dangling.pcx").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    for (const char* out : {"link.pcx", "dangling.pcx", "fifo", "real.pcx"}) {
        Ran r = d.run({"-o", out, "in.mip"});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.err, "mip2pcx: " + std::string(out) + ": already exists (use --force to replace it)\n");
    }
    EXPECT_EQ(read_file(d / "real.pcx"), (Bytes{1, 2, 3}));
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(file_exists(d / "nowhere.pcx"));
}

// Each script reads or writes through a dash or /dev/stdin, and the picture must match what the
// same bytes give from a named file. Standard error must stay empty, so a successful run prints no
// notice.
TEST(CommandLineFiles, StandardInputAndOutputByDash)
{
    Folder d;
    // Pixels behind a gap, and pixels starting inside the header: a pipe
    // cannot go back, so both are read in order.
    Bytes gap = d.mip("gap.mip", {.X = 300, .height = 200, .count = 3, .imgval = 0, .datapos = 1000}, 3);
    Bytes inside = d.mip("inside.mip", {.X = 100, .height = 50, .imgval = 10, .datapos = 20}, 4);
    // A file that the shell has already read into: the picture begins where
    // standard input stands.
    Bytes behind = gap;
    // dd takes exactly these ten bytes, and the program started after it in the same braces shares
    // the file offset. It therefore begins at byte 10, where the bytes of gap start, and must not
    // go back to 0.
    behind.insert(behind.begin(), 10, uint8_t('x'));
    write_file(d / "behind.mip", behind);
    // mip points at the source bytes the picture should show, which for behind.mip are those of
    // gap, without the ten bytes in front.
    struct Case {
        const char* what;
        std::string script;
        const Bytes* mip;
        const char* out;
    } cases[] = {
        {"- from a file", "\"$0\" -m -o a.pcx - < gap.mip", &gap, "a.pcx"},
        {"- from a pipe", "cat gap.mip | \"$0\" -m -o b.pcx -", &gap, "b.pcx"},
        {"- from a file read into", "{ dd bs=10 count=1 of=/dev/null 2>/dev/null; \"$0\" -m -o g.pcx -; } < behind.mip",
         &gap, "g.pcx"},
        {"/dev/stdin from a pipe", "cat gap.mip | \"$0\" -m -o c.pcx /dev/stdin", &gap, "c.pcx"},
        {"pixels inside the header, from a pipe", "cat inside.mip | \"$0\" -m -o d.pcx -", &inside, "d.pcx"},
        {"-o - to a file", "\"$0\" -m -o - gap.mip > e.pcx", &gap, "e.pcx"},
        {"-o - to a pipe, from a pipe", "cat gap.mip | \"$0\" -m -o - - | cat > f.pcx", &gap, "f.pcx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_script(d.path, c.script + " 2>err"), 0) << c.what << ": " << d.text("err");
        EXPECT_EQ(d.text("err"), "") << c.what;
        EXPECT_TRUE(converted_from(read_file(d / c.out), *c.mip, true, d.table)) << c.what;
    }
    // Standard input has no name to make the output's from.
    EXPECT_EQ(run_script(d.path, "\"$0\" - < gap.mip 2>err"), 1);
    EXPECT_EQ(d.text("err"), "mip2pcx: -: standard input has no name to make the output's from: use --output\n");
    // A closed standard output is no place for a picture nor for what
    // --info and --show say, and a closed standard input is no empty file,
    // though the program gives each /dev/null to hold its place.
    const std::string no_out = "mip2pcx: standard output: cannot write: Bad file descriptor\n";
    const std::string no_in = "mip2pcx: -: cannot read: Bad file descriptor\n";
    const struct {
        std::string script, err;
    } closed[] = {
        {"\"$0\" -m -o - gap.mip >&-", "mip2pcx: -: cannot write: Bad file descriptor\n"},
        {"\"$0\" -i gap.mip >&-", no_out},
        {"\"$0\" -i --json gap.mip >&-", no_out},
        {"\"$0\" --show gap.mip >&-", no_out},
        {"\"$0\" -o h.pcx - <&-", no_in},
        {"\"$0\" -i - <&-", no_in},
        {"\"$0\" --files-from=- <&-", no_in},
    };
    for (const auto& c : closed) {
        // LC_ALL=C fixes the language of the system's error texts, which are compared word for
        // word.
        EXPECT_EQ(run_script(d.path, "LC_ALL=C " + c.script + " 2>err"), 1) << c.script;
        EXPECT_EQ(d.text("err"), c.err) << c.script;
    }
    // A closed input must fail before any output appears under its name.
    EXPECT_FALSE(file_exists(d / "h.pcx"));
}

// A pseudo-terminal stands in for the terminal: the child gets the slave side as standard output,
// while standard error goes to a file where it can be read afterwards.
TEST(CommandLineFiles, APictureIsNotWrittenToATerminal)
{
    Folder d;
    d.mip("in.mip", wall);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt have to succeed before the slave side can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied.
    std::string slave = ptsname(master);
    std::string err = d / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int s = open(slave.c_str(), O_RDWR);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed setup ends with 127, which cannot be confused with the status 1 expected of the
        // program. _exit leaves without running the exit handlers inherited from the test process.
        if (s < 0 || e < 0 || chdir(d.path.c_str()) != 0)
            _exit(127);
        dup2(s, 1);
        dup2(e, 2);
        execl(MIP2PCX_BINARY, MIP2PCX_BINARY, "-o", "-", "in.mip", static_cast<char*>(nullptr));
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // The master side stays open until the child has ended, because closing it hangs up the
    // terminal under the program.
    close(master);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1);
    EXPECT_EQ(d.text("err"), "mip2pcx: -: standard output is a terminal: redirect it to a file or a pipe\n");
}

// 255 bytes is the usual limit of a file name on Linux. At that length nothing can be added to the
// output's name, so a temporary name cannot be made by lengthening it.
TEST(CommandLineFiles, OutputNamesOf240To255BytesWork)
{
    for (size_t len : {size_t(240), size_t(251), size_t(255)}) {
        Folder d;
        // Four characters are left for the extension: a length of 255 gives 251 times n and then
        // .mip or .pcx.
        std::string base(len - 4, 'n');
        Bytes mip = d.mip(base + ".mip", wall);
        Ran r = d.run({base + ".mip"});
        EXPECT_EQ(r.status, 0) << len << ": " << r.err;
        EXPECT_TRUE(converted_from(read_file(d / (base + ".pcx")), mip, false, d.table)) << len;
        write_file(d / (base + ".pcx"), {7});
        r = d.run({"-f", base + ".mip"});  // replacing goes through a name of its own
        EXPECT_EQ(r.status, 0) << len << ": " << r.err;
        EXPECT_TRUE(converted_from(read_file(d / (base + ".pcx")), mip, false, d.table)) << len;
        // The input, the output and sunny.pcx: a fourth name would be a temporary file left by one
        // of the two runs.
        EXPECT_EQ(names_in(d.path).size(), 3u) << len;
    }
}

TEST(CommandLineFiles, AKilledConversionLeavesNoFileBehind)
{
    // SIGKILL runs no clean-up: only a file that has no name until it is
    // complete is sure to leave nothing.
    Folder d;
    d.mip("huge.mip", {.X = 4096, .height = 16382}, 4);
    // Killed as soon as it has its output open, whatever the machine's speed.
    int status = run_script(d.path,
                            std::string("\"$0\" -q huge.mip & p=$!\n") + until_output_open + "kill -KILL $p; wait $p");
    // wait gives the program's own status if it ended before the signal, and 128 + 9 = 137 if it
    // was killed.
    if (status == 0)
        GTEST_SKIP() << "the machine finished the conversion before it could be killed";
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ((std::vector<std::string>{"huge.mip", "sunny.pcx"}), names_in(d.path));
}

// Asking for four jobs under a limit of 1 or 3 processes must reduce the number of threads, not
// the number of files converted. The limit counts the threads of the user as well as its
// processes.
TEST(CommandLineFiles, UnderAProcessLimitFilesAreConvertedWithFewerJobs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user whose process limit holds";
    Folder d;
    // The program creates its outputs as another user, so that user needs write permission here.
    chmod(d.path.c_str(), 0777);
    std::vector<Bytes> mips;
    for (int i = 0; i < 6; ++i)
        mips.push_back(d.mip(numbered(i, ".mip"), {.X = 100, .height = 98}, unsigned(i)));
    const char* program = runnable_by_anyone(MIP2PCX_BINARY);
    for (rlim_t limit : {rlim_t(1), rlim_t(3)}) {
        std::string err = d / "err";
        pid_t pid = fork();
        if (pid == 0) {
            // Root's process limit is not enforced: the program runs as
            // nobody, whose limit is, and no thread can be made with 1.
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (e < 0 || chdir(d.path.c_str()) != 0)
                _exit(126);
            dup2(e, 2);
            struct rlimit rl = {limit, limit};
            // The group is changed first, because after setuid the process no longer has the right
            // to do so.
            if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &rl) != 0)
                _exit(125);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // its checker needs a thread of its own
            execl(program, program, "-j", "4", "f00.mip", "f01.mip", "f02.mip", "f03.mip", "f04.mip", "f05.mip",
                  static_cast<char*>(nullptr));
            _exit(124);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        // The exit status means something only if the child exited by itself, so a death by signal
        // has to stop the test here.
        ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws) << ": " << d.text("err");
        // The child's own codes: 126 when err or the folder cannot be opened, 125 when the user or
        // the limit cannot be set, 124 when exec fails. None of them tells anything about the
        // conversion.
        if (WEXITSTATUS(ws) >= 124 && WEXITSTATUS(ws) <= 126)
            GTEST_SKIP() << "the program could not be started as nobody";
        EXPECT_EQ(WEXITSTATUS(ws), 0) << limit << ": " << d.text("err");
        EXPECT_EQ(d.text("err"), "mip2pcx: 6 converted, 0 failed\n") << limit;
        for (int i = 0; i < 6; ++i) {
            std::string out = d / numbered(i, ".pcx");
            EXPECT_TRUE(converted_from(read_file(out), mips[size_t(i)], false, d.table)) << limit << " " << i;
            // The next limit converts the same files without -f, and a picture left here would be
            // refused as already existing.
            std::remove(out.c_str());
        }
    }
}

TEST(CommandLineFiles, UnderADescriptorLimitEveryFileIsConvertedWithFewerJobs)
{
    // As many jobs as the files the process may open allow, whatever -j
    // asks for (0: one per core); none fails with "Too many open files".
    Folder d;
    // The empty third entry is the value of -j, filled in as args[2] for each case. The file names
    // follow it.
    std::vector<std::string> args = {"-q", "-j", ""};
    std::vector<Bytes> mips;
    for (int i = 0; i < 300; ++i) {
        const std::string name = numbered(i, ".mip");
        mips.push_back(d.mip(name, {.X = 16, .height = 14}, unsigned(i)));
        args.push_back(name);
    }
    // With 16 descriptors and -j 8, the three standard ones leave 13, while eight jobs with an
    // input and an output open each would need 16. The number asked for must therefore be lowered.
    struct Case {
        const char* limit;
        const char* jobs;
    } cases[] = {{"16", "8"}, {"24", "16"}, {"40", "64"}, {"16", "0"}, {"24", "1024"}};
    for (const Case& c : cases) {
        const std::string what = std::string("ulimit -n ") + c.limit + ", -j " + c.jobs;
        args[2] = c.jobs;
        // The second argument is shell text put before the command, so the limit applies to that
        // run and not to the test process.
        Ran r = d.run(args, std::string("ulimit -n ") + c.limit + "; ");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        for (int i = 0; i < 300; ++i) {
            const std::string out = d / numbered(i, ".pcx");
            EXPECT_TRUE(converted_from(read_file(out), mips[size_t(i)], false, d.table)) << what << ": " << i;
            std::remove(out.c_str());
        }
    }
}

// Runs the same sequence with both builds, so that a new file, a refusal, a replaced file, a link
// and thirty files at once behave alike whichever way an output is finished.
TEST(CommandLineFiles, UnnamedOrUnderATemporaryNameOutputsAppearWholeAndLeaveNothing)
{
    for (const char* binary : {MIP2PCX_BINARY, MIP2PCX_NAMED}) {
        const std::string how = binary == std::string(MIP2PCX_BINARY) ? "unnamed" : "temporary names";
        Folder d;
        Bytes mip = d.mip("in.mip", wall);
        // With .pcx this makes 255 bytes, which leaves a temporary name no room to extend the
        // output's.
        std::string longest(251, 'n');
        auto run = [&](const std::vector<std::string>& args) { return run_program(d.path, args, "", "", binary); };

        EXPECT_EQ(run({"-o", longest + ".pcx", "in.mip"}).status, 0) << how;
        EXPECT_TRUE(converted_from(read_file(d / (longest + ".pcx")), mip, false, d.table)) << how;
        // The second run finds the picture of the first and must refuse it, since -f is absent.
        Ran r = run({"-o", longest + ".pcx", "in.mip"});
        EXPECT_EQ(r.err, "mip2pcx: " + longest + ".pcx: already exists (use --force to replace it)\n") << how;

        write_file(d / "private.pcx", {4, 5});
        chmod((d / "private.pcx").c_str(), 0600);
        EXPECT_EQ(run({"-f", "-o", "private.pcx", "in.mip"}).status, 0) << how;
        EXPECT_EQ(mode_of(d / "private.pcx") & 07777, 0600u) << how;
        EXPECT_TRUE(converted_from(read_file(d / "private.pcx"), mip, false, d.table)) << how;

        write_file(d / "real.pcx", {1});
        ASSERT_EQ(symlink("real.pcx", (d / "link.pcx").c_str()), 0);
        EXPECT_EQ(run({"-f", "-o", "link.pcx", "in.mip"}).status, 0) << how;
        EXPECT_TRUE(is_link(d / "link.pcx")) << how;
        EXPECT_TRUE(converted_from(read_file(d / "real.pcx"), mip, false, d.table)) << how;

        std::vector<std::string> names = {"-j", "8"};
        for (int i = 0; i < 30; ++i) {
            write_file(d / numbered(i, ".mip"), mip);
            names.push_back(numbered(i, ".mip"));
        }
        EXPECT_EQ(run(names).status, 0) << how;
        for (int i = 0; i < 30; ++i)
            EXPECT_TRUE(converted_from(read_file(d / numbered(i, ".pcx")), mip, false, d.table)) << how << " " << i;

        // Every file made above is listed, so one extra name in the folder fails the comparison.
        std::vector<std::string> want = {longest + ".pcx", "in.mip",   "link.pcx",
                                         "private.pcx",    "real.pcx", "sunny.pcx"};
        for (int i = 0; i < 30; ++i) {
            want.push_back(numbered(i, ".mip"));
            want.push_back(numbered(i, ".pcx"));
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(d.path), want) << how << ": a temporary file was left";
    }
}

// Room is reserved on the disk ahead of a large picture's writes: what is
// left of it must be given back, or every picture takes megabytes more
// than its bytes.
TEST(CommandLineFiles, ALargePictureTakesNoMoreDiskThanItsBytes)
{
    // Noise, about 1.25 bytes a pixel: too small to reserve room ahead;
    // too small for a writer thread but past 4 MiB of output (-s),
    // reserving from there; with a writer thread, reserving from there too.
    for (const auto& [binary, height] :
         {std::pair{MIP2PCX_BINARY, 1500}, std::pair{MIP2PCX_NAMED, 1500}, std::pair{MIP2PCX_BINARY, 4000},
          std::pair{MIP2PCX_NAMED, 4000}, std::pair{MIP2PCX_BINARY, 6000}, std::pair{MIP2PCX_NAMED, 6000}}) {
        Folder d;
        const MipShape shape{.X = 1024, .height = height, .count = 4};
        // The pixels have shape.height + 2 rows: 4000 means 4002 rows of 1024, about 4.1 million
        // pixels, which at 1.25 bytes each come to some 5.1 million bytes.
        const Bytes mip = mip_file(shape, mip_pixels(shape.X, shape.height + 2, shape.count, 5));
        write_file(d / "in.mip", mip);
        // The order matters: the third run replaces the all.pcx that the first one made, so giving
        // back the reserved room is also tested on the path that -f takes.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-m", "-o", "all.pcx", "in.mip"},
                                                   {"-s", "-o", "one.pcx", "in.mip"},
                                                   {"-f", "-m", "-o", "all.pcx", "in.mip"}}) {
            Ran r = run_program(d.path, args, "", "", binary);
            ASSERT_EQ(r.status, 0) << r.err;
            // The output is the last argument but one in each list, just before the input.
            const std::string out = d / args[args.size() - 2];
            struct stat st;
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            // Guards the premise of the test. 9 << 19 is 4718592 bytes, or 4.5 MiB, so from a
            // height of 4000 on the output really passes the 4 MiB mark; the smaller ones must
            // exceed 1 MiB.
            EXPECT_GT(st.st_size, height >= 4000 ? 9 << 19 : 1 << 20) << args[args.size() - 2];
            // st_blocks counts units of 512 bytes whatever the block size of the file system. The
            // extra 256 KiB allow for rounding up to whole blocks and for its bookkeeping, and are
            // well below the megabytes that a forgotten reservation would leave.
            EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) + (256 << 10))
                << binary << " " << args[args.size() - 2] << ": " << st.st_blocks * 512 << " bytes on the disk for "
                << st.st_size;
            const bool all = std::find(args.begin(), args.end(), "-m") != args.end();
            EXPECT_TRUE(converted_from(read_file(out), mip, all, d.table)) << args[args.size() - 2];
        }
    }
}

// How many pictures are finished when the signal arrives is not fixed, so the test walks through
// whatever is in the folder. Each picture that has its final name must be whole, and no name of
// another form may be there.
TEST(CommandLineFiles, ASignalDuringManyConversionsLeavesNoTemporaryFile)
{
    for (const char* binary : {MIP2PCX_BINARY, MIP2PCX_NAMED}) {
        const std::string how = binary == std::string(MIP2PCX_BINARY) ? "unnamed" : "temporary names";
        Folder d;
        Bytes mip = d.mip("f01.mip", {.X = 1024, .height = 1022});
        for (int i = 2; i < 64; ++i)
            write_file(d / numbered(i, ".mip"), mip);
        // A pipe that nobody writes: the program cannot end by itself.
        ASSERT_EQ(mkfifo((d / "f00.mip").c_str(), 0644), 0);
        // Ended once some outputs are open, while jobs keep making more.
        int status = run_script(d.path,
                                std::string("\"$0\" -q -j 8 f*.mip & p=$!\n") + until_output_open +
                                    "kill -TERM $p; wait $p",
                                binary);
        // 128 + 15 = 143 is how the shell reports an end by SIGTERM.
        EXPECT_EQ(status, 128 + SIGTERM) << how;
        for (const std::string& name : names_in(d.path)) {
            if (name == "sunny.pcx")
                continue;
            EXPECT_TRUE(name.size() == 7 && name[0] == 'f') << how << ": " << name << " was left";
            // The length is tested first because substr(3) throws on a name shorter than three
            // characters.
            if (name.size() == 7 && name.substr(3) == ".pcx") {
                EXPECT_TRUE(converted_from(read_file(d / name), mip, false, d.table)) << how << ": " << name;
            }
        }
    }
}
