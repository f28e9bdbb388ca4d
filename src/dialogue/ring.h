// The alert tones: kind 1 when an answer is refused, kind 2 (played twice)
// when a conversion has finished. Any other kind sounds nothing.
#pragma once

#include <cstdint>

void Ring(int16_t kind);
