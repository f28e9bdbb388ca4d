/*
 * Prepares the process and its signal handling, then lets run_pcx2mip do the work and give the
 * exit status.
 */
#include <cstdio>
#include <new>

#include "pcx2mip/cli.h"
#include "platform/cleanup.h"
#include "platform/process.h"

int main(int argc, char** argv)
{
    bool stdout_closed = false;
    // 127 stays distinct from run_pcx2mip's own 0, 1 and 2.
    if (!process_start(argc, argv, stdout_closed))
        return 127;
    handle_signals(nullptr);  // an unfinished MIP file is deleted
    try {
        return run_pcx2mip(argc, argv, stdout_closed);
    } catch (const std::bad_alloc&) {
        cleanup_run();
        std::fputs("pcx2mip: out of memory\n", stderr);
        return 1;
    }
}
