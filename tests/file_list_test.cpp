// The files a command line converts: output names, lists of names, and the
// order a walk gives the files of a tree in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_line/file_list.h"
#include "platform/files.h"
#include "platform/sorted_names.h"

TEST(FileList, AnOutputsExtensionIsInCapitalsOnlyAfterOneInCapitals)
{
    struct Case {
        const char* in;
        const char* ext;
        const char* out;
    } cases[] = {
        {"wall.mip", "pcx", "wall.pcx"}, {"WALL.MIP", "pcx", "WALL.PCX"},
        {"wall.MIP", "pcx", "wall.PCX"}, {"WALL.mip", "pcx", "WALL.pcx"},
        {"Wall.Mip", "pcx", "Wall.pcx"}, {"wall.mIP", "pcx", "wall.pcx"},
        {"WALL", "pcx", "WALL.pcx"},     {"a.b.MIP", "pcx", "a.b.PCX"},
        {"T.123", "pcx", "T.pcx"},       {"DIR.X/wall", "pcx", "DIR.X/wall.pcx"},  // a dot in a folder is no extension
        {"WALL.PCX", "mip", "WALL.MIP"}, {"wall.pcx", "mip", "wall.mip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(output_name(c.in, c.ext), c.out) << c.in;
}

TEST(FileList, AListGivesItsNamesWholeByLinesOrByNuls)
{
    using Names = std::vector<std::string>;
    const std::string dash = joined(".", "-");
    struct Case {
        std::string text;
        bool nul;
        Names names;
    } cases[] = {
        {"a.mip\nb c.mip\n", false, {"a.mip", "b c.mip"}},
        {"a.mip\r\n\n\nb.mip", false, {"a.mip", "b.mip"}},  // made on Windows, blank lines, no last line feed
        {std::string("a\nb.mip\0c.mip\0", 14), true, {"a\nb.mip", "c.mip"}},
        {std::string("\0\0x\r.mip\0", 9), true, {"x\r.mip"}},
        {"-\n", false, {dash}},  // the file named -, not standard input
        {"", false, {}},
    };
    for (const Case& c : cases) {
        FileList got;
        EXPECT_TRUE(split_names(c.text, c.nul, got)) << c.text;
        EXPECT_EQ(inputs_of(got), c.names) << c.text;
    }
    FileList got;
    EXPECT_FALSE(split_names(std::string("a.mip\0b.mip\0", 12), false, got)) << "a NUL list read as lines";
}

TEST(FileList, AListFileLongerThanAPieceReadGivesEveryNameWholeAcrossThePiecesEnds)
{
    using Names = std::vector<std::string>;
    namespace fs = std::filesystem;
    const fs::path list = fs::temp_directory_path() / ("mip2pcx-list-" + std::to_string(std::random_device{}()));
    // Names of every length up to a few hundred bytes, lines ending in CR
    // LF, so that piece ends fall inside names and between CR and LF.
    std::string lines, nuls;
    Names want;
    for (int i = 0; i < 4000; ++i) {
        const std::string n = "dir/" + std::string(size_t(i % 300), char('a' + i % 26)) + std::to_string(i) + ".mip";
        want.push_back(n);
        lines += n + "\r\n";
        nuls += n + '\0';
    }
    ASSERT_GT(lines.size(), size_t(4) << 16);
    struct Case {
        const char* what;
        std::string text;
        bool nul;
        bool good;
    } cases[] = {
        {"lines", lines, false, true},
        {"NUL-separated, no last NUL", nuls.substr(0, nuls.size() - 1), true, true},
        {"lines with a NUL far in", lines.substr(0, 200000) + '\0' + lines.substr(200000), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(list, std::ios::binary) << c.text;
        FileList got;
        const std::string bad = read_name_list("mip2pcx", list.string(), c.nul, got);
        if (c.good) {
            EXPECT_EQ(bad, "");
            EXPECT_EQ(inputs_of(got), want);
        } else {
            EXPECT_NE(bad.find("a line holds a NUL byte"), std::string::npos) << bad;
        }
    }
    fs::remove(list);
}

TEST(FileList, AListOfManyNamesGivesEachBackWholeInAnyOrder)
{
    // Far more names than are kept in memory: those read back in order,
    // backwards, by leaps and from several threads at once are the names
    // given, each with its output.
    std::vector<std::string> want;
    FileList list;
    for (size_t i = 0; i < 30000; ++i) {
        std::string name(1, 'd');
        name += std::to_string(i % 7);
        name += '/';
        name.append(i % 90, char('a' + i % 26));
        name += std::to_string(i);
        name += ".mip";
        add_name(list, name);
        want.push_back(std::move(name));
    }
    ASSERT_EQ(file_count(list), want.size());
    ListRules rules;
    rules.out_ext = "pcx";
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(planned(list, rules, i).output, output_name(want[i], "pcx")) << i;
    for (size_t i = want.size(); i-- > 0;)
        ASSERT_EQ(planned_input(list, i), want[i]) << i;
    for (size_t i = 0, k = 0; k < want.size(); ++k, i = (i + 7919) % want.size())
        ASSERT_EQ(planned_input(list, i), want[i]) << i;
    std::vector<std::thread> readers;
    std::atomic<size_t> wrong{0};
    for (size_t t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            for (size_t i = t; i < want.size(); i += 3)
                wrong += planned_input(list, i) != want[i];
        });
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0u);
}

TEST(FileList, ANameGivenByItselfKeepsItsOutputAndTheFolderTheUserGaveOnceListed)
{
    // Kept as its name alone, a file's output and how much of it the user
    // gave (the part whose links are followed) are made anew for each job.
    struct Case {
        std::string name, output_dir, output;
        size_t named;
    } cases[] = {
        {"wall.MIP", "", "wall.PCX", 0},
        {joined("dir", "a.mip"), "", joined("dir", "a.pcx"), joined("dir", "").size()},
        {joined("dir", "a.mip"), "out", joined("out", "a.pcx"), joined("out", "").size()},
        {joined(joined("x", "y"), "B.Mip"), joined("o", "p"), joined(joined("o", "p"), "B.pcx"),
         joined(joined("o", "p"), "").size()},
        {"-", "", "", 0},  // standard input, named by --output
    };
    ListRules rules;
    rules.in_ext = ".mip";
    rules.out_ext = "pcx";
    auto listed = [&] {
        FileList list;
        for (const Case& c : cases)
            add_name(list, c.name);
        return list;
    };
    ASSERT_EQ(file_count(listed()), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        rules.output_dir = cases[i].output_dir;
        const Planned p = planned(plan_files(listed(), rules), rules, i);
        EXPECT_EQ(p.input, cases[i].name);
        EXPECT_EQ(p.output, cases[i].output) << cases[i].name;
        EXPECT_EQ(p.named, cases[i].named) << cases[i].name;
    }
}

TEST(FileList, AListedNameKeepsItsTidiedPathBelowTheOutputFolderAndOneThatClimbsIsRefused)
{
    // Names of a list, of files that need not exist: into an output
    // folder each keeps its path, tidied; "" for one refused.
    const auto j = [](std::initializer_list<const char*> parts) {
        std::string p;
        for (const char* part : parts)
            p = p.empty() ? part : joined(p, part);
        return p;
    };
    struct Case {
        std::string name, input, output;
    } cases[] = {
        {"./a/./b.mip", j({"a", "b.mip"}), j({"out", "a", "b.pcx"})},
        {"a//b.MIP", j({"a", "b.MIP"}), j({"out", "a", "b.PCX"})},
        {"/x/y.mip", "/" + j({"x", "y.mip"}), j({"out", "x", "y.pcx"})},
        {"//x/./y.mip", "//" + j({"x", "y.mip"}), j({"out", "x", "y.pcx"})},
        {"./-", joined(".", "-"), j({"out", "-.pcx"})},  // still the file named -, not standard input
        {"a/../b.mip", "", ""},
        {"../b.mip", "", ""},
        {"a/b/..", "", ""},
#ifdef _WIN32
        {"C:\\x\\y.mip", "C:\\x\\y.mip", "out\\x\\y.pcx"},
        {"a\\.\\..\\b.mip", "", ""},
#else
        {"a\\b.mip", "a\\b.mip", "out/a\\b.pcx"},  // one name, a backslash in it
#endif
    };
    ListRules rules;
    rules.program = "mip2pcx";
    rules.in_ext = ".mip";
    rules.out_ext = "pcx";
    rules.output_dir = "out";
    FileList names;
    for (const Case& c : cases)
        add_listed(names, c.name);
    const FileList list = plan_files(std::move(names), rules);
    size_t at = 0;
    std::vector<std::string> refused;
    for (const Case& c : cases) {
        if (c.input.empty()) {
            refused.push_back(c.name);
            continue;
        }
        ASSERT_LT(at, file_count(list)) << c.name;
        const Planned p = planned(list, rules, at++);
        EXPECT_EQ(p.input, c.input) << c.name;
        EXPECT_EQ(p.output, c.output) << c.name;
        EXPECT_EQ(p.named, joined("out", "").size()) << c.name;
    }
    EXPECT_EQ(file_count(list), at);
    ASSERT_EQ(list.failures.size(), refused.size());
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(list.failures[i].passed_over) << refused[i];
        EXPECT_EQ(list.failures[i].line,
                  "mip2pcx: " + refused[i] +
                      ": refused: a '..' in a listed name could put its output outside the output folder\n");
    }

    // Without an output folder each is as given, its output beside it.
    rules.output_dir.clear();
    FileList plain;
    add_listed(plain, "a/../b.mip");
    const FileList beside = plan_files(std::move(plain), rules);
    ASSERT_EQ(file_count(beside), 1u);
    EXPECT_EQ(planned(beside, rules, 0).output, "a/../b.pcx");
}

