/*
 * Carries the steps of an output's life that need little from the system: open_beside finds it a
 * temporary name, output_discard closes it, and output_release lets go of the name and the
 * clean-up entry. A release leaves `temp` empty and `slot` at -1, so a second one has nothing to
 * delete or free.
 */
#include "platform/shared/output_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/cleanup.h"
#include "platform/files.h"

std::string folder_of(const std::string& path) { return path.substr(0, name_start(path)); }

std::string temp_beside(const std::string& path, unsigned long pid)
{
    // Atomic, so that threads get different numbers: for out/a.pcx and pid 42 the first name is
    // out/.mip2pcx-42-0.
    static std::atomic<unsigned> counter{0};
    return folder_of(path) + ".mip2pcx-" + std::to_string(pid) + "-" + std::to_string(counter++);
}

bool open_beside(Output& o, unsigned long pid, bool (*create)(Output& o))
{
    o.kind = Output::named;
    o.in_folder = false;
    for (int tries = 0; tries < 100; ++tries) {
        o.temp = temp_beside(o.target, pid);
        if (create(o))
            return true;
        if (errno != EEXIST)
            break;
    }
    o.temp.clear();
    o.in_folder = true;
    return false;
}

void output_release(Output& o, bool named)
{
    // Deleted before its clean-up entry is freed, so that a signal in between still finds the file
    // registered.
    if (!named && !o.temp.empty())
        delete_temp(o);
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
}

Output::~Output()
{
    output_discard(*this);
    // After the discard, since a folder still holding the temporary file is not empty.
    if (!made_folders.empty())
        remove_empty_folders(made_folders, made_kept);
}

void output_reset(Output& o)
{
    output_discard(o);
    if (!o.made_folders.empty())
        remove_empty_folders(o.made_folders, o.made_kept);
    o.made_folders.clear();
    o.name.clear();
    o.target.clear();
    o.kind = Output::unnamed;
    o.replace = false;
    o.force = false;
    o.may_replace = nullptr;
    o.keep = nullptr;
    o.in_folder = false;
    close_fd(o.folder);
    o.folder_name.clear();
    o.folder_failed.clear();
    close_fd(o.place);
    o.place_name.clear();
    o.link_refused.clear();
}

bool output_open_stdout(Output& o)
{
    output_reset(o);
    o.name = std::string(1, '-');
    o.target = o.name;
    o.kind = Output::in_place;
    // A copy, so that closing the stream leaves the process's own standard output open.
    int fd = stdout_copy();
    return fd >= 0 && stream_of_fd(o.s, fd, "wb");
}

int output_fd(const Output& o) { return o.file.fd >= 0 ? o.file.fd : fileno(o.s.f); }

void output_discard(Output& o)
{
    close_fd(o.file);
    close_stream(o.s);
    output_release(o, false);
}

bool output_same_as_replaced(Output& o)
{
    if (!o.replace || o.kind == Output::in_place)
        return false;
    // The comparison reads through the descriptor, which does not see bytes still in the stream's
    // buffer.
    if (o.s.f && std::fflush(o.s.f) != 0)
        return false;
    FileFd old;
    old.fd = open_replaced(o);
    if (old.fd < 0)
        return false;
    // Pictures run to hundreds of megabytes: compared a piece at a time.
    constexpr size_t piece = size_t(1) << 18;
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[2 * piece]);
    if (!a)
        return false;
    uint8_t* const b = a.get() + piece;
    const int fd = output_fd(o);
    for (uint64_t at = 0;; at += piece) {
        int e1 = 0, e2 = 0;
        const size_t n1 = read_at(fd, at, a.get(), piece, e1);
        const size_t n2 = read_at(old.fd, at, b, piece, e2);
        if (e1 || e2 || n1 != n2 || std::memcmp(a.get(), b, n1) != 0)
            return false;
        // A short piece is the end of both, as the counts are equal: 600,000 bytes take pieces of
        // 262,144, 262,144 and 75,712.
        if (n1 < piece)
            return true;
    }
}
