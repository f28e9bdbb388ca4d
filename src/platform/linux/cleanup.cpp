#include "platform/cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/shared/cleanup_slots.h"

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
    if (cleanup_begun()) {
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

static void delete_file(const char* path) { unlink(path); }

void cleanup_run()
{
    cleanup_begin();
    // A creation under way ends in a registration; a second is plenty for
    // one open() and a copy, and keeps a stuck file system from holding the
    // program's end for ever.
    for (int i = 0; i < 1000 && creating.load() > 0; ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    cleanup_delete_all(delete_file);
}