TEST(FileList, CountsAreSeparatedByThousands)
{
    EXPECT_EQ(thousands(0), "0");
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(1000), "1,000");
    EXPECT_EQ(thousands(1234567), "1,234,567");
}

TEST(FileList, AWalkGivesEachFoldersFilesInByteOrderBeforeItsSubfolders)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("mip2pcx-walk-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    const std::string r = root.string();
    auto put = [&](const std::string& rel) {
        fs::path p = fs::path(r) / fs::u8path(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    for (const char* f : {"b.mip", "A.MIP", "z.Mip", "\xC3\xA9.mip", "c.txt", "mip", "sub1/x.mip", "Sub0/w.mip",
                          "Sub0/deep/y.mip", "d.mip/q.mip", "empty/none.pcx"})
        put(f);
    std::vector<std::string> files;
    std::vector<TreeFailure> failures;
    walk_tree(r, ".mip", files, failures);
    auto at = [&](const std::vector<std::string>& steps) {
        std::string p = r;
        for (const std::string& s : steps)
            p = joined(p, s);
        return p;
    };
    const std::vector<std::string> want = {
        at({"A.MIP"}),          at({"b.mip"}),
        at({"z.Mip"}),          at({"\xC3\xA9.mip"}),  // é after z: UTF-8's bytes
        at({"Sub0", "w.mip"}),  at({"Sub0", "deep", "y.mip"}),
        at({"d.mip", "q.mip"}), at({"sub1", "x.mip"}),
    };
    EXPECT_EQ(files, want);
    EXPECT_TRUE(failures.empty());

    // Mirrored below an output folder, a file named by itself by its name.
    ListRules rules;
    rules.in_ext = ".mip";
    rules.out_ext = "pcx";
    rules.recursive = true;
    rules.output_dir = "out";
    auto given = [](const std::vector<std::string>& names) {
        FileList l;
        for (const std::string& n : names)
            add_name(l, n);
        return l;
    };
    const FileList list = plan_files(given({r, at({"A.MIP"})}), rules);
    ASSERT_EQ(file_count(list), want.size() + 1);
    EXPECT_EQ(planned(list, rules, 0).output, joined("out", "A.PCX"));
    EXPECT_EQ(planned(list, rules, 5).output, joined(joined(joined("out", "Sub0"), "deep"), "y.pcx"));
    EXPECT_EQ(planned(list, rules, want.size()).output, joined("out", "A.PCX"));
    rules.recursive = false;
    EXPECT_EQ(file_count(plan_files(given({r}), rules)), 1u) << "without -r a folder is a file to fail on";
    fs::remove_all(root);
}

// The names a folder of many entries is sorted by, written out in runs
// and merged: in the order a plain sort of them all gives, each with its
// tag, whatever the runs' sizes, and in memory where no scratch file can
// be had.
TEST(FileList, AFolderOfManyNamesIsGivenInByteOrderHoweverItsNamesAreSortedInRuns)
{
    struct Shape {
        const char* what;
        size_t count;
        size_t run_bytes;
        bool in_memory;  // as where no scratch file can be had
    };
    const Shape shapes[] = {
        {"none", 0, 1024, false},
        {"one", 1, 1024, false},
        {"within one run", 20, 1 << 20, false},
        {"just past one run", 30, 1024, false},
        {"many runs", 3000, 2048, false},
        {"each name a run of its own", 200, 1, false},
        {"many runs' worth, no scratch file", 3000, 2048, true},
    };
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        // Names that begin one another, bytes past ASCII, lengths of 1 to 80.
        std::vector<std::pair<std::string, char>> names;
        for (size_t i = 0; i < shape.count; ++i) {
            std::string n = i % 5 == 0 && !names.empty() ? names[random() % names.size()].first : std::string();
            for (size_t k = 1 + random() % 40; k > 0; --k)
                n += char(i % 3 == 0 ? 0x80 + random() % 0x7F : 'a' + random() % 4);
            if (std::none_of(names.begin(), names.end(), [&](const auto& e) { return e.first == n; }))
                names.emplace_back(n, char('A' + random() % 26));
        }
        SortedNames s;
        s.run_bytes = shape.run_bytes;
        s.no_disk = shape.in_memory;
        for (const auto& [n, tag] : names)
            sorted_add(s, n, tag);
        std::vector<std::pair<std::string, char>> got;
        const bool whole = sorted_each(s, [&](std::string_view n, char tag) { got.emplace_back(n, tag); });
        std::sort(names.begin(), names.end());
        EXPECT_TRUE(whole) << shape.what;
        EXPECT_EQ(got, names) << shape.what;
    }
}

// A walk of a folder whose names fill several runs gives them in the order
// of a walk of few: its files by their bytes, then its subfolders'.
TEST(FileList, AWalkOfAFolderOfThousandsOfFilesGivesThemInByteOrder)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("mip2pcx-crowd-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "zz");
    fs::create_directories(root / "AA");
    const std::string r = root.string();
    std::vector<std::string> want;
    std::mt19937 random(11);
    // More names than one run holds; each its own whatever the case of
    // its letters, as a folder that ignores case would have it.
    for (int i = 0; i < 4000; ++i) {
        std::string n;
        for (size_t k = 20 + random() % 24; k > 0; --k)
            n += char('a' + random() % 26);
        n += '-';
        n += std::to_string(i);
        n += i % 2 ? ".mip" : ".MIP";
        if (std::ofstream(root / n) << "x")
            want.push_back(joined(r, n));
    }
    std::ofstream(root / "notes.txt") << "x";
    std::ofstream(root / "zz" / "b.mip") << "x";
    std::ofstream(root / "AA" / "a.mip") << "x";
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    want.push_back(joined(joined(r, "AA"), "a.mip"));
    want.push_back(joined(joined(r, "zz"), "b.mip"));
    std::vector<std::string> files;
    std::vector<TreeFailure> failures;
    walk_tree(r, ".mip", files, failures);
    EXPECT_EQ(files, want);
    EXPECT_TRUE(failures.empty());
    fs::remove_all(root);
}
