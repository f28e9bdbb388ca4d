// Times mip2pcx against the floor of copying the same bytes, side by side
// in one run, on workloads made here from a seed, and prints a table, the
// ratios to `cat` and `cp -r` with their goals, and instructions per pixel.
// The shapes of picture users meet are each timed beside the floor of one
// conversion (mip2pcx-floor: read the MIP file whole, write the PCX file's
// byte count), on all cores, on two, and among busy processes of its own;
// and beside the same floor linked with the C++ library, as a C++ program
// of the system's is (mip2pcx-floor-cxx), which shows what loading that
// library alone costs.
//
//   mip2pcx-bench [--runs N] [--seed S] [--program PATH] [--before PATH]
//                 [--quick] [--no-callgrind] [--floor-only] [--all-conditions]
//                 [--back-only] [--keep]
//
// --floor-only times those shapes alone; --all-conditions times each of
// them on all cores, on two and loaded, not only as its goal names.
// --keep leaves the workloads' files where the run made them, for a
// profiler. --back-only times the way back alone: pcx2mip of the typical 4096²
// texture's multi-image picture, as PCX and as PNG, and the pcx2mip beside
// --before's build.
// Each tool runs as a whole process, its output going to a new file, the
// runs of all tools taking turns so that a machine that speeds up or slows
// down during the run does not favour one of them. --before times another
// build of mip2pcx beside this one. --quick leaves out the largest
// picture. The dialogue's phases, which go through the scratch file, and
// the PNG writer with its compression settings are timed in this process. Instructions are counted by callgrind: of the
// whole mip2pcx process per workload, and of the encoder alone with each of
// its paths forced, run by this program (--encode PATH RAW X Z).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "formats/mip/stack.h"
#include "formats/pcx/bands.h"
#include "formats/png/write.h"

namespace {

using Bytes = std::vector<uint8_t>;

// xorshift64*: the same workloads from the same seed on every machine.
struct Random {
    uint64_t s;
    uint8_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return uint8_t((s * 0x2545F4914F6CDD1Dull) >> 56);
    }
};

enum class Content { noise, flat, typical, game };

// A game texture's pixel: tiles of 16 × 16, a fifth of them flat patches
// (one colour, a stray pixel now and then), the others detail in one ramp
// of 16 shades, lone pixels and pairs, a quarter of the ramps 192 and up.
uint8_t game_pixel(int64_t i, int64_t j, uint8_t prev, Random& r)
{
    uint64_t h = uint64_t(i / 16) * 0x9E3779B97F4A7C15ull ^ uint64_t(j / 16) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    const uint8_t ramp = uint8_t((h >> 8) % 16 * 16);
    if (h % 5 == 0)
        return r.next() < 8 ? uint8_t(ramp + r.next() % 16) : uint8_t(ramp + 8);
    return r.next() < 90 ? prev : uint8_t(ramp + r.next() % 16);
}

// The pixels of a MIP file's images: X wide, Y rows in the first.
Bytes picture(int32_t X, int32_t Y, int images, Content c, Random& r)
{
    Bytes b;
    int64_t x = X, y = Y;
    for (int k = 0; k < images; ++k) {
        if (k) {
            x /= 2;
            y = (y + 1) / 2 + 1;
        }
        uint8_t prev = 0;
        for (int64_t j = 0; j < y; ++j)
            for (int64_t i = 0; i < x; ++i) {
                uint8_t v;
                if (c == Content::noise) {
                    v = r.next();
                } else if (c == Content::game) {
                    v = game_pixel(i, j, prev, r);
                } else if (c == Content::flat) {
                    // Flat-shaded faces: a colour per 64-pixel tile, a few shades.
                    v = uint8_t(((i * 64 / x) * 7 + (j * 64 / y) * 13) % 48 + 160 + (i % 61 == 0));
                } else {
                    // Short runs, many values of 192 and more.
                    v = (r.next() & 1) ? prev : uint8_t(100 + r.next() % 156);
                }
                b.push_back(v);
                prev = v;
            }
    }
    return b;
}

// X wide, X rows in the first, four images.
Bytes pixels(int32_t X, Content c, Random& r) { return picture(X, X, 4, c, r); }

