// The sound card's "default" device through ALSA, which PipeWire or
// PulseAudio take over where they run. Nothing of ALSA is loaded before
// card_open.
#pragma once

// Loads the library and opens the device; false when either is missing,
// busy or refuses a square wave, after a few milliseconds at most.
bool card_open();
// The tone is played as it happens: each call plays what was asked for
// since the one before, so that a tone restarted at the same frequency is
// one tone.
void card_on(int hz);
void card_off();
