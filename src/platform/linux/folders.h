// Folders entered one at a time, for the calls relative to a folder.
#pragma once

#include <cstddef>
#include <string>

// Opens the folder `path` (O_PATH), its first `named` bytes as the system
// follows them and each folder after them entered without following a
// link, made first where missing with `make`. -1 with errno set when it
// cannot (ELOOP: one is a link); `failed` is then that folder, as spelt.
int open_folders(const std::string& path, size_t named, bool make, std::string& failed);
