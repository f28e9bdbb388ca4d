// The pages of --index: names shown as text and links encoded, pages of a
// converted tree that a validator accepts, a user's page kept, and the
// pages as headless Chromium draws them from file://.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "index/index.h"
#include "picture_makers.h"
#include "support.h"

namespace {

// The search goes on one byte past each match, so overlapping matches count too: "aa" in "aaa"
// gives 2.
size_t count_of(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// Hostile names: what a page must show, and the link it must make.
struct NameCase {
    const char* name;
    const char* shown;  // as the page's text (and alt) holds it
    const char* src;
};
const NameCase hostile[] = {
    {"<script>alert(1)<.png", "&lt;script&gt;alert(1)&lt;.png", "%3Cscript%3Ealert%281%29%3C.png"},
    {"a&b.png", "a&amp;b.png", "a%26b.png"},
    {"\"q\" 'x'.png", "&quot;q&quot; &#39;x&#39;.png", "%22q%22%20%27x%27.png"},
    {"\xff\xfe.png", "??.png", "%FF%FE.png"},
    {"\x1b[31mred.png", "?[31mred.png", "%1B%5B31mred.png"},
    {"caf\xc3\xa9 #1?.png", "caf\xc3\xa9 #1?.png", "caf%C3%A9%20%231%3F.png"},
    {"50%.png", "50%.png", "50%25.png"},
};

TEST(IndexPage, HostileNamesShowAsTextAndLinkPercentEncoded)
{
    for (const NameCase& c : hostile) {
        SCOPED_TRACE(c.name);
        IndexFolder f;
        IndexItem item;
        item.name = c.name;
        item.width = 16;
        item.rows = 16;
        item.first_rows = 16;
        item.images = 4;
        f.pictures.push_back(item);
        // The same name goes in as a picture, a failure, the page's own path and a folder below,
        // so one page shows it in every place a name can reach.
        IndexItem bad;
        bad.name = c.name;
        bad.note = std::string(c.name) + ": not a MIP picture";
        f.failed.push_back(bad);
        const std::string page = index_page(std::string(c.name) + "/", f, "../index.html", {std::string(c.name) + "/"});
        EXPECT_NE(page.find("src=\"" + std::string(c.src) + "\""), std::string::npos) << page;
        EXPECT_NE(page.find("alt=\"" + std::string(c.shown) + "\""), std::string::npos);
        EXPECT_NE(page.find("<div class=\"name\">" + std::string(c.shown) + "</div>"), std::string::npos);
        // Cutting the last four bytes and putting ".png" back gives `shown` again. The path was
        // passed with a slash at its end, which the heading must not show.
        EXPECT_NE(page.find("<h1>" + std::string(c.shown).substr(0, std::strlen(c.shown) - 4) + ".png</h1>"),
                  std::string::npos);
        // The folder below, linked by its encoded name.
        EXPECT_NE(page.find("href=\"" + std::string(c.src) + "/index.html\""), std::string::npos);
        // The failure's line, as text.
        EXPECT_NE(page.find("<b>" + std::string(c.shown) + "</b>: " + c.shown + ": not a MIP picture"),
                  std::string::npos);
        // The name itself nowhere where it would be markup or a broken link.
        if (std::strpbrk(c.name, "<>&\"'\x1b\xff")) {
            // Names without any of these characters, such as "50%.png", rightly stand in the
            // page's text as they are, so they are left out of this check.
            EXPECT_EQ(page.find(c.name), std::string::npos);
        }
        EXPECT_EQ(count_of(page, "<script"), 0u);
        // "<li" would also match a "<link", so the two counts agree only while the page has no
        // such element.
        EXPECT_EQ(count_of(page, "<li"), count_of(page, "</li>"));
    }
}

TEST(IndexPage, APictureIsDrawnAtWholeMultiplesOfItsPixelsOrFittedToItsCell)
{
    // The size of the picture, then the size it should be drawn at in a cell of 128. 40 by 20 fits
    // three times (3 * 40 = 120, a fourth would be 160), giving 120 by 60. 256 by 128 is too wide
    // and is halved. 16 by 1600 shrinks to 128 high, where its width of 1.28 becomes 1. An empty
    // picture stays 0 by 0 and must not divide by zero.
    struct Case {
        int64_t width, rows, w, h;
    } cases[] = {
        {16, 16, 128, 128},  {64, 64, 128, 128}, {100, 50, 100, 50}, {40, 20, 120, 60},
        {256, 128, 128, 64}, {16, 1600, 1, 128}, {1, 1, 128, 128},   {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a result left unset fails.
        int64_t w = -1, h = -1;
        fitted_size(c.width, c.rows, 128, w, h);
        EXPECT_EQ(w, c.w) << c.width << "x" << c.rows;
        EXPECT_EQ(h, c.h) << c.width << "x" << c.rows;
    }
}

TEST(IndexPage, AFolderPathBecomesALinkOfEncodedParts)
{
    // The path is split at its slashes and each part encoded alone. Empty parts fall out, so
    // "a//b" becomes "a/b/", and the result ends in a slash whether or not the path did.
    EXPECT_EQ(url_of_relative("a/b/"), "a/b/");
    EXPECT_EQ(url_of_relative("<x>/y z"), "%3Cx%3E/y%20z/");
    EXPECT_EQ(url_of_relative("a//b"), "a/b/");
    EXPECT_EQ(html_escaped("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    // A part is a single name, so a slash inside it is encoded as %2F and cannot split it.
    EXPECT_EQ(url_part("A-z_0.9~/"), "A-z_0.9~%2F");
}

// The shell looks the tool up on the PATH. The name goes into the command unquoted, so it must be
// a plain word.
bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// tidy's complaints about a page ("" when it has none).
std::string tidy_says(const std::string& page)
{
    TempDir t;
    // The quotes keep the shell from reading the <, > and brackets of a hostile folder's name. A
    // path with a single quote in it would end them early, so such a page cannot be checked here.
    const std::string cmd = "tidy -q -e '" + page + "' >'" + t / "out" + "' 2>&1";
    // system() gives a wait status, not the bare exit code: tidy's 1 for warnings arrives as 256
    // on Linux. Only 0 counts as valid, so warnings fail a page as errors do.
    const int status = std::system(cmd.c_str());
    const Bytes said = read_file(t / "out");
    return status == 0 ? "" : "exit " + std::to_string(status) + ": " + std::string(said.begin(), said.end());
}

std::string text_of(const std::string& path)
{
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// One MIP file of 8 by 8 pixels, one image.
Bytes small_mip(const Bytes& pixels) { return mip_file(MipShape{8, 6, 1}, pixels); }
// 64 is 8 times 8: every pixel has the same index. The tests give their files different indexes so
// that the pictures can be told apart.
Bytes solid(uint8_t index) { return small_mip(Bytes(64, index)); }

// A tree to convert: pictures at the top and below, a hostile folder
// name, a cut file, a broken one, and a folder whose only file is broken.
void make_tree(const PictureFolder& d)
{
    mkdir((d / "tree").c_str(), 0755);
    mkdir((d / "tree/sub").c_str(), 0755);
    // This folder must be there before the file named "<script>alert(1)</script>.mip" is written:
    // the slash in "</script>" splits that name into this folder and a file "script>.mip".
    mkdir((d / "tree/<script>alert(1)<").c_str(), 0755);
    mkdir((d / "tree/empty").c_str(), 0755);
    mkdir((d / "tree/broken").c_str(), 0755);
    write_file(d / "tree/plain.mip", solid(63));
    write_file(d / "tree/x&\"q'.mip", solid(199));
    write_file(d / "tree/<script>alert(1)</script>.mip", solid(248));
    write_file(d / "tree/sub/deep.mip", solid(7));
    // Twenty bytes off the end leave 44 of the 64 pixels. The header stays whole, so the file is
    // still converted, with a warning, and is no failure.
    Bytes cut = solid(56);
    cut.resize(cut.size() - 20);
    write_file(d / "tree/cut.mip", cut);
    // Ten bytes are fewer than a MIP header has, so this file is refused outright, unlike the cut
    // one.
    write_file(d / "tree/junk.mip", Bytes(10, 'x'));
    write_file(d / "tree/broken/only.mip", Bytes(10, 'y'));
}

TEST(IndexCli, EveryPageOfAConvertedTreeIsValidHtmlWithItsPicturesLinksAndFailures)
{
    PictureFolder d;
    make_tree(d);
    const Ran r = d.run({"--format=png", "--index", "-r", "-q", "-d", "out", "tree"});
    EXPECT_EQ(r.status, 1) << r.err;  // the broken files
    const std::string top = d.text("out/index.html");
    const std::string sub = d.text("out/sub/index.html");
    const std::string hostile_page = d.text("out/<script>alert(1)</index.html");
    // Neither folder has a picture in it or below it, so neither gets a page.
    EXPECT_FALSE(file_exists(d / "out/empty/index.html"));
    EXPECT_FALSE(file_exists(d / "out/broken/index.html"));
    // Every picture of the folder, its facts; the cut one with its warning.
    for (const char* src : {"plain.png", "x%26%22q%27.png", "cut.png"})
        EXPECT_NE(top.find(std::string("<img src=\"") + src + "\" width=\"128\" height=\"128\""), std::string::npos)
            << src << "\n"
            << top;
    // 8 goes into 128 sixteen times, hence the 128 by 128 of the img tags above. The facts give
    // the picture's own size, not the drawn one.
    EXPECT_NE(top.find("<div class=\"facts\">8x8, 1 image</div>"), std::string::npos);
    EXPECT_NE(top.find("<li class=\"warned\"><div class=\"cell\"><img src=\"cut.png\""), std::string::npos);
    EXPECT_NE(top.find("20 pixel bytes missing"), std::string::npos);
    // The failures, the broken folder's by its path below the page's.
    EXPECT_NE(top.find("<b>junk.mip</b>: tree/junk.mip: not a MIP picture"), std::string::npos) << top;
    EXPECT_NE(top.find("<b>broken/only.mip</b>: tree/broken/only.mip: not a MIP picture"), std::string::npos);
    // Down, and up again.
    EXPECT_NE(top.find("<a href=\"sub/index.html\">sub</a>"), std::string::npos);
    EXPECT_NE(top.find("<a href=\"%3Cscript%3Ealert%281%29%3C/index.html\">&lt;script&gt;alert(1)&lt;</a>"),
              std::string::npos);
    EXPECT_EQ(top.find("../index.html"), std::string::npos);  // nothing above the output folder
    EXPECT_NE(sub.find("<a href=\"../index.html\">"), std::string::npos);
    // The slash in the input's name made a folder of its first half, so the picture is called
    // "script>.png" and its link has only the > to encode.
    EXPECT_NE(hostile_page.find("<img src=\"script%3E.png\""), std::string::npos);
    EXPECT_EQ(count_of(top + sub + hostile_page, "<script"), 0u);
    if (!have("tidy"))
        GTEST_SKIP() << "tidy is missing (Debian: apt-get install tidy)";
    // These come after all other checks, so a machine without tidy loses nothing but the
    // validation.
    for (const char* page : {"out/index.html", "out/sub/index.html", "out/<script>alert(1)</index.html"})
        EXPECT_EQ(tidy_says(d / page), "") << page;
}

TEST(IndexCli, AFilePassedOverIsListedOnItsFoldersPage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant a link as another user";
    PictureFolder d;
    make_tree(d);
    // The target is read from the link's own folder, so this leads to tree/plain.mip, a good
    // picture: only the link's owner can be the reason to pass it over.
    ASSERT_EQ(symlink("../plain.mip", (d / "tree/sub/other.mip").c_str()), 0);
    // lchown changes the link itself, where chown would follow it and give away plain.mip instead.
    ASSERT_EQ(lchown((d / "tree/sub/other.mip").c_str(), 65534, 65534), 0);
    const Ran r = d.run({"--format=png", "--index", "-r", "-q", "-d", "out", "tree"});
    // The broken files of the tree give 1 by themselves, so this says nothing of the link. The
    // page's text below does.
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string sub = d.text("out/sub/index.html");
    EXPECT_NE(sub.find("<h2>Passed over</h2>\n<ul class=\"passed\">\n<li><b>other.mip</b>: tree/sub/other.mip: "
                       "warning: passed over: a link of another user</li>"),
              std::string::npos)
        << sub;
    // The one picture is deep.png; the link is counted apart from it.
    EXPECT_NE(sub.find("1 picture, 1 passed over"), std::string::npos);
}

TEST(IndexCli, PagesBesideTheInputsWhereNoOutputFolderIsGiven)
{
    PictureFolder d;
    write_file(d / "wall.mip", solid(63));
    const Ran r = d.run({"--format=png", "--index", "wall.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string page = d.text("index.html");
    EXPECT_NE(page.find("<img src=\"wall.png\""), std::string::npos);
    // Without a folder in the input's path, the heading is the current folder's ".".
    EXPECT_NE(page.find("<h1>.</h1>"), std::string::npos);
    // A tree walked whose pictures are all further down: a page at its top
    // leads to them, none above what was named.
    unlink((d / "index.html").c_str());
    // The first run's page had to go first, or the check that the walk writes none up here would
    // find the old one.
    mkdir((d / "t").c_str(), 0755);
    mkdir((d / "t/a").c_str(), 0755);
    mkdir((d / "t/a/b").c_str(), 0755);
    write_file(d / "t/a/b/x.mip", solid(7));
    const Ran walked = d.run({"--format=png", "--index", "-r", "t"});
    EXPECT_EQ(walked.status, 0) << walked.err;
    EXPECT_FALSE(file_exists(d / "index.html"));
    EXPECT_NE(d.text("t/index.html").find("<a href=\"a/index.html\">a</a>"), std::string::npos);
    // t/a holds no picture of its own, yet it needs a page: without it the chain of links from t
    // down to t/a/b would break.
    EXPECT_NE(d.text("t/a/index.html").find("<a href=\"b/index.html\">b</a>"), std::string::npos);
    EXPECT_NE(d.text("t/a/b/index.html").find("<a href=\"../index.html\">"), std::string::npos);
    EXPECT_NE(d.text("t/a/b/index.html").find("<img src=\"x.png\""), std::string::npos);
}

TEST(IndexCli, WithoutIndexOrWithoutPngPicturesNoPageIsWritten)
{
    // The arguments, the exit status and a piece of what stderr must say. An empty piece is found
    // in any text, so the first case checks only its status and that no page appears.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--format=png", "wall.mip"}, 0, ""},
        {{"--index", "wall.mip"},
         2,
         "mip2pcx: --index shows PNG pictures, which browsers draw and PCX ones they do "
         "not: add --format=png\n"},
        {{"--index", "--format=pcx", "-d", "out", "wall.mip"}, 2, "add --format=png"},
        {{"--index", "--info", "wall.mip"}, 2, "--info converts nothing: it takes no --index"},
        {{"--index", "--format=png", "-o", "-", "wall.mip"}, 2, "not with --output=-"},
    };
    for (const Case& c : cases) {
        PictureFolder d;
        write_file(d / "wall.mip", solid(63));
        const Ran r = d.run(c.args);
        // This reads two arguments, so every case needs at least that many.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(d / "index.html"));
        EXPECT_FALSE(file_exists(d / "out/index.html"));
    }
}

TEST(IndexCli, AUsersIndexPageIsKeptWithoutForceAndNoInputIsReplacedThroughOne)
{
    PictureFolder d;
    write_file(d / "wall.mip", solid(63));
    write_file(d / "index.html", Bytes{'m', 'i', 'n', 'e'});
    Ran r = d.run({"--format=png", "--index", "wall.mip"});
    // The kept page makes the run fail, although the picture was converted.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: index.html: exists: not replaced by the index page (--force replaces it)\n");
    EXPECT_EQ(d.text("index.html"), "mine");
    EXPECT_TRUE(file_exists(d / "wall.png"));  // the picture itself is made
    r = d.run({"--format=png", "--index", "--force", "wall.mip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(d.text("index.html").find("<img src=\"wall.png\""), std::string::npos);
    // A page that is a link to an input is not written through it.
    const Bytes mip = read_file(d / "wall.mip");
    // symlink() fails when the name is taken, so the page of the run before has to go.
    unlink((d / "index.html").c_str());
    ASSERT_EQ(symlink("wall.mip", (d / "index.html").c_str()), 0);
    r = d.run({"--format=png", "--index", "--force", "wall.mip"});
    // Even --force does not allow this: following the link, the page would overwrite wall.mip.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mip2pcx: index.html: the index page would replace an input or the reference picture\n");
    EXPECT_EQ(read_file(d / "wall.mip"), mip);
}

// Sets the times of access and of change, in whole seconds. A failed ASSERT leaves this function
// only; the calling test is marked failed but runs on.
void set_written(const std::string& path, time_t sec)
{
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

TEST(IndexCli, WithUpdateAPageOlderThanAPictureItShowsOrLeadsToIsReplacedAndANewerOneKept)
{
    // Inputs written at 1,000 s, their pictures at 2,000 s, the pages (the
    // user's) at 3,000 s: as new as every picture, kept, -f or not.
    PictureFolder d;
    mkdir((d / "t").c_str(), 0755);
    mkdir((d / "t/s").c_str(), 0755);
    write_file(d / "t/a.mip", solid(63));
    write_file(d / "t/b.mip", solid(199));
    write_file(d / "t/s/c.mip", solid(7));
    ASSERT_EQ(d.run({"-q", "--format=png", "--index", "-r", "-d", "out", "t"}).status, 0);
    // Puts the whole tree back to one known state before each part. The pages are written first
    // and dated after, since writing would set their time to now. The pages' short texts, "top"
    // and "sub", tell a kept page from a new one.
    auto set_times = [&] {
        for (const char* f : {"a", "b", "s/c"}) {
            set_written(d / "t/" + f + ".mip", 1000);
            set_written(d / "out/" + f + ".png", 2000);
        }
        write_file(d / "out/index.html", {'t', 'o', 'p'});
        write_file(d / "out/s/index.html", {'s', 'u', 'b'});
        set_written(d / "out/index.html", 3000);
        set_written(d / "out/s/index.html", 3000);
    };
    const std::vector<std::string> args = {"--format=png", "--index", "-r", "-d", "out", "t"};
    for (const char* force : {"-u", "-f"}) {
        SCOPED_TRACE(force);
        set_times();
        // With "-u" as `force` the option is simply given twice, which is the run without -f.
        std::vector<std::string> with = {"-u", force};
        with.insert(with.end(), args.begin(), args.end());
        const Ran r = d.run(with);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "mip2pcx: 0 converted, 3 up to date, 0 failed\n");
        EXPECT_EQ(d.text("out/index.html"), "top");
        EXPECT_EQ(d.text("out/s/index.html"), "sub");
    }
    std::vector<std::string> update = {"-u"};
    update.insert(update.end(), args.begin(), args.end());

    // a changed: its page is replaced, showing the picture up to date too;
    // the page below, whose picture is older than it, is kept.
    set_times();
    write_file(d / "t/a.mip", solid(64));
    // 4000 is later than a.png's 2000, so a is converted again. The new a.png carries the present
    // time, later than the page's 3000, and that makes the page out of date.
    set_written(d / "t/a.mip", 4000);
    Ran r = d.run(update);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mip2pcx: 1 converted, 2 up to date, 0 failed\n");
    const std::string top = d.text("out/index.html");
    EXPECT_NE(top.find("<img src=\"a.png\""), std::string::npos) << top;
    EXPECT_NE(top.find("<img src=\"b.png\""), std::string::npos) << top;
    // Two, though only a was converted: a new page must show b as well, with its facts, or an
    // update would drop pictures from it.
    EXPECT_EQ(count_of(top, "<div class=\"facts\">8x8, 1 image</div>"), 2u) << top;
    EXPECT_NE(top.find("<a href=\"s/index.html\">s</a>"), std::string::npos);
    EXPECT_EQ(d.text("out/s/index.html"), "sub");

    // c changed, below: its page is replaced, and so is the one above,
    // which leads to it.
    set_times();
    write_file(d / "t/s/c.mip", solid(8));
    // Only the picture below becomes newer than the pages; a.png and b.png stay at 2000, older
    // than the page above them.
    set_written(d / "t/s/c.mip", 4000);
    r = d.run(update);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mip2pcx: 1 converted, 2 up to date, 0 failed\n");
    EXPECT_NE(d.text("out/s/index.html").find("<img src=\"c.png\""), std::string::npos);
    EXPECT_NE(d.text("out/index.html").find("<img src=\"b.png\""), std::string::npos);
}

// == In a browser.

struct Rgb {
    // The rows stand top to bottom without padding, so pixel (x, y) starts at byte (y * X + x) *
    // 3. `error` is empty when the picture was read.
    int64_t X = 0, Z = 0;
    Bytes pixels;  // R, G, B per pixel
    std::string error;
};

void read_bytes(png_structp png, png_bytep data, size_t n)
{
    // The pair is the file and the count of bytes read so far.
    auto* r = static_cast<std::pair<const Bytes*, size_t>*>(png_get_io_ptr(png));
    // The count never passes the file's size, so the subtraction cannot wrap. png_error does not
    // return: it jumps back to the setjmp in decode_rgb, and nothing is copied.
    if (r->first->size() - r->second < n)
        png_error(png, "the file ends early");
    std::memcpy(data, r->first->data() + r->second, n);
    r->second += n;
}

// Any PNG as 8-bit RGB: a screenshot, or a picture the program wrote.
Rgb decode_rgb(const Bytes& file)
{
    // The objects with destructors are made before setjmp, so a jump out of libpng skips none of
    // them.
    Rgb p;
    std::pair<const Bytes*, size_t> at{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &at, read_bytes);
    // setjmp gives 0 at first, and any libpng error in the other branch comes back here with
    // another value. Both ways meet at the destroy call below.
    if (setjmp(png_jmpbuf(png))) {
        p.error = "libpng refused it";
    } else {
        png_read_info(png, info);
        // These four bring palette, grey, 16-bit and transparent pictures alike to three bytes per
        // pixel.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_gray_to_rgb(png);
        // This must follow the settings above and come before the rows: it makes the row size
        // libpng writes agree with the 3 bytes per pixel the buffer is sized for.
        png_read_update_info(png, info);
        p.X = png_get_image_width(png, info);
        p.Z = png_get_image_height(png, info);
        p.pixels.resize(size_t(p.X * p.Z * 3));
        for (int64_t y = 0; y < p.Z; ++y)
            png_read_row(png, p.pixels.data() + y * p.X * 3, nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return p;
}

uint32_t colour_at(const Rgb& p, int64_t x, int64_t y)
{
    const uint8_t* c = p.pixels.data() + (y * p.X + x) * 3;
    return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
}

// A colour cube of 8 by 8 by 4: its vivid corners are colours a page's
// text, borders and links never are.
Bytes cube_table()
{
    Bytes t(768);
    for (int i = 0; i < 256; ++i) {
        // The low three bits give red, the next three green and the top two blue. 7 * 36 is 252
        // and 3 * 85 is 255, so index 7 is red (252, 0, 0), 56 green, 63 yellow and 199, with bits
        // 11 000 111, is (252, 0, 255).
        t[size_t(i * 3)] = uint8_t((i & 7) * 36);
        t[size_t(i * 3 + 1)] = uint8_t(((i >> 3) & 7) * 36);
        t[size_t(i * 3 + 2)] = uint8_t((i >> 6) * 85);
    }
    return t;
}

struct Browser {
    // The browser gets a home and a profile of its own, so no user's settings can change what is
    // drawn.
    TempDir home;
    // Runs headless Chromium on `url` with `what` (--screenshot=..., --dump-dom)
    // into `out`; its exit status.
    int run(const std::string& what, const std::string& url, const std::string& out)
    {
        // A scale factor of 1 makes one CSS pixel one pixel of the screenshot, which
        // find_picture's whole multiples rest on. The timeout ends a browser that hangs, with a
        // status other than 0. `what` goes in unquoted, so the caller quotes any path in it.
        const std::string cmd = "HOME='" + home.path +
                                "' timeout 120 chromium --headless --disable-gpu --no-sandbox"
                                " --no-first-run --user-data-dir='" +
                                home / "profile" +
                                "' --force-device-scale-factor=1 --hide-scrollbars --window-size=1000,900 " + what +
                                " '" + url + "' >'" + out + "' 2>'" + home / "err" + "'";
        return std::system(cmd.c_str());
    }
};

// The file:// URL of a local path, its bytes encoded.
std::string file_url(const std::string& path)
{
    std::string url = "file://";
    // The slashes must stay to separate the folders, while url_part would encode them. A single
    // quote becomes %27, so the URL cannot end the quotes that Browser::run puts round it. The
    // path must be absolute.
    for (const char c : path)
        url += c == '/' ? std::string("/") : url_part(std::string(1, c));
    return url;
}

// Where the screenshot shows `picture` scaled `times`: the top left
// corner of the one place whose every pixel is the picture's own there.
bool find_picture(const Rgb& shot, const Rgb& picture, int64_t times, int64_t& at_x, int64_t& at_y)
{
    // Comparing the first pixel alone rules out most places before the costly full comparison.
    const uint32_t first = colour_at(picture, 0, 0);
    // The picture must lie wholly inside the screenshot, so one that the page places below the
    // window's edge is not found.
    for (int64_t y = 0; y + picture.Z * times <= shot.Z; ++y)
        for (int64_t x = 0; x + picture.X * times <= shot.X; ++x) {
            if (colour_at(shot, x, y) != first)
                continue;
            bool all = true;
            // The whole-number division maps the screen back to the picture: at 16 times, columns
            // 0 to 15 must show pixel 0 and 16 to 31 pixel 1. One blended pixel at an edge is
            // enough to fail.
            for (int64_t v = 0; all && v < picture.Z * times; ++v)
                for (int64_t u = 0; all && u < picture.X * times; ++u)
                    all = colour_at(shot, x + u, y + v) == colour_at(picture, u / times, v / times);
            if (all) {
                at_x = x;
                at_y = y;
                return true;
            }
        }
    return false;
}

TEST(IndexBrowser, EveryPictureShowsInItsOwnColoursWithCrispPixelsAndAHostileNameStaysText)
{
    if (!have("chromium"))
        GTEST_SKIP() << "chromium is missing (Debian: apt-get install chromium)";
    PictureFolder d;
    write_file(d / "sunny.pcx", reference_picture(cube_table()));
    make_tree(d);
    // A checkerboard of two colours, one pixel to a square: smoothed, its
    // squares' edges would blend.
    Bytes board(64);
    // Column plus row, odd or even: i = 0 gives 56, i = 1 gives 7, and i = 8, the start of the
    // second row, gives 7 again.
    for (size_t i = 0; i < board.size(); ++i)
        board[i] = (i % 8 + i / 8) % 2 ? 7 : 56;
    write_file(d / "tree/board.mip", small_mip(board));
    const Ran r = d.run({"--format=png", "--index", "-r", "-q", "-d", "out", "tree"});
    ASSERT_EQ(r.status, 1) << r.err;
    Browser b;
    struct Page {
        const char* page;
        std::vector<const char*> pictures;
    } pages[] = {
        {"out/index.html", {"out/board.png", "out/plain.png", "out/x&\"q'.png", "out/cut.png"}},
        {"out/<script>alert(1)</index.html", {"out/<script>alert(1)</script>.png"}},
        {"out/sub/index.html", {"out/sub/deep.png"}},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.page);
        ASSERT_EQ(b.run("--screenshot='" + b.home / "shot.png" + "'", file_url(d / p.page), b.home / "said"), 0)
            << text_of(b.home / "err");
        const Rgb shot = decode_rgb(read_file(b.home / "shot.png"));
        ASSERT_EQ(shot.error, "");
        // The window's width: another value would mean the size or the scale asked for was not
        // applied.
        ASSERT_EQ(shot.X, 1000);
        for (const char* name : p.pictures) {
            const Rgb picture = decode_rgb(read_file(d / name));
            ASSERT_EQ(picture.error, "") << name;
            // 8 pixels at 16 times are the 128 the page asks for, so the 16 passed below holds
            // only for this width.
            ASSERT_EQ(picture.X, 8);
            int64_t x = -1, y = -1;
            EXPECT_TRUE(find_picture(shot, picture, 16, x, y))
                << name << ": not drawn in its colours at 16 times its size (a broken image, or smoothed)";
        }
        // What the browser made of the page: the names as text, and no
        // element a name could have brought.
        ASSERT_EQ(b.run("--dump-dom", file_url(d / p.page), b.home / "dom"), 0) << text_of(b.home / "err");
        const std::string dom = text_of(b.home / "dom");
        // An empty or cut dump would pass the check for scripts, so the end of the page has to be
        // there first.
        EXPECT_NE(dom.find("</html>"), std::string::npos) << dom;
        EXPECT_EQ(count_of(dom, "<script"), 0u);
        // One image for each picture: the failed files must bring none.
        EXPECT_EQ(count_of(dom, "<img"), p.pictures.size());
        // This compares pointers, not text, which works because `p` refers to the entries of
        // `pages` themselves.
        if (p.page == pages[0].page) {
            EXPECT_NE(dom.find(">&lt;script&gt;alert(1)&lt;</a>"), std::string::npos) << dom;
            // The browser writes the text out anew, escaping &, < and > but not quotes, so these
            // stand plain here where the page's source has &quot; and &#39;.
            EXPECT_NE(dom.find(">x&amp;\"q'.png</div>"), std::string::npos) << dom;
        } else if (p.page == pages[1].page) {
            EXPECT_NE(dom.find("<h1>out/&lt;script&gt;alert(1)&lt;</h1>"), std::string::npos) << dom;
            EXPECT_NE(dom.find(">script&gt;.png</div>"), std::string::npos) << dom;
        }
    }
}

}  // namespace
