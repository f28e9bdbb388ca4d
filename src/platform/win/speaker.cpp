#include "platform/speaker.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/console.h"

// Beep plays a tone of a given length and blocks until it is over, while
// the dialogue starts a tone, waits, and stops it. So a thread of its own
// plays the tone in short pieces, back to back, for as long as it is on.
//
// MIP2PCX_SOUND chooses the device as on Linux: "none" is silence, "bell"
// the console's bell, once per tone; anything else (speaker, console,
// card) the system's tone.
namespace {

enum class Device { tone, bell, none };

Device device()
{
    static const Device d = [] {
        const char* v = std::getenv("MIP2PCX_SOUND");
        if (v && std::strcmp(v, "none") == 0)
            return Device::none;
        if (v && std::strcmp(v, "bell") == 0)
            return Device::bell;
        return Device::tone;
    }();
    return d;
}

constexpr int piece_ms = 20;

std::mutex lock;
std::condition_variable changed;
std::atomic<int> playing_hz{0};  // 0: off
std::thread player;

void play()
{
    std::unique_lock<std::mutex> g(lock);
    while (int hz = playing_hz.load()) {
        g.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(piece_ms);
        Beep(DWORD(hz), piece_ms);
        g.lock();
        // Where Beep returns at once (no speaker), the piece still lasts
        // its length, or the loop would spin.
        changed.wait_until(g, until, [] { return playing_hz.load() == 0; });
    }
}

bool sounding = false;

}  // namespace

void speaker_on(int hz)
{
    if (hz <= 0)
        return speaker_off();
    Device d = device();
    if (d == Device::bell && !sounding)
        console_bell();
    if (d == Device::tone) {
        std::lock_guard<std::mutex> g(lock);
        playing_hz = hz;
        if (!player.joinable())
            player = std::thread(play);
    }
    sounding = true;
}

void speaker_off()
{
    sounding = false;
    if (!player.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        playing_hz = 0;
        changed.notify_all();
    }
    player.join();
}

// From the interrupt handler's thread, without the lock another thread may
// hold: the piece under way ends by itself within its 20 ms, and no other
// starts.
void speaker_quiet() { playing_hz.store(0); }
