// Matching a name against a pattern of the Windows command line, where the
// program expands its own wildcards. The same code on every system, so
// that it is tested on each.
#pragma once

#include <cstddef>
#include <string_view>

// Whether `name` matches `pattern` (both UTF-8 in the same case): '*'
// stands for any characters, '?' for one. Takes steps in proportion to the
// lengths' product at the most, never exponentially many; `steps`, when
// given, gets their number.
bool wildcard_match(std::string_view name, std::string_view pattern, size_t* steps = nullptr);
