#include "dialogue/ring.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/speaker.h"

void Ring(int16_t kind)
{
    const int16_t freq[] = {0, 200, 300};  // base frequencies by kind
    if (kind != 1 && kind != 2)
        return;
    const int hz = freq[kind] + (kind == 1 ? 600 : 1000);
    console_flush();  // what the tone answers is on the screen first
    // Twenty 5 ms steps: 100 ms at 800 Hz or 1300 Hz.
    for (int step = 0; step < 20; ++step) {
        speaker_on(hz);
        wait_ms(5);
    }
    speaker_off();
}
