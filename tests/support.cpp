/*
 * Makes test input, works out the output that the conversion rules demand, and runs the program in
 * scratch folders so that the two can be compared. A MipShape and pixels become file bytes; judged
 * fills a ConversionState from them, which slow_stack and slow_encode need for the start and the
 * size, and expected_pcx sets their result between a header and the colour table. The process
 * helpers hand the program to /bin/sh as "$0" and turn the wait status into one number.
 */
#include "support.h"

#include <dirent.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "formats/pcx/header.h"
#include "rules.h"

// Lowest byte first whatever the host's order: 33 becomes 21 00 00 00 in hex. The shift works on
// the unsigned value, so -1 gives four FF bytes.
static void put32(Bytes& b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

Bytes mip_header(const MipShape& m)
{
    // Eight bytes and seven 32-bit fields make 36, the length mip_file counts on when it pads.
    Bytes b = {'M', 'I', 'P', 'T', 'E', 'S', 'T', 0};
    for (int32_t v : {m.X, m.height, m.count, 0, m.imgval, 0, m.datapos})
        put32(b, v);
    return b;
}

Bytes mip_file(const MipShape& m, const Bytes& pixels)
{
    Bytes b = mip_header(m);
    // Unsigned arithmetic lets extreme fields wrap instead of overflowing; the result is then cut
    // to a signed 16-bit value. 33 - 0 + 3 is 36, but 32765 - 0 + 3 is 32768 and becomes -32768.
    int start = int16_t(uint16_t(uint32_t(m.datapos) - uint32_t(m.imgval) + 3u));
    // A start below 36, negative ones included, leaves the header whole with the pixels right
    // behind it; a start of 40 adds four filler bytes.
    b.resize(size_t(std::max(start, 36)), 0xAA);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

Verdict judged(const Bytes& mip, bool all, ConversionState& st)
{
    MipFile m;
    // A file shorter than a header gives just the bytes it has; copying a full header would read
    // past its end.
    m.head_len = std::min(mip.size(), mip_header_size);
    std::copy(mip.begin(), mip.begin() + long(m.head_len), m.head);
    m.length = int64_t(mip.size());
    return mip_judge(m, all, st);
}

Bytes mip_pixels(int32_t X, int64_t Y, int count, unsigned seed, int values, int base)
{
    // The C++ standard fixes this engine's raw output but not that of its distributions, so a seed
    // gives the same pixels with any library.
    std::mt19937 rng(seed);
    Bytes b;
    int64_t x = X, y = Y;
    for (int k = 0; k < count; ++k) {
        // The width halves rounding down; the rows halve rounding up, plus one. 64 x 64 is
        // followed by 32 x 33, then 16 x 18.
        if (k) {
            x /= 2;
            y = (y + 1) / 2 + 1;
        }
        for (int64_t i = 0; i < x * y; ++i)
            b.push_back(uint8_t(base + int(rng() % unsigned(values))));
    }
    return b;
}

Pcx decode_pcx(const Bytes& f)
{
    Pcx p;
    // A 128-byte header, then at the end the marker and its 768-byte table. Checking the length
    // first keeps the fixed offsets below inside the file.
    if (f.size() < 128 + 769)
        return p.error = "too short", p;
    p.header.assign(f.begin(), f.begin() + 128);
    auto u16 = [&](size_t o) { return int64_t(f[o]) | int64_t(f[o + 1]) << 8; };
    // The fields hold the last column and row, so a stored 63 means 64.
    p.X = u16(8) + 1;
    p.Z = u16(10) + 1;
    if (u16(66) != p.X)
        return p.error = "bytes per line differ from the width", p;
    if (f[f.size() - 769] != 12)
        return p.error = "no colour table marker", p;
    p.table.assign(f.end() - 768, f.end());
    const char* why = "";
    if (!rules_decode(f.data() + 128, f.size() - 128 - 769, p.X, p.Z, p.pixels, why))
        p.error = why;
    return p;
}

Bytes slow_stack(const Bytes& mip, const ConversionState& st)
{
    // A start beyond the end leaves an empty range instead of a pointer outside the bytes.
    const size_t start = std::min(mip.size(), size_t(st.start));
    return rules_stack(mip.data() + start, mip.size() - start, st);
}

Bytes expected_pcx(const Bytes& mip, bool all, const Bytes& table)
{
    ConversionState st;
    // Called for the state it fills; the verdict is dropped, so callers such as converted_from
    // rule out a bad file themselves.
    judged(mip, all, st);
    Bytes file(pcx_header_size);
    make_header(file.data(), st.X, st.Z);
    const Bytes rows = slow_encode(slow_stack(mip, st), st.X, st.Z);
    file.insert(file.end(), rows.begin(), rows.end());
    file.push_back(colour_table_marker);
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

::testing::AssertionResult converted_from(const Bytes& pcx, const Bytes& mip, bool all, const Bytes& table)
{
    ConversionState st;
    const Verdict v = judged(mip, all, st);
    if (v == Verdict::not_mip || v == Verdict::too_large)
        return ::testing::AssertionFailure() << "the MIP file is bad";
    Pcx p = decode_pcx(pcx);
    if (!p.error.empty())
        return ::testing::AssertionFailure() << "the picture does not decode: " << p.error;
    if (p.X != st.X || p.Z != st.Z)
        return ::testing::AssertionFailure() << "size " << p.X << " x " << p.Z;
    if (p.pixels != slow_stack(mip, st))
        return ::testing::AssertionFailure() << "the pixels differ";
    if (p.table != table)
        return ::testing::AssertionFailure() << "the colour table differs";
    // The same pixels can be run-length coded in more than one way, so this last comparison
    // catches what the decoded ones above let through.
    if (pcx != expected_pcx(mip, all, table))
        return ::testing::AssertionFailure() << "the bytes differ from the rules' file";
    return ::testing::AssertionSuccess();
}

Bytes slow_encode(const Bytes& in, int64_t X, int64_t Z)
{
    // Reading past the stacked pixels yields -1, which no pixel value can be.
    return rules_encode([&](int64_t s) -> int { return s < int64_t(in.size()) ? in[size_t(s)] : -1; }, X, Z);
}

static bool keep(Sink& s)
{
    auto& c = *static_cast<Collect*>(s.owner);
    c.bytes.insert(c.bytes.end(), s.buf, s.buf + s.used);
    // The bytes are copied out by now, so the buffer can be filled again from its beginning.
    s.used = 0;
    return true;
}

void collect(Collect& c, size_t cap)
{
    c.room.resize(cap);
    c.bytes.clear();
    // The sink points into c.room and at c itself: c must stay where it is, and room keep its
    // size, while the sink is in use.
    c.s = Sink{c.room.data(), cap, 0, keep, &c};
}

const Bytes& collected(Collect& c)
{
    drain(c.s);
    return c.bytes;
}

std::FILE* stream_of(const Bytes& b)
{
    std::FILE* f = std::tmpfile();
    if (!f || (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()))
        throw std::runtime_error("cannot make a temporary file");
    // Without this a reader would begin at the end, where the writing stopped.
    std::rewind(f);
    return f;
}

// Folders and processes are Linux's: the core's tests also run in the
// Windows build, without them.
#ifndef _WIN32
// Files and folders get the modes of the usual umask whatever the caller's:
// some tests hand them to another user, or compare their modes.
[[maybe_unused]] static const mode_t caller_umask = umask(022);

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/mip2pcx-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("cannot make a temporary folder");
    path = tmpl;
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf '" + path + "'";
    // A destructor must not throw, so a failed removal is just reported.
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

void write_file(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The base class has made the folder and the member initializer the table before this body runs.
PictureFolder::PictureFolder() { write_file(*this / "sunny.pcx", reference_picture(table)); }

Bytes PictureFolder::mip(const std::string& name, const MipShape& m, unsigned seed) const
{
    // The header's height is two less than the rows of the first image, and a count of zero or
    // less still gets one image. The four colours are 189 to 192; 192 is the first value PCX has
    // to store behind a count byte.
    Bytes b = mip_file(m, mip_pixels(m.X, m.height + 2, std::max(m.count, 1), seed, 4, 189));
    write_file(*this / name, b);
    return b;
}

std::string PictureFolder::text(const std::string& name) const
{
    Bytes b = read_file(*this / name);
    return std::string(b.begin(), b.end());
}

std::string make_locale(const std::string& dir, const std::string& charmap)
{
    const std::string name = "C." + charmap;
    const std::string made = "localedef -i C -f " + charmap + " '" + dir + "/" + name + "' >/dev/null 2>&1";
    return std::system(made.c_str()) == 0 ? name : "";
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare whole lists. A folder that cannot be
    // opened gives an empty one.
    std::sort(names.begin(), names.end());
    return names;
}
#endif

Bytes test_table()
{
    Bytes t(768);
    // The sum is cut to a byte: entry 100 is 700 + 33 = 733, stored as 221.
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint8_t(i * 7 + i / 3);
    return t;
}

Bytes reference_picture(const Bytes& table, size_t before)
{
    Bytes b(before, 0x55);
    if (before > 0)
        b.back() = 12;  // the marker, as in a 256-colour PCX
    b.insert(b.end(), table.begin(), table.end());
    return b;
}

static std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#ifndef _WIN32
Ran run_program(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                const std::string& shell_prefix, const char* binary, bool piped)
{
    // The three stream files live in a folder of their own, so they do not show up among the files
    // in `dir`.
    TempDir io;
    write_file(io / "in", Bytes(input.begin(), input.end()));
    // exec puts the program in the shell's place, so a signal that kills it reaches waitpid
    // directly. The prefix is pasted in as it stands and must bring its own separator, as in
    // "export LANG=C;".
    std::string cmd = shell_prefix + (piped ? " cat '" + io / "in" + "' | \"$0\"" : " exec \"$0\"");
    for (size_t i = 0; i < args.size(); ++i)
        cmd += " \"${" + std::to_string(i + 1) + "}\"";
    cmd += (piped ? "" : " <'" + io / "in" + "'") + " >'" + io / "out" + "' 2>'" + io / "err" + "'";
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, which skips the parent's atexit handlers and does not
        // flush its copied stdio buffers a second time.
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<const char*> argv = {"/bin/sh", "-c", cmd.c_str(), binary};
        for (auto& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv("/bin/sh", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    Ran r;
    // The shell's own convention: death by signal 11 gives 139.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(io / "out");
    r.err = slurp(io / "err");
    return r;
}

Ran PictureFolder::run(const std::vector<std::string>& args, const std::string& prefix) const
{
    return run_program(path, args, "", prefix);
}

// Up to 5000 rounds with a 1 ms sleep, so a stuck program cannot hang the script. An open file
// counts when its name in the current folder begins with # or a dot; one on wall.mip does not.
const std::string until_output_open =
    "for i in $(seq 5000); do\n"
    "  ls -l /proc/$p/fd 2>/dev/null | grep -q -- \"-> $PWD/[#.]\" && break\n"
    "  kill -0 $p 2>/dev/null || break\n"
    "  sleep 0.001\n"
    "done\n";

int run_script(const std::string& dir, const std::string& script, const char* binary)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execl("/bin/sh", "/bin/sh", "-c", script.c_str(), binary, static_cast<char*>(nullptr));
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

const char* runnable_by_anyone(const char* binary)
{
    static std::map<std::string, std::string> copies;
    static std::string dir;
    // A map's elements stay put when others are added, so the pointers returned earlier remain
    // valid. An entry left empty by a throw below is tried again on the next call.
    std::string& copy = copies[binary];
    if (!copy.empty())
        return copy.c_str();
    if (dir.empty()) {
        char tmpl[] = "/tmp/mip2pcx-programs-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("cannot make a folder for the programs");
        dir = tmpl;
        // mkdtemp opens the folder to its owner alone; other users need to pass through it.
        chmod(dir.c_str(), 0755);
        // Registered after both statics were constructed, so it runs before they are destroyed.
        std::atexit([] {
            for (const auto& [from, to] : copies)
                std::remove(to.c_str());
            rmdir(dir.c_str());
        });
    }
    // Without a slash rfind gives npos, and npos + 1 is 0: the whole name is taken.
    const std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
    copy = dir + "/" + name;
    write_file(copy, read_file(binary));
    chmod(copy.c_str(), 0755);
    return copy.c_str();
}
#endif

std::vector<std::string> signals_in(const std::string& record_file)
{
    std::vector<std::string> lines, out;
    std::istringstream in(slurp(record_file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    for (size_t i = 0; i < lines.size();) {
        size_t j = i;
        while (j + 1 < lines.size() && lines[j] == lines[i] && lines[j].rfind("tone ", 0) == 0 &&
               lines[j + 1] == "wait 5 ms")
            j += 2;
        // Forty lines are twenty tone and wait pairs. A longer run gives up one line at a time
        // until forty remain: 21 pairs at 800 Hz come out as "tone 800", "wait 5 ms", "ring 800".
        if (j - i == 40 && j < lines.size() && lines[j] == "off") {
            out.push_back("ring " + lines[i].substr(5));
            i = j + 1;
        } else {
            out.push_back(lines[i]);
            ++i;
        }
    }
    return out;
}
