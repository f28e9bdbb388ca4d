#include "platform/file_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/cleanup.h"
#include "platform/process.h"
#include "platform/linux/window_thread.h"
#include "platform/shared/buffered_source.h"

// A mapped window: large enough that mapping costs little per byte, and a
// file worth mapping is larger than a piece. With the window thread (below)
// three windows may be in memory at once where it is behind, so they are
// smaller then (3 MiB: peak RSS at most 14.1 MiB on a busy machine; with
// 4 MiB, 21 MiB).
static constexpr size_t map_window_alone = size_t(4) << 20, map_window_helped = size_t(3) << 20;

// The mapped windows, where the fault handler finds them without taking a
// lock: two for each job at the most jobs the command line allows, and
// some to spare. A source that finds none free reads instead.
static constexpr int guard_slots = 4096;
static_assert(guard_slots >= 2 * jobs_max, "each job's two windows are always guarded");
static std::atomic<uintptr_t> guard_from[guard_slots];
static std::atomic<uintptr_t> guard_to[guard_slots];  // 0: a free entry
static std::atomic<int> guard_cut[guard_slots];        // a page of it could not be had
static struct sigaction fault_before;

// A read from a mapped page that the file no longer has, or that the disk
// could not read: the window gets pages of zeros in its place, so that the
// read goes on, and the source learns of it at its next piece or when it
// is closed. Any other fault is no business of ours.
static void on_fault(int sig, siginfo_t* info, void* ctx)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (int i = 0; i < guard_slots; ++i) {
        const uintptr_t to = guard_to[i].load();
        const uintptr_t from = guard_from[i].load();
        if (to != 0 && at >= from && at < to) {
            mmap(reinterpret_cast<void*>(from), size_t(to - from), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0);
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

// The window thread: unmapping a window the reading is done with (some
// 0.15 ms for 4 MiB, its pages let go one by one) and reading in the
// pages of the one just mapped are done beside the reading thread, which
// goes on at once, and ahead of the encoders, which fault no more. Where it
// is behind (on a busy machine) the reading thread unmaps by itself and
// leaves the pages to fault in as touched. One for the whole program,
// started at the first file of more than one window; it is never ended.
namespace {

struct WindowJob {
    uint8_t* at = nullptr;
    size_t len = 0;
    bool unmap = false;  // otherwise: read its pages in
};

struct WindowThread {
    std::mutex lock;
    std::condition_variable wake, settled;
    static constexpr size_t most = 8;
    WindowJob jobs[most];
    size_t first = 0, count = 0;
    WindowJob doing;  // the job being done, len 0 for none
    std::atomic<bool> give_back{false};  // stop reading the pages in
    enum { none, running, failed } state = none;
};

// Never destroyed: the thread may still wait on it as the program ends.
WindowThread& window_thread()
{
    static WindowThread* t = new WindowThread;
    return *t;
}

bool overlaps(const WindowJob& j, const uint8_t* at, size_t len) { return j.at < at + len && at < j.at + j.len; }

void window_thread_run(WindowThread& t)
{
    std::unique_lock<std::mutex> g(t.lock);
    for (;;) {
        t.wake.wait(g, [&] { return t.count > 0; });
        t.doing = t.jobs[t.first];
        t.first = (t.first + 1) % WindowThread::most;
        --t.count;
        g.unlock();
        if (t.doing.unmap) {
            if (t.doing.len)  // 0: unmapped by the reading thread instead
                munmap(t.doing.at, t.doing.len);
        } else {
            // Touched, a fault a piece (the system maps the pages around
            // each), not populated in one call: that holds the reading
            // thread's next mmap up for as long. A page that cannot be
            // had faults as anywhere else (on_fault). Given up where the
            // range is wanted back.
            static const size_t piece = size_t(sysconf(_SC_PAGESIZE)) * 16;
            for (size_t at = 0; at < t.doing.len && !t.give_back.load(std::memory_order_relaxed); at += piece)
                (void)*static_cast<volatile const uint8_t*>(t.doing.at + at);
        }
        g.lock();
        t.doing = {};
        t.settled.notify_all();
    }
}

bool window_thread_started(WindowThread& t, std::unique_lock<std::mutex>& g)
{
    if (t.state == WindowThread::none) {
        try {
            std::thread(window_thread_run, std::ref(t)).detach();
            t.state = WindowThread::running;
        } catch (const std::exception&) {
            t.state = WindowThread::failed;
        }
    }
    (void)g;
    return t.state == WindowThread::running;
}

bool window_thread_running()
{
    WindowThread& t = window_thread();
    std::lock_guard<std::mutex> g(t.lock);
    return t.state == WindowThread::running;
}

// Drops the pages still to be read in [at, at + len), and waits for what
// the thread is doing there: the range is the caller's again. (A window to
// unmap is never one the caller still has.)
void window_thread_settle(WindowThread& t, std::unique_lock<std::mutex>& g, const uint8_t* at, size_t len)
{
    size_t kept = 0;
    for (size_t i = 0; i < t.count; ++i) {
        const WindowJob j = t.jobs[(t.first + i) % WindowThread::most];
        if (j.unmap || !overlaps(j, at, len))
            t.jobs[(t.first + kept++) % WindowThread::most] = j;
    }
    t.count = kept;
    if (t.doing.len != 0 && overlaps(t.doing, at, len)) {
        t.give_back.store(true);
        t.settled.wait(g, [&] { return t.doing.len == 0 || !overlaps(t.doing, at, len); });
        t.give_back.store(false);
    }
}

// Hands a job to the thread: false where it has no room or no thread.
bool window_thread_post(WindowThread& t, std::unique_lock<std::mutex>& g, WindowJob j)
{
    if (t.count == WindowThread::most || !window_thread_started(t, g))
        return false;
    t.jobs[(t.first + t.count++) % WindowThread::most] = j;
    t.wake.notify_one();
    return true;
}

}  // namespace

static std::atomic<WindowThreadUse> window_thread_use{WindowThreadUse::by_cores};

void use_window_thread(WindowThreadUse use) { window_thread_use.store(use); }

// Why a page of a mapped window could not be had: the file became shorter,
// or the disk (a network, a FUSE file system) failed to read it.
static int fault_error(const FileSource& f)
{
    struct stat st;
    return fstat(f.fd, &st) == 0 && uint64_t(st.st_size) < f.size ? source_shrank : EIO;
}

// Unmaps a window, or, `later`, has the window thread unmap it; true when
// a page of it could not be had. A window nobody reads any more: its guard
// goes now, a fault there is no longer possible.
static bool unmap(FileSource::Window& w, bool later = false)
{
    if (!w.data)
        return false;
    WindowThread& t = window_thread();
    std::unique_lock<std::mutex> g(t.lock);
    // Settled first: the window thread may fault in it until then.
    window_thread_settle(t, g, w.data, w.len);
    const bool cut = guard_cut[w.guard].load() != 0;
    guard_to[w.guard].store(0);
    // One window at most is unmapped by the thread at a time, so that
    // memory stays three windows where it is behind: an older one still
    // waiting is unmapped here, one being unmapped waited for.
    WindowJob behind;
    for (size_t i = 0; i < t.count; ++i) {
        WindowJob& j = t.jobs[(t.first + i) % WindowThread::most];
        if (j.unmap && j.len) {
            behind = j;
            j.len = 0;  // done here; the thread passes over it
        }
    }
    t.settled.wait(g, [&] { return !(t.doing.unmap && t.doing.len); });
    const bool handed = later && window_thread_post(t, g, {w.data, w.len, true});
    g.unlock();
    if (behind.len)
        munmap(behind.at, behind.len);
    if (!handed)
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
    // The window thread pays for its start only on a file of three
    // windows or more (65535 × 64 in 8 images, two windows: 5 % slower),
    // and only with a core to spare for it beside the encoders: on two
    // cores neither it nor the smaller windows paid (the sparse
    // 65535 × 32768, 13 % slower with 3 MiB windows, 16 % with the thread).
    static const bool cores_to_spare = usable_cores() > 2;
    const WindowThreadUse use = window_thread_use.load();
    const bool spare_core = use == WindowThreadUse::by_cores ? cores_to_spare : use == WindowThreadUse::always;
    const size_t map_window = spare_core ? map_window_helped : map_window_alone;
    const bool helped =
        spare_core && (window_thread_running() || (f.pos < f.size && f.size - f.pos > map_window));
    if (unmap(drop_current ? f.win[0] : f.win[1], helped) && !f.err)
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
    // Its pages are read in by the window thread, ahead of whichever
    // thread touches them, or fault in as touched: populated in one call
    // here (MADV_POPULATE_READ) they held the encoders up while this
    // thread waited for them (4096² texture 12 % slower, the sparse
    // 65535 × 32768 file 16 %). A page the disk cannot read is a fault
    // then, and a read error (on_fault). The first window of a file is
    // left to fault in: most files are one window.
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, f.fd, off_t(from));
    if (m == MAP_FAILED)
        return read_instead(s);
    const int guard = guard_add(static_cast<uint8_t*>(m), len);
    if (guard < 0) {
        munmap(m, len);
        return read_instead(s);
    }
    f.win[0] = {static_cast<uint8_t*>(m), len, guard};
    if (f.win[1].data && helped) {
        WindowThread& t = window_thread();
        std::unique_lock<std::mutex> g(t.lock);
        window_thread_post(t, g, {f.win[0].data, len, false});
    }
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
    {
        WindowThread& t = window_thread();
        std::unique_lock<std::mutex> g(t.lock);
        window_thread_settle(t, g, w.data, w.len);
    }
    madvise(w.data, w.len, MADV_DONTNEED);
    w.let_go = true;
}

size_t source_read_at(FileSource& f, uint8_t* to, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(f.fd, to + got, n - got, off_t(f.pos + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            f.err = errno;
        else if (r == 0 && f.pos + got < f.size)
            f.err = source_shrank;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    f.pos += got;
    return got;
}

void source_open(FileSource& f, int fd, uint64_t start)
{
    struct stat st;
    const uint64_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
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
    source_release_buffers(f);
}
