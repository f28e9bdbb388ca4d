#include "platform/speaker.h"

#include "platform/console.h"

// A terminal has no tone generator, only its bell: it rings once when a
// tone starts, however often the tone is restarted before it stops.
static bool sounding = false;

void speaker_on(int)
{
    if (!sounding)
        console_bell();
    sounding = true;
}

void speaker_off() { sounding = false; }
