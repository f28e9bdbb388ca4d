#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// The arguments are the bytes of the names already, as the file system
// takes them. A closed standard descriptor would be handed to the first
// file opened, and messages meant for it would land in a picture.
bool process_start(int&, char**&, bool& stdout_closed)
{
    for (int fd = 0; fd <= 2; ++fd) {
        bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (closed && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
        if (fd == 1)
            stdout_closed = closed;
    }
    return true;
}

bool asks_for_help(const char*)
{
    return false;
}
