#include "platform/speaker.h"

#include <linux/kd.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/console.h"
#include "platform/linux/sound_devices.h"
#include "platform/linux/speaker_card.h"

namespace {

enum Output : int { unchosen, pc_speaker, console_tone, card, bell, silent };

// Read by speaker_quiet in a signal handler.
volatile sig_atomic_t output = unchosen;
volatile sig_atomic_t device = -1;  // the PC speaker's or the console's

bool sounding = false;

// The console's tone generator counts at the PC's timer rate.
constexpr unsigned long timer_hz = 1193180;

Output asked_for()
{
    const char* v = std::getenv("MIP2PCX_SOUND");
    if (!v)
        return unchosen;
    const struct {
        const char* name;
        Output out;
    } names[] = {{"speaker", pc_speaker}, {"console", console_tone}, {"card", card}, {"bell", bell}, {"none", silent}};
    for (const auto& n : names)
        if (std::strcmp(v, n.name) == 0)
            return n.out;
    return unchosen;
}

bool opens(Output o)
{
    switch (o) {
    case pc_speaker: device = tone_device_open(); return device >= 0;
    case console_tone: device = console_tone_open(); return device >= 0;
    case card: return card_open();
    default: return true;
    }
}

void choose()
{
    // A tone lasts from its start to its stop, as long as the waits between
    // them: the default slack of 50 us on each of twenty 5 ms waits would
    // add a millisecond.
    prctl(PR_SET_TIMERSLACK, 1UL);
    Output o = asked_for();
    if (o != unchosen) {
        // Asked for by name: that one or silence.
        o = opens(o) ? o : silent;
    } else {
        for (Output each : {pc_speaker, console_tone, card, bell})
            if (opens(each)) {
                o = each;
                break;
            }
    }
    output = o;
    if (o == pc_speaker || o == console_tone)
        std::atexit(speaker_quiet);
}

void sound(int hz)
{
    switch (output) {
    case pc_speaker: {
        input_event ev{};
        ev.type = EV_SND;
        ev.code = SND_TONE;
        ev.value = hz;
        tone_device_write(device, ev);
        break;
    }
    case console_tone: console_tone_request(device, KIOCSOUND, hz ? timer_hz / unsigned(hz) : 0); break;
    case card: hz ? card_on(hz) : card_off(); break;
    case bell:
        // A terminal has no tone generator, only its bell: it rings once
        // when a tone starts, however often the tone is restarted.
        if (hz && !sounding)
            console_bell();
        break;
    default: break;
    }
}

}  // namespace

void speaker_on(int hz)
{
    if (output == unchosen)
        choose();
    if (hz <= 0)
        return speaker_off();
    sound(hz);
    sounding = true;
}

void speaker_off()
{
    if (output == unchosen)
        return;
    sound(0);
    sounding = false;
}

void speaker_quiet()
{
    // The sound card plays no more than the little it was given ahead and
    // then stops by itself, and so does it when the process ends; nothing
    // of the library may be called here.
    if (output == pc_speaker) {
        input_event ev{};
        ev.type = EV_SND;
        ev.code = SND_TONE;
        tone_device_write(device, ev);
    } else if (output == console_tone) {
        console_tone_request(device, KIOCSOUND, 0);
    }
}
