// The command line's modes beside converting to PCX: what a file holds
// (--info, --info --json), indexed PNG outputs, and a look in the terminal
// (--show).
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "picture_makers.h"
#include "pty.h"
#include "support.h"

namespace {

using Folder = PictureFolder;

// Gives 64, 33, 18 and 10 rows at widths 64, 32, 16 and 8: 5520 pixels, and with the 36 bytes of
// the header a file of 5556.
const MipShape wall{.X = 64, .height = 62, .count = 4};

// A JSON value, read strictly: a parse fails on anything RFC 8259 does
// not allow (trailing commas, bare words, unescaped controls, leading
// zeros), so that a script's parser would take every line.
struct Json {
    // Says which of the members below holds the value; the others keep their defaults, so num is 0
    // for a null. There is no kind for true or false, which the parser refuses.
    enum Kind { null, number, string, array, object } kind = null;
    long long num = 0;
    std::string str;  // a string's bytes: \udcXX turned back into the byte XX
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // A key that is not there throws instead of adding an empty entry, so a field lost from the
    // output fails the test at once.
    const Json& operator[](const std::string& k) const { return fields.at(k); }
};

// A recursive descent over one line. Each method reads from at, moves it past what it took, and
// returns false on the first thing it cannot accept; the callers pass that false straight up.
struct Parser {
    // A reference, so the text must outlive the parser.
    const std::string& s;
    // The next byte to read; it never goes past s.size(), which the subtraction in hex4 relies on.
    size_t at = 0;
    std::string error;

    bool fail(const std::string& why)
    {
        // Only the first failure is kept, as it names the place where the text went wrong.
        // Returning false lets a caller fail and return in one statement.
        if (error.empty())
            error = why + " at " + std::to_string(at);
        return false;
    }
    void space()
    {
        // The four characters JSON counts as white space; isspace would let a form feed or a
        // vertical tab through.
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    static void utf8(std::string& out, unsigned cp)
    {
        // One to four bytes by the size of the code point, six bits in each byte after the first.
        // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        if (cp < 0x80)
            out += char(cp);
        else if (cp < 0x800)
            out += {char(0xC0 | cp >> 6), char(0x80 | (cp & 63))};
        else if (cp < 0x10000)
            out += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 63)), char(0x80 | (cp & 63))};
        else
            out += {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 63)), char(0x80 | (cp >> 6 & 63)),
                    char(0x80 | (cp & 63))};
    }
    bool hex4(unsigned& v)
    {
        // Exactly four digits are read, in either case, and fewer bytes than that are refused
        // before any is looked at.
        if (s.size() - at < 4)
            return fail("short \\u");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s[at++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return fail("bad hex digit");
        }
        return true;
    }
    // Expects at on the opening quote, with white space already skipped, and leaves it after the
    // closing one. It adds to out without clearing it, so callers hand in an empty string.
    bool string(std::string& out)
    {
        if (at >= s.size() || s[at] != '"')
            return fail("expected a string");
        // There is no step in the loop's head: a plain byte moves on by one, and an escape by as
        // many bytes as it has.
        for (++at; at < s.size() && s[at] != '"';) {
            const unsigned char c = static_cast<unsigned char>(s[at]);
            // The byte was made unsigned first; as a signed char, the bytes of UTF-8 letters would
            // be negative and be taken for controls.
            if (c < 0x20)
                return fail("a raw control character in a string");
            if (c != '\\') {
                out += char(c);
                ++at;
                continue;
            }
            // Steps over the backslash, and refuses a line that ends right there before the next
            // byte is read.
            if (++at >= s.size())
                return fail("a string ends in a backslash");
            const char e = s[at++];
            // The two strings go by position: 'n' is at index 5 of the first, and a newline is at
            // index 5 of the second.
            static const std::string simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (const size_t k = simple.find(e); k != std::string::npos) {
                out += meant[k];
                continue;
            }
            if (e != 'u')
                return fail("an unknown escape");
            unsigned v = 0;
            if (!hex4(v))
                return false;
            if (v >= 0xDC80 && v <= 0xDCFF)
                out += char(v - 0xDC00);  // a byte that is not UTF-8, as surrogateescape gives it
            else if (v >= 0xD800 && v <= 0xDFFF)
                return fail("another lone surrogate");
            else
                utf8(out, v);
        }
        if (at >= s.size())
            return fail("an unterminated string");
        ++at;
        return true;
    }
    // Skips white space before the value but not after it; what follows is for the caller to
    // accept or refuse.
    bool value(Json& v)
    {
        space();
        if (at >= s.size())
            return fail("expected a value");
        const char c = s[at];
        if (c == '"') {
            v.kind = Json::string;
            return string(v.str);
        }
        // Only the four letters are compared, so "nullx" passes here and fails in the caller, at
        // the x.
        if (s.compare(at, 4, "null") == 0) {
            at += 4;
            v.kind = Json::null;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t from = at;
            if (c == '-')
                ++at;
            // A zero followed by another digit is refused, after a minus sign too, while a lone 0
            // passes.
            if (at < s.size() && s[at] == '0' && at + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[at + 1])))
                return fail("a leading zero");
            while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
                ++at;
            // Catches a minus sign with no digit after it.
            if (at == from || s[at - 1] == '-')
                return fail("a bad number");
            v.kind = Json::number;
            // Whole numbers only: in 1.5 the digits end at the point, and the caller then refuses
            // the rest. A number too big for long long makes stoll throw.
            v.num = std::stoll(s.substr(from, at - from));
            return true;
        }
        const char close = c == '[' ? ']' : '}';
        if (c != '[' && c != '{')
            return fail("an unexpected character");
        v.kind = c == '[' ? Json::array : Json::object;
        ++at;
        space();
        // The empty array or object is settled before the loop. Past this point an item must come
        // first and after each comma, and that is what refuses a trailing comma.
        if (at < s.size() && s[at] == close) {
            ++at;
            return true;
        }
        for (;;) {
            // A new item on each pass, because string adds to what it is given and array items
            // would otherwise run together.
            Json item;
            if (v.kind == Json::object) {
                space();
                std::string key;
                if (!string(key))
                    return false;
                space();
                if (at >= s.size() || s[at++] != ':')
                    return fail("expected a colon");
                if (!value(item))
                    return false;
                // emplace leaves the first value alone and reports false when the key is there
                // already, which is how a repeated key is found.
                if (!v.fields.emplace(key, item).second)
                    return fail("a key twice");
            } else {
                if (!value(item))
                    return false;
                v.items.push_back(item);
            }
            space();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == close) {
                ++at;
                return true;
            }
            return fail("expected a comma or the end");
        }
    }
};

