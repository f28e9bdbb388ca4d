// What the tests share: MIP files made to order, a small PCX decoder, the
// conversion rules written out pixel by pixel as the slow reference that the
// fast code must match to the byte, and running the program in a folder.
#pragma once

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "base/sink.h"
#include "core/state.h"

using Bytes = std::vector<uint8_t>;

// A MIP file: the header, `pad` bytes up to where the pixels begin, pixels.
struct MipShape {
    int32_t X = 0;
    int32_t height = 0;  // the header's; the first image has height + 2 rows
    int32_t count = 1;
    int32_t imgval = 0;
    int32_t datapos = 33;  // start = datapos - imgval + 3 = 36: right behind the header
};
Bytes mip_header(const MipShape& m);
Bytes mip_file(const MipShape& m, const Bytes& pixels);

// The judgement the program makes of a MIP file's bytes, all images or the
// first alone, as if read from a file of their length.
Verdict judged(const Bytes& mip, bool all, ConversionState& st);

// Pixels of the images a MIP file of X by Y holds, `count` of them: random
// values drawn from the first `values` colours after `base`.
Bytes mip_pixels(int32_t X, int64_t Y, int count, unsigned seed, int values = 256, int base = 0);

struct Pcx {
    std::string error;  // empty when it decoded
    Bytes header;
    int64_t X = 0, Z = 0;
    Bytes pixels;  // Z rows of X
    Bytes table;   // 768
};
Pcx decode_pcx(const Bytes& file);

// The rules, one pixel at a time.
Bytes slow_stack(const Bytes& mip, const ConversionState& st);
Bytes slow_encode(const Bytes& stacked, int64_t X, int64_t Z);

// The whole PCX file the rules make of `mip`: all its images or the first
// alone, with `table`.
Bytes expected_pcx(const Bytes& mip, bool all, const Bytes& table);
// Whether `pcx` is that file, saying what differs where it is not.
::testing::AssertionResult converted_from(const Bytes& pcx, const Bytes& mip, bool all, const Bytes& table);

// A sink that keeps what it is handed, in `bytes`.
struct Collect {
    Sink s;
    Bytes bytes;
    Bytes room;
};
void collect(Collect& c, size_t cap = size_t(1) << 18);
// Everything written so far, the rest handed on first.
const Bytes& collected(Collect& c);

// A stdio stream over bytes.
std::FILE* stream_of(const Bytes& b);

// Files in a fresh temporary folder, removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};
void write_file(const std::string& path, const Bytes& b);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> names_in(const std::string& dir);

// A locale of the C locale's rules in the character set `charmap`
// (ISO-8859-1, KOI8-R, EUC-JP), made in `dir` with localedef, to be used
// with LOCPATH=dir: its name ("C.KOI8-R"), or "" where it cannot be made.
std::string make_locale(const std::string& dir, const std::string& charmap);

// A 768-byte colour table unlike any other, and a reference picture with it
// at its end, behind the marker 12 when `before` leaves room for one.
Bytes test_table();
Bytes reference_picture(const Bytes& table, size_t before = 200);

struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A folder with the reference picture, sunny.pcx with test_table(), to run
// the program in.
struct PictureFolder : TempDir {
    Bytes table = test_table();
    PictureFolder();
    // Writes a MIP file of `m` with pixels drawn from `seed`; its bytes.
    Bytes mip(const std::string& name, const MipShape& m, unsigned seed = 1) const;
    Ran run(const std::vector<std::string>& args, const std::string& prefix = "") const;
    std::string text(const std::string& name) const;
};
// Runs the program in `dir` with `args`; `input` goes to its standard input.
// `shell_prefix` runs before it in the same shell (a ulimit, a variable).
// The input comes from a file, or with `piped` through a pipe.
Ran run_program(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "",
                const std::string& shell_prefix = "", const char* binary = MIP2PCX_BINARY, bool piped = false);

// Waits, in a script, until the program started as $p has an output open in
// the current folder (or has ended).
extern const std::string until_output_open;

// Runs `script` with /bin/sh in `dir`, with the program as "$0": for
// redirections and pipes that run_program does not make. The exit status,
// or 128 + signal.
int run_script(const std::string& dir, const std::string& script, const char* binary = MIP2PCX_BINARY);

// `binary` copied where any user may run it, for tests that run the program
// as another user: the folders above the build (a clone in /root) may be
// closed to them. The copies go when the test program ends.
const char* runnable_by_anyone(const char* binary);

// What the recording speaker and clock were asked to do, with each alert
// tone folded into one entry: "ring 800" for twenty 5 ms steps at 800 Hz
// and the speaker stopped. Anything else stays as recorded ("wait 1 s").
std::vector<std::string> signals_in(const std::string& record_file);
