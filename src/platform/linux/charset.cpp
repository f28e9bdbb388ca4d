#include "platform/shared/charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "base/shown_name.h"

static std::string table[256];
static bool opened = false;

// Converts `in` with `cd`; empty when the character set has no such character.
static std::string convert(iconv_t cd, const char* in, size_t in_len)
{
    char buf[16];
    char* src = const_cast<char*>(in);
    char* dst = buf;
    size_t dst_left = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &in_len, &dst, &dst_left) == size_t(-1) ||
        iconv(cd, nullptr, nullptr, &dst, &dst_left) == size_t(-1))
        return "";
    return std::string(buf, size_t(dst - buf));
}

// The box and block characters, which no transliteration table knows.
static char look_alike(char32_t cp)
{
    switch (cp) {
    case 0x2550: return '=';  // double horizontal
    case 0x2500: return '-';
    case 0x2502:
    case 0x2551: return '|';
    case 0x2591:
    case 0x2592:
    case 0x2593:
    case 0x2588: return '#';
    case 0x2580:
    case 0x2584:
    case 0x258C:
    case 0x2590:
    case 0x25A0: return '#';
    }
    if (cp >= 0x2500 && cp <= 0x257F)
        return '+';  // corners, tees and crossings
    return 0;
}

// Once LC_CTYPE is set.
static void names_as_codeset()
{
    // ASCII is the C locale's, which says nothing of the terminal: its
    // names stay UTF-8, as most terminals show them.
    const std::string codeset = nl_langinfo(CODESET);
    show_names_in_locale(codeset != "UTF-8" && codeset != "ANSI_X3.4-1968" && codeset != "ASCII" &&
                         codeset != "US-ASCII");
}

// Whether the locale the environment names is C or UTF-8 by its name, as
// most are: then names stay UTF-8 without loading it, which takes about a
// tenth of a millisecond of every start.
static bool named_utf8_or_c()
{
    const char* v = nullptr;
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"})
        if ((v = std::getenv(var)) && *v)
            break;
    if (!v || !*v)
        return true;
    std::string name = v;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return name == "c" || name == "posix" || name.find(".utf-8") != std::string::npos ||
           name.find(".utf8") != std::string::npos;
}

void charset_open_names()
{
    if (named_utf8_or_c())
        return;
    std::setlocale(LC_CTYPE, "");
    names_as_codeset();
}

void charset_open()
{
    std::setlocale(LC_CTYPE, "");
    names_as_codeset();
    const char* codeset = nl_langinfo(CODESET);
    iconv_t exact = iconv_open(codeset, "CP437");
    char with_translit[128];
    std::snprintf(with_translit, sizeof with_translit, "%s//TRANSLIT", codeset);
    iconv_t translit = iconv_open(with_translit, "CP437");
    iconv_t wide = iconv_open("UTF-32LE", "CP437");
    for (int c = 0; c < 256; ++c) {
        const char in = char(c);
        table[c].clear();
        if (c < 0x80)
            table[c].assign(1, in);
        else if (exact != iconv_t(-1))
            table[c] = convert(exact, &in, 1);
        if (!table[c].empty())
            continue;
        std::string u = wide == iconv_t(-1) ? "" : convert(wide, &in, 1);
        char32_t cp = 0;
        for (size_t i = u.size(); i-- > 0;)
            cp = cp << 8 | static_cast<unsigned char>(u[i]);
        if (const char like = look_alike(cp))
            table[c].assign(1, like);
        else if (translit != iconv_t(-1))
            table[c] = convert(translit, &in, 1);
        if (table[c].empty())
            table[c].assign(1, '?');
    }
    for (iconv_t cd : {exact, translit, wide})
        if (cd != iconv_t(-1))
            iconv_close(cd);
    opened = true;
}

const std::string& from_cp437(unsigned char c)
{
    if (!opened && table[c].empty())
        table[c] = std::string(1, char(c));
    return table[c];
}
