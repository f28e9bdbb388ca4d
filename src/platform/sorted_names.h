// Names sorted by their bytes, however many: a folder of hundreds of
// thousands of entries read by a walk is sorted in runs, each written to
// a scratch file as it fills, and read back merged. The last run, and all
// where no scratch file can be made, stay in memory; a folder of a few
// thousand names never leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

struct SortedNames {
    // Bytes of names (with what each one takes to keep) a run holds
    // before it is written out.
    size_t run_bytes = size_t(1) << 18;
    std::vector<std::string> run;  // the run being filled
    size_t held = 0;               // its bytes
    Stream disk;
    std::vector<uint64_t> ends;  // where each run written ends in `disk`
    bool no_disk = false;        // all in memory: no scratch file, or one that failed
};

// Adds a name, which holds no NUL byte, with one byte `tag` that comes
// back with it (any but NUL).
void sorted_add(SortedNames& s, std::string_view name, char tag);
// Each name with its tag, in the order of the names' bytes, handed to
// `each`; the names are let go. False where a run could not be read back
// whole (those it lost are not given).
bool sorted_each(SortedNames& s, const std::function<void(std::string_view name, char tag)>& each);
