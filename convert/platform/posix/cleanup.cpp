#include "platform/cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

// Fixed slots, so that the signal handler reads them without allocating;
// the pages of unused ones are never touched.
static constexpr int cleanup_slots = cleanup_capacity;
static constexpr size_t cleanup_path = 4096;
static char cleanup_names[cleanup_slots][cleanup_path];
enum : int { slot_free, slot_filling, slot_ready };
static std::atomic<int> cleanup_state[cleanup_slots];

static std::atomic<bool> dying{false};
static std::atomic<int> creating{0};
static thread_local sigset_t held_from;

bool cleanup_hold()
{
    // Every asynchronous signal: whichever of them ends the program runs the
    // clean-up on another thread, which may then wait for this one.
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &held_from);
    creating.fetch_add(1);
    if (dying.load()) {
        cleanup_release();
        return false;
    }
    return true;
}

void cleanup_release()
{
    creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &held_from, nullptr);
}

int cleanup_add(const std::string& path)
{
    if (path.size() >= cleanup_path)
        return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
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
    if (slot >= 0)
        cleanup_state[slot].store(slot_free);
}

void cleanup_run()
{
    dying.store(true);
    // A creation under way ends in a registration; a second is plenty for
    // one open() and a copy, and keeps a stuck file system from holding the
    // program's end for ever.
    for (int i = 0; i < 1000 && creating.load() > 0; ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    for (int i = 0; i < cleanup_slots; ++i)
        if (cleanup_state[i].load() == slot_ready)
            unlink(cleanup_names[i]);
}
