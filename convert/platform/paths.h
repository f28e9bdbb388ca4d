// Names with folders in them, as the system writes them.
#pragma once

#include <cstddef>
#include <string_view>

// Where the file's own name begins in `path`: after the last folder
// separator, or 0.
size_t name_start(std::string_view path);
// Whether `path` names one of the devices that Windows keeps in every
// folder (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case and
// with any extension): never a file to read. False on Linux.
bool names_device(std::string_view path);
