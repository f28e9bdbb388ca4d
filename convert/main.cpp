#include "cli.h"

int main(int argc, char** argv)
{
    if (argc > 1)
        return run_cli(argc, argv);
    return usage_error("missing file operand");
}
