#include "platform/listings.h"

#include <dirent.h>

#include <algorithm>

#include "platform/existence.h"

static std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Regular files of the current directory, with their names in lower case.
static std::vector<std::pair<std::string, std::string>> directory()
{
    std::vector<std::pair<std::string, std::string>> names;
    DIR* d = opendir(".");
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (is_file(n))
            names.emplace_back(lower(n), n);
    }
    closedir(d);
    return names;
}

std::string find_ignoring_case(const std::string& name)
{
    if (is_file(name))
        return name;
    std::string want = lower(name);
    std::string found;
    for (auto& [low, n] : directory())
        if (low == want && (found.empty() || n < found))
            found = n;
    return found;
}

std::vector<std::string> list_files(const std::string& ext)
{
    auto names = directory();
    std::string want = lower(ext);
    std::erase_if(names, [&](auto& e) {
        return e.first.size() < want.size() || e.first.compare(e.first.size() - want.size(), want.size(), want) != 0;
    });
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}

