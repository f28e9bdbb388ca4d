// Waiting, as the dialogue's signals and pauses need it.
#pragma once

void wait_ms(int ms);
void wait_s(int s);
