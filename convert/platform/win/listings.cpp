#include "platform/listings.h"

#include <algorithm>

#include "platform/existence.h"
#include "platform/win/wide.h"

// Regular files matching `pattern` in the current directory, with their
// names in lower case; a link counts by what it leads to.
static std::vector<std::pair<std::string, std::string>> directory(const std::wstring& pattern)
{
    std::vector<std::pair<std::string, std::string>> names;
    WIN32_FIND_DATAW e;
    HANDLE d = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
    if (d == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        std::string n = utf8(e.cFileName);
        if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_file(n))
            names.emplace_back(lower_utf8(e.cFileName), n);
    } while (FindNextFileW(d, &e));
    FindClose(d);
    return names;
}

std::string find_ignoring_case(const std::string& name)
{
    // The file system finds the name in any case; the answer is the
    // spelling on the disk. No wildcards: a name, not a pattern.
    if (name.find_first_of("*?") != std::string::npos || !is_file(name))
        return "";
    if (name.find_first_of("/\\:") != std::string::npos)
        return name;
    auto found = directory(utf16(name));
    return found.size() == 1 ? found[0].second : name;
}

std::vector<std::string> list_files(const std::string& ext)
{
    auto names = directory(L"*");
    std::string want = lower_utf8(utf16(ext));
    std::erase_if(names, [&](auto& e) {
        return e.first.size() < want.size() || e.first.compare(e.first.size() - want.size(), want.size(), want) != 0;
    });
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}
