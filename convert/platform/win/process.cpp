#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win/wide.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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
    for (int i = 0; i < n; ++i)
        args.push_back(utf8(w[i]));
    LocalFree(w);
    for (auto& a : args)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    argc = n;
    argv = ptrs.data();
}

void process_start(int& argc, char**& argv)
{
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
}
