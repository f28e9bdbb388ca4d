#include "platform/paths.h"

// Either slash, and the colon of a drive ("C:wall.mip" is wall.mip in
// drive C's current folder).
size_t name_start(std::string_view path)
{
    size_t sep = path.find_last_of("/\\:");
    return sep == std::string_view::npos ? 0 : sep + 1;
}
