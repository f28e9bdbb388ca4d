// Stand-ins for the PC speaker's input device and the console's tone
// generator, and a clock that does not wait. The devices write what they
// are asked, one line each, to the file named by MIP2PCX_RECORD; the clock
// moves on by each wait at once, so that a tone on the sound card is as
// long as its waits say, however busy the machine. MIP2PCX_DEVICES says which of them are there
// ("speaker", "console", both or neither); with MIP2PCX_SIGNAL_AT=N the
// Nth request raises SIGTERM, as if the user ended the program mid-tone.
// Everything here is safe in a signal handler, as the real ones are.
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/linux/sound_devices.h"

namespace {

constexpr int speaker_fd = 1000, console_fd = 1001;  // never real: only handed back to us

const char* record_path = nullptr;
int signal_at = 0;
int requests = 0;    // touched by one handler at a time: SIGTERM is blocked in its own
int64_t now_ns = 0;  // the clock's time

bool present(const char* what)
{
    const char* d = std::getenv("MIP2PCX_DEVICES");
    return d && std::strstr(d, what);
}

void setup()
{
    record_path = std::getenv("MIP2PCX_RECORD");
    if (const char* n = std::getenv("MIP2PCX_SIGNAL_AT"))
        signal_at = std::atoi(n);
}

char* put(char* at, const char* s)
{
    while (*s)
        *at++ = *s++;
    return at;
}

char* put(char* at, long n)
{
    char digits[24];
    int k = 0;
    bool minus = n < 0;
    unsigned long u = minus ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do
        digits[k++] = char('0' + u % 10);
    while (u /= 10);
    if (minus)
        *at++ = '-';
    while (k)
        *at++ = digits[--k];
    return at;
}

void record(const char* line, size_t n)
{
    if (!record_path)
        return;
    int fd = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, n);
    (void)ignored;
    close(fd);
    if (signal_at && ++requests == signal_at)
        raise(SIGTERM);
}

}  // namespace

int tone_device_open()
{
    setup();
    return present("speaker") ? speaker_fd : -1;
}

bool tone_device_write(int fd, const input_event& ev)
{
    char line[96], *at = line;
    at = put(at, fd == speaker_fd ? "event " : "event to a wrong file ");
    at = ev.type == EV_SND ? put(at, "EV_SND ") : put(put(at, long(ev.type)), " ");
    at = ev.code == SND_TONE ? put(at, "SND_TONE ") : put(put(at, long(ev.code)), " ");
    at = put(put(at, long(ev.value)), "\n");
    record(line, size_t(at - line));
    return true;
}

int console_tone_open()
{
    setup();
    return present("console") ? console_fd : -1;
}

bool console_tone_request(int fd, unsigned long request, unsigned long arg)
{
    char line[96], *at = line;
    at = put(at, fd == console_fd ? "" : "to a wrong file ");
    at = request == KIOCSOUND ? put(at, "KIOCSOUND ") : put(put(at, long(request)), " ");
    at = put(put(at, long(arg)), "\n");
    record(line, size_t(at - line));
    return true;
}

void wait_ms(int ms) { now_ns += int64_t(ms) * 1000000; }
void wait_s(int s) { now_ns += int64_t(s) * 1000000000; }
int64_t tone_clock_ns() { return now_ns; }
