/*
 * Loads libpng and zlib at run time and binds their functions into one table of pointers.
 * png_library_open runs the loading once, and the table is published only when both libraries are
 * complete; otherwise the reason is kept for callers. The macro here stops the header from
 * redirecting the function names to that table.
 */
#define MIP2PCX_PNG_LOADER
#include "formats/png/libpng.h"
#include "platform/libraries.h"

#include <mutex>

#ifndef MIP2PCX_PNG_SONAME
#define MIP2PCX_PNG_SONAME "libpng16.so.16"
#endif
#ifndef MIP2PCX_ZLIB_SONAME
#define MIP2PCX_ZLIB_SONAME "libz.so.1"
#endif
// The package that brings each, where the build knew it, after the reason.
#ifndef MIP2PCX_PNG_HINT
#define MIP2PCX_PNG_HINT ""
#endif
#ifndef MIP2PCX_ZLIB_HINT
#define MIP2PCX_ZLIB_HINT ""
#endif

PngLibrary png_library{};

namespace {

bool opened = false;
// Made at the first failure, not by every start.
std::string& failure()
{
    static std::string why;
    return why;
}

// Two steps, so that a name that is itself a macro is expanded before it is quoted.
#define MIP2PCX_NAME_OF(f) MIP2PCX_NAME_OF_(f)
#define MIP2PCX_NAME_OF_(f) #f

bool bind_all(void* lib, const char* soname, const char* hint, PngLibrary& fns, bool png)
{
    const char* missing = nullptr;
// Once one name is missing the rest are skipped, so the message names the first.
#define MIP2PCX_BIND(f)                                                                                    \
    if (!missing && !(fns.f = reinterpret_cast<decltype(fns.f)>(library_symbol(lib, MIP2PCX_NAME_OF(f))))) \
        missing = MIP2PCX_NAME_OF(f);
    if (png) {
        MIP2PCX_PNG_FUNCTIONS(MIP2PCX_BIND)
    } else {
        MIP2PCX_ZLIB_FUNCTIONS(MIP2PCX_BIND)
    }
#undef MIP2PCX_BIND
    if (missing)
        failure() = std::string(soname) + " has no " + missing + hint;
    return !missing;
}

void open_both()
{
    PngLibrary fns{};
    // Both stay open until the end: their functions may run on any thread.
    const struct {
        const char* soname;
        const char* hint;
        bool png;
    } libraries[] = {{MIP2PCX_PNG_SONAME, MIP2PCX_PNG_HINT, true}, {MIP2PCX_ZLIB_SONAME, MIP2PCX_ZLIB_HINT, false}};
    for (const auto& [soname, hint, png] : libraries) {
        std::string why;
        void* lib = library_open(soname, &why);
        if (!lib) {
            failure() = why + hint;
            return;
        }
        if (!bind_all(lib, soname, hint, fns, png))
            return;
    }
    png_library = fns;
    opened = true;
}

}  // namespace

bool png_library_open(std::string* why)
{
    static std::once_flag once;
    // Callers arriving together wait here until loading ends, so the reads below need no lock. A
    // failure is final: later calls repeat its reason without trying again.
    std::call_once(once, open_both);
    if (!opened && why)
        *why = failure();
    return opened;
}
