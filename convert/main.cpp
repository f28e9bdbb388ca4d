#include "cli.h"
#include "dialogue/dialogue.h"
#include "platform/console.h"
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
    handle_signals(restore);
    if (argc > 1)
        return run_cli(argc, argv);
    run_dialogue();
}
