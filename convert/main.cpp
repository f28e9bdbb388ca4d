#include "cli.h"
#include "dialogue/dialogue.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"

int main(int argc, char** argv)
{
    process_start(argc, argv);
    handle_signals(console_restore);
    if (argc > 1)
        return run_cli(argc, argv);
    run_dialogue();
}
