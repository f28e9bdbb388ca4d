// Ways out that the program does not choose: Ctrl-C, SIGTERM, SIGHUP.
#pragma once

// On any of them, deletes the files registered with cleanup_add, calls
// `restore` (which must be safe in a signal handler; may be null) and ends
// the process with status 128 plus the signal's number. A write past a
// file-size limit fails with an error instead of ending the process.
void handle_signals(void (*restore)());
