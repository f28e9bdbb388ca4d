// The speaker the alert tones play on.
#pragma once

// Starts a tone, or keeps it going at a new frequency.
void speaker_on(int hz);
void speaker_off();
