// Files by name: streams to read and write them, whether a name stands for
// one, names with folders in them, and a folder's files by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The descriptors a process starts with.
inline constexpr int stdin_fd = 0, stdout_fd = 1, stderr_fd = 2;

// == Streams: for the small reads of a header or a colour table, and the
// writes of a FileSink.

// Closed by close_stream, which tells whether the last writes reached the
// file; a stream left open on a way out closes itself unchecked.
struct Stream {
    std::FILE* f = nullptr;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& o) noexcept : f(o.f) { o.f = nullptr; }
    Stream& operator=(Stream&& o) noexcept
    {
        if (this != &o) {
            if (f)
                std::fclose(f);
            f = o.f;
            o.f = nullptr;
        }
        return *this;
    }
    ~Stream()
    {
        if (f)
            std::fclose(f);
    }
};

// Opens a file for reading. False, with errno set, when it cannot.
bool open_read(Stream& s, const std::string& name);

// A descriptor that closes itself, as a Stream does.
struct FileFd;
void close_fd(FileFd& f);
struct FileFd {
    int fd = -1;
    FileFd() = default;
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    FileFd(FileFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    FileFd& operator=(FileFd&& o) noexcept
    {
        if (this != &o) {
            close_fd(*this);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~FileFd() { close_fd(*this); }
};

// Opens a file for reading as open_read does, except that a regular file,
// where this system reads one at offsets, is a descriptor alone, without a
// stream: `file` and its size in `size` (a stream's buffering and
// positioning cost a small picture most of its calls). Anything else (a
// FIFO, a file that says it is empty; any file on Windows) is a stream in
// `s`. False, with errno set, when it cannot be opened.
bool open_read_file(Stream& s, FileFd& file, int64_t& size, const std::string& name);
// Reads up to n bytes of descriptor `fd` from `at`, whatever its position:
// fewer only at the file's end or on an error, whose errno is `err` (0
// when none).
size_t read_at(int fd, uint64_t at, uint8_t* to, size_t n, int& err);
// Writes n bytes to a descriptor, where it stands; false, with errno set,
// when it cannot.
bool write_fd(int fd, const uint8_t* from, size_t n);
// A stream over a descriptor that open_read_file gave, which it then owns:
// from the file's first byte (read_at leaves the descriptor there). False,
// with errno set, when it cannot be made (the descriptor closed then).
bool stream_of_file(Stream& s, FileFd& file);
// Reads `in` from where it stands to its end, or to `most` bytes, handing
// each piece to `take(const uint8_t* piece, size_t n)`, which returns false
// to stop there. False, with errno set, where a read failed.
template <class Take>
bool read_to_end(std::FILE* in, Take take, uint64_t most = UINT64_MAX)
{
    uint8_t buf[size_t(1) << 16];
    for (size_t got; most > 0 && (got = std::fread(buf, 1, most < sizeof buf ? size_t(most) : sizeof buf, in)) > 0;
         most -= got)
        if (!take(static_cast<const uint8_t*>(buf), got))
            break;
    return !std::ferror(in);
}
// Standard input, as a stream of its own (closing it leaves descriptor 0);
// false with EBADF where it was closed when the process started.
bool open_stdin(Stream& s);
// Creates a file that must not exist yet, to be written through a FileSink:
// the stream keeps no buffer, since the sink hands it large pieces. False,
// with errno set, when it cannot.
bool create_new(Stream& s, const std::string& name);
// A scratch file that no name leads to, for writing and reading back, gone
// when it is closed or the program ends however it ends: in TMPDIR where it
// is set, otherwise the system's folder for them. False, with errno set,
// when none can be made.
bool open_scratch(Stream& s);
// The same over a descriptor of a file opened for writing; the stream owns
// it then, also when this fails.
bool stream_of_fd(Stream& s, int fd, const char* mode);
// Closes the stream; false, with errno set, when buffered data could not be written.
bool close_stream(Stream& s);

// == Existence: whether a name stands for a file, as the dialogue and the
// command line ask it, and which file it is.

// A name exists when it names a regular file (following links): a directory
// is not a picture.
bool is_file(const std::string& name);
// Whether anything at all stands under the name, a dangling link included.
bool exists_any(const std::string& name);
// What kind of file a name stands for (following links): what a list or a
// walk may open is a regular file; a FIFO would block the open, a device
// or a socket holds no picture.
enum class FileKind : uint8_t { none, regular, folder, fifo, device, socket, other };
FileKind kind_of(const std::string& name);
// Whether two names reach the same file.
bool same_file(const std::string& a, const std::string& b);

// A file itself, whatever names or links lead to it.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool known = false;  // false: no such file, or it could not be asked
};
FileId id_of(const std::string& name);  // following links
FileId id_of_fd(int fd);
// Whether an open file is a device (/dev/zero, a terminal, a disk; NUL or
// CON): bytes without an end, or not a picture's, where a file is wanted.
bool is_device_fd(int fd);
inline bool same_id(const FileId& a, const FileId& b) { return a.known && b.known && a.dev == b.dev && a.ino == b.ino; }
// What tells that a file was changed or replaced: the file itself, its
// size and when it was last written.
struct FileStamp {
    FileId id;
    int64_t size = -1;
    // Nanoseconds since the system's epoch (Windows counts in hundreds of
    // them): later is newer, as `cp -u` compares files.
    int64_t written = 0;
    bool regular = false;  // a regular file, not a folder, pipe or device
};
FileStamp stamp_of(const std::string& name);  // following links
FileStamp stamp_of_fd(int fd);
inline bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return same_id(a.id, b.id) && a.size == b.size && a.written == b.written;
}

// == Paths: names with folders in them, as the system writes them.

// Where the file's own name begins in `path`: after the last folder
// separator, or 0.
size_t name_start(std::string_view path);
// Whether `path` names one of the devices that Windows keeps in every
// folder (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case and
// with any extension): never a file to read. False on Linux.
bool names_device(std::string_view path);

// == Listings: the files of a directory by name, whatever the case of
// their letters.

// The regular file of the current directory whose name is `name` whatever
// its case, the exact spelling first; "" when there is none.
std::string find_ignoring_case(const std::string& name);

// The entries of the folder of `path` (the current one when it has none)
// whose names equal its last part ignoring case, as paths in that folder,
// sorted. With `files_only`, only those that are regular files (following
// links); otherwise any entry at all, a dangling link included.
std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only);

