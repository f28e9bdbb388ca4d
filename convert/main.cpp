#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli.h"
#include "dialogue/dialogue.h"
#include "platform/console.h"
#include "platform/signals.h"

int main(int argc, char** argv)
{
    // A closed standard descriptor would be handed to the first file opened,
    // and messages meant for it would land in a picture: /dev/null holds
    // its place instead.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 127;
    handle_signals(console_restore);
    if (argc > 1)
        return run_cli(argc, argv);
    run_dialogue();
}
