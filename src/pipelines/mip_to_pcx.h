// What every front end does with one MIP file: open it and judge its header,
// find and read the reference picture, and convert, in one pass (the
// command line) or in two through a scratch file (the dialogue), a phase at
// a time. Front ends add their own texts; nothing here writes to the console.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/jobs.h"
#include "formats/mip/header.h"
#include "formats/pcx/header.h"
#include "core/file_sink.h"
#include "platform/file_source.h"
#include "platform/files.h"
#include "platform/outputs.h"
#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"
#include "core/thread_budget.h"

// The reference picture looked for in the current folder, in any case.
constexpr char reference_name[] = "sunny.pcx";

// A MIP file opened, its header read; closed as it goes out of scope (its
// stream and descriptor close themselves), or earlier by mip_close.
struct MipFile {
    Stream in;    // standard input, a pipe: read in order
    FileFd file;  // or, where the system reads it at offsets, a regular file (`in` null then)
    uint8_t head[mip_header_size] = {};
    size_t head_len = 0;
    int64_t length = -1;  // from where the header was read; -1 where unknown (a pipe)
};

// Opens `name` ("-": standard input) and reads its header. False, with errno
// set, when it cannot be opened or read.
bool mip_open(MipFile& m, const std::string& name);
// mip_open for an input the user named: none, or the failure (a device's
// name, not found, cannot be read).
Failure mip_open_input(MipFile& m, const std::string& name);
void mip_close(MipFile& m);
// The descriptor of the file it reads.
int mip_fd(const MipFile& m);
// Opens `f` over its bytes from `start` on (counted from the file's first
// byte, or from where standard input stood).
void mip_source(FileSource& f, MipFile& m, uint64_t start);

enum class Verdict { good, not_mip, too_large, cut };

// Judges the header for an export of all images (`all`) or the first one
// alone, filling `st` (its Z too). `cut` still converts, its missing pixels
// colour 255; `missing`, when given, gets the bytes the file lacks (0 when
// its length is unknown).
Verdict mip_judge(const MipFile& m, bool all, ConversionState& st, int64_t* missing = nullptr);
// The bytes from the file's start that the images of a judged `st` take.
int64_t mip_bytes_needed(const ConversionState& st);
// "1 byte", "2 bytes": `n` and `what`, plural but for 1.
std::string counted(int64_t n, const char* what);
// What a verdict other than good means, for a message.
std::string verdict_text(Verdict v, const ConversionState& st, int64_t missing);
// What a file refused as a MIP file (not_mip, too_large) is instead:
// "PCX" or "PNG" where its first bytes are those of that picture, else
// null. A header that makes a MIP file is one, whatever it begins with.
const char* picture_instead(const MipFile& m, Verdict v);
// The reason a file is refused: "a PCX picture, not a MIP file" for a
// picture given for a MIP file, verdict_text's otherwise.
std::string refusal_text(const MipFile& m, Verdict v, const ConversionState& st, int64_t missing);

// Whether a picture is large enough that writing it from a thread of its
// own, while the next rows are encoded, pays for the thread.
inline bool worth_a_writer(const ConversionState& st) { return large_enough_for_threads(int64_t(st.X) * st.Z); }

// The reference picture of the current folder: reference_name as spelt, or
// else in any case, the first in name order; never a file `a` or `b` is
// (the picture being written, the scratch file). "" when there is none.
std::string find_reference(const FileId& a = {}, const FileId& b = {});

struct Reference {
    std::string name;
    FileId id;
    uint8_t table[colour_table_size] = {};
    bool marked = false;  // its table known to be one (see read_colour_table)
    std::string why;      // why a palette file is refused (not_a_palette)
};
enum class ReferenceRead { ok, not_found, device, cannot_open, too_short, failed, not_a_palette };
// Reads the colour table of `name`; errno stays set for cannot_open and failed.
ReferenceRead load_reference(Reference& r, const std::string& name);
// The same, and also of the palette files editors write (see
// formats/palette/palette.h): a GIMP or JASC palette known by its first
// line, whatever the name, a .gpl file that is none refused as such, and a
// .act file read as Photoshop's table; anything else as load_reference
// reads it.
ReferenceRead load_palette(Reference& r, const std::string& name);

// `in` gives the MIP file from `start` on; `st` has been judged and its Z
// fits a PCX file. Writes header, rows and colour table to `out`, all of
// it handed on. False when a write failed; a read error is for the
// source's owner to tell. `missing`, when given, gets the number of pixels
// the MIP file ended before, which were given colour 255. The encoding's
// threads are drawn from `threads`, when given.
bool write_pcx(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size], Progress p,
               int64_t* missing = nullptr, ThreadBudget* threads = nullptr);

// What writes the picture: write_pcx, or another writer of its shape
// (write_png's, in png/write.h).
using PictureWriter = bool (*)(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
                               Progress p, int64_t* missing, ThreadBudget* threads);

// What a picture is written as.
enum class OutputFormat { pcx, png };
// Whether an output's name asks for PNG: it ends in ".png", in any case.
bool names_png(const std::string& output);

// How a conversion from or to files went.
struct Converted {
    bool written = false;
    int read_err = 0;   // of the input, or source_shrank
    int write_err = 0;  // of the output
    bool no_memory = false;
    int64_t missing = 0;  // pixels the input ended before
    bool out_of_memory() const { return no_memory || read_err == ENOMEM || write_err == ENOMEM; }
};

// The one pass: the judged MIP file `m` as a PCX picture (or what
// `write` makes) into the descriptor `out` (`fresh`: an empty file just made, see
// sink_open).
Converted convert_one_pass(MipFile& m, const ConversionState& st, int out, const uint8_t table[colour_table_size],
                           Progress p, ThreadBudget* threads, PictureWriter write = write_pcx, bool fresh = false);

// The command line's job: the MIP file `job.input` as the PCX picture
// (or what `write` makes) `job.output`, all its images or the first
// alone, with `table`.
struct ToPcx {
    bool all = false;
    const uint8_t* table = nullptr;
    PictureWriter write = write_pcx;
};
JobResult mip_to_pcx(const Job& job, const ToPcx& how);

// The two passes, a phase at a time, through the scratch file `scratch`
// (made new, deleted at the end; a signal ending the program deletes it).
struct TwoPass {
    const ConversionState* st = nullptr;
    std::string mip, scratch, pcx;  // as named, for the faults
    Stream bin;                     // the scratch file, written and read back through one descriptor
    int scratch_slot = -1;
    Output out;  // the picture, named only when complete
    bool out_open = false;
    FileSink sink;
    FileSource pixels;  // the MIP file, then the scratch file
    // Why a phase failed: what it could not do, and the failure (which
    // file, its error; for no_table, the reason).
    enum Fault { none, cannot_create, cannot_read, cannot_write, no_memory, no_table } fault = none;
    Failure failure;
    TwoPass() = default;
    TwoPass(const TwoPass&) = delete;
    TwoPass& operator=(const TwoPass&) = delete;
    ~TwoPass();  // pass_end
};
// Each false with the fault set.
bool pass_stack(TwoPass& t, MipFile& m, Progress p);  // the stacked picture into the scratch file
bool pass_header(TwoPass& t);                         // the picture made, its header
bool pass_encode(TwoPass& t, Progress p);             // the scratch file's rows encoded
bool pass_table(TwoPass& t);                          // the reference's colour table; the picture named
// Lets everything go, also after a failure or an exception: an unfinished
// picture and the scratch file are deleted. Going out of scope does it.
void pass_end(TwoPass& t);
