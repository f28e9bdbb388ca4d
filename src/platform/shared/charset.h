// Code-page-437 text in the character set of the user's locale, for each
// side's console (charset_open_names is in console.h).
#pragma once

#include <string>

// Takes the locale's character set from the environment (LC_ALL, LC_CTYPE,
// LANG), for characters only: numbers and messages keep the C locale. The
// names shown (shown_name.h) follow it too.
void charset_open();
// One code-page-437 byte as the locale writes it: the same character where
// the character set has it, else an ASCII look-alike. Before charset_open,
// or for bytes below 0x80, the byte itself.
const std::string& from_cp437(unsigned char c);
