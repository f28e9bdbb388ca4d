#include "platform/shared/wildcard.h"

// The bytes of the UTF-8 character at `at`: '?' takes a whole one.
static size_t char_len(std::string_view s, size_t at)
{
    size_t n = 1;
    if (static_cast<unsigned char>(s[at]) >= 0xC0)
        while (at + n < s.size() && n < 4 && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80)
            ++n;
    return n;
}

bool wildcard_match(std::string_view name, std::string_view pattern, size_t* steps)
{
    // Greedy, and on a mismatch back to the last star, which takes one
    // character more: a later star can only do better than an earlier one,
    // so no earlier choice is ever tried again.
    size_t n = 0, p = 0, count = 0;
    size_t star = std::string_view::npos, resume = 0;
    bool ok = true;
    while (n < name.size()) {
        ++count;
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            n += char_len(name, n);
            ++p;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++n;
            ++p;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            resume += char_len(name, resume);
            n = resume;
        } else {
            ok = false;
            break;
        }
    }
    while (ok && p < pattern.size() && pattern[p] == '*')
        ++p;
    if (steps)
        *steps = count;
    return ok && p == pattern.size();
}
