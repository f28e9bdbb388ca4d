#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include "platform/cleanup.h"
#include "platform/shared/wildcard.h"
#include "platform/win/wide.h"

#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static UINT saved_output_cp = 0;
static HANDLE vt_handles[2];
static DWORD vt_saved_modes[2];
static int vt_count = 0;

void process_restore()
{
    for (int i = 0; i < vt_count; ++i)
        SetConsoleMode(vt_handles[i], vt_saved_modes[i]);
    if (saved_output_cp)
        SetConsoleOutputCP(saved_output_cp);
}

// The files that a pattern such as *.mip names, in name order ignoring
// case, as a shell on Linux hands them over: on Windows the program
// expands its wildcards itself. Folders are left out; a pattern that
// matches nothing stays as it is, to be reported.
static void expand(const std::wstring& arg, std::vector<std::string>& out)
{
    size_t sep = arg.find_last_of(L"/\\:");
    size_t base = sep == std::wstring::npos ? 0 : sep + 1;
    // "/?" asks for the help (asks_for_help below): no pattern.
    if (arg.empty() || arg[0] == L'-' || arg == L"/?" || arg.find_first_of(L"*?", base) == std::wstring::npos) {
        out.push_back(utf8(arg));
        return;
    }
    std::string dir = utf8(arg.substr(0, base)), pattern = lower_utf8(arg.substr(base));
    std::vector<std::pair<std::string, std::string>> found;
    WIN32_FIND_DATAW e;
    HANDLE d = FindFirstFileExW(arg.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
    if (d != INVALID_HANDLE_VALUE) {
        do {
            // The system's own matching takes in the short 8.3 names too:
            // *.mip would find wall.mipx by its WALL~1.MIP.
            std::string low = lower_utf8(e.cFileName);
            if (!(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && wildcard_match(low, pattern))
                found.emplace_back(low, dir + utf8(e.cFileName));
        } while (FindNextFileW(d, &e));
        FindClose(d);
    }
    if (found.empty()) {
        out.push_back(utf8(arg));
        return;
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found)
        out.push_back(f.second);
}

// The arguments as the system has them, in UTF-16, so that a name outside
// the current code page arrives whole.
static void arguments(int& argc, char**& argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> ptrs;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w)
        return;
    for (int i = 0; i < n; ++i) {
        if (i == 0)
            args.push_back(utf8(w[i]));
        else
            expand(w[i], args);
    }
    LocalFree(w);
    for (auto& a : args)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    argc = int(args.size());
    argv = ptrs.data();
}

// A standard stream the process was started without (no handle, or an
// invalid one) gets the null device: a file opened later must not become
// descriptor 1, and messages meant for it land nowhere.
static bool hold_place(int fd, bool& closed)
{
    closed = _get_osfhandle(fd) < 0;
    if (!closed)
        return true;
    int null = _wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null < 0)
        return false;
    return null == fd || (_dup2(null, fd) == 0 && _close(null) == 0);
}

static bool stdin_closed = false;

bool stdin_closed_at_start() { return stdin_closed; }

bool process_start(int& argc, char**& argv, bool& stdout_closed)
{
    for (int fd = 0; fd <= 2; ++fd) {
        bool closed = false;
        if (!hold_place(fd, closed))
            return false;
        if (fd == 0)
            stdin_closed = closed;
        if (fd == 1)
            stdout_closed = closed;
    }
    arguments(argc, argv);
    // Bytes as they are: no "\r" added before each "\n", none taken away,
    // no end at a Ctrl-Z in a file.
    for (std::FILE* f : {stdin, stdout, stderr})
        _setmode(_fileno(f), _O_BINARY);
    // The messages of the command line are UTF-8, with the terminal's
    // control sequences for its progress line, as on Linux.
    // Both modes are read before either is changed: the two handles may be
    // one console.
    bool console = false;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        DWORD mode;
        if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
            vt_handles[vt_count] = h;
            vt_saved_modes[vt_count++] = mode;
            console = true;
        }
    }
    for (int i = 0; i < vt_count; ++i)
        SetConsoleMode(vt_handles[i], vt_saved_modes[i] | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    if (console) {
        saved_output_cp = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
    }
    std::atexit(process_restore);
    return true;
}

// Files are streams of the C library here, which has room for
// _getmaxstdio() of them at once (512 unless raised): less the standard
// ones and the few that the program keeps open beside its jobs.
unsigned spare_descriptors() { return unsigned(std::max(_getmaxstdio() - 8, 0)); }

unsigned usable_cores()
{
    DWORD_PTR mine = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine)
        return unsigned(__builtin_popcountll(static_cast<unsigned long long>(mine)));
    const unsigned all = std::thread::hardware_concurrency();
    return all ? all : 1;
}

void keep_freed_buffers() {}  // the system's heap keeps them as it sees fit

bool asks_for_help(const char* arg) { return std::strcmp(arg, "/?") == 0; }

// The shell does not expand wildcards on Windows: the program does, as
// expand() above.
const char* help_for_system()
{
    return "\n"
           "Wildcards: * and ? in the last part of a name stand for the files that\n"
           "match, in name order, ignoring case (folders left out; a pattern that\n"
           "matches nothing is reported as a name not found). /? shows this help.\n";
}

static void (*restore_fn)() = nullptr;

// The console calls this on a thread of its own. It ends the process at
// once, as _exit does on Linux: the program's other threads may hold locks.
static BOOL WINAPI on_console_event(DWORD event)
{
    int status;
    switch (event) {
    case CTRL_C_EVENT: status = 128 + SIGINT; break;
    case CTRL_BREAK_EVENT: status = 128 + SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: status = 128 + 1; break;  // a hang-up, as SIGHUP on Linux
    default: return FALSE;
    }
    hold_interrupts_for_good();
    cleanup_run();
    if (restore_fn)
        restore_fn();
    process_restore();
    TerminateProcess(GetCurrentProcess(), UINT(status));
    return TRUE;
}

void handle_signals(void (*restore)())
{
    restore_fn = restore;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The console has no stop key: Ctrl-Z is the end of the input there.
void signals_on_continue(void (*)()) {}
