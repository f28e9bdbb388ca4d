/*
 * Does the file work on POSIX calls: opens streams, feeds a Source from mapped windows or read
 * buffers, writes a Sink's buffers to a stream, and looks names up. An output is written under a
 * temporary name that output_open registers in a table of cleanup slots. output_commit or
 * output_discard ends it and frees the slot; until then cleanup_run can delete the file.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

// Takes over `fd`: the stream owns it on success, and on failure it is closed here, with fdopen's
// errno kept across the close.
static bool attach(Stream& s, int fd, const char* mode)
{
    s.f = fdopen(fd, mode);
    if (!s.f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

bool open_read(Stream& s, const std::string& name)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Opening a directory read-only succeeds, so it is turned away here, before a read fails on
    // it.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    return attach(s, fd, "rb");
}

bool create_new(Stream& s, const std::string& name)
{
    // O_EXCL makes a taken name fail with EEXIST, the errno on which output_open tries another
    // name.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || !attach(s, fd, "wb"))
        return false;
    std::setvbuf(s.f, nullptr, _IONBF, 0);  // the sink hands it large pieces
    return true;
}

bool close_stream(Stream& s)
{
    if (!s.f)
        return true;
    bool ok = std::fclose(s.f) == 0;
    s.f = nullptr;
    return ok;
}

static constexpr size_t map_window = size_t(4) << 20;
static constexpr size_t read_piece = size_t(1) << 18;

static void release(FileSource::Piece& p, bool mapped)
{
    // `mapped` must say how the piece was obtained, since it chooses between munmap and delete[];
    // an empty piece is skipped.
    if (!p.data)
        return;
    if (mapped)
        munmap(p.data, p.len);
    else
        delete[] p.data;
    p = {};
}

// The piece before the current one stays, for a row still being encoded.
static bool refill(Source& s)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    release(f.piece[1], f.mapped);
    f.piece[1] = f.piece[0];
    f.piece[0] = {};
    if (f.mapped) {
        if (f.pos >= f.size)
            return false;
        // A mapping must start on a page boundary, so it begins at or before `pos` and `next`
        // skips the difference. With 4096-byte pages and `pos` 5000, `from` is 4096, `next` lies
        // 904 bytes in, and a full window leaves 4193400 bytes available; `pos` becomes 4198400,
        // itself a page boundary.
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        uint64_t from = f.pos / page * page;
        size_t len = size_t(std::min<uint64_t>(f.size - from, map_window));
        // Populated at once: one call instead of a page fault every few pages.
        void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.fd, off_t(from));
        if (m == MAP_FAILED) {
            f.err = errno;
            return false;
        }
        f.piece[0] = {static_cast<uint8_t*>(m), len};
        s.next = f.piece[0].data + (f.pos - from);
        s.avail = size_t(from + len - f.pos);
        f.pos = from + len;
        return true;
    }
    f.piece[0] = {new uint8_t[read_piece], read_piece};
    ssize_t got;
    do
        got = pread(f.fd, f.piece[0].data, read_piece, off_t(f.pos));
    while (got < 0 && errno == EINTR);
    // Both the end of the file and a failed read return false; only the failure sets `err`, which
    // is how the two are told apart.
    if (got <= 0) {
        if (got < 0)
            f.err = errno;
        return false;
    }
    s.next = f.piece[0].data;
    s.avail = size_t(got);
    f.pos += uint64_t(got);
    return true;
}

void source_open_unmapped(FileSource& f, int fd, uint64_t start)
{
    f.fd = fd;
    f.pos = start;
    f.mapped = false;
    f.err = 0;
    f.s = Source{};
    f.s.refill = refill;
    f.s.owner = &f;
}

void source_open(FileSource& f, int fd, uint64_t start)
{
    source_open_unmapped(f, fd, start);
    struct stat st;
    // Only a regular file keeps still under a mapping; the first mapping
    // tells whether this one can be mapped at all.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > start + read_piece) {
        f.size = uint64_t(st.st_size);
        f.mapped = true;
        // This also fetches the first window. A failed mmap leaves `pos` where it was, so clearing
        // `mapped` lets the next refill read from the same place with pread.
        if (!refill(f.s) && f.err) {
            f.err = 0;
            f.mapped = false;
        }
    }
}

void source_close(FileSource& f)
{
    release(f.piece[0], f.mapped);
    release(f.piece[1], f.mapped);
}

static constexpr size_t sink_buffer = size_t(1) << 18;

static bool write_now(Sink& s)
{
    auto& k = *static_cast<FileSink*>(s.owner);
    if (std::fwrite(s.buf, 1, s.used, k.f) != s.used)
        s.err = errno ? errno : EIO;
    s.used = 0;
    return s.err == 0;
}

static bool hand_to_writer(Sink& s)
{
    auto& k = *static_cast<FileSink*>(s.owner);
    std::unique_lock<std::mutex> g(k.lock);
    k.changed.wait(g, [&] { return k.pending == nullptr; });
    // Looked at after the wait, so a failure in the previous write stops the caller at its next
    // full buffer.
    if (s.err)
        return false;
    k.pending = s.buf;
    k.pending_len = s.used;
    k.changed.notify_all();
    s.buf = s.buf == k.bufs[0].get() ? k.bufs[1].get() : k.bufs[0].get();
    s.used = 0;
    return true;
}

static void write_pending(FileSink& k)
{
    std::unique_lock<std::mutex> g(k.lock);
    for (;;) {
        k.changed.wait(g, [&] { return k.pending || k.closing; });
        if (!k.pending)
            return;
        const uint8_t* p = k.pending;
        size_t n = k.pending_len;
        // The lock is released for the slow write, so the caller can go on; `pending` stays set
        // until the write ends, which keeps this buffer from being handed back for filling.
        g.unlock();
        errno = 0;
        bool ok = std::fwrite(p, 1, n, k.f) == n;
        int e = errno;
        g.lock();
        if (!ok && !k.s.err)
            k.s.err = e ? e : EIO;
        k.pending = nullptr;
        k.changed.notify_all();
    }
}

void sink_open(FileSink& k, std::FILE* f, bool threaded)
{
    k.f = f;
    k.closing = false;
    k.pending = nullptr;
    k.bufs[0].reset(new uint8_t[sink_buffer]);
    k.bufs[1].reset(threaded ? new uint8_t[sink_buffer] : nullptr);
    k.s = Sink{k.bufs[0].get(), sink_buffer, 0, threaded ? hand_to_writer : write_now, &k};
    if (threaded)
        k.writer = std::thread(write_pending, std::ref(k));
}

bool sink_close(FileSink& k)
{
    drain(k.s);
    if (k.writer.joinable()) {
        {
            std::lock_guard<std::mutex> g(k.lock);
            k.closing = true;
            k.changed.notify_all();
        }
        k.writer.join();
    }
    return k.s.err == 0;
}

FileSink::~FileSink()
{
    // Destroying a thread that is still joinable ends the program, so a sink left open is closed
    // here first.
    if (writer.joinable())
        sink_close(*this);
}

bool is_file(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

static std::string lower(std::string s)
{
    // Only the letters A to Z change; other bytes, such as those of UTF-8 letters, stay as they
    // are whatever the locale.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Regular files of the current directory, with their names in lower case.
static std::vector<std::pair<std::string, std::string>> directory()
{
    std::vector<std::pair<std::string, std::string>> names;
    DIR* d = opendir(".");
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (is_file(n))
            names.emplace_back(lower(n), n);
    }
    closedir(d);
    return names;
}

// An exact match wins. Otherwise the smallest name in byte order is taken, so the result does not
// hang on the directory's order: for pic.pcx, PIC.PCX goes before Pic.pcx. Only the current
// directory is searched, and no match gives an empty string.
std::string find_ignoring_case(const std::string& name)
{
    if (is_file(name))
        return name;
    std::string want = lower(name);
    std::string found;
    for (auto& [low, n] : directory())
        if (low == want && (found.empty() || n < found))
            found = n;
    return found;
}

std::vector<std::string> list_files(const std::string& ext)
{
    auto names = directory();
    std::string want = lower(ext);
    std::erase_if(names, [&](auto& e) {
        // The length is tested first, as the subtraction would wrap around for a name shorter than
        // the ending.
        return e.first.size() < want.size() || e.first.compare(e.first.size() - want.size(), want.size(), want) != 0;
    });
    // Sorts by the lower-case name; names differing only in case follow by their real spelling.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}

// Blocks the signals that end the program while a file is created and
// registered, so that none can leave it behind unregistered.
struct HoldSignals {
    sigset_t old;
    HoldSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~HoldSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// `slot` is -1 when the path is too long or no slot is free; the file is still created, but
// cleanup_run will not know of it.
bool create_scratch(Stream& s, const std::string& name, int& slot)
{
    HoldSignals hold;
    if (!create_new(s, name))
        return false;
    slot = cleanup_add(name);
    return true;
}

bool output_open(Output& o, const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    o.name = name;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (int tries = 0; tries < 100; ++tries) {
        // The temporary file lies in the output's own folder, because rename cannot cross
        // filesystems. For out/pic.pcx, process 4242 and count 0 it is out/.pic.pcx.4242-0.part.
        // The count is shared by all threads, so no two calls build the same name.
        o.temp = dir + "." + base + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
        if (create_scratch(o.s, o.temp, o.slot))
            return true;
        if (errno != EEXIST)
            break;
    }
    o.temp.clear();
    return false;
}

// Gives `from` the name `to` unless a file has that name, also one that
// appeared after the caller last looked.
static bool rename_new(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // These errors mean that the call or its flag is not supported here; any other, such as
    // EEXIST, is the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // Filesystems without renameat2: the new name, then the old one gone.
    if (link(from, to) != 0)
        return false;
    unlink(from);
    return true;
}

bool output_commit(Output& o, bool replace)
{
    // Closed before the rename, so that an error reported by fclose keeps the file from getting
    // its final name.
    bool ok = close_stream(o.s);
    if (ok)
        ok = replace ? rename(o.temp.c_str(), o.name.c_str()) == 0 : rename_new(o.temp.c_str(), o.name.c_str());
    int e = errno;
    if (!ok)
        unlink(o.temp.c_str());
    o.temp.clear();
    // Freed only after the rename or unlink, so a signal in between still finds the temporary name
    // registered.
    cleanup_remove(o.slot);
    o.slot = -1;
    errno = e;
    return ok;
}

// Does nothing more after output_commit, which leaves no stream, an empty `temp` and slot -1.
void output_discard(Output& o)
{
    close_stream(o.s);
    if (!o.temp.empty())
        unlink(o.temp.c_str());
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
}

// Fixed slots, so that the signal handler reads them without allocating;
// the pages of unused ones are never touched.
static constexpr int cleanup_slots = cleanup_capacity;
static constexpr size_t cleanup_path = 4096;
static char cleanup_names[cleanup_slots][cleanup_path];
// A slot is claimed as slot_filling while its path is copied, and cleanup_run skips it until it is
// slot_ready, so a half-written path is never unlinked.
enum : int { slot_free, slot_filling, slot_ready };
static std::atomic<int> cleanup_state[cleanup_slots];

int cleanup_add(const std::string& path)
{
    // The ending NUL needs a byte too, so the longest path that fits has 4095.
    if (path.size() >= cleanup_path)
        return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        int expected = slot_free;
        if (cleanup_state[i].compare_exchange_strong(expected, slot_filling)) {
            std::memcpy(cleanup_names[i], path.c_str(), path.size() + 1);
            cleanup_state[i].store(slot_ready);
            return i;
        }
    }
    return -1;
}

void cleanup_remove(int slot)
{
    // Accepts the -1 of a file that got no slot, so callers need not test for it.
    if (slot >= 0)
        cleanup_state[slot].store(slot_free);
}

// Uses only atomic loads and unlink, takes no lock and allocates nothing. Relative paths are
// resolved against the folder current at the time of the call.
void cleanup_run()
{
    for (int i = 0; i < cleanup_slots; ++i)
        if (cleanup_state[i].load() == slot_ready)
            unlink(cleanup_names[i]);
}
