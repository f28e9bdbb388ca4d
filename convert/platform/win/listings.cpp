#include "platform/listings.h"

#include <algorithm>

#include "platform/existence.h"
#include "platform/paths.h"
#include "platform/win/wide.h"

// The entries that `pattern` finds, with their names in lower case and as
// the disk spells them. Folders are left out; with `files_only` a link
// counts by what it leads to.
static std::vector<std::pair<std::string, std::string>> directory(const std::string& dir, const std::wstring& pattern,
                                                                  bool files_only)
{
    std::vector<std::pair<std::string, std::string>> names;
    WIN32_FIND_DATAW e;
    HANDLE d = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
    if (d == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (files_only && (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        std::string n = utf8(e.cFileName);
        if (n == "." || n == "..")
            continue;
        if (!files_only || !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_file(dir + n))
            names.emplace_back(lower_utf8(e.cFileName), n);
    } while (FindNextFileW(d, &e));
    FindClose(d);
    return names;
}

std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only)
{
    // The file system finds the name in any case; the answer is the
    // spelling on the disk. A name, not a pattern: no wildcards, and the
    // short 8.3 names the system also matches by are not the name.
    std::vector<std::string> found;
    size_t b = name_start(path);
    std::string dir = path.substr(0, b), base = path.substr(b);
    if (base.empty() || base.find_first_of("*?") != std::string::npos)
        return found;
    const std::string want = lower_utf8(utf16(base));
    for (auto& e : directory(dir, utf16(path), files_only))
        if (e.first == want)
            found.push_back(dir + e.second);
    std::sort(found.begin(), found.end());
    return found;
}

std::string find_ignoring_case(const std::string& name)
{
    if (name.find_first_of("*?") != std::string::npos)
        return "";
    // As the disk spells it, as on Linux, where only that spelling opens.
    std::vector<std::string> found = matches_ignoring_case(name, true);
    if (!found.empty())
        return found.front();
    return is_file(name) ? name : "";
}

std::vector<std::string> list_files(const std::string& ext)
{
    auto names = directory("", L"*", true);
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
