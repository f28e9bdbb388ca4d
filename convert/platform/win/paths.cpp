#include "platform/paths.h"

#include <string>

// Either slash, and the colon of a drive ("C:wall.mip" is wall.mip in
// drive C's current folder).
size_t name_start(std::string_view path)
{
    size_t sep = path.find_last_of("/\\:");
    return sep == std::string_view::npos ? 0 : sep + 1;
}

bool names_device(std::string_view path)
{
    std::string_view stem = path.substr(name_start(path));
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);  // "con .mip" is CON too
    auto is = [&](const char* dev) {
        if (stem.size() != std::char_traits<char>::length(dev))
            return false;
        for (size_t i = 0; i < stem.size(); ++i) {
            char c = stem[i];
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c != dev[i])
                return false;
        }
        return true;
    };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL"))
        return true;
    if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9')
        return false;
    stem.remove_suffix(1);
    return is("COM") || is("LPT");
}
