/*
 * Wraps descriptors in stdio streams. Each goes through attach, which takes the descriptor over:
 * if fdopen fails it is closed, with errno kept from before the close.
 */
#include "platform/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

static bool attach(Stream& s, int fd, const char* mode)
{
    s.f = fdopen(fd, mode);
    if (!s.f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

bool open_read(Stream& s, const std::string& name)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A directory opens read-only without an error and would fail only at the first read, so it is
    // refused here.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    return attach(s, fd, "rb");
}

bool open_stdin(Stream& s)
{
    // A duplicate, so that closing the stream leaves descriptor 0 open.
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 && attach(s, fd, "rb");
}

bool stream_of_fd(Stream& s, int fd, const char* mode)
{
    if (!attach(s, fd, mode))
        return false;
    std::setvbuf(s.f, nullptr, _IONBF, 0);  // the sink hands it large pieces
    return true;
}

bool create_new(Stream& s, const std::string& name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 && stream_of_fd(s, fd, "wb");
}

bool close_stream(Stream& s)
{
    if (!s.f)
        return true;
    bool ok = std::fclose(s.f) == 0;
    // Makes a second close do nothing and succeed.
    s.f = nullptr;
    return ok;
}
