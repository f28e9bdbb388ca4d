// The speaker the alert tones play on.
//
// The first of these that opens, on the first tone, serves for the whole
// run: the PC speaker (Linux's input device with a tone generator), the
// Linux console's own tone, the sound card's "default" device through ALSA,
// the terminal's bell. MIP2PCX_SOUND names one of them instead: speaker,
// console, card, bell, or none for silence; any other value leaves the
// choice as it is.
#pragma once

// Starts a tone, or keeps it going at a new frequency; 0 Hz or less stops
// it, as speaker_off does.
void speaker_on(int hz);
void speaker_off();
// Stops a tone at once, wherever the program is. Safe in a signal handler.
void speaker_quiet();