// One line of --info --json, which must be one whole object.
::testing::AssertionResult parse_line(const std::string& line, Json& v)
{
    // The parser keeps a reference to the line, which lives as long as this call.
    Parser p{line, 0, ""};
    if (!p.value(v))
        return ::testing::AssertionFailure() << p.error << " in " << line;
    p.space();
    // value stops at the end of the first value, so two objects on one line, or text after one,
    // are caught only here.
    if (p.at != line.size())
        return ::testing::AssertionFailure() << "something after the object in " << line;
    if (v.kind != Json::object)
        return ::testing::AssertionFailure() << "not an object: " << line;
    return ::testing::AssertionSuccess();
}

// Only text ended by a newline counts as a line. A last line without one is left out, so the tests
// that count lines also notice a missing newline.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// The files every --info case looks at.
struct InfoFolder : Folder {
    InfoFolder()
    {
        mip("wall.mip", wall);
        Bytes cut = mip_file(wall, mip_pixels(64, 64, 4, 3));
        // Leaves 4556 of the 5556 bytes, so the cut falls in the first image or later but the
        // header stays whole.
        cut.resize(cut.size() - 1000);
        write_file(*this / "cut.mip", cut);
        write_file(*this / "junk.mip", Bytes(20, 7));
        // 70000 x 2 pixels with only ten of them there, so it is both too wide for PCX and cut.
        write_file(*this / "wide.mip", mip_file({.X = 70000, .height = 0}, Bytes(10, 1)));
        // A count no file could hold: the sizes stop where the width is 0,
        // and its images of two rows each are too many rows for PCX.
        mip("many.mip", {.X = 8, .height = 2, .count = 1000000});
        mip("one.mip", {.X = 3, .height = -1, .count = 1});
        Bytes one_short = mip_file(wall, mip_pixels(64, 64, 4, 3));
        // One byte short, for the wording of a single missing byte.
        one_short.pop_back();
        write_file(*this / "short1.mip", one_short);
        // Counts below 1: the first image alone, whole or without pixels.
        write_file(*this / "zero.mip", mip_file({.X = 8, .height = 6, .count = 0}, mip_pixels(8, 8, 1, 2)));
        write_file(*this / "lowest.mip", mip_header({.X = 8, .height = 6, .count = INT32_MIN}));
    }
};

}  // namespace

