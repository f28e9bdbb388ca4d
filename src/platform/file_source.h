// A file's bytes from some offset on, as a Source. A large regular file is
// mapped into memory a window at a time, so that nothing is copied and
// memory stays two windows whatever its size; a smaller one is read into
// two buffers in turn, at its offsets, whatever the position of the stream
// it was opened with; anything else (a pipe, a terminal) is read in order
// as a stream. A file that another program cuts while it is read is a read
// error (source_shrank), never a fault: a mapped window that loses its
// pages is given pages of zeros instead, and the source remembers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/source.h"

struct FileSource {
    Source s;
    int fd = -1;              // read at offsets
    std::FILE* in = nullptr;  // or read in order
    uint64_t pos = 0;         // where the next piece starts, when read at offsets
    std::unique_ptr<uint8_t[]> buf[2];
    size_t piece = 0;   // the size of each buffer
    int cur = 0;        // the buffer of the current piece; the other holds the one before
    size_t head = 0;    // bytes already in the current buffer when a stream is opened
    uint64_t size = 0;  // of a file read at offsets, when opened
    int err = 0;        // a read error, source_shrank, or 0
    struct Window {
        uint8_t* data = nullptr;
        size_t len = 0;
        int guard = -1;       // its entry among the windows a fault may hit
        bool let_go = false;  // its pages given back (a read maps them again)
    } win[2];                 // when mapped: the current window and the one before
    bool mapped = false;
    FileSource() = default;
    // Its Source points back at it (`s.owner`): it stays where it was made.
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // Lets its windows go where source_close did not: one left mapped would
    // keep its entry among those a fault may hit.
    ~FileSource();
};

// The error of a file that became shorter than it was when opened: another
// program cut it while it was read.
constexpr int source_shrank = -1;
// The reason to show for `err`.
const char* source_error_text(int err);

// Reads `fd` from `start` at offsets; the end of the file comes sooner than
// its size only as an error: `size` where the caller measured it when it
// opened the file (so that a cut made since is an error too), otherwise its
// size at this call.
void source_open(FileSource& f, int fd, uint64_t start, int64_t size = -1);
// Reads the rest of `in` in order: the first `consumed` bytes of the file
// have been read from it already, and are in `head` (the header); the
// bytes between `consumed` and `start` are read and passed over.
void source_open_stream(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed);
// One of the two, as `in` allows: at offsets for a regular file, counted
// from where `in` stood before the header was read from it.
void source_open_input(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed);
// Passes over the next n bytes, unread where the file is read at offsets;
// false where the file ends before them.
bool source_pass_over(FileSource& f, uint64_t n);
// Lets the pieces go. Afterwards `err` tells also of a cut that only a
// mapped window noticed. Once is enough; the destructor closes one left open.
void source_close(FileSource& f);
