// The process as the program expects it on every system: its arguments in
// UTF-8, standard streams that take bytes as they are, none of them closed;
// and the ways out that the program does not choose (Ctrl-C, Ctrl-\,
// SIGTERM, SIGHUP, a closed pipe, timers and limits) and Ctrl-Z.
#pragma once

// Called first thing in main; may replace argc and argv with arguments of
// its own, which live as long as the process. A standard stream closed at
// the start gets the null device in its place, so that the first file
// opened is not taken for it; `stdout_closed` tells whether standard output
// was. False when that cannot be done.
bool process_start(int& argc, char**& argv, bool& stdout_closed);
// Large buffers freed are kept by the process for the next ones instead of
// being unmapped: an unmap while threads run costs each of their cores an
// interrupt to flush, and the next picture's buffers fault in anew.
// Peak memory stays that of the largest picture's buffers at once.
void keep_freed_buffers();
// Whether standard input was closed when the process started: reading "-"
// then fails as a closed descriptor does (EBADF), not as an empty file.
bool stdin_closed_at_start();

// The cores this process may run on: those of its affinity (taskset, a
// container's cpuset, Windows' affinity mask), not all the machine has; at
// least one.
unsigned usable_cores();

// For a library that starts threads of its own and cannot do without
// them: how many to start beside the caller's, counted with it: `wanted`
// where the process limit lets that many start side by side now and a few
// more beside them (other processes of the user come and go meanwhile),
// otherwise 1, the caller's alone, which exists. Under a limit on the
// address space, 1 as well: what a thread's stack and memory take there is
// only known once it has failed.
unsigned threads_to_be_had(unsigned wanted);

// How many more files this process may have open at once: the limit
// (ulimit -n; on Windows the C library's table of descriptors) less those
// open now.
unsigned spare_descriptors();

// Whether the processor runs SSSE3, AVX2, and AVX-512 with the byte
// instructions (BW, VBMI, VBMI2) and BMI2, and the system keeps their
// registers (false off x86). On Linux the C library's answer,
// read at start, asks the processor nothing: under a hypervisor each
// question costs microseconds.
bool cpu_runs_ssse3();
bool cpu_runs_avx2();
bool cpu_runs_avx512();
// The first of what each of those asks for that is missing, by the name
// the processor's manuals give it ("AVX512_VBMI2"); null where nothing is.
// For a run to say which encoders it did not reach.
const char* cpu_lacks_ssse3();
const char* cpu_lacks_avx2();
const char* cpu_lacks_avx512();
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__)) && __has_include(<sys/platform/x86.h>)
#define MIP2PCX_CPU_FROM_LIBC 1
#else
#define MIP2PCX_CPU_FROM_LIBC 0
#endif

// Whether an argument asks for the help in the system's own way: /? on
// Windows, where no file can have that name. Linux has no such way, and
// there /? is a file name like any other.
bool asks_for_help(const char* arg);
// What the help adds on this system, ending in a newline: on Windows its
// wildcards and /?, which the program itself takes there. "" on Linux.
const char* help_for_system();

// On SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU and SIGPIPE: deletes the files registered
// with cleanup_add, calls `restore` (which must be safe in a signal
// handler; may be null) and ends the process by that same signal, so that
// its parent sees why. A signal that was ignored when the program started
// (nohup, a background job, a pipe's writer told to ignore SIGPIPE) stays
// ignored; with SIGPIPE ignored, a write to a closed pipe fails with an
// error instead. A write past a file-size limit fails with an error
// instead of ending the process. On Windows: Ctrl-C, Ctrl-Break and the
// console's closing, with the same clean-up.
void handle_signals(void (*restore)());

// From now on Ctrl-Z (SIGTSTP) calls `restore` and stops the program; when
// it is continued, `resume` (safe in a signal handler) draws its screen again.
void signals_on_continue(void (*resume)());
