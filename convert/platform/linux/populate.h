// Reading a new mapping's pages in at once, where the system can.
#pragma once

#include <cstddef>

// One call instead of a page fault every few pages. False, with errno set
// (EFAULT, EIO), when a page cannot be had: the disk failed to read it, or
// the file is shorter now. Where the system has no such call the pages are
// read as they are touched, and a fault tells of the failure instead. Its
// own file, so that a test build can map that way here too.
bool populate_mapping(void* data, size_t len);
