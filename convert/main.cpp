#include "cli.h"
#include "dialogue/dialogue.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"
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
    handle_signals(restore);
    if (argc > 1)
        return run_cli(argc, argv, stdout_closed);
    run_dialogue();
}
