#include "platform/files.h"

// The same on both systems: answers drawn from matches_ignoring_case.

std::string only_match_ignoring_case(const std::string& path)
{
    std::vector<std::string> found = matches_ignoring_case(path, true);
    return found.size() == 1 ? found[0] : "";
}

bool any_match_ignoring_case(const std::string& path) { return !matches_ignoring_case(path, false).empty(); }
