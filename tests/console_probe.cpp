// Writes its argument through the dialogue's console, for the tests to see
// what reaches the terminal.
#include "platform/console.h"

int main(int argc, char** argv)
{
    console_open();
    if (argc > 1)
        cputs(argv[1]);
    return 0;
}
