/*
 * Derives single-name and yes-or-no answers from a list of matches, and compares endings by
 * folding ASCII capitals.
 */
#include "platform/files.h"

// The same on both systems: answers drawn from matches_ignoring_case.

std::string only_match_ignoring_case(const std::string& path)
{
    std::vector<std::string> found = matches_ignoring_case(path, true);
    return found.size() == 1 ? found[0] : "";
}

bool any_match_ignoring_case(const std::string& path) { return !matches_ignoring_case(path, false).empty(); }

bool ends_ignoring_case(std::string_view name, std::string_view ending)
{
    // A name that is nothing but the ending, such as ".mip", does not count.
    if (name.size() <= ending.size())
        return false;
    const std::string_view end = name.substr(name.size() - ending.size());
    for (size_t i = 0; i < end.size(); ++i) {
        char c = end[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        // `ending` itself is not folded, so it must be given in lower case.
        if (c != ending[i])
            return false;
    }
    return true;
}
