/*
 * Finds directory entries whatever the case of their names. The lookups go through directory,
 * which reads a folder once, lets a test on the lower-cased name choose and only then checks the
 * file type, so that few entries need a stat. It returns pairs of lower-cased and real name: the
 * first serves for comparing and sorting, the second is what callers get. A folder that cannot be
 * opened counts as empty.
 */
#include "platform/listings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/existence.h"

static std::string lower(std::string s)
{
    // ASCII letters only: bytes of UTF-8 characters stay as they are, so "É" and "é" differ.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Whether a directory entry is a regular file, following links. The entry's
// own type answers without a stat where it can.
static bool entry_is_file(const std::string& path, unsigned char type)
{
    if (type == DT_REG)
        return true;
    if (type != DT_LNK && type != DT_UNKNOWN)
        return false;
    return is_file(path);
}

// The entries of `dir` whose lower-cased names `keep` accepts, with their
// names in lower case; only those are looked at further.
template <typename Keep>
static std::vector<std::pair<std::string, std::string>> directory(const std::string& dir, bool files_only, Keep keep)
{
    std::vector<std::pair<std::string, std::string>> names;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string low = lower(n);
        if (!keep(low))
            continue;
        // `dir` is empty or ends in a slash, so this path holds from the current directory.
        if (files_only && !entry_is_file(dir + n, e->d_type))
            continue;
        names.emplace_back(low, n);
    }
    closedir(d);
    return names;
}

std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string want = lower(slash == std::string::npos ? path : path.substr(slash + 1));
    std::vector<std::string> found;
    // A path such as "pics/" has no last part to match.
    if (want.empty())
        return found;
    for (auto& e : directory(dir, files_only, [&](const std::string& low) { return low == want; }))
        found.push_back(dir + e.second);
    std::sort(found.begin(), found.end());
    return found;
}

std::string only_match_ignoring_case(const std::string& path)
{
    std::vector<std::string> found = matches_ignoring_case(path, true);
    // With both "A.MIP" and "a.mip" there, neither is picked.
    return found.size() == 1 ? found[0] : "";
}

bool any_match_ignoring_case(const std::string& path) { return !matches_ignoring_case(path, false).empty(); }

std::string find_ignoring_case(const std::string& name)
{
    if (is_file(name))
        return name;
    std::vector<std::string> found = matches_ignoring_case(name, true);
    // Among several, the first in byte order, where capitals come before small letters.
    return found.empty() ? "" : found.front();
}

std::vector<std::string> list_files(const std::string& ext)
{
    std::string want = lower(ext);
    auto names = directory("", true, [&](const std::string& low) {
        // The size test comes first, as the subtraction would wrap for a name shorter than the
        // extension.
        return low.size() >= want.size() && low.compare(low.size() - want.size(), want.size(), want) == 0;
    });
    // Pairs sort by the lower-cased name, then by the real one: "a.pcx" comes before "B.pcx".
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}
