/*
 * Ends the program on SIGINT, SIGTERM or SIGHUP after cleaning up, with status 128 plus the
 * signal: 130 for SIGINT.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include "platform/cleanup.h"

static void (*restore_fn)() = nullptr;

static void on_signal(int sig)
{
    cleanup_run();
    if (restore_fn)
        restore_fn();
    _exit(128 + sig);
}

void handle_signals(void (*restore)())
{
    restore_fn = restore;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Each handler blocks all three, so none interrupts another's clean-up on its thread.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // Ignored, these turn into write errors, EFBIG and EPIPE.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}
