#include "platform/signals.h"

#include <csignal>

#include "platform/cleanup.h"
#include "platform/win/wide.h"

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
