#include "platform/console.h"

// The terminal's parts that need nothing of the system.

std::string line_wipe(const Terminal& t, size_t shown)
{
    if (!t.clear_eol.empty())
        return t.clear_eol;
    return std::string(shown, ' ') + "\r";
}
