/*
 * Builds failure values and words them as one line. A nonzero error number stays apart from the
 * reason until the line is made. Running out of memory is a mark of its own, so it can be recorded
 * and printed even when no string can be allocated.
 */
#include "core/failure.h"

#include <new>
#include <utility>

#include "base/shown_name.h"
#include "platform/file_source.h"

Failure failure(Failure::What what, const std::string& name, std::string reason)
{
    Failure f;
    f.what = what;
    f.name = name;
    f.reason = std::move(reason);
    return f;
}

Failure failure(Failure::What what, const std::string& name, std::string reason, int err)
{
    // A stored 0 means no error number, so its words join the reason here.
    if (err == 0)
        return failure(what, name, reason + ": " + source_error_text(0));
    Failure f = failure(what, name, std::move(reason));
    f.err = err;
    return f;
}

Failure out_of_memory(Failure::What what, const std::string& name) noexcept
{
    Failure f;
    f.what = what;
    f.no_memory = true;
    // An exception leaving a noexcept function ends the program; a name that cannot be copied
    // stays empty instead.
    try {
        f.name = name;
    } catch (const std::bad_alloc&) {
    }
    return f;
}

std::string failure_text(const char* program, const Failure& f)
{
    if (!f)
        return "";
    // Tested before the reason is used, as out_of_memory leaves that empty.
    if (f.no_memory)
        return f.name.empty() ? std::string(program) + ": out of memory\n"
                              : std::string(program) + ": " + shown_name(f.name) + ": out of memory\n";
    // A reference picture that was never found has no name to show.
    const bool nameless = f.what == Failure::reference && f.name.empty();
    std::string line = std::string(program) + ": " + (nameless ? "" : shown_name(f.name) + ": ") + f.reason;
    if (f.err)
        line += std::string(": ") + source_error_text(f.err);
    return line + "\n";
}

void print_failure(const char* program, const Failure& f, std::FILE* to)
{
    if (!f)
        return;
    // The line is built whole before anything is written, so when memory runs out the pieces below
    // repeat nothing.
    try {
        std::fputs(failure_text(program, f).c_str(), to);
        return;
    } catch (const std::bad_alloc&) {
    }
    // No room for the line: its pieces, the name as it is.
    std::fputs(program, to);
    if (!f.name.empty()) {
        std::fputs(": ", to);
        std::fputs(f.name.c_str(), to);
    }
    std::fputs(": ", to);
    std::fputs(f.no_memory ? "out of memory" : f.reason.c_str(), to);
    if (f.err && !f.no_memory) {
        std::fputs(": ", to);
        std::fputs(source_error_text(f.err), to);
    }
    std::fputs("\n", to);
}
