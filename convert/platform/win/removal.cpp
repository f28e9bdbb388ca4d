/*
 * Deletes a named file, reporting failure through errno.
 */
#include "platform/removal.h"

#include "platform/win/wide.h"

bool remove_file(const std::string& name)
{
    if (DeleteFileW(utf16(name).c_str()))
        return true;
    // Comes first, before another call replaces the error.
    set_errno_from_system();
    return false;
}
