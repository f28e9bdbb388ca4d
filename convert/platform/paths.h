// Names with folders in them, as the system writes them.
#pragma once

#include <cstddef>
#include <string_view>

// Where the file's own name begins in `path`: after the last folder
// separator, or 0.
size_t name_start(std::string_view path);
