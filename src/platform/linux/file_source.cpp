#include "platform/file_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/cleanup.h"
#include "platform/shared/buffered_source.h"

// A mapped window: large enough that mapping costs little per byte, and a
// file worth mapping is larger than a piece.
static constexpr size_t map_window = size_t(4) << 20;

// The mapped windows, where the fault handler finds them without taking a
// lock: two for each job at the most jobs the command line allows, and
// some to spare. A source that finds none free reads instead.
static constexpr int guard_slots = 4096;
static_assert(guard_slots >= 2 * conversions_max, "each job's two windows are always guarded");
static std::atomic<uintptr_t> guard_from[guard_slots];
static std::atomic<uintptr_t> guard_to[guard_slots];  // 0: a free entry
static std::atomic<int> guard_cut[guard_slots];       // a page of it could not be had
static struct sigaction fault_before;

// A read from a mapped page that the file no longer has, or that the disk
// could not read: the window gets pages of zeros in its place, so that the
// read goes on, and the source learns of it at its next piece or when it
// is closed. Any other fault is no business of ours; nor is this one when
// the zeros cannot be had, since returning would only fault again.
static void on_fault(int sig, siginfo_t* info, void* ctx)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (int i = 0; i < guard_slots; ++i) {
        const uintptr_t to = guard_to[i].load();
        const uintptr_t from = guard_from[i].load();
        if (to != 0 && at >= from && at < to) {
            if (mmap(reinterpret_cast<void*>(from), size_t(to - from), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                break;
            guard_cut[i].store(1);
            return;
        }
    }
    if (fault_before.sa_flags & SA_SIGINFO && fault_before.sa_sigaction) {
        fault_before.sa_sigaction(sig, info, ctx);
        return;
    }
    if (fault_before.sa_handler != SIG_DFL && fault_before.sa_handler != SIG_IGN) {
        fault_before.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);  // returning faults again, now to the default end
}

static bool guard_fault()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ok = sigaction(SIGBUS, &sa, &fault_before) == 0;
    });
    return ok;
}

static int guard_add(const uint8_t* data, size_t len)
{
    for (int i = 0; i < guard_slots; ++i) {
        uintptr_t expected = 0;
        // Claimed with a placeholder end, so that no fault matches it yet.
        if (guard_to[i].compare_exchange_strong(expected, 1)) {
            guard_cut[i].store(0);
            guard_from[i].store(reinterpret_cast<uintptr_t>(data));
            guard_to[i].store(reinterpret_cast<uintptr_t>(data) + len);
            return i;
        }
    }
    return -1;
}

// Why a page of a mapped window could not be had: the file became shorter,
// or the disk (a network, a FUSE file system) failed to read it.
static int fault_error(const FileSource& f)
{
    struct stat st;
    return fstat(f.fd, &st) == 0 && uint64_t(st.st_size) < f.size ? source_shrank : EIO;
}

// Unmaps a window; true when a page of it could not be had.
static bool unmap(FileSource::Window& w)
{
    if (!w.data)
        return false;
    const bool cut = guard_cut[w.guard].load() != 0;
    guard_to[w.guard].store(0);
    munmap(w.data, w.len);
    w = {};
    return cut;
}

// A window that cannot be mapped (no address space left under a limit,
// every guard taken): the rest is read into buffers. The window before
// stays mapped until the source is closed, as the Source's promise needs.
static bool read_instead(Source& s)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    try {
        source_buffered(f, f.fd, f.pos, f.size);
    } catch (const std::bad_alloc&) {
        f.err = ENOMEM;
        return false;
    }
    return f.s.refill(f.s, false);
}

