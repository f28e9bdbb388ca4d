// A file's bytes from some offset on, as a Source: mapped into memory a
// window at a time, so that nothing is copied and memory stays two windows
// whatever the file's size; read into buffers where it cannot be mapped,
// or where it is small enough for one read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source.h"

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
