/*
 * Writes a Sink's bytes to a stdio stream, either in the calling thread or through a writer
 * thread, as sink_open is told. With a thread, hand_to_writer passes the filled buffer on as
 * `pending` and write_pending writes it while the caller fills the other one. The two meet under
 * `lock` and wake each other through `changed`.
 */
#include "platform/file_sink.h"

#include <cerrno>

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
    // Once nothing is pending, the writer is done with the other buffer, so the swap below cannot
    // hand the caller bytes still being written.
    k.changed.wait(g, [&] { return k.pending == nullptr; });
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
    // The rest is handed on before `closing` is set; the writer looks at `pending` first, so it
    // still writes that last buffer.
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
    if (writer.joinable())
        sink_close(*this);
}
