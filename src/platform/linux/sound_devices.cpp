#include "platform/linux/sound_devices.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>

// Opens `path` when it is an input device that can sound a tone.
static int open_if_tone(const char* path)
{
    // Non-blocking, so that a device that is odd in some way costs nothing.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    constexpr int bits_per = int(sizeof(unsigned long) * CHAR_BIT);
    unsigned long bits[SND_MAX / bits_per + 1] = {};
    if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof bits), bits) >= 0 &&
        (bits[SND_TONE / bits_per] >> (SND_TONE % bits_per)) & 1)
        return fd;
    close(fd);
    return -1;
}

static int first_tone_device(const char* pattern)
{
    glob_t g;
    int fd = -1;
    if (glob(pattern, 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc && fd < 0; ++i)
            fd = open_if_tone(g.gl_pathv[i]);
    globfree(&g);
    return fd;
}

int tone_device_open()
{
    // The pcspkr driver's device has a name of its own; any other device
    // is asked what it can do.
    int fd = first_tone_device("/dev/input/by-path/*-event-spkr");
    return fd >= 0 ? fd : first_tone_device("/dev/input/event*");
}

bool tone_device_write(int fd, const input_event& ev) { return write(fd, &ev, sizeof ev) == ssize_t(sizeof ev); }

int console_tone_open()
{
    for (int fd : {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO}) {
        // Only a virtual console knows its keyboard's type; KIOCSOUND is
        // refused on one that is not this process's own terminal.
        char type;
        if (ioctl(fd, KDGKBTYPE, &type) == 0 && ioctl(fd, KIOCSOUND, 0UL) == 0)
            return fd;
    }
    return -1;
}

bool console_tone_request(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg) == 0; }

int64_t tone_clock_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
