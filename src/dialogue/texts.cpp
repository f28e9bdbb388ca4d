/*
 * Builds the dialogue's texts that need work at run time: the boxed banner, and the words for a
 * failure, chosen by the first cause that applies.
 */
#include "dialogue/texts.h"

#include <cerrno>

#include "platform/file_source.h"

static std::string box_line(char left, char right) { return left + std::string(47, '\xCD') + right + "\r\n"; }

static std::string boxed(const std::string& inside) { return "\xBA" + inside + "\xBA\r\n"; }

std::string banner()
{
    std::string address = web_address;
    // Padded or cut to 43 columns: with two spaces on each side that makes the 47 between the
    // box's edges.
    address.resize(43, ' ');
    std::string version = std::string(17, ' ') + "version " MIP2PCX_VERSION;
    version.resize(47, ' ');
    return box_line('\xC9', '\xBB') + boxed("       MIP >>> PCX  converter by Wendor.       ") + boxed(version) +
           box_line('\xCC', '\xB9') + boxed("  " + address + "  ") +
           boxed("         This is your LAST chance  !!!         ") + box_line('\xC8', '\xBC') + "\n";
}

std::string failure_words(const Failure& f)
{
    if (f.no_memory)
        return "out of memory";
    if (!f.reason.empty())
        return f.reason;
    if (f.what == Failure::scratch && f.err == EEXIST)
        return "a file of that name is already here";
    return source_error_text(f.err);
}
