#include "cli.h"
#include "platform/signals.h"

int main(int argc, char** argv)
{
    handle_signals(nullptr);
    if (argc > 1)
        return run_cli(argc, argv);
    return usage_error("missing file operand");
}
