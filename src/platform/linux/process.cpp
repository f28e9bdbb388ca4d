#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#if MIP2PCX_CPU_FROM_LIBC
// Its inline functions are written in C; g++ takes _Bool, clang++ not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/cleanup.h"

// The arguments are the bytes of the names already, as the file system
// takes them. A closed standard descriptor would be handed to the first
// file opened, and messages meant for it would land in a picture.
static bool stdin_closed = false;

bool process_start(int&, char**&, bool& stdout_closed)
{
    for (int fd = 0; fd <= 2; ++fd) {
        bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (closed && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
        if (fd == 0)
            stdin_closed = closed;
        if (fd == 1)
            stdout_closed = closed;
    }
    return true;
}

bool stdin_closed_at_start() { return stdin_closed; }

void keep_freed_buffers()
{
    // Up to the C library's largest heap piece (32 MiB) from the heap, and
    // the heap's top given back only past 256 MiB free.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

unsigned spare_descriptors()
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 30))
        return 1u << 30;
    // Counted in /proc, which takes a descriptor itself while it is read;
    // else by asking each number below the limit.
    unsigned open_now = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            open_now += e->d_name[0] != '.';
        closedir(d);
        open_now = open_now ? open_now - 1 : 0;
    } else {
        for (rlim_t fd = 0; fd < lim.rlim_cur && fd < (1u << 16); ++fd)
            open_now += fcntl(int(fd), F_GETFD) != -1;
    }
    return lim.rlim_cur > open_now ? unsigned(lim.rlim_cur - open_now) : 0;
}

unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    // More cores than a cpu_set_t holds, or no answer: all of them.
    const unsigned all = std::thread::hardware_concurrency();
    return all ? all : 1;
}

// The C library's answer where it has one (otherwise shared/cpu_probe.cpp).
#if MIP2PCX_CPU_FROM_LIBC
const char* cpu_lacks_ssse3() { return CPU_FEATURE_ACTIVE(SSSE3) ? nullptr : "SSSE3"; }
const char* cpu_lacks_avx2() { return CPU_FEATURE_ACTIVE(AVX2) ? nullptr : "AVX2"; }
const char* cpu_lacks_avx512()
{
    return !CPU_FEATURE_ACTIVE(AVX512F)        ? "AVX512F"
           : !CPU_FEATURE_ACTIVE(AVX512BW)     ? "AVX512BW"
           : !CPU_FEATURE_ACTIVE(AVX512_VBMI)  ? "AVX512_VBMI"
           : !CPU_FEATURE_ACTIVE(AVX512_VBMI2) ? "AVX512_VBMI2"
           : !CPU_FEATURE_ACTIVE(BMI2)         ? "BMI2"
                                               : nullptr;
}
bool cpu_runs_ssse3() { return !cpu_lacks_ssse3(); }
bool cpu_runs_avx2() { return !cpu_lacks_avx2(); }
bool cpu_runs_avx512() { return !cpu_lacks_avx512(); }
#endif

bool asks_for_help(const char*) { return false; }

const char* help_for_system() { return ""; }

static void (*restore_fn)() = nullptr;
static void (*resume_fn)() = nullptr;

static const int ending[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                             SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE};

static void die_by(int sig)
{
    cleanup_run();
    if (restore_fn)
        restore_fn();
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
}

// Whether the terminal's foreground is another process group's.
static bool in_background()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        const pid_t fg = tcgetpgrp(fd);
        if (fg > 0)
            return fg != getpgrp();
    }
    return false;
}

static void on_stop(int)
{
    const int saved_errno = errno;
    if (restore_fn)
        restore_fn();
    // Stopped by the terminal's own stop signal, so that the shell reports
    // it as usual; SIGCONT stays blocked until the screen is back.
    signal(SIGTSTP, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    // Continued in the background (bg): the terminal is the shell's, so the
    // screen is not drawn over it; stopped again until fg.
    for (;;) {
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(SIGTSTP);
        pthread_sigmask(SIG_BLOCK, &only, nullptr);
        if (!in_background())
            break;
        struct timespec pause = {0, 50000000};  // an orphaned job is not stopped: no busy loop then
        nanosleep(&pause, nullptr);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    if (resume_fn)
        resume_fn();
    errno = saved_errno;
}

// Whether `sig` was ignored when the program started.
static bool ignored(int sig)
{
    struct sigaction old = {};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void handle_signals(void (*restore)())
{
    restore_fn = restore;
    struct sigaction sa = {};
    sa.sa_handler = die_by;
    sigemptyset(&sa.sa_mask);
    for (int sig : ending)
        sigaddset(&sa.sa_mask, sig);
    sigaddset(&sa.sa_mask, SIGTSTP);
    // Each handler set in one call that also tells what was there: one
    // ignored from the start (nohup) is put back as it was. The signals
    // wait meanwhile; putting one back to ignored drops it if it came.
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &sa.sa_mask, &was);
    for (int sig : ending) {
        struct sigaction old = {};
        if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaction(sig, &old, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}

void signals_on_continue(void (*resume)())
{
    resume_fn = resume;
    if (ignored(SIGTSTP))
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);  // SIGCONT too: the screen first, then whoever else redraws
    sigaction(SIGTSTP, &sa, nullptr);
}

unsigned threads_to_be_had(unsigned wanted)
{
    rlimit as{};
    if (wanted <= 1 || (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY))
        return 1;
    pthread_attr_t small;
    if (pthread_attr_init(&small) != 0)
        return 1;
    pthread_attr_setstacksize(&small, size_t(64) << 10);
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);  // they wait on it, and end when it is let go
    constexpr unsigned margin = 8;
    std::vector<pthread_t> made;
    for (unsigned i = 1; i < wanted + margin; ++i) {
        pthread_t t;
        if (pthread_create(
                &t, &small,
                [](void*) -> void* {
                    pthread_mutex_lock(&m);
                    pthread_mutex_unlock(&m);
                    return nullptr;
                },
                nullptr) != 0)
            break;
        made.push_back(t);
    }
    pthread_mutex_unlock(&m);
    for (pthread_t t : made)
        pthread_join(t, nullptr);
    pthread_attr_destroy(&small);
    return made.size() + 1 == wanted + margin ? wanted : 1;
}
