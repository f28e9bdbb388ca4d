// The command line over trees and lists of files: folders walked, outputs
// mirrored into another folder, names from a list, the summary.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support.h"

namespace {

using Folder = PictureFolder;

const MipShape wall{.X = 64, .height = 62, .count = 4};

// Everything below `dir` (links not followed), by path: a file's bytes, a
// link's target after "-> ", a folder's "/" — and its times, to see that
// nothing was rewritten in place.
std::map<std::string, std::string> tree_of(const std::string& dir, const std::string& skip = "")
{
    std::map<std::string, std::string> all;
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        const std::string rel = todo.back();
        todo.pop_back();
        for (const std::string& n : names_in(rel.empty() ? dir : dir + "/" + rel)) {
            const std::string r = rel.empty() ? n : rel + "/" + n;
            if (r == skip)
                continue;
            const std::string p = dir + "/" + r;
            struct stat st;
            lstat(p.c_str(), &st);
            const std::string when = " @" + std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
            if (S_ISLNK(st.st_mode)) {
                char to[4096];
                const ssize_t len = readlink(p.c_str(), to, sizeof to);
                all[r] = "-> " + std::string(to, size_t(std::max<ssize_t>(len, 0)));
            } else if (S_ISDIR(st.st_mode)) {
                all[r] = "/" + when;
                todo.push_back(r);
            } else {
                const Bytes b = read_file(p);
                all[r] = std::string(b.begin(), b.end()) + when;
            }
        }
    }
    return all;
}

// Sets when a file was last written, to the nanosecond.
void set_written(const std::string& path, time_t sec, long nsec = 0)
{
    const timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

int64_t written_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(CommandLineTrees, ATreeIsMirroredIntoTheOutputFolderWithASummaryAndNothingElseIsTouched)
{
    const std::string tail = " pixel bytes missing (file ends early); filled with colour 255\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-v", "-j", "1", "-r", "-d", "out", "textures", "keep.mip"},
         "textures/a.mip -> out/a.pcx\n"
         "textures/WALLS/BRICK.MIP -> out/WALLS/BRICK.PCX\n"
         "mip2pcx: textures/floor/bad.mip: not a MIP picture\n"
         "textures/floor/cut.mip -> out/floor/cut.pcx\n"
         "mip2pcx: textures/floor/cut.mip: warning: 576" +
             tail +
             "mip2pcx: textures/floor/link.mip: warning: passed over: a link to a folder, not followed\n"
             "textures/floor/tex.mip -> out/floor/tex.pcx\n"
             "textures/walls/deep/x.Mip -> out/walls/deep/x.pcx\n"
             "keep.mip -> out/keep.pcx\n"
             "mip2pcx: 6 converted, 1 failed, 1 passed over\n"},
        // Many at once, folders named with slashes after them, into a folder
        // below one still to be made: the same lines in the same order, no
        // slash doubled.
        {{"--verbose", "-j", "4", "--recursive", "--output-dir=new/out//", "textures//", "keep.mip"},
         "textures/a.mip -> new/out/a.pcx\n"
         "textures/WALLS/BRICK.MIP -> new/out/WALLS/BRICK.PCX\n"
         "mip2pcx: textures/floor/bad.mip: not a MIP picture\n"
         "textures/floor/cut.mip -> new/out/floor/cut.pcx\n"
         "mip2pcx: textures/floor/cut.mip: warning: 576" +
             tail +
             "mip2pcx: textures/floor/link.mip: warning: passed over: a link to a folder, not followed\n"
             "textures/floor/tex.mip -> new/out/floor/tex.pcx\n"
             "textures/walls/deep/x.Mip -> new/out/walls/deep/x.pcx\n"
             "keep.mip -> new/out/keep.pcx\n"
             "mip2pcx: 6 converted, 1 failed, 1 passed over\n"},
        // -q: no summary; no -v: no names, nor the link to a folder.
        {{"-q", "-r", "-d", "out", "textures", "keep.mip"},
         "mip2pcx: textures/floor/bad.mip: not a MIP picture\n"
         "mip2pcx: textures/floor/cut.mip: warning: 576" +
             tail},
    };
    for (const Case& c : cases) {
        Folder d;
        for (const char* f : {"textures", "textures/WALLS", "textures/walls", "textures/walls/deep", "textures/floor"})
            mkdir((d / f).c_str(), 0777);
        std::map<std::string, Bytes> made;  // output below the folder: its input's bytes
        made["a.pcx"] = d.mip("textures/a.mip", wall, 1);
        made["WALLS/BRICK.PCX"] = d.mip("textures/WALLS/BRICK.MIP", wall, 2);
        made["walls/deep/x.pcx"] = d.mip("textures/walls/deep/x.Mip", wall, 3);
        made["keep.pcx"] = d.mip("keep.mip", wall, 4);
        Bytes cut = d.mip("textures/floor/cut.mip", wall, 5);
        cut.resize(cut.size() - 2000);
        write_file(d / "textures/floor/cut.mip", cut);
        made["floor/cut.pcx"] = cut;
        made["floor/tex.pcx"] = made["a.pcx"];
        write_file(d / "textures/floor/bad.mip", {'n', 'o'});
        write_file(d / "textures/notes.txt", {'x'});
        d.mip("textures/walls/deep/old.mipx", wall, 6);
        ASSERT_EQ(symlink("../walls", (d / "textures/floor/link.mip").c_str()), 0);  // not followed
        ASSERT_EQ(symlink("../a.mip", (d / "textures/floor/tex.mip").c_str()), 0);   // converted
        const bool deeper = std::find(c.args.begin(), c.args.end(), "--output-dir=new/out//") != c.args.end();
        const std::string dir = deeper ? "new/out" : "out";
        const auto before = tree_of(d.path);

        Ran r = d.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        std::vector<std::string> outputs;
        for (const auto& [name, entry] : tree_of(d / dir))
            if (entry[0] != '/')
                outputs.push_back(name);
        EXPECT_EQ(outputs, (std::vector<std::string>{"WALLS/BRICK.PCX", "a.pcx", "floor/cut.pcx", "floor/tex.pcx",
                                                     "keep.pcx", "walls/deep/x.pcx"}))
            << c.args[1];
        for (const auto& [name, mip] : made)
            EXPECT_TRUE(converted_from(read_file(d / dir + "/" + name), mip, false, d.table))
                << c.args[1] << " " << name;
        auto after = tree_of(d.path, dir.substr(0, dir.find('/')));
        EXPECT_EQ(after, before) << c.args[1] << ": something outside " << dir << " changed";
    }
}

