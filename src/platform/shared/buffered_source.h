// A FileSource read into its two buffers in turn: the same on every system,
// which gives only the read at an offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_source.h"

// Large enough that a read costs little beside the copy; two of them stay
// well inside the memory the program allows itself.
constexpr size_t source_piece = size_t(1) << 20;

// Up to n bytes at f.pos, which it moves on; sets f.err on a failure, and
// to source_shrank when the file ends before f.size.
size_t source_read_at(FileSource& f, uint8_t* to, size_t n);

// Each system's side: gives back the memory of the current mapped window,
// whose bytes stay readable (from the file again); nothing where the source
// is not mapped.
void source_let_go(FileSource& f);

// Reads `fd` from `start` at offsets, in buffers no larger than the rest of
// a file of `size` bytes needs: thousands of small files cost no large
// allocation each.
void source_buffered(FileSource& f, int fd, uint64_t start, uint64_t size);
void source_release_buffers(FileSource& f);

// Where the header began in a stream that stands at `told` (its position
// as the system tells it, negative when it cannot) after `consumed` bytes
// were read: offsets count from there, since standard input may be a file
// that the shell has already read into.
uint64_t header_offset(long long told, size_t consumed);
