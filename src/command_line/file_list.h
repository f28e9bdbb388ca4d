// The files a command line converts: its names, those of a list, and the
// trees below its folders; and the output each one makes, beside it or in
// an output folder. The same for every converter, whatever it reads and
// writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// A folder that could not be read: its line, and where the walk met it.
struct ListFailure {
    size_t before;  // the number of the file it comes before (or the count of files: after them all)
    std::string line;
    bool passed_over = false;  // a warning: a file not taken, which fails nothing
    bool noted = false;        // passed over, and said only when asked (-v): a link to a folder
    // What it is, in a walk: the folder (or file) as met, and the length of
    // the walked folder its path begins with (see FileList::walked).
    std::string path{};
    uint32_t walked = UINT32_MAX;
};
// The files, in as little memory as a few of them take, however many:
// a list of hundreds of thousands of names keeps them in a scratch file,
// each read back when its job is built. Past the first piece of names
// the records go to the file; where none can be made they stay in memory.
struct NameReading;  // where the names are being read back, of several readers
struct FileList {
    size_t count = 0;
    // Each record is a name, its NUL (which no name holds), and the 4
    // bytes of its `walked`; the first `on_disk` bytes are in `disk`, the
    // rest in `tail`.
    Stream disk;
    uint64_t on_disk = 0;
    std::string tail;
    bool no_disk = false;  // no scratch file could be made or written
    // Where every `marked`th record begins: one is found by reading on
    // from the mark before it.
    static constexpr size_t marked = 512;
    std::vector<uint64_t> marks;
    // The length of the folder walked that an input's name begins with
    // (and its separator), whose tree the output mirrors; `given` for a
    // file named by itself.
    static constexpr uint32_t given = UINT32_MAX;
    // A name read from a list, until plan_files has looked at it.
    static constexpr uint32_t listed = UINT32_MAX - 1;
    std::vector<ListFailure> failures;  // in the order met
    std::unique_ptr<NameReading> reading;

    FileList();
    FileList(FileList&&) noexcept;
    FileList& operator=(FileList&&) noexcept;
    ~FileList();
};
inline size_t file_count(const FileList& list) { return list.count; }
// The `i`th input; fastest when each reader asks for names in order. Safe
// from several threads once the list is made.
std::string planned_input(const FileList& list, size_t i);
std::vector<std::string> inputs_of(const FileList& list);
// A name given by itself, at the end.
void add_name(FileList& list, std::string_view name);
// A name of a list (--files-from), at the end: it must name a regular
// file, and with an output folder it keeps its path below it.
void add_listed(FileList& list, std::string_view name);

// `input` with its extension, if any, replaced by `ext` ("pcx"): in
// capitals when the input's is all in capitals (WALL.MIP gives WALL.PCX),
// otherwise as given (wall.Mip gives wall.pcx).
std::string output_name(const std::string& input, std::string_view ext);

// The names of a list: one a line (a CR before the line feed dropped, as a
// list made on Windows has it), or with `nul` separated by NUL bytes; empty
// ones left out. A name "-" is the file of that name, not standard input.
// False when a line holds a NUL byte without `nul`: such a list is one of
// NUL-separated names.
bool split_names(std::string_view text, bool nul, FileList& names);
// Reads the list `from` ("-": standard input) into `names`; "" or the
// failure line.
std::string read_name_list(const char* program, const std::string& from, bool nul, FileList& names);

// What a command line asks for.
struct ListRules {
    const char* program = "";
    std::string_view in_ext;   // the ending a walk takes, in any case (".mip")
    std::string_view out_ext;  // the outputs' extension ("pcx")
    bool recursive = false;    // a folder stands for the files below it
    std::string output_dir;    // "": each output beside its input
    // The endings a walk takes, in any case, where it takes several
    // (".pcx" and ".png"); empty: `in_ext` alone.
    std::vector<std::string_view> in_exts{};
};

struct Planned {
    std::string input, output;
    // How much of `output` the user gave (the output folder, the folder
    // walked, or the name's own folder); the folders after it mirror a tree.
    size_t named = 0;
};
// The output that a file `path` met in a walk (the walked folder's length
// `walked`, as a ListFailure has it) would have made.
std::string planned_output(const ListRules& rules, const std::string& path, uint32_t walked);
// The `i`th file and its output, by the rules the list was made with.
Planned planned(const FileList& list, const ListRules& rules, size_t i);
// The files `names` stand for, in order, and their outputs. With an output
// folder a file named lands in it by its own name, one of a list by its
// path (`./` parts dropped, an absolute one's path below the root; one
// with a `..` part is refused), and the files below a folder by their path
// below it. What a list or a walk names that is no regular file is not
// opened: a FIFO, device or socket of a list fails, one of a walk is
// passed over. Without -r the folders are names as they are.
FileList plan_files(FileList names, const ListRules& rules);

// The regular files that `path` names with the letters of its extension
// in any case (a.mip, a.Mip, a.MIP), or, where none is there, with any of
// its name's letters in any case: one name for each file (two names of one
// file, as a folder that ignores case gives them, count once), sorted.
// Several: the name is ambiguous.
std::vector<std::string> files_in_any_case(const std::string& path);

// "1,234": a count with its thousands separated, for the summary line.
std::string thousands(size_t n);
