/*
 * Deletes through unlink: a link goes itself, not its target.
 */
#include "platform/removal.h"

#include <unistd.h>

bool remove_file(const std::string& name) { return unlink(name.c_str()) == 0; }
