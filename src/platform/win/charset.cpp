#include "platform/shared/charset.h"

// The console is written in UTF-16 and everything else in UTF-8, whatever
// the code page: every code-page-437 character has its own.
static const char* const cp437_high[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

void charset_open() {}

// Names come from the system in UTF-16 and go to the console in UTF-16, and
// as UTF-8 everywhere else, whatever the code page: no character set of
// the user's can be short of one.
void charset_open_names() {}

// In UTF-8.
const std::string& from_cp437(unsigned char c)
{
    static const struct Table {
        std::string of[256];
        Table()
        {
            for (int i = 0; i < 256; ++i)
                of[i] = i < 0x80 ? std::string(1, char(i)) : std::string(cp437_high[i - 0x80]);
        }
    } table;
    return table.of[c];
}
