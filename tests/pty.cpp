#include "pty.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// Read inside a signal handler, hence volatile sig_atomic_t; run_job sets it before it installs
// give_terminal.
static volatile sig_atomic_t job_group = 0;

// The shell's terminal again, as after `bg`; and the job's, as after `fg`.
static void take_terminal(int) { tcsetpgrp(STDIN_FILENO, getpgrp()); }
static void give_terminal(int) { tcsetpgrp(STDIN_FILENO, pid_t(job_group)); }

// The session leader: puts the program in a process group of its own in
// the foreground, and ends as it ended.
[[noreturn]] static void run_job(const char* binary, const std::vector<std::string>& args, int tell)
{
    pid_t job = fork();
    if (job == 0) {
        close(tell);
        setpgid(0, 0);
        // In its new group the child is in the background, where tcsetpgrp raises SIGTTOU. It is
        // ignored for that one call and then put back, since an ignored signal would stay ignored
        // across execv.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);  // Ctrl-\ leaves no core file in the folder
        std::vector<char*> argv = {const_cast<char*>(binary)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary, argv.data());
        // _exit, not exit: a forked copy of the test process must not run its exit handlers or
        // flush its buffers a second time.
        _exit(127);
    }
    if (job < 0)
        _exit(127);
    // Done on both sides of the fork because either may run first, and the group must exist before
    // it is named to tcsetpgrp.
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    job_group = job;
    signal(SIGTTOU, SIG_IGN);  // a shell sets the terminal's group from the background
    signal(SIGUSR1, take_terminal);
    signal(SIGUSR2, give_terminal);
    // Sent only once the handlers are in place: a SIGUSR1 or SIGUSR2 from a caller who already has
    // the id would otherwise kill the leader.
    if (write(tell, &job, sizeof job) != ssize_t(sizeof job))
        _exit(127);
    close(tell);
    int ws = 0;
    // Without WUNTRACED a stopped job does not end the wait, so the leader stays for as long as
    // the program is stopped.
    while (waitpid(job, &ws, 0) < 0) {
    }
    if (WIFEXITED(ws))
        _exit(WEXITSTATUS(ws));
    // The leader dies of the same signal, so that pty_wait sees a signal and not an exit status.
    // The _exit at the end is reached only if the signal did not end it.
    signal(WTERMSIG(ws), SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    kill(getpid(), WTERMSIG(ws));
    _exit(128 + WTERMSIG(ws));
}

void pty_start(Pty& t, const std::string& dir, const std::vector<std::string>& env, const char* binary,
               const std::vector<std::string>& args)
{
    winsize size{};
    size.ws_col = (unsigned short)t.columns;
    size.ws_row = (unsigned short)t.rows;
    int tell[2];  // the program's process id, from the session leader
    if (pipe(tell) != 0)
        throw std::runtime_error("pipe failed");
    t.pid = forkpty(&t.master, nullptr, nullptr, &size);
    if (t.pid < 0)
        throw std::runtime_error("forkpty failed");
    if (t.pid == 0) {
        close(tell[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("TERM", "xterm", 1);
        // The line editor reads the caller's ~/.editrc, whose bindings are
        // not the ones the tests type.
        setenv("HOME", dir.c_str(), 1);
        unsetenv("EDITRC");
        // Comes after the settings above so that `env` can override them. putenv keeps the pointer
        // itself; the strings last until execv, as run_job does not return.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        run_job(binary, args, tell[1]);
    }
    // While this end stayed open, the read below would wait for ever if the leader died before it
    // wrote; closed, the read gives 0 and the start is reported as failed.
    close(tell[1]);
    ssize_t got = read(tell[0], &t.program, sizeof t.program);
    close(tell[0]);
    if (got != ssize_t(sizeof t.program))
        throw std::runtime_error("the program did not start");
}

// Reads what comes within `ms`: the bytes read, 0 when none came, -1 when
// the terminal is closed.
static ssize_t read_some(Pty& t, int ms)
{
    pollfd p{t.master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return 0;
    char buf[65536];
    ssize_t n = read(t.master, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once nothing holds the terminal open any more.
    if (n <= 0)
        return -1;
    t.seen.append(buf, size_t(n));
    return n;
}

bool pty_expect(Pty& t, const std::string& text, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Searches everything behind the mark again after each read, so a text split over two
        // reads is found. The mark then moves past the match, and the same text has to appear anew
        // to be found again.
        size_t at = t.seen.find(text, t.mark);
        if (at != std::string::npos) {
            t.mark = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() > until || read_some(t, 50) < 0)
            return false;
    }
}

void pty_send(Pty& t, const std::string& keys)
{
    if (write(t.master, keys.data(), keys.size()) != ssize_t(keys.size()))
        throw std::runtime_error("cannot type on the terminal");
}

bool pty_stopped(Pty& t)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(t.program) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the program's name, which stands in parentheses and may hold a
        // ')' itself, so the last one counts: "12 (a) b) T" gives T.
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T')
            return true;
        read_some(t, 10);
    }
    return false;
}

bool pty_foreground(Pty& t, bool program)
{
    kill(t.pid, program ? SIGUSR2 : SIGUSR1);
    // Both are group ids too: the program was made leader of its own group, and forkpty made the
    // shell leader of its session.
    const pid_t want = program ? t.program : t.pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (tcgetpgrp(t.master) == want)
            return true;
        read_some(t, 10);
    }
    return false;
}

void pty_resize(Pty& t, int columns, int rows)
{
    winsize size{};
    size.ws_col = (unsigned short)columns;
    size.ws_row = (unsigned short)rows;
    if (ioctl(t.master, TIOCSWINSZ, &size) != 0)
        throw std::runtime_error("cannot resize the terminal");
}

int pty_wait(Pty& t)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int ws = 0;
    // Reading goes on meanwhile, as a program blocked on a full terminal could not end. After 20
    // seconds both processes are killed, which gives 128 + 9 = 137.
    while (waitpid(t.pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(t.program, SIGKILL);
            kill(t.pid, SIGKILL);
            waitpid(t.pid, &ws, 0);
            break;
        }
        read_some(t, 20);
    }
    while (read_some(t, 50) > 0) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

termios pty_settings(const Pty& t)
{
    termios tio{};
    tcgetattr(t.master, &tio);
    return tio;
}

Pty::~Pty()
{
    if (master >= 0)
        close(master);
}