TEST(Info, EachFileIsOneLineWithItsSizesLengthAndVerdict)
{
    InfoFolder d;
    // The length is taken from the file as written, because the pixels asked for here do not
    // depend on the million images the header names.
    const Bytes many = read_file(d / "many.mip");
    const std::string many_len = std::to_string(many.size());
    // The whole line is compared, so the cases fix its wording. many.mip needs 36 + 32 + 12 + 6 +
    // 3 = 89 bytes, as images of width 0 take none, and its rows are counted only until they pass
    // 65536.
    struct Case {
        const char* file;
        std::string line;
        int status;
    } cases[] = {
        {"wall.mip", "wall.mip: MIP 64x64, 4 images 64x64 32x33 16x18 8x10, pixels at 36, 5556 bytes, needs 5556, good",
         0},
        {"cut.mip",
         "cut.mip: MIP 64x64, 4 images 64x64 32x33 16x18 8x10, pixels at 36, 4556 bytes, needs 5556, "
         "cut: 1000 bytes missing",
         1},
        {"junk.mip", "junk.mip: 20 bytes, not a MIP picture", 1},
        {"wide.mip",
         "wide.mip: MIP 70000x2, 1 image 70000x2, pixels at 36, 46 bytes, needs 140036, "
         "too large for PCX: 70000 pixels wide, at most 65535",
         1},
        {"many.mip",
         "many.mip: MIP 8x4, 1000000 images 8x4 4x3 2x3 1x3 and 999996 of width 0, pixels at 36, " + many_len +
             " bytes, needs 89, too large for PCX: 65539 rows or more, at most 65536",
         1},
        {"one.mip", "one.mip: MIP 3x1, 1 image 3x1, pixels at 36, 39 bytes, needs 39, good", 0},
        {"short1.mip",
         "short1.mip: MIP 64x64, 4 images 64x64 32x33 16x18 8x10, pixels at 36, 5555 bytes, needs "
         "5556, cut: 1 byte missing",
         1},
        {"zero.mip", "zero.mip: MIP 8x8, 0 images (taken as 1) 8x8, pixels at 36, 100 bytes, needs 100, good", 0},
        {"lowest.mip",
         "lowest.mip: MIP 8x8, -2147483648 images (taken as 1) 8x8, pixels at 36, 36 bytes, "
         "needs 100, cut: 64 bytes missing",
         1},
    };
    for (const Case& c : cases) {
        Ran r = d.run({"--info", c.file});
        EXPECT_EQ(r.out, c.line + "\n") << c.file;
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_EQ(r.err, "") << c.file;
    }
    // Several at once: a line each, in order, and 1 for the one not good;
    // a file that is not there is a line on standard error.
    Ran r = d.run({"-i", "wall.mip", "cut.mip", "gone.mip", "one.mip"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines_of(r.out).size(), 3u) << r.out;
    // The missing file leaves no line on standard output, so the fourth name has the third line;
    // cases[5] is one.mip.
    EXPECT_EQ(lines_of(r.out)[2], cases[5].line);
    EXPECT_EQ(r.err, "mip2pcx: gone.mip: not found\n");
    EXPECT_EQ(d.run({"-i", "wall.mip", "one.mip"}).status, 0);
    // Nothing was converted.
    EXPECT_FALSE(file_exists(d / "wall.pcx"));
    // Standard input, read to its end to tell whether it is cut.
    r = run_program(d.path, {"-i", "-"}, d.text("cut.mip"), "", MIP2PCX_BINARY, true);
    // The line expected for the file itself, with its name replaced by the dash.
    EXPECT_EQ(r.out, std::string("-").append(cases[1].line, std::strlen("cut.mip")).append("\n"));
    // A file of the system's that says it is empty, and holds the
    // program's own command line: its bytes are counted all the same.
    if (file_exists("/proc/self/cmdline")) {
        // The kernel shows the three arguments one after another, each with its closing zero byte,
        // which is the 1 added to every length.
        const size_t len = std::strlen(MIP2PCX_BINARY) + 1 + std::strlen("-i") + 1 + std::strlen("/proc/self/cmdline") +
                           1;
        r = d.run({"-i", "/proc/self/cmdline"});
        // The space in front keeps a longer number that merely ends in the same digits from
        // matching.
        std::string count(1, ' ');
        count += std::to_string(len);
        count += " bytes,";
        EXPECT_NE(r.out.find(count), std::string::npos) << r.out;
    }
}

TEST(Info, JsonLinesParseStrictlyAndHoldTheSameFields)
{
    InfoFolder d;
    // A name with a quote, a backslash, a newline, a control character,
    // UTF-8 and a byte that is not UTF-8: the parsed name is its bytes.
    const std::string odd =
        "q\"b\\n\nc\x01"
        "\xC3\xA9\xFF\xC2\x9B\xC2\x80.mip";
    // one.mip goes on under the odd name, so its last case below has the sizes of a 3 x 1 picture.
    std::rename((d / "one.mip").c_str(), (d / odd).c_str());
    Ran r = d.run({"--info", "--json", "wall.mip", "cut.mip", "junk.mip", "wide.mip", "many.mip", odd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    std::vector<Json> v(lines.size());
    // Stops at the first line that does not parse, as every check below reads these objects by
    // index.
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_TRUE(parse_line(lines[i], v[i]));
    for (const std::string& line : lines)
        for (size_t i = 0; i < line.size(); ++i) {
            // This looks at the raw line, since after parsing an escaped byte and a bare one would
            // look the same.
            const unsigned char c = static_cast<unsigned char>(line[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0xFF) << "a raw byte " << int(c) << " in " << line;
            // A C1 control (U+0080 to U+009F, UTF-8 C2 80 to C2 9F): U+009B is CSI.
            EXPECT_FALSE(c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0)
                << "a raw C1 control in " << line;
        }

    struct Case {
        std::string name;
        Json::Kind width_kind;
        // A column each for the JSON's fields; more is the number of images of width 0, which the
        // sizes leave out. For wide.mip the missing bytes are 140036 - 46 = 139990.
        long long width, rows, images, offset, length, needed, missing, more;
        std::vector<std::pair<long long, long long>> sizes;
        const char* verdict;
    } cases[] = {
        {"wall.mip", Json::number, 64, 64, 4, 36, 5556, 5556, 0, 0, {{64, 64}, {32, 33}, {16, 18}, {8, 10}}, "good"},
        {"cut.mip", Json::number, 64, 64, 4, 36, 4556, 5556, 1000, 0, {{64, 64}, {32, 33}, {16, 18}, {8, 10}}, "cut"},
        {"junk.mip", Json::null, 0, 0, 0, 0, 20, 0, 0, 0, {}, "not a MIP picture"},
        // Too large, and cut as well: what it lacks is told all the same.
        {"wide.mip", Json::number, 70000, 2, 1, 36, 46, 140036, 139990, 0, {{70000, 2}}, "too large for PCX"},
        {"many.mip",
         Json::number,
         8,
         4,
         1000000,
         36,
         (long long)read_file(d / "many.mip").size(),
         89,
         0,
         999996,
         {{8, 4}, {4, 3}, {2, 3}, {1, 3}},
         "too large for PCX"},
        {odd, Json::number, 3, 1, 1, 36, 39, 39, 0, 0, {{3, 1}}, "good"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Json& o = v[i];
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(o["name"].str, c.name);
        EXPECT_EQ(o["verdict"].str, c.verdict);
        EXPECT_EQ(o["length"].num, c.length);
        // A null keeps num at 0, so this passes for junk.mip as well; that its field really is
        // null is checked further down.
        EXPECT_EQ(o["missing"].num, c.missing);
        EXPECT_EQ(o["width"].kind, c.width_kind);
        // The length of a file on disk is known exactly, so the field for streams that were not
        // read to the end stays null.
        EXPECT_EQ(o["longer_than"].kind, Json::null);
        // A field added to the output, or dropped from it, has to be changed here too.
        EXPECT_EQ(o.fields.size(), 13u);
        // A width that is not a number marks the case that is no MIP picture, which has none of
        // the values compared after this block.
        if (c.width_kind != Json::number) {
            EXPECT_EQ(o["kind"].kind, Json::null);  // nothing known
            // Not a MIP picture: no header number, its sizes none either,
            // nor what it lacks of what it would need.
            for (const char* k : {"rows", "images", "sizes", "more_images", "offset", "needed", "missing"})
                EXPECT_EQ(o[k].kind, Json::null) << k;
            continue;
        }
        EXPECT_EQ(o["kind"].str, "MIP");
        EXPECT_EQ(o["sizes"].kind, Json::array);
        EXPECT_EQ(o["width"].num, c.width);
        EXPECT_EQ(o["rows"].num, c.rows);
        EXPECT_EQ(o["images"].num, c.images);
        EXPECT_EQ(o["offset"].num, c.offset);
        EXPECT_EQ(o["needed"].num, c.needed);
        EXPECT_EQ(o["more_images"].num, c.more);
        std::vector<std::pair<long long, long long>> sizes;
        for (const Json& s : o["sizes"].items) {
            ASSERT_EQ(s.items.size(), 2u);
            sizes.emplace_back(s.items[0].num, s.items[1].num);
        }
        EXPECT_EQ(sizes, c.sizes);
    }
    // The parser itself refuses what a strict one must.
    for (const char* bad : {"{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":\"\\ud800\"}", "{a:1}"}) {
        Json j;
        EXPECT_FALSE(parse_line(bad, j)) << bad;
    }
}

TEST(Info, AStreamWithoutAnEndIsAnsweredAtOnceAsMoreThanItWasReadTo)
{
    InfoFolder d;
    // A stream is read no further than 1 MiB past what its verdict needs:
    // the header of what is no MIP picture, all the images of one. The CPU
    // limit ends a program that reads on for ever.
    const std::string limited = "ulimit -t 20; ";
    Ran r = d.run({"-i", "/dev/zero"}, limited);
    // 36 bytes of header and the margin of 1048576 make 1048612.
    EXPECT_EQ(r.out, "/dev/zero: more than 1048612 bytes, not a MIP picture\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    r = d.run({"-i", "--json", "/dev/zero"}, limited);
    Json v;
    // at throws when nothing was printed, so an empty answer fails the test instead of reading
    // past the end.
    ASSERT_TRUE(parse_line(lines_of(r.out).at(0), v));
    EXPECT_EQ(v["length"].kind, Json::null);
    EXPECT_EQ(v["longer_than"].num, 1048612);
    EXPECT_EQ(v["verdict"].str, "not a MIP picture");
    // The conversion answers as soon.
    r = d.run({"/dev/zero", "-o", "zero.pcx"}, limited);
    EXPECT_EQ(r.err, "mip2pcx: /dev/zero: not a MIP picture\n");
    EXPECT_FALSE(file_exists(d / "zero.pcx"));

    // A good picture with a tail: counted where the tail is short, "more
    // than" where it is longer than the margin; good either way.
    const std::string head = "-: MIP 64x64, 4 images 64x64 32x33 16x18 8x10, pixels at 36, ";
    // The first tail ends inside the margin, so all 5556 + 1000 bytes are counted; the second
    // never ends.
    struct Case {
        const char* tail;
        std::string line;
    } cases[] = {
        {"head -c 1000 /dev/zero", head + "6556 bytes, needs 5556, good"},
        {"cat /dev/zero", head + "more than " + std::to_string(5556 + (1 << 20)) + " bytes, needs 5556, good"},
    };
    for (const Case& c : cases) {
        // The program is last in the pipe, so $? is its own status and not that of cat, which is
        // cut off when the reading stops.
        const std::string script = limited + "(cat wall.mip; " + c.tail + ") | \"$0\" -i - >out 2>err; echo $? >status";
        run_script(d.path, script);
        EXPECT_EQ(d.text("out"), c.line + "\n") << c.tail;
        EXPECT_EQ(d.text("err"), "") << c.tail;
        EXPECT_EQ(d.text("status"), "0\n") << c.tail;
    }
}

TEST(Info, WrongCombinationsAreUsageErrors)
{
    Folder d;
    d.mip("wall.mip", wall);
    // An option without the one it needs, outputs given to modes that write none, an unknown
    // format, sizes that are not two plain numbers with an x between them, and two modes at once.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "wall.mip"},
                                                 {"-i", "-o", "x.pcx", "wall.mip"},
                                                 {"--show", "-o", "x.pcx", "wall.mip"},
                                                 {"--format=gif", "wall.mip"},
                                                 {"--show=80", "wall.mip"},
                                                 {"--show=0x10", "wall.mip"},
                                                 {"--show=80x", "wall.mip"},
                                                 {"--show=+80x24", "wall.mip"},
                                                 {"--show=80x-2", "wall.mip"},
                                                 {"-i", "--show", "wall.mip"}}) {
        Ran r = d.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("Try 'mip2pcx --help'"), std::string::npos) << r.err;
    }
    // A usage error comes before any work: the folder holds its reference picture and the input,
    // and no x.pcx.
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"sunny.pcx", "wall.mip"}));
}

