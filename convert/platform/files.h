// Files as the program needs them: buffered streams, existence as DOS saw
// it, names found whatever their case, and outputs that appear whole or not
// at all.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sink.h"
#include "source.h"

// A stdio stream, for the small reads of a header or a colour table and the
// writes of a FileSink; pixels are read through a FileSource.
struct Stream {
    std::FILE* f = nullptr;
};

// Opens a file for reading. False, with errno set, when it cannot.
bool open_read(Stream& s, const std::string& name);
// Creates a file that must not exist yet, to be written through a FileSink:
// the stream keeps no buffer, since the sink hands it large pieces. False,
// with errno set, when it cannot.
bool create_new(Stream& s, const std::string& name);
// The same, registered for deletion should a signal end the program (see
// cleanup_add); `slot` is its entry.
bool create_scratch(Stream& s, const std::string& name, int& slot);
// Closes the stream; false, with errno set, when buffered data could not be written.
bool close_stream(Stream& s);

// A file's bytes from some offset on, as a Source: mapped into memory a
// window at a time, so that nothing is copied and memory stays two windows
// whatever the file's size; read into buffers where it cannot be mapped,
// or where it is small enough for one read.
struct FileSource {
    Source s;
    int fd = -1;
    uint64_t size = 0;  // of the file, when mapped
    uint64_t pos = 0;   // where the next piece starts
    bool mapped = false;
    struct Piece {
        uint8_t* data = nullptr;
        size_t len = 0;
    } piece[2];  // the current piece and the one before
    int err = 0;  // a read error, or 0
};

void source_open(FileSource& f, int fd, uint64_t start);
// The same, always reading into buffers.
void source_open_unmapped(FileSource& f, int fd, uint64_t start);
void source_close(FileSource& f);

// A sink that writes to a stream: as each buffer fills, or, with a thread
// of its own, while the next buffer fills, so that making the bytes and
// writing them overlap. The thread pays for itself on large pictures.
struct FileSink {
    Sink s;
    std::FILE* f = nullptr;
    std::unique_ptr<uint8_t[]> bufs[2];
    std::thread writer;
    std::mutex lock;
    std::condition_variable changed;
    uint8_t* pending = nullptr;  // handed on, not yet written
    size_t pending_len = 0;
    bool closing = false;
    FileSink() = default;
    FileSink(const FileSink&) = delete;
    ~FileSink();
};

void sink_open(FileSink& k, std::FILE* f, bool threaded);
// Hands on the rest and waits for the writes. False, with s.err set, when
// one failed.
bool sink_close(FileSink& k);

// A name exists when it names a regular file (following links): a directory
// is not a picture.
bool is_file(const std::string& name);
// Whether anything at all stands under the name, a dangling link included.
bool exists_any(const std::string& name);
// Whether two names reach the same file.
bool same_file(const std::string& a, const std::string& b);

// The regular file of the current directory whose name is `name` whatever
// its case, the exact spelling first; "" when there is none.
std::string find_ignoring_case(const std::string& name);

// The regular files of the current directory whose names end in `ext`,
// ignoring case, sorted by name ignoring case.
std::vector<std::string> list_files(const std::string& ext);

// An output file, written under a temporary name beside its final one and
// put in place only when complete.
struct Output {
    std::string name;
    std::string temp;  // while the unfinished file exists: it is ours to delete
    Stream s;
    int slot = -1;
};

// False, with errno set, when the temporary file cannot be created.
bool output_open(Output& o, const std::string& name);
// Closes the file and gives it its name; with `replace`, over a file of that
// name. False, with errno set, when it cannot (EEXIST: the name is taken);
// the temporary file is gone then.
bool output_commit(Output& o, bool replace);
// Closes and deletes the unfinished file.
void output_discard(Output& o);

// Files that a signal ending the program must delete: a scratch file or an
// unfinished output. Safe to call from several threads. Room for one file
// per job at the most jobs the command line allows.
constexpr int cleanup_capacity = 1024;
int cleanup_add(const std::string& path);
void cleanup_remove(int slot);
// Deletes them all; safe in a signal handler.
void cleanup_run();
