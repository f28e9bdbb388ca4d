#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    // A closed standard descriptor would be handed to the first file opened,
    // and messages meant for it would land in a picture: /dev/null holds
    // its place instead.
    bool closed[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (closed[fd] && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 127;
    }
    handle_signals(restore);
    if (argc > 1)
        return run_cli(argc, argv, closed[1]);
    run_dialogue();
}