void put32(Bytes& b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

Bytes mip_header(int32_t X, int32_t Y, int images)
{
    Bytes b = {'B', 'E', 'N', 'C', 'H', 0, 0, 0};
    for (int32_t v : {X, Y - 2, images, 0, 0, 0, 33})  // pixels at 36
        put32(b, v);
    return b;
}

Bytes mip_file(int32_t X, int32_t Y, int images, const Bytes& px)
{
    Bytes b = mip_header(X, Y, images);
    b.insert(b.end(), px.begin(), px.end());
    return b;
}

Bytes mip_file(int32_t X, const Bytes& px) { return mip_file(X, X, 4, px); }

void write_file(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The stacked picture of a MIP file, as the encoder alone gets it.
Bytes stacked(const Bytes& mip, ConversionState& st)
{
    MipFile m;
    m.head_len = mip_header_size;
    std::memcpy(m.head, mip.data(), mip_header_size);
    mip_judge(m, true, st);
    Source src = memory_source(mip.data() + st.start, mip.size() - size_t(st.start));
    Stacker s;
    stack_begin(s, src, st);
    Bytes out, spare(size_t(st.X));
    while (const uint8_t* row = stack_row(s, spare.data()))
        out.insert(out.end(), row, row + st.X);
    return out;
}

struct Tool {
    std::string name;
    std::vector<std::string> argv;
    std::string out;     // standard output goes here, or ""
    std::string remove;  // removed before each run (a file, or a folder's *.pcx)
    std::vector<double> seconds = {};
    long peak_kb = 0;
    std::string cpus = "";  // the cores it may run on, as taskset -c takes them, or ""
};

Tool tool(std::string name, std::vector<std::string> argv, std::string out, std::string remove)
{
    return Tool{std::move(name), std::move(argv), std::move(out), std::move(remove)};
}

std::string dir;

void remove_outputs(const std::string& what)
{
    if (what.empty())
        return;
    std::string cmd = "rm -rf " + what;
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
}

// Runs the tool from a launcher, this program started anew, whose memory
// is small: a child's peak resident memory counts what it inherited, so a
// tool forked straight from here would seem to need this program's buffers.
void run(Tool& t)
{
    remove_outputs(t.remove);
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<std::string> args = {
            "/proc/self/exe", "--launch", std::to_string(fds[1]), dir, t.out, t.cpus.empty() ? "-" : t.cpus};
        args.insert(args.end(), t.argv.begin(), t.argv.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char line[128] = {};
    ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
    if (n <= 0 || std::sscanf(line, "%lf %ld %d", &seconds, &peak_kb, &status) != 3 || status != 0)
        std::fprintf(stderr, "%s failed (status %d)\n", t.name.c_str(), status);
    t.seconds.push_back(seconds);
    t.peak_kb = std::max(t.peak_kb, peak_kb);
}

// Sets the cores this process and its children may run on from a list
// such as "0,1" or "0-3".
bool pin(const char* list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = list; *p;) {
        char* end = nullptr;
        long a = std::strtol(p, &end, 10), b = a;
        if (end == p)
            return false;
        if (*end == '-')
            b = std::strtol(end + 1, &end, 10);
        for (long c = a; c <= b && c < CPU_SETSIZE; ++c)
            CPU_SET(int(c), &set);
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return false;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The launcher: --launch FD DIR OUT CPUS PROGRAM ARGS... runs the program in
// DIR, its standard output to OUT (or nowhere), on the cores CPUS (or - for
// all), and writes to FD its time, peak resident memory in KiB and exit status.
int launch(char** argv)
{
    int fd = std::atoi(argv[2]);
    const char* in_dir = argv[3];
    const char* out = argv[4];
    if (std::strcmp(argv[5], "-") != 0 && !pin(argv[5])) {
        dprintf(fd, "0 0 125\n");
        return 0;
    }
    char** prog = argv + 6;
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(in_dir) != 0)
            _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        dup2(*out ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666) : null, 1);
        execvp(prog[0], prog);
        _exit(127);
    }
    int ws = 0;
    rusage ru{};
    wait4(pid, &ws, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    dprintf(fd, "%.9f %ld %d\n", s, ru.ru_maxrss, WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool on_path(const std::string& cmd)
{
    std::string q = "command -v " + cmd + " >/dev/null 2>&1";
    return std::system(q.c_str()) == 0;
}

// One line of the table; `base` is mip2pcx's time on the workload.
void print_row(const char* workload, const std::string& tool, double seconds, double pixel_mb, long peak_kb,
               double base, int files = 0)
{
    char speed[32], peak[32];
    if (files)
        std::snprintf(speed, sizeof speed, "%.3f ms/file", seconds * 1e3 / files);
    else
        std::snprintf(speed, sizeof speed, "%.0f MB/s", pixel_mb / seconds);
    if (peak_kb)
        std::snprintf(peak, sizeof peak, "%.1f", peak_kb / 1024.0);
    else
        std::snprintf(peak, sizeof peak, "-");
    std::printf("| %s | %s | %.1f | %s | %.1f | %s | %.2f |\n", workload, tool.c_str(), seconds * 1e3, speed, pixel_mb,
                peak, seconds / base);
}

void print_tools(const char* workload, const std::vector<Tool>& tools, double pixel_mb, int files = 0)
{
    const double base = median(tools[0].seconds);
    for (const Tool& t : tools)
        print_row(workload, t.name, median(t.seconds), pixel_mb, t.peak_kb, base, files);
}

// The dialogue's phases, as it runs them: stacking into the scratch file,
// header, encoding, colour table (from the folder's reference picture). With
// `shown`, the progress lines go, formatted, to /dev/null, as they would to
// the screen.
double phases(const std::string& mip, bool shown)
{
    static std::FILE* screen = std::fopen("/dev/null", "w");
    auto show = [](void*, int percent) { std::fprintf(screen, "\r %d%% ", percent); };
    Progress p = shown ? Progress{show, nullptr} : Progress{};
    std::remove("phases.pcx");
    auto begin = std::chrono::steady_clock::now();
    MipFile in;
    ConversionState st;
    bool ok = mip_open(in, mip) && mip_judge(in, true, st) == Verdict::good;
    TwoPass t;
    t.st = &st;
    t.mip = mip;
    t.scratch = "convert.bin";
    t.pcx = "phases.pcx";
    ok = ok && pass_stack(t, in, p) && pass_header(t) && pass_encode(t, p) && pass_table(t);
    pass_end(t);
    mip_close(in);
    if (!ok)
        std::fprintf(stderr, "the dialogue's phases failed\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The PNG writer called directly, from the MIP file to a new file through
// the program's file source and sink, with the compression `how`; the
// seconds, and the output's size in `bytes`.
double png_core(const std::string& mip, const uint8_t* table, const PngCompression& how, long& bytes)
{
    std::string png = dir + "/core.png";
    std::remove(png.c_str());
    auto begin = std::chrono::steady_clock::now();
    MipFile in;
    Stream out;
    ConversionState st;
    mip_open(in, mip);
    mip_judge(in, true, st);
    FileSource src;
    source_open(src, mip_fd(in), uint64_t(st.start));
    FileSink sink;
    create_new(out, png);
    sink_open(sink, fileno(out.f), worth_a_writer(st));
    if (!write_png(src.s, sink.s, st, table, {}, nullptr, how))
        std::fprintf(stderr, "the PNG writer failed\n");
    sink_close(sink);
    source_close(src);
    close_stream(out);
    mip_close(in);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    struct stat sb {};
    bytes = stat(png.c_str(), &sb) == 0 ? long(sb.st_size) : 0;
    return seconds;
}

// Instructions counted by callgrind for a command run in `in_dir`; with
// `only`, those inside the functions matching it. 0 when it could not run.
double instructions(const std::string& in_dir, const std::vector<std::string>& cmd, const std::string& only = "")
{
    std::string line = "cd '" + in_dir + "' && valgrind --tool=callgrind --callgrind-out-file=/dev/null";
    if (!only.empty())
        line += " --collect-atstart=no '--toggle-collect=" + only + "'";
    for (const std::string& a : cmd)
        line += " '" + a + "'";
    line += " 2>&1 >/dev/null | grep 'Collected :'";
    std::FILE* p = popen(line.c_str(), "r");
    if (!p)
        return 0;
    char buf[256] = {};
    double n = 0;
    if (std::fgets(buf, sizeof buf, p)) {
        const char* c = std::strstr(buf, "Collected :");
        if (c)
            n = std::strtod(c + 11, nullptr);
    }
    pclose(p);
    return n;
}

const struct {
    const char* name;
    RowPath path;
} row_paths[] = {{"best", RowPath::best},   {"portable", RowPath::portable}, {"ssse3", RowPath::ssse3},
                 {"mixed", RowPath::mixed}, {"avx2", RowPath::avx2},         {"avx512", RowPath::avx512}};

// --encode PATH RAW X Z: encodes the stacked picture in RAW with one
// encoder path forced, in this thread, into memory.
int encode_only(char** argv)
{
    RowPath path = RowPath::best;
    for (auto e : row_paths)
        if (std::strcmp(argv[2], e.name) == 0)
            path = e.path;
    const RowEncoder encoder = row_encoder(path);
    if (!encoder)
        return 2;
    std::ifstream f(argv[3], std::ios::binary);
    Bytes raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ConversionState st;
    st.X = std::atoi(argv[4]);
    st.Z = std::atoll(argv[5]);
    Source in = memory_source(raw.data(), raw.size());
    Bytes code(size_t(1) << 20);
    Sink out{code.data(), code.size(), 0, [](Sink& s) {
                 s.used = 0;
                 return true;
             }};
    auto next_row = [&in, X = size_t(st.X)](uint8_t* spare, size_t& got) { return take(in, X, spare, got); };
    RowFeed feed{[](void* ctx, uint8_t* spare, size_t& got) {
                     return (*static_cast<decltype(next_row)*>(ctx))(spare, got);
                 },
                 &next_row};
    return encode_rows(feed, st.X, st.Z, out, {}, EncodePlan{.encoder = encoder}) ? 0 : 1;
}

struct Goal {
    std::string what;
    double ratio, goal;
};

// The partner of a build of mip2pcx: pcx2mip beside it, or "".
std::string partner(const std::string& mip2pcx)
{
    const size_t slash = mip2pcx.rfind('/');
    const std::string p = (slash == std::string::npos ? std::string("./") : mip2pcx.substr(0, slash + 1)) + "pcx2mip";
    // Absolute: the tools run in the workload's folder.
    char* full = access(p.c_str(), X_OK) == 0 ? realpath(p.c_str(), nullptr) : nullptr;
    std::string r = full ? full : "";
    std::free(full);
    return r;
}

// The way back: pcx2mip of the multi-image picture of dir's in.mip into a
// copy of it, against cat copying the MIP file it writes (and the pcx2mip
// beside --before, taking turns).
void way_back(const char* workload, const std::string& program, const std::string& before, int runs, double mb,
              std::vector<Goal>& goals, std::vector<Goal>& before_goals)
{
    std::string make = "cd '" + dir + "' && '" + program + "' -m -q -f -o back.pcx in.mip && '" + PCX2MIP_BINARY +
                       "' -q -f -t in.mip -o kept.mip back.pcx";
    if (std::system(make.c_str()) != 0)
        std::fprintf(stderr, "could not make the picture for pcx2mip\n");
    const std::string old = before.empty() ? "" : partner(before);
    std::vector<Tool> back;
    back.push_back(tool("pcx2mip (multi-image picture)",
                        {PCX2MIP_BINARY, "-q", "-t", "in.mip", "-o", "back.mip", "back.pcx"}, "", dir + "/back.mip"));
    back.push_back(tool("cat (copy of its output)", {"cat", "kept.mip"}, dir + "/copy.mip", dir + "/copy.mip"));
    if (!old.empty())
        back.push_back(tool("before: pcx2mip (multi-image picture)",
                            {old, "-q", "-t", "in.mip", "-o", "old.mip", "back.pcx"}, "", dir + "/old.mip"));
    for (int r = 0; r < runs; ++r)
        for (Tool& t : back)
            run(t);
    print_tools(workload, back, mb);
    const double cat = median(back[1].seconds);
    goals.push_back({"pcx2mip on typical 4096² ÷ cat of its output", median(back[0].seconds) / cat, 2});
    if (!old.empty())
        before_goals.push_back({"pcx2mip on typical 4096² ÷ cat of its output", median(back[2].seconds) / cat, 2});
}

// The way back from PNG: pcx2mip of the indexed PNG that mip2pcx writes of
// dir's in.mip (every image), against pcx2mip of the same picture as PCX,
// and the pcx2mip beside --before on the PNG, taking turns.
void png_way_back(const char* workload, const std::string& program, const std::string& before, int runs, double mb,
                  std::vector<Goal>& goals, std::vector<Goal>& before_goals)
{
    std::string make = "cd '" + dir + "' && '" + program + "' -m -q -f -o back.pcx in.mip && '" + program +
                       "' -m -q -f --format=png -o back.png in.mip";
    if (std::system(make.c_str()) != 0)
        std::fprintf(stderr, "could not make the PNG picture for pcx2mip\n");
    const std::string old = before.empty() ? "" : partner(before);
    std::vector<Tool> back;
    back.push_back(tool("pcx2mip (multi-image picture as indexed PNG)",
                        {PCX2MIP_BINARY, "-q", "-t", "in.mip", "-o", "png.mip", "back.png"}, "", dir + "/png.mip"));
    back.push_back(tool("pcx2mip (the same picture as PCX)",
                        {PCX2MIP_BINARY, "-q", "-t", "in.mip", "-o", "pcx.mip", "back.pcx"}, "", dir + "/pcx.mip"));
    if (!old.empty())
        back.push_back(tool("before: pcx2mip (multi-image picture as indexed PNG)",
                            {old, "-q", "-t", "in.mip", "-o", "oldpng.mip", "back.png"}, "", dir + "/oldpng.mip"));
    for (int r = 0; r < runs; ++r)
        for (Tool& t : back)
            run(t);
    print_tools(workload, back, mb);
    const char* name = "pcx2mip, the same picture as indexed PNG ÷ the PCX's way back";
    const double pcx = median(back[1].seconds);
    goals.push_back({name, median(back[0].seconds) / pcx, 2.5});
    if (!old.empty())
        before_goals.push_back({name, median(back[2].seconds) / pcx, 2.5});
}

// The smaller images made anew: pcx2mip of a picture of the first image
// alone, against the same keeping the template's smaller images
// (--keep-smaller), on typical 4096² and 16384² textures, with the
// pcx2mip beside --before taking turns. Goals: made anew at most twice the
// time of keeping them, and a 16384² first image in at most 16 MiB. Its
// own copy of the generator: the workloads after it stay as they were.
void smaller_made_anew(const std::string& program, const std::string& before, int runs, Random rnd,
                       std::vector<Goal>& goals, std::vector<Goal>& before_goals)
{
    const std::string old = before.empty() ? "" : partner(before);
    for (const int32_t side : {4096, 16384}) {
        const std::string name = side == 4096 ? "first image alone, typical 4096²"
                                              : "first image alone, typical 16384²";
        write_file(dir + "/anew.mip", mip_file(side, pixels(side, Content::typical, rnd)));
        const std::string make = "cd '" + dir + "' && '" + program + "' -s -q -f -o first.pcx anew.mip";
        if (std::system(make.c_str()) != 0)
            std::fprintf(stderr, "could not make the first image's picture for pcx2mip\n");
        auto back = [&](const std::string& label, const std::string& pcx2mip, const std::string& out, bool keep) {
            std::vector<std::string> argv = {pcx2mip, "-q", "-t", "anew.mip", "-o", out};
            if (keep)
                argv.push_back("--keep-smaller");
            argv.push_back("first.pcx");
            return tool(label, argv, "", dir + "/" + out);
        };
        std::vector<Tool> t;
        t.push_back(back("pcx2mip, smaller images made anew", PCX2MIP_BINARY, "anew-out.mip", false));
        t.push_back(back("pcx2mip --keep-smaller", PCX2MIP_BINARY, "kept-out.mip", true));
        if (!old.empty()) {
            t.push_back(back("before: pcx2mip, smaller images made anew", old, "old-anew.mip", false));
            t.push_back(back("before: pcx2mip --keep-smaller", old, "old-kept.mip", true));
        }
        const int n = side == 4096 ? runs : std::min(runs, 3);
        for (int r = 0; r < n; ++r)
            for (Tool& x : t)
                run(x);
        print_tools(name.c_str(), t, double(side) * side / 1e6);
        goals.push_back({name + ": made anew ÷ --keep-smaller", median(t[0].seconds) / median(t[1].seconds), 2});
        if (!old.empty())
            before_goals.push_back({name + ": made anew ÷ --keep-smaller", median(t[2].seconds) / median(t[3].seconds),
                                    2});
        if (side == 16384) {
            goals.push_back({name + ", made anew: peak RSS MiB", double(t[0].peak_kb) / 1024, 16});
            if (!old.empty())
                before_goals.push_back({name + ", made anew: peak RSS MiB", double(t[2].peak_kb) / 1024, 16});
        }
        for (const char* f : {"anew.mip", "first.pcx", "anew-out.mip", "kept-out.mip", "old-anew.mip", "old-kept.mip"})
            std::remove((dir + "/" + f).c_str());
    }
}

// Memory flat with the count of files: 20,000 MIP files of 16² named on
// one command line, converted by mip2pcx, and their pictures put back by
// pcx2mip into an output folder, at -j 1 and -j 6, with the builds of
// --before beside them. Each program's peak resident memory (the most of
// its runs) against the limit of every picture, 16 MiB.
void many_files_memory(const std::string& program, const std::string& before, int runs, std::vector<Goal>& goals,
                       std::vector<Goal>& before_goals)
{
    const int count = 20000;
    const std::string top = dir, many = dir + "/many";
    mkdir(many.c_str(), 0777);
    Random r{99};
    Bytes sunny(128, 0);
    sunny.push_back(12);
    for (int i = 0; i < 768; ++i)
        sunny.push_back(r.next());
    write_file(many + "/SUNNY.PCX", sunny);  // not one of the *.pcx pictures
    std::vector<std::string> mips, pcxs;
    for (int i = 0; i < count; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "f%05d", i);
        write_file(many + "/" + n + ".mip", mip_file(16, pixels(16, Content::typical, r)));
        mips.push_back(n + std::string(".mip"));
        pcxs.push_back(n + std::string(".pcx"));
    }
    const std::string old = before.empty() ? "" : partner(before);
    struct Pair {
        Tool to, back;
    };
    std::vector<Pair> pairs;
    auto add = [&](const std::string& label, const std::string& to, const std::string& back, const char* jobs) {
        Pair p{tool(label + "mip2pcx -j " + jobs, {to, "-q", "-j", jobs}, "", many + "/f*.pcx"),
               tool(label + "pcx2mip -d out -j " + jobs, {back, "-q", "-d", "out", "-j", jobs}, "", many + "/out")};
        p.to.argv.insert(p.to.argv.end(), mips.begin(), mips.end());
        p.back.argv.insert(p.back.argv.end(), pcxs.begin(), pcxs.end());
        pairs.push_back(std::move(p));
    };
    for (const char* jobs : {"1", "6"}) {
        add("", program, PCX2MIP_BINARY, jobs);
        if (!before.empty() && !old.empty())
            add("before: ", before, old, jobs);
    }
    dir = many;
    // Each mip2pcx run makes the pictures the pcx2mip after it reads.
    for (int k = 0; k < std::min(runs, 2); ++k)
        for (Pair& p : pairs) {
            run(p.to);
            run(p.back);
        }
    dir = top;
    std::vector<Tool> rows;
    for (const Pair& p : pairs) {
        rows.push_back(p.to);
        rows.push_back(p.back);
    }
    print_tools("20,000 files in one call: peak memory", rows, count * 360 / 1e6, count);
    for (const Pair& p : pairs)
        for (const Tool* t : {&p.to, &p.back}) {
            const bool old_one = t->name.rfind("before: ", 0) == 0;
            (old_one ? before_goals : goals)
                .push_back({"20,000 files in one call: peak memory, " + t->name.substr(old_one ? 8 : 0) + " (MiB)",
                            t->peak_kb / 1024.0, 16});
        }
    remove_outputs("'" + many + "'");
}

// The load average over the last minute, and the processes runnable now.
std::string load_now()
{
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen, running;
    f >> one >> five >> fifteen >> running;
    return one + " (" + running.substr(0, running.find('/')) + " runnable)";
}

// A busy machine: n processes that spin until they are ended, this program
// ends, or `seconds` have passed, whichever comes first.
std::vector<pid_t> start_load(unsigned n, unsigned seconds)
{
    std::vector<pid_t> pids;
    const pid_t parent = getpid();
    std::fflush(stdout);
    for (unsigned i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            alarm(seconds);
            volatile uint64_t spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void stop_load(std::vector<pid_t>& pids)
{
    for (pid_t p : pids)
        kill(p, SIGKILL);
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    pids.clear();
}

struct Condition {
    std::string name;  // "" for all cores of a machine left as it is
    std::string cpus;  // as taskset -c takes them, or ""
    bool loaded;       // with one busy process per core beside
};

const Condition all_cores{"", "", false}, two_cores{"on 2 cores", "0,1", false},
    loaded{"loaded (a busy process per core)", "", true};

// One workload against its floor, under one condition: medians in seconds,
// 0 for a tool not run; a goal of 0 is none.
struct FloorRow {
    std::string workload, floor_name;
    double mine, floor, cat, before, goal;
    double floor_cxx;  // the floor as a C++ program, 0 if not run
    std::string load;
    bool goal_cxx = false;  // the goal is against the C++ floor (start-up, small pictures)
};

uint64_t size_of(const std::string& path)
{
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
}

// Runs mip2pcx (tools[0]), its floor (tools[1]), cat (tools[cat], if not
// 0), the floor as a C++ program (tools[cxx], if not 0) and the build
// before (tools[before], if not 0) in turns under a condition, after one
// round unmeasured, prints their rows and keeps the ratios. A "SIZE" in a
// floor's arguments becomes the byte count of mip2pcx's output `output`,
// as the round unmeasured left it.
void against_floor(const std::string& workload, std::vector<Tool> tools, size_t cat, size_t cxx, size_t before,
                   const std::string& output, int runs, double pixel_mb, int files, double goal, const Condition& c,
                   std::vector<FloorRow>& rows)
{
    for (Tool& t : tools) {
        t.cpus = c.cpus;
        if (&t != &tools[0] && !output.empty())
            for (std::string& a : t.argv)
                if (a == "SIZE")
                    a = std::to_string(size_of(output));
        run(t);
        t.seconds.clear();
        t.peak_kb = 0;
    }
    std::vector<pid_t> load;
    if (c.loaded)
        load = start_load(std::max(1u, std::thread::hardware_concurrency()), 300);
    for (int r = 0; r < runs; ++r)
        for (Tool& t : tools)
            run(t);
    const std::string avg = load_now();
    stop_load(load);
    const std::string name = workload + (c.name.empty() ? "" : ", " + c.name);
    print_tools(name.c_str(), tools, pixel_mb, files);
    rows.push_back({name, tools[1].name, median(tools[0].seconds), median(tools[1].seconds),
                    cat ? median(tools[cat].seconds) : 0, before ? median(tools[before].seconds) : 0, goal,
                    cxx ? median(tools[cxx].seconds) : 0, avg});
}

// A MIP file of `bytes` bytes after its header that is mostly holes: a
// MiB of game texture every 256 MiB, nothing written between.
bool write_sparse(const std::string& path, const Bytes& header, uint64_t bytes, Random& r)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return false;
    bool ok = write(fd, header.data(), header.size()) == ssize_t(header.size()) &&
              ftruncate(fd, off_t(header.size() + bytes)) == 0;
    const Bytes patch = picture(1024, 1024, 1, Content::game, r);
    for (uint64_t at = 0; ok && at + patch.size() <= bytes; at += uint64_t(256) << 20)
        ok = pwrite(fd, patch.data(), patch.size(), off_t(header.size() + at)) == ssize_t(patch.size());
    return close(fd) == 0 && ok;
}

// Pixel bytes of a MIP file's images, X wide, Y rows in the first.
uint64_t pixel_count(int64_t x, int64_t y, int images)
{
    uint64_t n = 0;
    for (int k = 0; k < images; ++k) {
        if (k) {
            x /= 2;
            y = (y + 1) / 2 + 1;
        }
        n += uint64_t(x * y);
    }
    return n;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct FloorOptions {
    std::string program, before, floor, floor_cxx;
    int runs;
    uint64_t seed;
    bool quick, all_conditions, keep;
};

using Conditions = std::vector<std::pair<Condition, double>>;  // each with its goal

// The conditions a workload runs under: those given, with their goals,
// and with --all-conditions the others of all cores, two and loaded too.
Conditions conditions(const FloorOptions& o, Conditions given)
{
    if (!o.all_conditions)
        return given;
    Conditions all;
    for (const Condition* c : {&all_cores, &two_cores, &loaded}) {
        double goal = 0;
        for (const auto& g : given)
            if (g.first.name == c->name)
                goal = g.second;
        all.push_back({*c, goal});
    }
    return all;
}

// The workloads as users meet them, each against the floor of one
// conversion, made in their own folder under `top`.
std::vector<FloorRow> floor_workloads(const std::string& top, const Bytes& sunny, const FloorOptions& o)
{
    std::vector<FloorRow> rows;
    Random rnd{(o.seed * 3) | 1};
    const std::string here = top + "/floor";
    mkdir(here.c_str(), 0777);
    write_file(here + "/sunny.pcx", sunny);
    const bool old = !o.before.empty();
    const std::string floor_name = "floor (read it, write the output's bytes)";
    // The same floor linked with the C++ library, as a C++ program of the
    // system's must be (mip2pcx is): what loading that library costs.
    const std::string cxx_name = "the floor as a C++ program";

    // mip2pcx, the floor, cat and the build before on one MIP file in `here`.
    auto on_file = [&](const std::string& workload, const std::string& file, const std::string& mode, int runs,
                       double mb, const Conditions& cs, bool cat_reads_only = false) {
        std::vector<Tool> tools;
        tools.push_back(tool("mip2pcx " + mode, {o.program, mode, "-q", "-o", "out.pcx", file}, "", here + "/out.pcx"));
        tools.push_back(tool(floor_name, {o.floor, file, "SIZE"}, here + "/floor.out", here + "/floor.out"));
        if (cat_reads_only)
            tools.push_back(tool("cat > /dev/null (reading it)", {"cat", file}, "", ""));
        else
            tools.push_back(tool("cat (copy)", {"cat", file}, here + "/copy.mip", here + "/copy.mip"));
        tools.push_back(tool(cxx_name, {o.floor_cxx, file, "SIZE"}, here + "/floor.out", here + "/floor.out"));
        if (old)
            tools.push_back(tool("before: mip2pcx " + mode, {o.before, mode, "-q", "-o", "old.pcx", file}, "",
                                 here + "/old.pcx"));
        dir = here;
        for (const auto& c : conditions(o, cs))
            against_floor(workload, tools, 2, 3, old ? 4 : 0, here + "/out.pcx", runs, mb, 0, c.second, c.first, rows);
    };
    auto put = [&](const std::string& file, int32_t X, int32_t Y, int images, Content c) {
        Bytes px = picture(X, Y, images, c, rnd);
        write_file(here + "/" + file, mip_file(X, Y, images, px));
        return double(px.size()) / 1e6;
    };

    double mb = put("tex1k.mip", 1024, 1024, 4, Content::game);
    const size_t small_from = rows.size();
    on_file("game texture 1024², 4 images", "tex1k.mip", "-s", o.runs * 3, mb, {{all_cores, 1.1}});
    for (size_t i = small_from; i < rows.size(); ++i)
        rows[i].goal_cxx = true;
    // Where band threads start to pay lies between these: each -s, and on
    // two cores as well as all of them.
    mb = put("tex2k.mip", 2048, 2048, 4, Content::game);
    on_file("game texture 2048², 4 images", "tex2k.mip", "-s", o.runs * 2, mb, {{all_cores, 1.3}, {two_cores, 1.5}});
    mb = put("tex2304.mip", 2304, 2304, 4, Content::game);
    on_file("game texture 2304², 4 images", "tex2304.mip", "-s", o.runs * 2, mb, {{all_cores, 1.3}, {two_cores, 1.5}});
    if (!o.keep) {
        std::remove((here + "/tex2k.mip").c_str());
        std::remove((here + "/tex2304.mip").c_str());
    }
    mb = put("flat4k.mip", 4096, 4096, 4, Content::flat);
    on_file("flat 4096²", "flat4k.mip", "-m", o.runs, mb, {{all_cores, 1.3}});
    mb = put("noise4k.mip", 4096, 4096, 4, Content::noise);
    on_file("noise 4096²", "noise4k.mip", "-m", o.runs, mb, {{all_cores, 0}});
    mb = put("wide.mip", 65535, 64, 8, Content::game);
    on_file("wide 65535 × 64 game texture, 8 images", "wide.mip", "-m", o.runs, mb, {{all_cores, 1.3}});
    mb = put("tex4k.mip", 4096, 4096, 4, Content::game);
    on_file("game texture 4096², 4 images", "tex4k.mip", "-s", o.runs, mb, {{two_cores, 1.5}, {loaded, 2.0}});

    {  // The same from a pipe, all three reading what cat gives them.
        const std::string feed = "cat tex4k.mip | ";
        std::vector<Tool> tools;
        tools.push_back(tool("cat f | mip2pcx -s -o x -",
                             {"sh", "-c", feed + quoted(o.program) + " -s -q -o out.pcx -"}, "", here + "/out.pcx"));
        tools.push_back(tool("cat f | " + floor_name, {"sh", "-c", feed + quoted(o.floor) + " - SIZE"},
                             here + "/floor.out", here + "/floor.out"));
        tools.push_back(tool("cat f | cat", {"sh", "-c", feed + "cat"}, here + "/copy.mip", here + "/copy.mip"));
        tools.push_back(tool("cat f | " + cxx_name, {"sh", "-c", feed + quoted(o.floor_cxx) + " - SIZE"},
                             here + "/floor.out", here + "/floor.out"));
        if (old)
            tools.push_back(tool("before: cat f | mip2pcx -s -o x -",
                                 {"sh", "-c", feed + quoted(o.before) + " -s -q -o old.pcx -"}, "", here + "/old.pcx"));
        // The floor's size is put in its command line.
        for (const auto& c : conditions(o, {{all_cores, 1.3}})) {
            std::vector<Tool> t = tools;
            run(t[0]);
            const std::string size = std::to_string(size_of(here + "/out.pcx"));
            for (size_t f : {size_t(1), size_t(3)}) {
                std::string& line = t[f].argv[2];
                line.replace(line.find("SIZE"), 4, size);
            }
            against_floor("game texture 4096², 4 images, from a pipe", t, 2, 3, old ? 4 : 0, "", o.runs, mb, 0,
                          c.second, c.first, rows);
        }
    }
    if (!o.keep)
        std::remove((here + "/tex4k.mip").c_str());
    if (!o.quick) {
        mb = put("tex8k.mip", 8192, 8192, 4, Content::game);
        on_file("game texture 8192², 4 images", "tex8k.mip", "-s", std::min(o.runs, 5), mb,
                {{all_cores, 1.3}, {two_cores, 1.5}});
        if (!o.keep)
            std::remove((here + "/tex8k.mip").c_str());
    }

    {  // Many textures in many folders, one call, against cp -r of the folders a core's worth at a time.
        const std::string many = here + "/many";
        mkdir(many.c_str(), 0777);
        write_file(many + "/sunny.pcx", sunny);
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<Tool> tools;
        tools.push_back(tool("mip2pcx -s (one call)", {o.program, "-s", "-q"}, "", many + "/d*/*.pcx"));
        tools.push_back(tool("cp -r of the folders, " + std::to_string(cores) + " at a time",
                             {"sh", "-c",
                              "mkdir ../many-copy && printf '%s\\n' d??? | xargs -P " + std::to_string(cores) +
                                  " -n 1 cp -r -t ../many-copy"},
                             "", here + "/many-copy " + many + "/d*/*.pcx"));
        if (old)
            tools.push_back(tool("before: mip2pcx -s (one call)", {o.before, "-s", "-q"}, "", many + "/d*/*.pcx"));
        double total = 0;
        for (int d = 0; d < 120; ++d) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "d%03d", d);
            mkdir((many + "/" + folder).c_str(), 0777);
            for (int f = 0; f < 50; ++f) {
                char name[32];
                std::snprintf(name, sizeof name, "%s/t%02d.mip", folder, f);
                Bytes px = picture(64, 64, 4, Content::game, rnd);
                write_file(many + "/" + name, mip_file(64, 64, 4, px));
                total += double(64 * 64) / 1e6;
                tools[0].argv.push_back(name);
                if (old)
                    tools[2].argv.push_back(name);
            }
        }
        dir = many;
        for (const auto& c : conditions(o, {{all_cores, 1.0}}))
            against_floor("6,000 textures of 64² in 120 folders", tools, 0, 0, old ? 2 : 0, "", o.runs, total, 6000,
                          c.second, c.first, rows);
        if (!o.keep)
            remove_outputs(many + " " + here + "/many-copy");
    }

    {  // Start-up: one small texture, one call.
        const std::string one = here + "/one";
        mkdir(one.c_str(), 0777);
        write_file(one + "/sunny.pcx", sunny);
        Bytes px = picture(64, 64, 4, Content::game, rnd);
        write_file(one + "/one.mip", mip_file(64, 64, 4, px));
        std::vector<Tool> tools;
        tools.push_back(tool("mip2pcx -s", {o.program, "-s", "-q", "one.mip"}, "", one + "/one.pcx"));
        tools.push_back(tool(floor_name, {o.floor, "one.mip", "SIZE"}, one + "/floor.out", one + "/floor.out"));
        tools.push_back(tool("cat (copy)", {"cat", "one.mip"}, one + "/copy.mip", one + "/copy.mip"));
        tools.push_back(tool(cxx_name, {o.floor_cxx, "one.mip", "SIZE"}, one + "/floor.out", one + "/floor.out"));
        if (old)
            tools.push_back(tool("before: mip2pcx -s", {o.before, "-s", "-q", "-o", "old.pcx", "one.mip"}, "",
                                 one + "/old.pcx"));
        dir = one;
        for (const auto& c : conditions(o, {{all_cores, 1.1}}))
            against_floor("one 64² texture (start-up)", tools, 2, 3, old ? 4 : 0, one + "/one.pcx", o.runs * 3,
                          double(px.size()) / 1e6, 1, c.second, c.first, rows);
        rows.back().goal_cxx = true;
    }

    if (!o.quick) {  // The largest picture of all, mostly holes.
        const int32_t X = 65535, Y = 32768;
        const int images = 11;
        const uint64_t n = pixel_count(X, Y, images);
        if (write_sparse(here + "/sparse.mip", mip_header(X, Y, images), n, rnd))
            on_file("sparse 65535 × 32768, 11 images", "sparse.mip", "-m", std::min(o.runs, 5), double(n) / 1e6,
                    {{all_cores, 1.5}}, true);
        else
            std::fprintf(stderr, "could not write the sparse file\n");
        if (!o.keep)
            std::remove((here + "/sparse.mip").c_str());
    }
    dir = top;
    return rows;
}

// The way back against its floor: pcx2mip of a game texture's every-image
// PCX picture into a copy of its template, beside the floor of that
// conversion, which reads the PCX file whole and writes the byte count of
// the MIP file made (the template's header and the bytes past its images
// are a few dozen bytes of reading, left out), cat copying that MIP file,
// and the pcx2mip beside --before, taking turns; from 1024² to 8192² (not
// with --quick), on all cores and on two, where decoder threads must pay.
std::vector<FloorRow> way_back_floors(const std::string& top, const Bytes& sunny, const FloorOptions& o)
{
    std::vector<FloorRow> rows;
    Random rnd{(o.seed * 5) | 1};
    const std::string here = top + "/back";
    mkdir(here.c_str(), 0777);
    write_file(here + "/sunny.pcx", sunny);  // the PCX pictures carry its table
    const std::string old = o.before.empty() ? "" : partner(o.before);
    const std::string floor_name = "floor (read the PCX file, write the MIP file's bytes)";
    for (const int32_t X : {1024, 2048, 4096, 8192}) {
        if (X > 4096 && o.quick)
            continue;
        const Bytes px = picture(X, X, 4, Content::game, rnd);
        // Named by size, so that --keep leaves each for a profiler.
        const std::string n = std::to_string(X), mip = "in" + n + ".mip", pcx = "back" + n + ".pcx",
                          kept = "kept" + n + ".mip", out = "back" + n + ".mip";
        write_file(here + "/" + mip, mip_file(X, X, 4, px));
        const std::string make = "cd '" + here + "' && '" + o.program + "' -m -q -f -o " + pcx + " " + mip + " && '" +
                                 PCX2MIP_BINARY + "' -q -f -t " + mip + " -o " + kept + " " + pcx;
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "could not make the picture for pcx2mip at %d²\n", X);
            continue;
        }
        std::vector<Tool> tools;
        tools.push_back(tool("pcx2mip (every-image picture)", {PCX2MIP_BINARY, "-q", "-t", mip, "-o", out, pcx}, "",
                             here + "/" + out));
        tools.push_back(tool(floor_name, {o.floor, pcx, "SIZE"}, here + "/floor.out", here + "/floor.out"));
        tools.push_back(tool("cat (copy of its output)", {"cat", kept}, here + "/copy.mip", here + "/copy.mip"));
        tools.push_back(tool("the floor as a C++ program", {o.floor_cxx, pcx, "SIZE"}, here + "/floor.out",
                             here + "/floor.out"));
        if (!old.empty())
            tools.push_back(tool("before: pcx2mip (every-image picture)", {old, "-q", "-t", mip, "-o", "old.mip", pcx},
                                 "", here + "/old.mip"));
        const std::string workload = "pcx2mip, game texture " + std::to_string(X) + "², every image";
        const int runs = X <= 1024 ? o.runs * 3 : X <= 2048 ? o.runs * 2 : X <= 4096 ? o.runs : std::min(o.runs, 5);
        dir = here;
        for (const auto& c : conditions(o, {{all_cores, 1.5}, {two_cores, 1.5}}))
            against_floor(workload, tools, 2, 3, old.empty() ? 0 : 4, here + "/" + out, runs, double(px.size()) / 1e6,
                          0, c.second, c.first, rows);
        if (!o.keep)
            for (const std::string& f : {mip, pcx, kept, out, std::string("old.mip"), std::string("copy.mip")})
                std::remove((here + "/" + f).c_str());
    }
    dir = top;
    return rows;
}

// The rows of one table against the floor: `intro` says what the floor
// does, `program` names the column of the program timed.
void print_floor_table(const char* intro, const char* program, const std::vector<FloorRow>& rows, bool before)
{
    std::printf("\n%s\n\n", intro);
    std::printf("| workload | %s ms | floor ms | ÷ floor | ÷ C++ floor | ÷ cat | goal | met |%s load |\n", program,
                before ? " before ÷ floor |" : "");
    std::printf("|---|---|---|---|---|---|---|---|%s---|\n", before ? "---|" : "");
    for (const FloorRow& r : rows) {
        char cat[32] = "-", goal[32] = "-", old[32] = "-", cxx[32] = "-";
        if (r.cat > 0)
            std::snprintf(cat, sizeof cat, "%.2f", r.mine / r.cat);
        if (r.floor_cxx > 0)
            std::snprintf(cxx, sizeof cxx, "%.2f", r.mine / r.floor_cxx);
        if (r.goal > 0)
            std::snprintf(goal, sizeof goal, "≤ %.2f", r.goal);
        if (r.before > 0)
            std::snprintf(old, sizeof old, "%.2f", r.before / r.floor);
        if (r.goal > 0 && r.goal_cxx)
            std::snprintf(goal, sizeof goal, "≤ %.2f ÷ C++ floor", r.goal);
        const double ratio = r.floor > 0 ? r.mine / r.floor : 0;
        const double judged = r.goal_cxx && r.floor_cxx > 0 ? r.mine / r.floor_cxx : ratio;
        std::printf("| %s | %.1f | %.1f | %.2f | %s | %s | %s | %s |", r.workload.c_str(), r.mine * 1e3, r.floor * 1e3,
                    ratio, cxx, cat, goal, r.goal > 0 ? (judged <= r.goal ? "yes" : "no") : "-");
        if (before)
            std::printf(" %s |", old);
        std::printf(" %s |\n", r.load.c_str());
    }
}

void print_floor(const std::vector<FloorRow>& rows, bool before)
{
    print_floor_table(
        "Against the floor, in this run (the floor reads the MIP file whole and writes the PCX file's byte count;"
        " the 6,000 textures against cp -r; the C++ floor is the same program linked with the C++ library,"
        " as mip2pcx is):",
        "mip2pcx", rows, before);
}

void print_back_floor(const std::vector<FloorRow>& rows, bool before)
{
    print_floor_table(
        "The way back against its floor, in this run (the floor reads the PCX file whole and writes the MIP"
        " file's byte count; the C++ floor is the same program linked with the C++ library, as pcx2mip is):",
        "pcx2mip", rows, before);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 6 && std::strcmp(argv[1], "--launch") == 0)
        return launch(argv);
    if (argc > 5 && std::strcmp(argv[1], "--encode") == 0)
        return encode_only(argv);
    int runs = 7;
    uint64_t seed = 2026;
    std::string program = MIP2PCX_BINARY, before;
    bool quick = false, callgrind = true, floor_only = false, all_conditions = false, back_only = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--no-callgrind")
            callgrind = false;
        else if (a == "--floor-only")
            floor_only = true;
        else if (a == "--all-conditions")
            all_conditions = true;
        else if (a == "--back-only")
            back_only = true;
        else if (a == "--keep")
            keep = true;
        else if (i + 1 < argc && a == "--runs")
            runs = std::max(1, std::atoi(argv[++i]));
        else if (i + 1 < argc && a == "--seed")
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (i + 1 < argc && a == "--program")
            program = argv[++i];
        else if (i + 1 < argc && a == "--before")
            before = argv[++i];
    }
    // Each line as it is made: a run that fails half way keeps what it
    // measured, written to a file or a pipe as well.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    callgrind = callgrind && on_path("valgrind");
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mip2pcx-bench-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    dir = name.data();
    const std::string top = dir;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::perror("readlink");
        return 1;
    }

    Random rnd{seed | 1};
    Bytes table(768);
    for (auto& v : table)
        v = rnd.next();
    Bytes sunny(128, 0);
    sunny.insert(sunny.end(), table.begin(), table.end());
    write_file(dir + "/sunny.pcx", sunny);

    std::printf("mip2pcx benchmark: %u cores, %d runs each, median; seed %llu; load average at the start %s\n\n",
                std::thread::hardware_concurrency(), runs, static_cast<unsigned long long>(seed), load_now().c_str());
    std::printf("| workload | tool | median ms | speed | pixels MB | peak RSS MiB | time ÷ mip2pcx |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    std::vector<Goal> goals, before_goals;
    std::vector<std::string> counts;  // instructions per pixel, one line each
    if (back_only) {
        Bytes px = pixels(4096, Content::typical, rnd);
        write_file(dir + "/in.mip", mip_file(4096, px));
        way_back("typical 4096²", program, before, runs, double(px.size()) / 1e6, goals, before_goals);
        png_way_back("typical 4096²", program, before, runs, double(px.size()) / 1e6, goals, before_goals);
        smaller_made_anew(program, before, runs, rnd, goals, before_goals);
        many_files_memory(program, before, runs, goals, before_goals);
    }
    const std::vector<FloorRow> floor_rows = back_only
                                                 ? std::vector<FloorRow>{}
                                                 : floor_workloads(top, sunny,
                                                                   {program, before, MIP2PCX_FLOOR, MIP2PCX_FLOOR_CXX,
                                                                    runs, seed, quick, all_conditions, keep});
    const std::vector<FloorRow> back_rows = floor_only
                                                ? std::vector<FloorRow>{}
                                                : way_back_floors(top, sunny,
                                                                  {program, before, MIP2PCX_FLOOR, MIP2PCX_FLOOR_CXX,
                                                                   runs, seed, quick, all_conditions, keep});
    if (!floor_only && !back_only) {
        double noise_ns = 0;  // per pixel, mip2pcx on noise 4096²
        const struct {
            const char* name;
            Content content;
        } big[] = {{"noise 4096²", Content::noise}, {"flat 4096²", Content::flat}, {"typical 4096²", Content::typical}};
        for (const auto& w : big) {
            Bytes px = pixels(4096, w.content, rnd);
            Bytes mip = mip_file(4096, px);
            write_file(dir + "/in.mip", mip);
            ConversionState st;
            Bytes flat = stacked(mip, st);
            write_file(dir + "/in.raw", flat);

            std::vector<Tool> tools;
            tools.push_back(tool("mip2pcx -m", {program, "-m", "-q", "-o", "out.pcx", "in.mip"}, "", dir + "/out.pcx"));
            tools.push_back(tool("cat (copy)", {"cat", "in.mip"}, dir + "/copy.mip", dir + "/copy.mip"));
            if (!before.empty())
                tools.push_back(tool("before: mip2pcx -m", {before, "-m", "-q", "-o", "old.pcx", "in.mip"}, "",
                                     dir + "/old.pcx"));
            for (int r = 0; r < runs; ++r)
                for (Tool& t : tools)
                    run(t);
            const double mb = double(px.size()) / 1e6, base = median(tools[0].seconds), cat = median(tools[1].seconds);
            print_tools(w.name, tools, mb);
            if (w.content == Content::noise)
                noise_ns = base * 1e9 / double(flat.size());
            if (w.content != Content::flat) {
                goals.push_back({std::string(w.name) + " ÷ cat", base / cat, 1.5});
                if (!before.empty())
                    before_goals.push_back({std::string(w.name) + " ÷ cat", median(tools[2].seconds) / cat, 1.5});
            }
            if (w.content == Content::typical) {
                // The dialogue's phases on the same file, taking turns as well.
                std::vector<double> with, without;
                // In the folder of the reference picture, as the dialogue runs.
                if (chdir(dir.c_str()) != 0)
                    std::perror(dir.c_str());
                for (int r = 0; r < runs; ++r) {
                    with.push_back(phases("in.mip", true));
                    without.push_back(phases("in.mip", false));
                }
                print_row(w.name, "dialogue phases, progress shown", median(with), mb, 0, base);
                print_row(w.name, "dialogue phases, no progress", median(without), mb, 0, base);
                goals.push_back({"dialogue phases on typical 4096² ÷ cat", median(with) / cat, 3});
            }
            // The way back: pcx2mip of the multi-image picture into a copy of
            // the template, against cat copying the MIP file it writes.
            if (w.content == Content::typical) {
                way_back(w.name, program, before, runs, mb, goals, before_goals);
                png_way_back(w.name, program, before, runs, mb, goals, before_goals);
                smaller_made_anew(program, before, runs, rnd, goals, before_goals);
            }
            // PNG rows: the writer by itself, with its default and the
            // settings it was chosen from, taking turns as well. (Libpng's
            // adaptive row filters, tried too, were slower at every level and
            // saved bytes only on flat pictures.)
            {
                const struct {
                    const char* name;
                    PngCompression how;
                } settings[] = {
                    {"png core: zlib 1, RLE (default)", {}},
                    {"png core: zlib 1, RLE, one thread", {1, 3, 1}},
                    {"png core: zlib 1, default strategy", {1, 0, 0}},
                    {"png core: zlib 1, Huffman only", {1, 2, 0}},
                    {"png core: zlib 3, default strategy", {3, 0, 0}},
                    {"png core: zlib 6, default strategy", {6, 0, 0}},
                    {"png core: zlib 0 (stored)", {0, 0, 0}},
                };
                std::vector<std::vector<double>> times(std::size(settings));
                std::vector<long> sizes(std::size(settings));
                for (int r = 0; r < runs; ++r)
                    for (size_t i = 0; i < std::size(settings); ++i)
                        times[i].push_back(png_core(dir + "/in.mip", table.data(), settings[i].how, sizes[i]));
                for (size_t i = 0; i < std::size(settings); ++i)
                    print_row(w.name, std::string(settings[i].name) + ", " + std::to_string(sizes[i] / 1024) + " KiB",
                              median(times[i]), mb, 0, base);
                if (w.content == Content::typical)
                    goals.push_back({"png core on typical 4096² ÷ cat", median(times[0]) / cat, 3});
            }
            if (callgrind) {
                const double n = double(flat.size());
                char line[256];
                std::snprintf(line, sizeof line, "| %s | whole mip2pcx -m process | %.2f |", w.name,
                              instructions(dir, {program, "-m", "-q", "-f", "-o", "cg.pcx", "in.mip"}) / n);
                counts.push_back(line);
                for (auto e : row_paths) {
                    const double c = instructions(dir,
                                                  {self, "--encode", e.name, "in.raw", std::to_string(st.X),
                                                   std::to_string(st.Z)},
                                                  "*encode_rows*");
                    std::snprintf(line, sizeof line, "| %s | encoder, %s path | %.2f |", w.name, e.name, c / n);
                    if (c > 0)
                        counts.push_back(line);
                }
            }
        }

        // Many small files in one call: the reference picture is read once.
        const int count = 2000;
        std::string small = dir + "/small";
        mkdir(small.c_str(), 0777);
        write_file(small + "/SUNNY.PCX", sunny);  // not one of the *.pcx outputs removed between runs
        Tool one = tool("mip2pcx -m -j 1", {program, "-m", "-q", "-j", "1"}, "", small + "/*.pcx");
        Tool many = tool("mip2pcx -m (one job per core)", {program, "-m", "-q"}, "", small + "/*.pcx");
        Tool copy = tool("cp -r of the folder", {"cp", "-r", small, dir + "/small-copy"}, "", dir + "/small-copy");
        Tool old_one = tool("before: mip2pcx -m -j 1", {before, "-m", "-q", "-j", "1"}, "", small + "/*.pcx");
        Tool old_many = tool("before: mip2pcx -m (one job per core)", {before, "-m", "-q"}, "", small + "/*.pcx");
        double small_mb = 0;
        for (int i = 0; i < count; ++i) {
            char n[32];
            std::snprintf(n, sizeof n, "t%04d", i);
            Bytes px = pixels(64, Content::typical, rnd), mip = mip_file(64, px);
            write_file(small + "/" + n + ".mip", mip);
            for (Tool* t : {&one, &many, &old_one, &old_many})
                t->argv.push_back(n + std::string(".mip"));
            small_mb += double(px.size()) / 1e6;
        }
        std::vector<Tool> tools = {one, many, copy};
        if (!before.empty()) {
            tools.push_back(old_one);
            tools.push_back(old_many);
        }
        dir = small;
        for (int r = 0; r < runs; ++r)
            for (Tool& t : tools)
                run(t);
        dir = top;
        print_tools("2,000 files of 64²", tools, small_mb, count);
        const double cp = median(tools[2].seconds);
        goals.push_back({"2,000 files, one job per core, ÷ cp -r", median(tools[1].seconds) / cp, 0.25});
        goals.push_back({"2,000 files, -j 1, ÷ cp -r", median(tools[0].seconds) / cp, 1.0});
        if (!before.empty()) {
            before_goals.push_back({"2,000 files, one job per core, ÷ cp -r", median(tools[4].seconds) / cp, 0.25});
            before_goals.push_back({"2,000 files, -j 1, ÷ cp -r", median(tools[3].seconds) / cp, 1.0});
        }
        if (callgrind) {
            std::vector<std::string> cmd = {program, "-m", "-q", "-f", "-j", "1"};
            cmd.insert(cmd.end(), one.argv.begin() + 5, one.argv.end());
            char line[256];
            std::snprintf(line, sizeof line, "| 2,000 files of 64² | whole mip2pcx -m -j 1 process | %.2f |",
                          instructions(small, cmd) / (small_mb * 1e6));
            counts.push_back(line);
        }

        many_files_memory(program, before, runs, goals, before_goals);

        // One small file in a crowded folder whose reference picture is
        // SUNNY.PCX, against the same in a folder of three entries.
        const std::string crowd = dir + "/crowd", few = dir + "/few";
        mkdir(crowd.c_str(), 0777);
        mkdir(few.c_str(), 0777);
        Bytes small_mip = mip_file(64, pixels(64, Content::typical, rnd));
        for (const std::string& d : {crowd, few}) {
            write_file(d + "/SUNNY.PCX", sunny);
            write_file(d + "/one.mip", small_mip);
        }
        write_file(few + "/notes.txt", {});
        for (int i = 0; i < 5998; ++i) {
            char n[32];
            std::snprintf(n, sizeof n, "/other%04d.txt", i);
            write_file(crowd + n, {});
        }
        Tool in_crowd = tool("mip2pcx -m, folder of 6,000", {program, "-m", "-q", "one.mip"}, "", crowd + "/one.pcx");
        Tool in_few = tool("mip2pcx -m, folder of 3", {program, "-m", "-q", "one.mip"}, "", few + "/one.pcx");
        Tool old_crowd = tool("before: mip2pcx -m, folder of 6,000", {before, "-m", "-q", "one.mip"}, "",
                              crowd + "/one.pcx");
        Tool old_few = tool("before: mip2pcx -m, folder of 3", {before, "-m", "-q", "one.mip"}, "", few + "/one.pcx");
        for (int r = 0; r < runs; ++r) {
            dir = crowd;
            run(in_crowd);
            dir = few;
            run(in_few);
            if (!before.empty()) {
                dir = crowd;
                run(old_crowd);
                dir = few;
                run(old_few);
            }
        }
        dir = top;
        std::vector<Tool> folder = {in_crowd, in_few};
        if (!before.empty()) {
            folder.push_back(old_crowd);
            folder.push_back(old_few);
        }
        print_tools("one 64² file", folder, double(small_mip.size() - 36) / 1e6, 1);
        goals.push_back({"one file, folder of 6,000 ÷ folder of 3", median(in_crowd.seconds) / median(in_few.seconds),
                         1.5});
        if (!before.empty())
            before_goals.push_back({"one file, folder of 6,000 ÷ folder of 3",
                                    median(old_crowd.seconds) / median(old_few.seconds), 1.5});

        // Time per pixel on the largest picture PCX allows, against noise 4096².
        if (!quick) {
            const int32_t X = 65535, Y = 4096;
            Bytes b = {'B', 'E', 'N', 'C', 'H', 0, 0, 0};
            for (int32_t v : {X, Y - 2, 1, 0, 0, 0, 33})
                put32(b, v);
            b.reserve(b.size() + size_t(X) * Y);
            for (int64_t i = 0; i < int64_t(X) * Y; ++i)
                b.push_back(rnd.next());
            write_file(dir + "/huge.mip", b);
            b = Bytes();
            Tool huge = tool("mip2pcx -m", {program, "-m", "-q", "-o", "huge.pcx", "huge.mip"}, "", dir + "/huge.pcx");
            Tool huge_cat = tool("cat (copy)", {"cat", "huge.mip"}, dir + "/copy.mip", dir + "/copy.mip");
            std::vector<Tool> h = {huge, huge_cat};
            for (int r = 0; r < std::min(runs, 3); ++r)
                for (Tool& t : h)
                    run(t);
            const double mb = double(X) * Y / 1e6;
            print_tools("noise 65535 × 4096", h, mb);
            std::printf("\nTime per pixel: noise 4096² %.3f ns, noise 65535 × 4096 %.3f ns (ratio %.2f)\n", noise_ns,
                        median(h[0].seconds) * 1e9 / (mb * 1e6), median(h[0].seconds) * 1e9 / (mb * 1e6) / noise_ns);
            std::remove((dir + "/huge.mip").c_str());
            std::remove((dir + "/huge.pcx").c_str());
        }
    }

    auto print_goals = [](const char* title, const std::vector<Goal>& g) {
        std::printf("\n%s\n\n| ratio | figure | goal | met |\n|---|---|---|---|\n", title);
        for (const Goal& x : g)
            std::printf("| %s | %.2f | ≤ %.2f | %s |\n", x.what.c_str(), x.ratio, x.goal,
                        x.ratio <= x.goal ? "yes" : "no");
    };
    if (!goals.empty())
        print_goals("Goals, in this run:", goals);
    if (!before_goals.empty())
        print_goals("The build before, in the same run:", before_goals);
    if (!counts.empty()) {
        std::printf(
            "\nInstructions per pixel (callgrind; threads counted together):\n\n| workload | what | instructions per "
            "pixel |\n|---|---|---|\n");
        for (const std::string& c : counts)
            std::printf("%s\n", c.c_str());
    }
    if (!back_only)
        print_floor(floor_rows, !before.empty());
    if (!back_rows.empty())
        print_back_floor(back_rows, !before.empty());
    std::printf("\nLoad average at the end: %s\n", load_now().c_str());
    if (keep) {
        std::printf("The workloads' files are kept in %s\n", dir.c_str());
        return 0;
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
