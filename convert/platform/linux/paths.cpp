/*
 * Finds names after the last slash; no name is a device.
 */
#include "platform/paths.h"

size_t name_start(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

bool names_device(std::string_view) { return false; }
