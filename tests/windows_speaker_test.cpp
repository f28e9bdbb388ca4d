// The Windows speaker, built into the Windows core tests with the
// console's bell counted instead of rung: MIP2PCX_SOUND=bell shows when a
// tone starts without a sound device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/console.h"
#include "platform/speaker.h"

static int bells = 0;
void console_bell() { ++bells; }

TEST(WindowsSpeaker, AToneOfZeroHertzIsSilenceAndStopsTheToneBefore)
{
    _putenv_s("MIP2PCX_SOUND", "bell");
    speaker_on(0);
    EXPECT_EQ(bells, 0) << "a tone of 0 Hz rang";
    speaker_on(800);
    speaker_on(800);
    EXPECT_EQ(bells, 1) << "one tone rings once";
    speaker_on(0);
    speaker_on(800);
    EXPECT_EQ(bells, 2) << "a tone of 0 Hz did not stop the one before";
    speaker_off();
}