// The next window: the one before goes unless the current one is dropped
// instead, as the Source's promise says.
static bool refill_mapped(Source& s, bool drop_current)
{
    auto& f = *static_cast<FileSource*>(s.owner);
    if (unmap(drop_current ? f.win[0] : f.win[1]) && !f.err)
        f.err = fault_error(f);
    if (!drop_current) {
        f.win[1] = f.win[0];
        f.win[0] = {};
    }
    if (f.win[1].data && guard_cut[f.win[1].guard].load() && !f.err)
        f.err = fault_error(f);
    if (f.err || f.pos >= f.size)
        return false;
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t from = f.pos / page * page;
    const size_t len = size_t(std::min<uint64_t>(f.size - from, map_window));
    // Its pages are read in as they are touched, by whichever thread
    // touches them: populated in one call here (MADV_POPULATE_READ) they
    // held the encoders up while this thread waited for them (4096²
    // texture 12 % slower, the sparse 65535 × 32768 file 16 %). A page the
    // disk cannot read is a fault then, and a read error (on_fault).
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, f.fd, off_t(from));
    if (m == MAP_FAILED)
        return read_instead(s);
    const int guard = guard_add(static_cast<uint8_t*>(m), len);
    if (guard < 0) {
        munmap(m, len);
        return read_instead(s);
    }
    f.win[0] = {static_cast<uint8_t*>(m), len, guard};
    s.next = f.win[0].data + (f.pos - from);
    s.avail = size_t(from + len - f.pos);
    f.pos = from + len;
    return true;
}

void source_let_go(FileSource& f)
{
    FileSource::Window& w = f.win[0];
    if (!f.mapped || !w.data || w.let_go)
        return;
    // A private mapping of the file, never written: its pages read again
    // from the file, so what was taken from it stays valid.
    madvise(w.data, w.len, MADV_DONTNEED);
    w.let_go = true;
}

void source_open(FileSource& f, int fd, uint64_t start, int64_t known)
{
    struct stat st;
    const uint64_t size = known >= 0                                   ? uint64_t(known)
                          : fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size)
                                                                       : 0;
    const uint64_t rest = size > start ? size - start : 0;
    f.mapped = false;
    f.win[0] = f.win[1] = {};
    if (rest > source_piece && guard_fault()) {
        f.err = 0;
        f.fd = fd;
        f.in = nullptr;
        f.pos = start;
        f.size = size;
        f.s = Source{};
        f.s.refill = refill_mapped;
        f.s.owner = &f;
        f.mapped = true;
        // The first window tells whether this file can be mapped at all.
        if (refill_mapped(f.s, false) || f.err == 0 || f.err == source_shrank)
            return;
        f.mapped = false;
    }
    source_buffered(f, fd, start, size);
}

void source_open_input(FileSource& f, std::FILE* in, uint64_t start, const uint8_t* head, size_t consumed)
{
    struct stat st;
    const uint64_t from = header_offset(std::ftell(in), consumed);
    const bool stat_ok = fstat(fileno(in), &st) == 0;
    if (stat_ok && S_ISREG(st.st_mode)) {
        source_open(f, fileno(in), from + start);
        return;
    }
    // A pipe as large as a piece (where the system allows it): the writer
    // runs ahead while a piece is converted, and each read takes what it
    // wrote in one go instead of 64 KiB at a time.
    if (stat_ok && S_ISFIFO(st.st_mode) && fcntl(fileno(in), F_GETPIPE_SZ) < int(source_piece))
        fcntl(fileno(in), F_SETPIPE_SZ, int(source_piece));
    source_open_stream(f, in, start, head, consumed);
}

void source_close(FileSource& f)
{
    for (auto& w : f.win)
        if (unmap(w) && !f.err)
            f.err = fault_error(f);
    // A cut inside the last page faults nowhere: the mapping reads zeros
    // past the new end. Only the file's size tells.
    struct stat st;
    if (f.mapped && !f.err && fstat(f.fd, &st) == 0 && uint64_t(st.st_size) < f.size)
        f.err = source_shrank;
    f.mapped = false;  // a second close has no size to compare
    source_release_buffers(f);
}

// Without the look at the file's size: its descriptor may be closed by now.
FileSource::~FileSource()
{
    for (auto& w : win)
        unmap(w);
}
