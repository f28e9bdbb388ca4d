#include <cstdio>
#include <new>

#include "mip2pcx/cli.h"
#include "dialogue/dialogue.h"
#include "platform/cleanup.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/speaker.h"

// No tone left sounding and the terminal as it was, however the program ends.
static void restore()
{
    speaker_quiet();
    console_restore();
}

int main(int argc, char** argv)
{
    bool stdout_closed = false;
    if (!process_start(argc, argv, stdout_closed))
        return 127;
    keep_freed_buffers();
    handle_signals(restore);
    try {
        if (argc > 1)
            return run_mip2pcx(argc, argv, stdout_closed);
        run_dialogue();
    } catch (const std::bad_alloc&) {
        // Each file's conversion says so itself; this is memory short
        // elsewhere. Nothing unfinished is left, the terminal is restored.
        cleanup_run();
        restore();
        std::fputs("mip2pcx: out of memory\n", stderr);
        return 1;
    }
}
