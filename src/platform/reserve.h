// Room on the disk reserved ahead of a file's writes (see the file sink).
#pragma once

#include <cstdint>

// Each system's side: reserves `len` bytes of disk from `from` without
// changing the file's size (where the file system cannot, nothing); and
// gives back whatever is reserved past the file's end. Failures are
// ignored: the writes themselves tell of a full disk.
void file_reserve(int fd, uint64_t from, uint64_t len);
void file_unreserve(int fd);
