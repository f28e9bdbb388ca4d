// Plays the alert tones named on its command line, one Ring each, on the
// real speaker: what the dialogue does, without the dialogue.
#include <cstdlib>

#include "dialogue/ring.h"
#include "platform/console.h"

int main(int argc, char** argv)
{
    console_open();
    for (int i = 1; i < argc; ++i)
        Ring(int16_t(std::atoi(argv[i])));
}