namespace {

::testing::AssertionResult same_picture(const Bytes& png_file, const Bytes& pcx_file)
{
    // The checks go from the broadest to the finest, so the message names the first real
    // difference: unreadable files, then the kind of PNG, the size, the pixels and the table.
    Png png = decode_png(png_file);
    Pcx pcx = decode_pcx(pcx_file);
    if (!png.error.empty() || !pcx.error.empty())
        return ::testing::AssertionFailure() << "png: " << png.error << ", pcx: " << pcx.error;
    // Only an 8-bit palette picture stores one index to a byte, as the PCX pixels are, so only
    // then can the two be compared directly.
    if (png.bit_depth != 8 || png.colour_type != PNG_COLOR_TYPE_PALETTE)
        return ::testing::AssertionFailure()
               << "not 8-bit indexed: depth " << png.bit_depth << " type " << png.colour_type;
    if (png.X != pcx.X || png.Z != pcx.Z)
        return ::testing::AssertionFailure() << "png " << png.X << "x" << png.Z << ", pcx " << pcx.X << "x" << pcx.Z;
    if (png.pixels != pcx.pixels)
        return ::testing::AssertionFailure() << "other pixels";
    if (png.table != pcx.table)
        return ::testing::AssertionFailure() << "another table";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(PngFormat, OutputsHoldThePcxPicturesIndicesAndTableInBothModes)
{
    struct Case {
        // The input has to be the last argument, because the reference run takes it from there.
        std::vector<std::string> args;
        const char* png;
        // The mode the PCX reference is made in. The cases without a mode option are held to -s,
        // which makes that the default.
        const char* pcx_mode;
    } cases[] = {
        {{"--format=png", "wall.mip"}, "wall.png", "-s"},
        {{"-m", "--format", "png", "wall.mip"}, "wall.png", "-m"},
        {{"-o", "x.PNG", "wall.mip"}, "x.PNG", "-s"},
        {{"-m", "-o", "y.png", "wall.mip"}, "y.png", "-m"},
        {{"-m", "--format=png", "-o", "z.pic", "cut.mip"}, "z.pic", "-m"},
    };
    for (const Case& c : cases) {
        // A folder for every case: two of them write wall.png, and without --force the second
        // would be refused.
        Folder d;
        d.mip("wall.mip", wall, 5);
        Bytes cut = mip_file(wall, mip_pixels(64, 64, 4, 3));
        cut.resize(cut.size() - 1000);
        write_file(d / "cut.mip", cut);
        const std::string in = c.args.back();
        Ran r = d.run(c.args);
        // A cut file still converts with status 0; only the warning on standard error tells it
        // apart.
        EXPECT_EQ(r.status, 0) << c.png << r.err;
        ASSERT_EQ(d.run({c.pcx_mode, "-o", "ref.pcx", in}).status, 0);
        EXPECT_TRUE(same_picture(read_file(d / c.png), read_file(d / "ref.pcx"))) << c.png;
        // A cut file's warning as for PCX.
        EXPECT_EQ(r.err.find("pixel bytes missing") != std::string::npos, in == "cut.mip") << r.err;
    }
}

TEST(PngFormat, TheOutputRulesAreThoseOfPcx)
{
    Folder d;
    d.mip("wall.mip", wall);
    d.mip("tex.mip", wall, 9);
    // Three bytes that are no picture, so any write to this name would show.
    write_file(d / "wall.png", {1, 2, 3});
    // Never over an existing file without --force; the others still convert.
    Ran r = d.run({"--format=png", "wall.mip", "tex.mip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mip2pcx: wall.png: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d / "wall.png"), (Bytes{1, 2, 3}));
    // The refused name costs the status but not the other output.
    ASSERT_TRUE(file_exists(d / "tex.png"));
    // With -f the three bytes are replaced, by two jobs at once.
    EXPECT_EQ(d.run({"-f", "--format=png", "-j", "2", "wall.mip", "tex.mip"}).status, 0);
    ASSERT_EQ(d.run({"-o", "wall.pcx", "wall.mip"}).status, 0);
    EXPECT_TRUE(same_picture(read_file(d / "wall.png"), read_file(d / "wall.pcx")));
    // An explicit format wins over the name; standard output takes it too.
    ASSERT_EQ(d.run({"--format=pcx", "-o", "p.png", "wall.mip"}).status, 0);
    EXPECT_EQ(read_file(d / "p.png"), read_file(d / "wall.pcx"));
    ASSERT_EQ(run_script(d.path, "\"$0\" --format=png -o - wall.mip > s.out"), 0);
    // The bytes are the same as in the file, so standard output carries the picture and nothing
    // else.
    EXPECT_EQ(read_file(d / "s.out"), read_file(d / "wall.png"));
    // No output is the input, whatever the format.
    r = d.run({"-f", "--format=png", "-o", "wall.mip", "wall.mip"});
    EXPECT_EQ(r.status, 1);
    // Not even -f allows it, and the input must not have been emptied by opening it for writing.
    EXPECT_NE(read_file(d / "wall.mip").size(), 0u);
}

TEST(PngFormat, WithoutLibpngAPngOutputIsRefusedInOneLineAndPcxStillConverts)
{
    PictureFolder d;
    d.mip("wall.mip", wall);
    Ran r = run_program(d.path, {"--format=png", "wall.mip"}, "", "", MIP2PCX_NO_PNG);
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 asks whether the text begins this way; what follows is the loader's
    // own wording and is left open.
    EXPECT_EQ(r.err.rfind("mip2pcx: PNG cannot be written: libpng16.so.not-here: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(file_exists(d / "wall.png"));
    // A PCX picture does not need it.
    r = run_program(d.path, {"-o", "wall.pcx", "wall.mip"}, "", "", MIP2PCX_NO_PNG);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(d.run({"-o", "ref.pcx", "wall.mip"}).status, 0);
    // The program that finds no libpng makes byte for byte the same PCX file as the usual one.
    EXPECT_EQ(read_file(d / "wall.pcx"), read_file(d / "ref.pcx"));
}

namespace {

bool all_ascii_without_escapes(const std::string& s)
{
    // Read as unsigned, so bytes from 0x80 up are not negative. Line ends and other controls pass;
    // only the escape character and non-ASCII bytes count.
    for (unsigned char c : s)
        if (c == 0x1B || c >= 0x80)
            return false;
    return true;
}

// Each of the pictures --show takes, in a folder of its own.
struct ShowFolder : Folder {
    // The PNG picture is the first image alone, 64 x 64, and the PCX picture all four stacked, 64
    // x 125, so the name lines can be told apart. EXPECT is used because a fatal assertion cannot
    // return from a constructor.
    ShowFolder()
    {
        mip("wall.mip", wall);
        EXPECT_EQ(run({"--format=png", "-o", "wall.png", "wall.mip"}).status, 0);
        EXPECT_EQ(run({"-m", "wall.mip"}).status, 0);
    }
};

}  // namespace

TEST(Show, ATruecolourTerminalGetsBlocksIn24BitColourUnderTheNameAndSize)
{
    ShowFolder d;
    Pty t;
    pty_start(t, d.path, {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"},
              MIP2PCX_BINARY, {"--show", "wall.mip", "wall.png", "wall.pcx"});
    EXPECT_EQ(pty_wait(t), 0);
    // A terminal turns each newline into a carriage return and a newline, hence the \r\n.
    for (const char* head :
         {"wall.mip: MIP 64x64, 4 images\r\n", "wall.png: PNG 64x64\r\n", "wall.pcx: PCX 64x125\r\n"})
        EXPECT_NE(t.seen.find(head), std::string::npos) << head;
    // The sequence that sets a foreground colour by its red, green and blue values.
    EXPECT_NE(t.seen.find("\033[38;2;"), std::string::npos) << "no 24-bit colour";
    // The first two bytes of the block symbols, which begin at U+2580.
    EXPECT_NE(t.seen.find("\xE2\x96"), std::string::npos) << "no block symbols";
    // Looking at pictures leaves no file behind.
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"sunny.pcx", "wall.mip", "wall.pcx", "wall.png"}));
}

// A picture taller than the window would scroll its name line and its top
// away: it is fitted to the window's height too, leaving a line for the
// name above it and one for the prompt below.
TEST(Show, ASquarePictureInAWideWindowFitsItsHeightUnderItsNameLine)
{
    ShowFolder d;
    d.mip("square.mip", {.X = 256, .height = 254, .count = 1});
    struct Case {
        int columns, rows;
    } cases[] = {{160, 60}, {80, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        Pty t;
        // The window's size has to be set before the program starts and asks for it.
        t.columns = c.columns;
        t.rows = c.rows;
        pty_start(t, d.path, {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"},
                  MIP2PCX_BINARY, {"--show", "square.mip"});
        EXPECT_EQ(pty_wait(t), 0) << t.seen;
        const std::string head = "square.mip: MIP 256x256, 1 image\r\n";
        const size_t at = t.seen.find(head);
        ASSERT_NE(at, std::string::npos) << t.seen;
        size_t lines = 0;
        // The lines are counted from after the name line, each search starting two bytes on,
        // behind the line end just found.
        for (size_t i = at + head.size(); (i = t.seen.find("\r\n", i)) != std::string::npos; i += 2)
            ++lines;
        EXPECT_LE(lines, size_t(c.rows - 2));
        // In whole numbers, at least 52 of the 58 lines left in the tall window and 19 of the 22
        // in the small one.
        EXPECT_GE(lines, size_t(c.rows - 2) * 9 / 10);  // fitted to the height, not smaller
    }
}

TEST(Show, ADumbTerminalGetsPlainAsciiFittedToItsWidth)
{
    ShowFolder d;
    Pty t;
    pty_start(t, d.path, {"TERM=dumb", "LANG=C", "LC_ALL=C"}, MIP2PCX_BINARY, {"--show", "wall.mip", "wall.png"});
    EXPECT_EQ(pty_wait(t), 0) << t.seen;
    EXPECT_TRUE(all_ascii_without_escapes(t.seen)) << t.seen;
    EXPECT_NE(t.seen.find("wall.mip: MIP 64x64, 4 images\r\n"), std::string::npos) << t.seen;
    // The name lines are measured as well, but at 29 characters they cannot satisfy the lower
    // bound of 40; the picture has to.
    size_t widest = 0, lines = 0;
    for (size_t at = 0, nl; (nl = t.seen.find("\r\n", at)) != std::string::npos; at = nl + 2, ++lines)
        widest = std::max(widest, nl - at);
    EXPECT_LE(widest, 80u);  // the terminal's 80 columns
    EXPECT_GT(widest, 40u);
    EXPECT_GT(lines, 10u);
}

TEST(Show, NotATerminalGetsSymbolsAt80ColumnsOrTheSizeAsked)
{
    ShowFolder d;
    struct Case {
        std::vector<std::string> args;
        // Upper bounds for the picture alone, without its name line.
        size_t most_columns, most_rows;
    } cases[] = {
        {{"--show", "wall.mip"}, 80, 80},
        {{"--show=20x5", "wall.mip"}, 20, 5},
    };
    for (const Case& c : cases) {
        Ran r = d.run(c.args, "TERM=dumb LC_ALL=C ");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        // The name line and at least one line of picture must be there before the lines are read
        // by index.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "wall.mip: MIP 64x64, 4 images");
        EXPECT_LE(lines.size() - 1, c.most_rows);
        size_t widest = 0;
        for (size_t i = 1; i < lines.size(); ++i)
            widest = std::max(widest, lines[i].size());
        EXPECT_LE(widest, c.most_columns) << r.out;
        // At least 60 of 80 columns, or 15 of 20.
        EXPECT_GE(widest, c.most_columns * 3 / 4) << r.out;  // fitted to the width
    }
    // A count below 1 is said as --info says it, and its first image shown.
    write_file(d / "zero.mip", mip_file({.X = 8, .height = 6, .count = 0}, mip_pixels(8, 8, 1, 2)));
    Ran r = d.run({"--show=20x5", "zero.mip"}, "TERM=dumb LC_ALL=C ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out).at(0), "zero.mip: MIP 8x8, 0 images (taken as 1)");
    // Too large for PCX, which a look does not make: the images that have
    // a width are drawn all the same.
    write_file(d / "most.mip", mip_file({.X = 8, .height = 6, .count = 2147483647}, Bytes(95, 3)));
    write_file(d / "wide.mip", mip_file({.X = 70000, .height = 0}, Bytes(140000, 4)));
    const struct {
        const char* name;
        const char* head;
    } large[] = {
        {"most.mip", "most.mip: MIP 8x8, 2147483647 images"},
        {"wide.mip", "wide.mip: MIP 70000x2, 1 image"},
    };
    for (const auto& c : large) {
        r = d.run({"--show=20x5", c.name}, "TERM=dumb LC_ALL=C ");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(lines_of(r.out).at(0), c.head);
        // A name line alone would mean that nothing was drawn.
        EXPECT_GE(lines_of(r.out).size(), 2u) << r.out;
    }
}

// A PCX or PNG picture given where a MIP file is wanted is called what it
// is, in one line, by the conversion and --info (which used to read its
// header as a MIP file's of millions of pixels); --show shows it as the
// picture it is. A header that makes a MIP file is one, whatever its
// first bytes.
TEST(Show, APictureGivenForAMipFileIsCalledOneByEveryModeButAMipHeaderIsStillMip)
{
    ShowFolder d;
    struct Case {
        const char* file;
        const char* kind;
    } cases[] = {{"wall.pcx", "PCX"}, {"wall.png", "PNG"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The conversion and --info share these words; only what stands in front of them differs.
        const std::string why = std::string("a ") + c.kind + " picture, not a MIP file";
        Ran r = d.run({"-o", "x.pcx", c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mip2pcx: " + std::string(c.file) + ": " + why + "\n");
        EXPECT_FALSE(file_exists(d / "x.pcx"));
        r = d.run({"-i", c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  std::string(c.file) + ": " + std::to_string(read_file(d / c.file).size()) + " bytes, " + why + "\n");
        r = d.run({"-i", "--json", c.file});
        Json o;
        ASSERT_TRUE(parse_line(lines_of(r.out).at(0), o)) << r.out;
        EXPECT_EQ(o["kind"].str, c.kind);
        // In JSON the verdict stays the general one, and the kind field says what the file is.
        EXPECT_EQ(o["verdict"].str, "not a MIP picture");
        EXPECT_EQ(o["width"].kind, Json::null);
        r = d.run({"--show=20x5", c.file}, "TERM=dumb LC_ALL=C ");
        EXPECT_EQ(r.status, 0) << r.err;
        // The line is checked only up to the width, because the two pictures differ in height.
        EXPECT_EQ(lines_of(r.out).at(0).rfind(std::string(c.file) + ": " + c.kind + " 64x", 0), 0u) << r.out;
    }
    // The unused first bytes of a good MIP header as a PCX picture begins.
    Bytes mip = mip_file({.X = 8, .height = 6, .count = 1}, mip_pixels(8, 8, 1, 2));
    const uint8_t pcx_like[] = {0x0A, 0x05, 0x01, 0x08};
    // Written over the start of a finished file, so the sizes and the offset stay as they were and
    // still make a good header.
    std::copy(std::begin(pcx_like), std::end(pcx_like), mip.begin());
    write_file(d / "early.mip", mip);
    Ran r = d.run({"-i", "early.mip"});
    EXPECT_EQ(r.out, "early.mip: MIP 8x8, 1 image 8x8, pixels at 36, 100 bytes, needs 100, good\n");
    EXPECT_EQ(d.run({"early.mip"}).status, 0);
    r = d.run({"--show=20x5", "early.mip"}, "TERM=dumb LC_ALL=C ");
    EXPECT_EQ(lines_of(r.out).at(0), "early.mip: MIP 8x8, 1 image") << r.err;
}

TEST(Show, BadFilesAndOddNamesGetTheirLinesAndTheOthersStillShow)
{
    ShowFolder d;
    write_file(d / "junk.mip", Bytes(20, 7));
    // The name now holds the sequence that clears a terminal's screen, which must not reach the
    // output as it is.
    std::rename((d / "wall.png").c_str(), (d / "x\033[2J.png").c_str());
    Ran r = d.run({"--show=30x10", "junk.mip", "gone.png", "x\033[2J.png", "wall.mip"}, "TERM=dumb LC_ALL=C ");
    EXPECT_EQ(r.status, 1);
    // Both bad files are named in the order given, and neither keeps the two pictures after it
    // from being shown.
    EXPECT_EQ(r.err, "mip2pcx: junk.mip: not a MIP picture\nmip2pcx: gone.png: not found\n");
    // The escape character is printed as a question mark, and the rest of the name stays readable.
    EXPECT_NE(r.out.find("x?[2J.png: PNG 64x64\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wall.mip: MIP 64x64, 4 images\n"), std::string::npos) << r.out;
    EXPECT_TRUE(all_ascii_without_escapes(r.out));
    // A MIP file needs the reference picture; a PNG does not.
    std::remove((d / "sunny.pcx").c_str());
    // The MIP file comes first, so this also shows that going without the reference picture does
    // not end the run.
    r = d.run({"--show=30x10", "wall.mip", "x\033[2J.png"}, "TERM=dumb LC_ALL=C ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mip2pcx: no sunny.pcx in the current folder (name another with --palette)\n"
              "mip2pcx: wall.mip: not shown: no reference picture for its colours\n");
    EXPECT_NE(r.out.find("x?[2J.png: PNG 64x64\n"), std::string::npos) << r.out;
}

TEST(Show, UnderAProcessLimitThatLeavesNoThreadsThePictureIsStillDrawn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user whose process limit holds";
    ShowFolder d;
    // The folder is opened to everyone, because the program reads the picture in it after giving
    // up root.
    chmod(d.path.c_str(), 0777);
    const char* program = runnable_by_anyone(MIP2PCX_BINARY);
    // The limit counts threads along with processes. At 1 the program itself uses it up, and at 2
    // at most one thread can be started beside it.
    for (rlim_t limit : {rlim_t(1), rlim_t(2)}) {
        const std::string out = d / "out", err = d / "err";
        pid_t pid = fork();
        if (pid == 0) {
            // Root's process limit is not enforced: the program runs as
            // nobody, whose limit is. The alarm outlives the exec.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // The child reports its own failures as 124, 125 and 126, apart from the 0, 1 and 2
            // the program ends with in these tests, so the parent can tell them from a result.
            if (o < 0 || e < 0 || chdir(d.path.c_str()) != 0)
                _exit(126);
            dup2(o, 1);
            dup2(e, 2);
            struct rlimit rl = {limit, limit};
            // The group goes first, since after setuid the process no longer has the right to
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &rl) != 0)
                _exit(125);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // its checker needs a thread of its own
            setenv("TERM", "xterm-256color", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            alarm(60);
            execl(program, program, "--show=40x10", "wall.pcx", static_cast<char*>(nullptr));
            // Reached only when execl fails, as a successful one does not return.
            _exit(124);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        // Checked before the general test for an exit, so a program that hangs is reported as one
        // and not just as ended by a signal.
        ASSERT_FALSE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGALRM) << limit << ": still drawing after a minute";
        ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws) << ": " << d.text("err");
        if (WEXITSTATUS(ws) >= 124 && WEXITSTATUS(ws) <= 126)
            GTEST_SKIP() << "the program could not be started as nobody";
        EXPECT_EQ(WEXITSTATUS(ws), 0) << limit << ": " << d.text("err");
        EXPECT_EQ(d.text("err"), "") << limit;
        EXPECT_EQ(d.text("out").rfind("wall.pcx: PCX 64x125\n", 0), 0u) << limit << ": " << d.text("out");
        // The sequence for a colour of the 256-colour palette, which shows the picture was drawn
        // in colour and not just named.
        EXPECT_NE(d.text("out").find("\033[38;5;"), std::string::npos) << limit << ": drawn in colour";
    }
}

TEST(Show, EachKindOfPictureShowsFromAPipeToo)
{
    ShowFolder d;
    struct Case {
        const char* file;
        const char* head;
    } cases[] = {
        {"wall.mip", "-: MIP 64x64, 4 images\n"},
        {"wall.pcx", "-: PCX 64x125\n"},
        {"wall.png", "-: PNG 64x64\n"},
    };
    for (const Case& c : cases) {
        // PNG and PCX go in through standard input as well, so their kind must be told from the
        // bytes; the name is only a dash.
        Ran piped = run_program(d.path, {"--show=30x10", "-"}, d.text(c.file), "export TERM=dumb LC_ALL=C; ",
                                MIP2PCX_BINARY, true);
        EXPECT_EQ(piped.status, 0) << c.file << ": " << piped.err;
        EXPECT_EQ(piped.out.substr(0, std::strlen(c.head)), c.head) << c.file;
        // The same look as from the file itself.
        Ran named = d.run({"--show=30x10", c.file}, "export TERM=dumb LC_ALL=C; ");
        // Compared from the first line end on, because the name lines differ: one has the dash and
        // the other the file's name.
        EXPECT_EQ(piped.out.substr(piped.out.find('\n')), named.out.substr(named.out.find('\n'))) << c.file;
    }
}