TEST(CommandLineTrees, AFolderWithoutRecursiveOrThatCannotBeReadFailsWithItsLine)
{
    Folder d;
    mkdir((d / "t").c_str(), 0777);
    mkdir((d / "t/locked").c_str(), 0777);
    mkdir((d / "t/z").c_str(), 0777);
    d.mip("t/a.mip", wall);
    d.mip("t/locked/b.mip", wall);
    // Files that fail around the folder: its line comes where the walk met
    // it, among theirs.
    write_file(d / "t/a1.mip", {1, 2, 3});
    write_file(d / "t/z/c.mip", {1, 2, 3});
    chmod((d / "t/a1.mip").c_str(), 0644);
    chmod((d / "t/z/c.mip").c_str(), 0644);
    chmod((d / "t/z").c_str(), 0777);
    Ran r = d.run({"t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: t: cannot read: Is a directory\n");
    EXPECT_EQ(names_in(d / "t"), (std::vector<std::string>{"a.mip", "a1.mip", "locked", "z"}));

    // Root reads any folder: as root, the program runs as nobody.
    chmod(d.path.c_str(), 0755);
    chmod((d / "t").c_str(), 0777);
    chmod((d / "t/a.mip").c_str(), 0644);
    chmod((d / "sunny.pcx").c_str(), 0644);
    chmod((d / "t/locked").c_str(), 0);
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const int status = run_script(d.path, as + "\"$0\" -r t 2>" + d.path + "/err", runnable_by_anyone(MIP2PCX_BINARY));
    chmod((d / "t/locked").c_str(), 0755);
    if (status == 127)
        GTEST_SKIP() << "setpriv is missing";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(d.text("err"),
              "mip2pcx: t/a1.mip: not a MIP picture\n"
              "mip2pcx: t/locked: cannot read the folder: Permission denied\n"
              "mip2pcx: t/z/c.mip: not a MIP picture\n"
              "mip2pcx: 1 converted, 3 failed\n");
    EXPECT_TRUE(file_exists(d / "t/a.pcx"));
}

TEST(CommandLineTrees, TwoTreesThatMakeOneOutputInAFolderStillToBeMadeKeepTheFirstsPicture)
{
    Folder d;
    for (const char* f : {"t1", "t1/s", "t2", "t2/s"})
        mkdir((d / f).c_str(), 0777);
    const Bytes first = d.mip("t1/s/a.mip", wall, 1);
    d.mip("t2/s/a.MIp", wall, 2);
    for (const char* jobs : {"1", "2"}) {
        ASSERT_EQ(std::system(("rm -rf '" + d / "new'").c_str()), 0);
        Ran r = d.run({"-j", jobs, "-r", "-d", "new/out", "t1", "t2"});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err,
                  "mip2pcx: new/out/s/a.pcx: the output of t2/s/a.MIp would replace that of t1/s/a.mip\n"
                  "mip2pcx: 1 converted, 1 failed\n")
            << jobs;
        EXPECT_TRUE(converted_from(read_file(d / "new/out/s/a.pcx"), first, false, d.table)) << jobs;
    }
    // An output folder that is a file, or a link that reaches no folder,
    // is refused before anything is read, saying which it is.
    write_file(d / "file", {1});
    ASSERT_EQ(symlink("nowhere/below", (d / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
    const struct {
        const char* dir;
        const char* err;
    } refused[] = {
        {"file", "mip2pcx: file: cannot write into it: not a directory\n"},
        {"dangling", "mip2pcx: dangling: cannot write into it: a link that leads nowhere\n"},
        {"loop", "mip2pcx: loop: cannot write into it: Too many levels of symbolic links\n"},
    };
    for (const auto& c : refused) {
        Ran r = d.run({"-r", "-d", c.dir, "t1"});
        EXPECT_EQ(r.status, 1) << c.dir;
        EXPECT_EQ(r.err, c.err) << c.dir;
    }
    EXPECT_FALSE(file_exists(d / "nowhere"));
}

TEST(CommandLineTrees, RootWritingIntoAnotherUsersFolderFollowsNoneOfTheirLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant links as another user";
    // Root mirrors a tree into a folder that nobody owns. Nobody's links
    // there would lead root into a folder nobody may not write (a folder
    // below the output folder, or a picture's name); so would root's own
    // link there, which nobody may have moved into the way: it is replaced
    // as a name. The output folder as named is followed, a link too.
    const uid_t nobody = 65534;
    for (const char* binary : {MIP2PCX_BINARY, MIP2PCX_NAMED}) {
        for (const char* force : {"", "-f", "-u"}) {
            const std::string what = std::string(binary == std::string(MIP2PCX_BINARY) ? "unnamed"
                                                                                       : "temporary names") +
                                     (*force ? ", " : "") + force;
            Folder d;
            for (const char* f : {"t", "t/a", "t/b", "t/b/c", "secret", "mine", "out", "out/b"})
                mkdir((d / f).c_str(), 0755);
            chmod((d / "secret").c_str(), 0700);
            const Bytes x = d.mip("t/a/x.mip", wall, 1), v = d.mip("t/b/c/v.mip", wall, 2);
            const Bytes w = d.mip("t/w.mip", wall, 3), z = d.mip("t/z.mip", wall, 4), y = d.mip("t/b/y.mip", wall, 5);
            write_file(d / "secret/victim.cfg", {'c', 'f', 'g'});
            write_file(d / "mine/w.pcx", {1});
            // Older than the pictures: -u replaces them as -f does.
            set_written(d / "secret/victim.cfg", 1000);
            set_written(d / "mine/w.pcx", 1000);
            struct Link {
                const char* at;
                const char* to;
                uid_t owner;
            } links[] = {
                {"out/a", "../secret", nobody},
                {"out/b/c", "../../secret", nobody},
                {"out/z.pcx", "../secret/victim.cfg", nobody},
                {"out/w.pcx", "../mine/w.pcx", 0},
                {"lout", "out", nobody},
            };
            for (const Link& l : links) {
                ASSERT_EQ(symlink(l.to, (d / l.at).c_str()), 0);
                ASSERT_EQ(lchown((d / l.at).c_str(), l.owner, l.owner), 0);
            }
            for (const char* f : {"out", "out/b"})
                ASSERT_EQ(chown((d / f).c_str(), nobody, nobody), 0);

            std::vector<std::string> args = {"-j", "2", "-r", "-d", "lout", "t"};
            if (*force)
                args.insert(args.begin(), force);
            Ran r = run_program(d.path, args, "", "", binary);
            EXPECT_EQ(r.status, 1) << what;
            std::string err = *force ? ""
                                     : "mip2pcx: lout/w.pcx: already exists (use --force to replace it)\n"
                                       "mip2pcx: lout/z.pcx: already exists (use --force to replace it)\n";
            err +=
                "mip2pcx: lout/a/x.pcx: the folder lout/a is a link: not followed below lout\n"
                "mip2pcx: lout/b/c/v.pcx: the folder lout/b/c is a link: not followed below lout\n";
            err += *force ? "mip2pcx: 3 converted, 2 failed\n"
                          : "mip2pcx: 1 converted, 4 failed (2 outputs exist: --update converts what changed, "
                            "--force replaces them)\n";
            EXPECT_EQ(r.err, err) << what;
            EXPECT_EQ(names_in(d / "secret"), std::vector<std::string>{"victim.cfg"}) << what;
            EXPECT_EQ(read_file(d / "secret/victim.cfg"), (Bytes{'c', 'f', 'g'})) << what;
            EXPECT_TRUE(converted_from(read_file(d / "out/b/y.pcx"), y, false, d.table)) << what;
            if (*force) {
                // Links in nobody's folder are replaced by the pictures, root's too.
                struct stat st;
                EXPECT_TRUE(lstat((d / "out/z.pcx").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what;
                EXPECT_TRUE(converted_from(read_file(d / "out/z.pcx"), z, false, d.table)) << what;
                EXPECT_TRUE(lstat((d / "out/w.pcx").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what;
                EXPECT_TRUE(converted_from(read_file(d / "out/w.pcx"), w, false, d.table)) << what;
            }
            EXPECT_EQ(read_file(d / "mine/w.pcx"), Bytes{1}) << what;
            std::vector<std::string> names = names_in(d / "out");
            EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
                << what << ": a temporary file was left";
        }
    }
}

TEST(CommandLineTrees, AWalkPassesOverAnotherUsersLinkToAFileThatTheUserCouldNotRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant links as another user";
    // Nobody links a picture of a folder only root may read into a folder
    // root walks: converted, it would be root's and readable by all. Root's
    // own link is converted as a file; a link named on the command line is
    // the user's choice, and converted.
    Folder d;
    for (const char* f : {"pub", "priv"})
        ASSERT_EQ(mkdir((d / f).c_str(), 0755), 0);
    chmod((d / "priv").c_str(), 0700);
    ASSERT_EQ(chown((d / "pub").c_str(), 65534, 65534), 0);
    const Bytes secret = d.mip("priv/secret.mip", wall, 1), a = d.mip("pub/a.mip", wall, 2),
                mine = d.mip("mine.mip", wall, 3);
    ASSERT_EQ(symlink("../priv/secret.mip", (d / "pub/l.mip").c_str()), 0);
    ASSERT_EQ(lchown((d / "pub/l.mip").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("../mine.mip", (d / "pub/r.mip").c_str()), 0);
    Ran r = d.run({"-r", "pub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "mip2pcx: pub/l.mip: warning: passed over: a link of another user\n"
              "mip2pcx: 2 converted, 0 failed, 1 passed over\n");
    EXPECT_FALSE(file_exists(d / "pub/l.pcx"));
    EXPECT_TRUE(converted_from(read_file(d / "pub/a.pcx"), a, false, d.table));
    EXPECT_TRUE(converted_from(read_file(d / "pub/r.pcx"), mine, false, d.table));
    r = d.run({"-i", "-r", "pub"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = d.run({"pub/l.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(converted_from(read_file(d / "pub/l.pcx"), secret, false, d.table));
}

TEST(CommandLineTrees, FilesFromAListTakeNamesWithNewlinesWhenSeparatedByNuls)
{
    Folder d;
    const Bytes nl = d.mip("a\nb.mip", wall, 1), plain = d.mip("plain.mip", wall, 2), sp = d.mip("s p.mip", wall, 3);
    // From standard input, NUL-separated: the name holding a line feed whole.
    Ran r = run_program(d.path, {"-0", "--files-from=-", "-v"}, std::string("a\nb.mip\0plain.mip\0", 18));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "a?b.mip -> a?b.pcx\nplain.mip -> plain.pcx\nmip2pcx: 2 converted, 0 failed\n");
    EXPECT_TRUE(converted_from(read_file(d / "a\nb.pcx"), nl, false, d.table));
    EXPECT_TRUE(converted_from(read_file(d / "plain.pcx"), plain, false, d.table));

    // From a file, a name a line, after the names on the command line.
    write_file(d / "list", {'s', ' ', 'p', '.', 'm', 'i', 'p', '\r', '\n', '\n'});
    r = d.run({"-f", "--files-from", "list", "plain.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mip2pcx: 2 converted, 0 failed\n");
    EXPECT_TRUE(converted_from(read_file(d / "s p.pcx"), sp, false, d.table));

    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {{"--files-from=-"},
         std::string("plain.mip\0", 10),
         1,
         "mip2pcx: -: a line holds a NUL byte: use --null for a list of names separated by NULs\n"},
        {{"--files-from=none"}, "", 1, "mip2pcx: none: not found\n"},
        {{"--files-from=-", "-"},
         "",
         2,
         "mip2pcx: standard input cannot be both the list of names and a FILE\nTry 'mip2pcx --help' for more "
         "information.\n"},
    };
    for (const Case& c : cases) {
        r = run_program(d.path, c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(CommandLineTrees, ALongListStillFindsOutputsThatWouldReplaceEachOtherAndNamesGivenTwiceFarApart)
{
    // Tens of thousands of names (most of missing files, which fail at
    // once, faster than their lines are written), with the names that meet
    // each other far apart: clashes, a file given twice and names that
    // differ in case alone are told where they stand, in the list's order,
    // from a file or from standard input, on one thread or several.
    Folder d;
    mkdir((d / "x").c_str(), 0777);
    mkdir((d / "m").c_str(), 0777);
    const Bytes first = d.mip("x/t.mip", wall, 1);
    d.mip("x/t.Mip", wall, 2);
    const Bytes capitals = d.mip("x/T.MIP", wall, 3);
    const size_t n = 30000;
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i)
        names[i] = "m/missing_" + std::to_string(i) + ".mip";
    names[0] = "x/t.mip";
    names[10] = "m/twin.mip";
    names[9000] = "x/t.Mip";        // the output of x/t.mip
    names[17000] = "x/T.MIP";       // T.PCX: its own output where case counts
    names[25000] = "m/./twin.mip";  // the output of m/twin.mip, neither there
    names[n - 1] = "./x/t.mip";     // x/t.mip again
    std::string list, want;
    for (size_t i = 0; i < n; ++i) {
        list += names[i] + "\n";
        if (i == 9000)
            want += "mip2pcx: x/t.pcx: the output of x/t.Mip would replace that of x/t.mip\n";
        else if (i == 25000)
            want += "mip2pcx: m/./twin.pcx: the output of m/./twin.mip would replace that of m/twin.mip\n";
        else if (i == n - 1)
            want += "mip2pcx: ./x/t.mip: given twice\n";
        else if (i != 0 && i != 17000)
            want += "mip2pcx: " + names[i] + ": not found\n";
    }
    want += "mip2pcx: 2 converted, 29,998 failed\n";
    write_file(d / "list", Bytes(list.begin(), list.end()));
    for (const char* from : {"list", "-"}) {
        for (const char* jobs : {"1", "4", "6"}) {
            const std::string what = std::string(from) + " -j " + jobs;
            Ran r = run_program(d.path, {"-m", "-j", jobs, std::string("--files-from=") + from},
                                std::string(from) == "-" ? list : "");
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, want) << what;
            EXPECT_TRUE(converted_from(read_file(d / "x/t.pcx"), first, true, d.table)) << what;
            EXPECT_TRUE(converted_from(read_file(d / "x/T.PCX"), capitals, true, d.table)) << what;
            std::remove((d / "x/t.pcx").c_str());
            std::remove((d / "x/T.PCX").c_str());
        }
    }
}

TEST(CommandLineTrees, AListOfThousandsOfFilesStillRefusesAnOutputThatIsAnotherInput)
{
    // Enough inputs that what they are is kept on disk: the one output
    // that would be another of them is refused, the others are made.
    Folder d;
    mkdir((d / "m").c_str(), 0777);
    mkdir((d / "x").c_str(), 0777);
    const Bytes mip = d.mip("m/one.mip", wall, 1);
    d.mip("x/t.mip", wall, 2);
    write_file(d / "x/t.pcx", Bytes(10, 7));  // an input too, no picture
    const size_t n = 9000;
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = "m/l" + std::to_string(i) + ".mip";
        ASSERT_EQ(link((d / "m/one.mip").c_str(), (d / name).c_str()), 0);
        list += name + "\n";
        if (i == 100)
            list += "x/t.pcx\n";
        if (i == 8500)
            list += "x/t.mip\n";
    }
    write_file(d / "list", Bytes(list.begin(), list.end()));
    for (const char* jobs : {"1", "6"}) {
        Ran r = d.run({"-q", "-f", "-j", jobs, "--files-from=list"});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err,
                  "mip2pcx: x/t.pcx: not a MIP picture\n"
                  "mip2pcx: x/t.pcx: the output would replace another input\n")
            << jobs;
        EXPECT_EQ(read_file(d / "x/t.pcx"), Bytes(10, 7)) << jobs;
        EXPECT_TRUE(converted_from(read_file(d / "m/l8999.pcx"), mip, false, d.table)) << jobs;
    }
}

TEST(CommandLineTrees, UpdateConvertsOnlyTheFilesNewerThanTheirOutputsAndCountsTheRestUpToDate)
{
    // A tree converted, its inputs then written at 1,000 s and its outputs
    // at 2,000 s; then b changed, c changed a nanosecond after its output,
    // d's output deleted, e's output as old as e, f touched unchanged (its
    // output, which the conversion would write again byte for byte, is
    // left as it is, its time too). -f changes none of it: a newer output
    // is passed over still, as `cp -u -f` passes it over.
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"-u", "-j", "1"}},
        {{"--update", "-j", "4"}},
        {{"-u", "-f", "-j", "4"}},
        {{"-f", "--update", "-j", "1"}},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        Folder d;
        for (const char* f : {"t", "t/s"})
            mkdir((d / f).c_str(), 0777);
        const Bytes a = d.mip("t/a.mip", wall, 1), e = d.mip("t/e.mip", wall, 5);
        const Bytes d_mip = d.mip("t/s/d.mip", wall, 4);
        for (const auto& [name, seed] : {std::pair{"t/b.mip", 2}, {"t/s/c.mip", 3}, {"t/f.mip", 6}})
            d.mip(name, wall, seed);
        ASSERT_EQ(d.run({"-q", "-r", "-d", "out", "t"}).status, 0);
        for (const char* f : {"a", "b", "e", "f", "s/c", "s/d"}) {
            set_written(d / "t/" + f + ".mip", 1000);
            set_written(d / "out/" + f + ".pcx", 2000);
        }
        const Bytes b = d.mip("t/b.mip", wall, 7), c_mip = d.mip("t/s/c.mip", wall, 8);
        set_written(d / "t/b.mip", 3000);
        set_written(d / "t/s/c.mip", 2000, 1);
        ASSERT_EQ(unlink((d / "out/s/d.pcx").c_str()), 0);
        set_written(d / "t/e.mip", 2000);
        set_written(d / "t/f.mip", 3000);
        const std::string same = tree_of(d / "out")["a.pcx"] + tree_of(d / "out")["e.pcx"] +
                                 tree_of(d / "out")["f.pcx"];

        std::vector<std::string> args = c.args;
        for (const char* more : {"-v", "-r", "-d", "out", "t"})
            args.push_back(more);
        Ran r = d.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "t/b.mip -> out/b.pcx\n"
                  "t/s/c.mip -> out/s/c.pcx\n"
                  "t/s/d.mip -> out/s/d.pcx\n"
                  "mip2pcx: 3 converted, 3 up to date, 0 failed\n");
        EXPECT_EQ(tree_of(d / "out")["a.pcx"] + tree_of(d / "out")["e.pcx"] + tree_of(d / "out")["f.pcx"], same)
            << "an output up to date was rewritten";
        EXPECT_EQ(written_of(d / "out/f.pcx"), int64_t(2000) * 1000000000)
            << "an output the conversion would write unchanged was replaced all the same";
        EXPECT_TRUE(converted_from(read_file(d / "out/b.pcx"), b, false, d.table));
        EXPECT_TRUE(converted_from(read_file(d / "out/s/c.pcx"), c_mip, false, d.table));
        EXPECT_GT(written_of(d / "out/s/c.pcx"), int64_t(2000) * 1000000000 + 1);
        EXPECT_TRUE(converted_from(read_file(d / "out/s/d.pcx"), d_mip, false, d.table));
        EXPECT_TRUE(converted_from(read_file(d / "out/a.pcx"), a, false, d.table));

        // Now every output is newer than its input.
        r = d.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "mip2pcx: 0 converted, 6 up to date, 0 failed\n");
    }
}

// A file cut short, newer than the output it made: with -u the output,
// which the conversion would write again byte for byte, is left as it is,
// but the file's damage is said as whenever it is read.
TEST(CommandLineTrees, UpdateStillWarnsOfACutFileWhoseOutputItLeavesAsItIs)
{
    for (const char* format : {"pcx", "png"}) {
        SCOPED_TRACE(format);
        Folder d;
        Bytes mip = d.mip("cut.mip", {.X = 8, .height = 6, .count = 1});
        mip.resize(mip.size() - 5);
        write_file(d / "cut.mip", mip);
        const std::string output = std::string("cut.") + format;
        const std::string warning =
            "mip2pcx: cut.mip: warning: 5 pixel bytes missing (file ends early); filled with colour 255\n";
        Ran r = d.run({"--format", format, "cut.mip"});
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.err, warning);
        const Bytes made = read_file(d / output);
        set_written(d / output, 1000);
        set_written(d / "cut.mip", 2000);
        r = d.run({"-u", "--format", format, "cut.mip"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warning) << "the damage went unsaid";
        EXPECT_EQ(read_file(d / output), made);
        EXPECT_EQ(written_of(d / output), int64_t(1000) * 1000000000);
    }
}

TEST(CommandLineTrees, ASecondRunSaysOnceThatUpdateAndForceWouldTakeTheOutputsThatExist)
{
    // Each output that exists is refused with its own line as before; the
    // summary counts them, once, and names --update and --force. A file
    // that fails otherwise is not among them; with -q there is no summary.
    const std::string exists = ": already exists (use --force to replace it)\n";
    const std::string hint = " outputs exist: --update converts what changed, --force replaces them)\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> missing;  // outputs deleted before the run
        std::string err;
    } cases[] = {
        {{"-j", "1"},
         {},
         "mip2pcx: a.pcx" + exists + "mip2pcx: b.pcx" + exists +
             "mip2pcx: bad.mip: not a MIP picture\n"
             "mip2pcx: c.pcx" +
             exists + "mip2pcx: 0 converted, 4 failed (3" + hint},
        {{"-j", "4"},
         {"b.pcx"},
         "mip2pcx: a.pcx" + exists +
             "mip2pcx: bad.mip: not a MIP picture\n"
             "mip2pcx: c.pcx" +
             exists + "mip2pcx: 1 converted, 3 failed (2" + hint},
        {{"-j", "4"},
         {"a.pcx", "b.pcx"},
         "mip2pcx: bad.mip: not a MIP picture\n"
         "mip2pcx: c.pcx" +
             exists +
             "mip2pcx: 2 converted, 2 failed "
             "(1 output exists: --update converts what changed, --force replaces it)\n"},
        {{"-q"},
         {},
         "mip2pcx: a.pcx" + exists + "mip2pcx: b.pcx" + exists +
             "mip2pcx: bad.mip: not a MIP picture\n"
             "mip2pcx: c.pcx" +
             exists},
        {{"-f", "-j", "4"}, {}, "mip2pcx: bad.mip: not a MIP picture\nmip2pcx: 3 converted, 1 failed\n"},
        {{"-u", "-j", "4"},
         {"c.pcx"},
         "mip2pcx: bad.mip: not a MIP picture\nmip2pcx: 1 converted, 2 up to date, 1 failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Folder d;
        d.mip("a.mip", wall, 1);
        d.mip("b.mip", wall, 2);
        d.mip("c.mip", wall, 3);
        write_file(d / "bad.mip", {'n', 'o'});
        write_file(d / "bad.pcx", {'m', 'i', 'n', 'e'});
        ASSERT_EQ(d.run({"-q", "a.mip", "b.mip", "c.mip"}).status, 0);
        for (const char* m : c.missing)
            ASSERT_EQ(unlink((d / m).c_str()), 0);
        std::vector<std::string> args = c.args;
        for (const char* f : {"a.mip", "b.mip", "bad.mip", "c.mip"})
            args.push_back(f);
        Ran r = d.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(d.text("bad.pcx"), "mine");
    }

    // A thousand and one outputs up to date, then each refused: the counts
    // grouped as the summary groups them, the hint still once.
    Folder d;
    mkdir((d / "m").c_str(), 0777);
    const Bytes one = d.mip("one.mip", wall, 1);
    std::string list, lines;
    for (int i = 0; i < 1001; ++i) {
        const std::string name = "m/l" + std::to_string(i);
        ASSERT_EQ(link((d / "one.mip").c_str(), (d / name + ".mip").c_str()), 0);
        list += name + ".mip\n";
        lines += "mip2pcx: " + name + ".pcx" + exists;
    }
    write_file(d / "list", Bytes(list.begin(), list.end()));
    ASSERT_EQ(d.run({"-q", "--files-from=list"}).status, 0);
    Ran r = d.run({"-u", "-j", "4", "--files-from=list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mip2pcx: 0 converted, 1,001 up to date, 0 failed\n");
    r = d.run({"-j", "4", "--files-from=list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines + "mip2pcx: 0 converted, 1,001 failed (1,001" + hint);
}

namespace {

// textures/A..E/x,y,z.mip: a tree whose names repeat in every folder.
std::map<std::string, Bytes> five_by_three(const Folder& d)
{
    std::map<std::string, Bytes> made;
    mkdir((d / "textures").c_str(), 0777);
    unsigned seed = 1;
    for (const char* f : {"A", "B", "C", "D", "E"}) {
        mkdir((d / "textures/" + f).c_str(), 0777);
        for (const char* n : {"x", "y", "z"})
            made[std::string("textures/") + f + "/" + n] = d.mip(std::string("textures/") + f + "/" + n + ".mip", wall,
                                                                 seed++);
    }
    return made;
}

}  // namespace

TEST(CommandLineTrees, AListFromFindIntoAnOutputFolderKeepsEachNamesPathBelowIt)
{
    // The README's way with a long list: every file of a tree whose names
    // repeat in each folder, none refused as the output of another.
    Folder d;
    const auto made = five_by_three(d);
    for (const char* jobs : {"1", "4"}) {
        ASSERT_EQ(std::system(("rm -rf '" + d / "out'").c_str()), 0);
        const int status = run_script(d.path, std::string("find textures -name '*.mip' -print0 | \"$0\" -j ") + jobs +
                                                  " -0 --files-from=- -d out 2>err");
        EXPECT_EQ(status, 0) << jobs;
        EXPECT_EQ(d.text("err"), "mip2pcx: 15 converted, 0 failed\n") << jobs;
        for (const auto& [name, mip] : made)
            EXPECT_TRUE(converted_from(read_file(d / "out/" + name + ".pcx"), mip, false, d.table))
                << jobs << " " << name;
    }
}

TEST(CommandLineTrees, AListedNameKeepsItsTidiedPathBelowTheOutputFolderAndOneWithDotDotIsRefused)
{
    Folder d;
    const auto made = five_by_three(d);
    const std::string abs = d / "textures/B/y.mip";
    struct Case {
        std::string name, output;  // "" : refused
    } cases[] = {
        {"./textures/./A//x.mip", "out/textures/A/x.pcx"},
        {"textures/C/z.mip", "out/textures/C/z.pcx"},
        {abs, "out" + d.path + "/textures/B/y.pcx"},  // below the root, as tar keeps it
        {"textures/../textures/D/x.mip", ""},
        {"textures/E/..", ""},
    };
    std::string list, err;
    size_t converted = 0;
    for (const Case& c : cases) {
        list += c.name + "\n";
        if (c.output.empty())
            err += "mip2pcx: " + c.name +
                   ": refused: a '..' in a listed name could put its output outside the output folder\n";
        else {
            std::string tidy = c.name == abs ? abs : c.output.substr(4, c.output.size() - 8) + ".mip";
            err += tidy + " -> " + c.output + "\n";
            ++converted;
        }
    }
    err += "mip2pcx: " + std::to_string(converted) + " converted, 2 failed\n";
    Ran r = run_program(d.path, {"-v", "-j", "1", "--files-from=-", "-d", "out"}, list);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    for (const Case& c : cases)
        if (!c.output.empty()) {
            EXPECT_TRUE(file_exists(d / c.output)) << c.name;
        }
    EXPECT_FALSE(file_exists(d / "out/textures/D"));
    EXPECT_FALSE(file_exists(d / "textures/D/x.pcx"));

    // Without -d a listed name's output is beside it, dots and all.
    r = run_program(d.path, {"--files-from=-"}, "textures/../textures/D/x.mip\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(converted_from(read_file(d / "textures/D/x.pcx"), made.at("textures/D/x"), false, d.table));
}

TEST(CommandLineTrees, AFifoOrDeviceInAListFailsAtOnceWhileAFifoNamedOnTheCommandLineIsRead)
{
    Folder d;
    const Bytes ok = d.mip("ok.mip", wall, 1);
    ASSERT_EQ(mkfifo((d / "p.mip").c_str(), 0644), 0);
    write_file(d / "list", {'p', '.', 'm', 'i',  'p', '\n', '/', 'd', 'e', 'v', '/', 'n',
                            'u', 'l', 'l', '\n', 'o', 'k',  '.', 'm', 'i', 'p', '\n'});
    // Nothing writes the FIFO: opened, it would hold the run until killed.
    for (const char* dir : {"", " -d out"}) {
        const int status = run_script(d.path, std::string("timeout 20 \"$0\" --files-from=list") + dir + " 2>err");
        EXPECT_EQ(status, 1) << dir;
        EXPECT_EQ(d.text("err"),
                  "mip2pcx: p.mip: not a regular file, but a FIFO: not read\n"
                  "mip2pcx: /dev/null: not a regular file, but a device: not read\n"
                  "mip2pcx: 1 converted, 2 failed\n")
            << dir;
        EXPECT_TRUE(converted_from(read_file(d / (*dir ? "out/ok.pcx" : "ok.pcx")), ok, false, d.table)) << dir;
    }
    // Named by itself, a FIFO is the user's choice: read.
    const int status = run_script(d.path, "cat ok.mip > p.mip & timeout 20 \"$0\" p.mip 2>err; s=$?; wait; exit $s");
    EXPECT_EQ(status, 0) << d.text("err");
    EXPECT_TRUE(converted_from(read_file(d / "p.pcx"), ok, false, d.table));
}

TEST(CommandLineTrees, AWalkSaysWhatItPassesOverAndTheSummaryCountsIt)
{
    Folder d;
    mkdir((d / "t").c_str(), 0777);
    mkdir((d / "t/sub").c_str(), 0777);
    const Bytes a = d.mip("t/a.mip", wall, 1);
    ASSERT_EQ(symlink("gone.mip", (d / "t/d.mip").c_str()), 0);
    ASSERT_EQ(symlink("gone", (d / "t/gone").c_str()), 0);  // not a .mip: nothing to say
    ASSERT_EQ(symlink("sub", (d / "t/lnk").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "t/p.mip").c_str(), 0644), 0);
    ASSERT_EQ(symlink("p.mip", (d / "t/q.MIP").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (d / "t/sub/n.mip").c_str()), 0);
    const std::string dangling = "mip2pcx: t/d.mip: warning: passed over: a link that leads nowhere\n";
    const std::string folder = "mip2pcx: t/lnk: warning: passed over: a link to a folder, not followed\n";
    const std::string fifos =
        "mip2pcx: t/p.mip: warning: passed over: not a regular file, but a FIFO\n"
        "mip2pcx: t/q.MIP: warning: passed over: not a regular file, but a FIFO\n";
    const std::string device = "mip2pcx: t/sub/n.mip: warning: passed over: not a regular file, but a device\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-r", "t"}, dangling + fifos + device + "mip2pcx: 1 converted, 0 failed, 5 passed over\n"},
        {{"-r", "-v", "-f", "t"},
         "t/a.mip -> t/a.pcx\n" + dangling + folder + fifos + device +
             "mip2pcx: 1 converted, 0 failed, 5 passed over\n"},
        {{"-r", "-q", "-f", "t"}, dangling + fifos + device},
    };
    for (const Case& c : cases) {
        const std::string what = c.args[1];
        std::vector<std::string> args = {"-j", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = run_program(d.path, args);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_TRUE(converted_from(read_file(d / "t/a.pcx"), a, false, d.table)) << what;
    }
}

TEST(CommandLineTrees, AnOutputFolderThatCannotHoldFoldersSaysSoOnceForEachFolderThatFails)
{
    Folder d;
    five_by_three(d);
    write_file(d / "file", {1});
    for (const char* jobs : {"1", "4"}) {
        Ran r = d.run({"-j", jobs, "-r", "-d", "file/out", "textures"});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err,
                  "mip2pcx: file/out/A/x.pcx: cannot make the folder file/out: Not a directory\n"
                  "mip2pcx: 0 converted, 15 failed\n")
            << jobs;
    }
    // A folder that may not be written: each folder below it that fails,
    // once, in the order of the files. Root writes anywhere: as root, the
    // program runs as nobody.
    chmod(d.path.c_str(), 0755);
    chmod((d / "sunny.pcx").c_str(), 0644);
    ASSERT_EQ(std::system(("chmod -R a+rX '" + d / "textures'").c_str()), 0);
    mkdir((d / "ro").c_str(), 0555);
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    std::string want;
    for (const char* f : {"A", "B", "C", "D", "E"})
        want += std::string("mip2pcx: ro/") + f + "/x.pcx: cannot make the folder ro/" + f + ": Permission denied\n";
    want += "mip2pcx: 0 converted, 15 failed\n";
    for (const char* jobs : {"1", "4"}) {
        const int status = run_script(d.path, as + "\"$0\" -j " + jobs + " -r -d ro textures/ 2>" + d.path + "/err",
                                      runnable_by_anyone(MIP2PCX_BINARY));
        if (status == 127)
            GTEST_SKIP() << "setpriv is missing";
        EXPECT_EQ(status, 1) << jobs;
        EXPECT_EQ(d.text("err"), want) << jobs;
    }
}

TEST(CommandLineTrees, AnOutputNameTooLongForTheSystemLeavesNoEmptyFolderBehind)
{
    Folder d;
    mkdir((d / "a").c_str(), 0777);
    mkdir((d / "a/b").c_str(), 0777);
    const std::string n(253, 'n');  // with ".pcx", past the 255 bytes a name may have
    d.mip("a/b/" + n, wall, 1);
    for (bool there : {false, true}) {
        ASSERT_EQ(std::system(("rm -rf '" + d / "out'").c_str()), 0);
        if (there)
            mkdir((d / "out").c_str(), 0777);
        Ran r = run_program(d.path, {"--files-from=-", "-d", "out"}, "a/b/" + n + "\n");
        EXPECT_EQ(r.status, 1) << there;
        EXPECT_EQ(r.err, "mip2pcx: out/a/b/" + n + ".pcx: cannot write: File name too long\n") << there;
        EXPECT_EQ(file_exists(d / "out"), there) << "a folder made for nothing was left";
        if (there) {
            EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{}) << "a folder made for nothing was left";
        }
    }
}