// The one regular file that matches `path` so, or "" when none or several do.
std::string only_match_ignoring_case(const std::string& path);
// Whether anything at all matches it so.
bool any_match_ignoring_case(const std::string& path);

// The regular files of the current directory whose names end in `ext`,
// ignoring case, sorted by name ignoring case.
std::vector<std::string> list_files(const std::string& ext);

// == Trees: folders walked for the files below them, and folders made for
// outputs.

// Whether the name stands for a folder (following links).
bool is_folder(const std::string& name);
// Makes the folder `path` and those above it that are missing, with the
// default mode (as the umask leaves it). The user gave its first `named`
// bytes, whose links are followed; each folder after them (a tree's,
// which another user may have put links in) is entered without following
// a link: ELOOP where one is a link. False, with errno set, when one
// cannot be made or entered; `failed` is then that folder, as spelt.
// `existed`, when given, gets the length of the part of `path` that was
// there before (the folders after it are this call's), also on a failure.
bool make_folders(const std::string& path, size_t named, std::string& failed, size_t* existed = nullptr);
// Removes the folders of `path` after its first `keep` bytes, deepest
// first, as long as each is empty: those a failed output was made for.
void remove_empty_folders(const std::string& path, size_t keep);
// `name` in the folder `folder`, joined by the system's separator unless
// `folder` ends in one; several that end it count as one ("out//").
std::string joined(const std::string& folder, const std::string& name);

// A folder of a walk that could not be read, and why (errno; ELOOP: it is
// one of the folders above it again, through a mount).
struct TreeFailure {
    std::string folder;
    int err = 0;
    size_t at = 0;  // where the walk met it: the number of files found before it
    // Not a folder but a link to a file of the kind sought that another
    // user made: passed over, for it could lead the caller to a file of a
    // third that they could read and the other could not.
    bool others_link = false;
    // Passed over too, said as a warning: a link that leads nowhere, a file
    // of the kind sought that is no regular one (`kind`: a FIFO, a device,
    // a socket), or (noted only when asked) a link to a folder, never
    // followed.
    bool dangling = false, folder_link = false;
    FileKind kind = FileKind::regular;
};
// Whether `name` is longer than `ending` and ends in it, ignoring the case
// of ASCII letters (`ending` in small letters).
bool ends_ignoring_case(std::string_view name, std::string_view ending);
// Every regular file below the folder `root` whose name ends in `ending` so, as
// paths that begin with `root`, each handed to `file` as it is met: each
// folder's files in name order, then its subfolders' in name order, the
// order being that of the names' UTF-8 bytes. A link to a file counts as a
// file; a link to a folder (on Windows any folder that is a reparse point:
// links, junctions, mount points) is not followed, so no walk can loop.
// `root` itself is followed. What is passed over or cannot be read goes
// to `failed` where it is met (its `at`: the files given before it).
// Nothing is kept of a file once it is given: a folder of hundreds of
// thousands of names is sorted through a scratch file.
void walk_tree(const std::string& root, std::string_view ending, const std::function<void(std::string&& file)>& file,
               const std::function<void(TreeFailure&& failure)>& failed);
// The same gathered: every file, and every failure.
inline void walk_tree(const std::string& root, std::string_view ending, std::vector<std::string>& files,
                      std::vector<TreeFailure>& failures)
{
    walk_tree(
        root, ending, [&](std::string&& f) { files.push_back(std::move(f)); },
        [&](TreeFailure&& f) { failures.push_back(std::move(f)); });
}
