#include "platform/file_source.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/shared/buffered_source.h"
#include "platform/win/wide.h"

// Read into buffers, never mapped: Windows cannot delete a file while a
// view of it is mapped, and an interrupt must be able to delete the
// scratch file while it is being read.

// The size of a file on a disk; false for a pipe, the console or a device.
static bool disk_file_size(int fd, uint64_t& size)
{
    HANDLE h = HANDLE(_get_osfhandle(fd));
    LARGE_INTEGER n;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &n))
        return false;
    size = uint64_t(n.QuadPart);
    return true;
}

// Never mapped here.
void source_let_go(FileSource&) {}

void source_open(FileSource& f, int fd, uint64_t start, int64_t known)
{
    uint64_t size = 0;
    if (known >= 0)
        size = uint64_t(known);
    else
        disk_file_size(fd, size);
    source_buffered(f, fd, start, size);
}

void source_open_input(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed)
{
    uint64_t size;
    const uint64_t from = header_offset(_ftelli64(in), consumed);
    if (disk_file_size(_fileno(in), size))
        source_open(f, _fileno(in), from + start);
    else
        source_open_stream(f, in, start, head, consumed);
}

void source_close(FileSource& f) { source_release_buffers(f); }

FileSource::~FileSource() = default;
