// Running the program on a pseudo-terminal, as a person at a terminal would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

struct Pty {
    pid_t pid = -1;      // the session leader, standing in for the shell
    pid_t program = -1;  // the program, in its own process group in the foreground
    int master = -1;
    std::string seen;             // everything the program wrote to the terminal
    size_t mark = 0;              // where the next expectation starts looking
    int columns = 80, rows = 50;  // the window's size that pty_start gives it
    Pty() = default;
    Pty(const Pty&) = delete;
    ~Pty();
};

// Starts `binary` with `args` in `dir` on a terminal of t.columns and t.rows
// lines (80 and 50 unless set before), with `env` ("NAME=value") added to its environment (TERM is xterm and
// HOME is `dir` unless `env` names them; no EDITRC), as a shell with job
// control starts a job: Ctrl-Z stops it, and its shell sees how it ended.
void pty_start(Pty& t, const std::string& dir, const std::vector<std::string>& env, const char* binary,
               const std::vector<std::string>& args = {});
// Reads until `text` appears behind the last one found; false after `seconds`.
bool pty_expect(Pty& t, const std::string& text, double seconds = 20);
void pty_send(Pty& t, const std::string& keys);
// Waits until the program is stopped; false after 20 seconds.
bool pty_stopped(Pty& t);
// Gives the terminal to the program's process group, or back to the
// shell's, as `fg` and `bg` do; false after 20 seconds.
bool pty_foreground(Pty& t, bool program);
// Resizes the terminal's window, as a person dragging its corner does: its
// foreground gets SIGWINCH.
void pty_resize(Pty& t, int columns, int rows);
// Reads the rest and waits for the end: the exit status, or 128 + signal.
int pty_wait(Pty& t);
// The terminal's settings as the program left them.
termios pty_settings(const Pty& t);
