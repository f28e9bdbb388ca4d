#include "base/shown_name.h"

#include <cwchar>
#include <cwctype>

static bool in_locale = false;

void show_names_in_locale(bool on) { in_locale = on; }

// Length of the well-formed UTF-8 character at the start of `s` (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0; its code point in `cp`.
static size_t utf8_char(std::string_view s, char32_t& cp)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    size_t n;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// The invisible characters that reorder or hide what follows them, or
// break a line: a name with U+202E shows "gpj.exe" as "exe.jpg", one with
// a joiner or a word joiner looks like another name, U+2028 starts a line.
static bool disguises(char32_t cp)
{
    return cp == 0xAD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// The locale's characters, read as its C library reads them: a multibyte
// set (EUC-JP, GB18030) keeps its characters whole.
static std::string shown_in_locale(std::string_view name)
{
    std::string shown;
    shown.reserve(name.size());
    std::mbstate_t state{};
    while (!name.empty()) {
        wchar_t wc = 0;
        size_t n = std::mbrtowc(&wc, name.data(), name.size(), &state);
        if (n == size_t(-1) || n == size_t(-2) || n == 0) {
            shown += '?';  // a byte it cannot read, a cut character, a NUL
            state = std::mbstate_t{};
            n = 1;
        } else if (!std::iswprint(std::wint_t(wc)) || disguises(char32_t(wc))) {
            shown += '?';
        } else {
            shown.append(name.substr(0, n));
        }
        name.remove_prefix(n);
    }
    return shown;
}

std::string shown_name(std::string_view name)
{
    if (in_locale)
        return shown_in_locale(name);
    return shown_name_utf8(name);
}

std::string shown_name_utf8(std::string_view name)
{
    std::string shown;
    shown.reserve(name.size());
    while (!name.empty()) {
        const unsigned char c = static_cast<unsigned char>(name[0]);
        size_t n = 1;
        if (c < 0x80) {
            shown += c < 0x20 || c == 0x7F ? '?' : char(c);
        } else {
            char32_t cp = 0;
            n = utf8_char(name, cp);
            if (n == 0 || cp <= 0x9F || disguises(cp)) {
                shown += '?';
                n = n ? n : 1;
            } else {
                shown.append(name.substr(0, n));
            }
        }
        name.remove_prefix(n);
    }
    return shown;
}

size_t shown_char_size(std::string_view shown)
{
    if (shown.empty())
        return 0;
    size_t n = 1;
    if (in_locale) {
        std::mbstate_t state{};
        n = std::mbrtowc(nullptr, shown.data(), shown.size(), &state);
        return n >= 1 && n <= shown.size() ? n : 1;
    }
    while (n < shown.size() && (static_cast<unsigned char>(shown[n]) & 0xC0) == 0x80)
        ++n;
    return n;
}
