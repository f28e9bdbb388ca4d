// Ways out that the program does not choose: Ctrl-C, Ctrl-\, SIGTERM,
// SIGHUP, a closed pipe, timers and limits; and Ctrl-Z.
#pragma once

#include <signal.h>

// On SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU and SIGPIPE: deletes the files registered
// with cleanup_add, calls `restore` (which must be safe in a signal
// handler; may be null) and ends the process by that same signal, so that
// its parent sees why. A signal that was ignored when the program started
// (nohup, a background job, a pipe's writer told to ignore SIGPIPE) stays
// ignored; with SIGPIPE ignored, a write to a closed pipe fails with an
// error instead. A write past a file-size limit fails with an error
// instead of ending the process.
void handle_signals(void (*restore)());
#ifndef _WIN32
// Adds those signals to `set`: blocked while a file is created and
// registered, none can leave it behind. (Windows has no signal sets: its
// console's interruptions are held otherwise.)
void add_ending_signals(sigset_t& set);
#endif

// From now on Ctrl-Z (SIGTSTP) calls `restore` and stops the program; when
// it is continued, `resume` (safe in a signal handler) draws its screen again.
void signals_on_continue(void (*resume)());
