#include "platform/clock.h"

#include <windows.h>
#include <mmsystem.h>

// Sleep counts in the timer's ticks, 15.6 ms unless asked for finer ones:
// the tones' 5 ms steps would take three times as long.
void wait_ms(int ms)
{
    timeBeginPeriod(1);
    Sleep(DWORD(ms));
    timeEndPeriod(1);
}

void wait_s(int s) { Sleep(DWORD(s) * 1000); }
