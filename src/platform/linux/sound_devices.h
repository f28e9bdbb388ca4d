// The system calls behind the PC speaker and the console's tone, and the
// clock the sound card's tones are timed by, on their own so that a test
// build can put recorders and a clock of its own in their place.
#pragma once

#include <linux/input.h>

#include <cstdint>

// The input device with a tone generator (EV_SND, SND_TONE), opened for
// writing; -1 when there is none this process may write to.
int tone_device_open();
// Safe in a signal handler.
bool tone_device_write(int fd, const input_event& ev);

// The terminal, when it is a Linux virtual console whose tone this process
// may sound; -1 otherwise.
int console_tone_open();
// KIOCSOUND with its argument. Safe in a signal handler.
bool console_tone_request(int fd, unsigned long request, unsigned long arg);

// Nanoseconds from some fixed moment, steadily on.
int64_t tone_clock_ns();
