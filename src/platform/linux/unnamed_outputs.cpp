/*
 * Tests once whether /proc/self/fd can be searched and remembers the answer.
 */
#include <unistd.h>

#include "platform/outputs.h"

bool unnamed_outputs()
{
    static const bool yes = access("/proc/self/fd", X_OK) == 0;
    return yes;
}
