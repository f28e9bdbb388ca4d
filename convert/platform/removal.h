// Deleting a file by its name.
#pragma once

#include <string>

// False, with errno set, when it cannot be deleted.
bool remove_file(const std::string& name);
