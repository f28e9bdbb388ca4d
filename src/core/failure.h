// Why a job failed, as one value: which file it was, its name, and the
// reason (words, an error number, or memory that ran out). The command
// lines word it as "PROGRAM: NAME: REASON"; the dialogue has words of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct Failure {
    enum What : uint8_t { none, input, template_file, reference, output, scratch };
    What what = none;        // none: nothing failed
    std::string name;        // the file, as given
    std::string reason;      // the words; with `err`, followed by ": " and the system's words for it
    int err = 0;             // an errno or source_shrank that ends the reason; 0: none
    bool no_memory = false;  // memory ran out: the reason is that, and the name may be lost
    // The output folder that could not be made, where that is the cause:
    // the files below it that fail for it share the first one's line.
    std::string folder{};
    explicit operator bool() const { return what != none; }
};

Failure failure(Failure::What what, const std::string& name, std::string reason);
// The reason ended by the words for `err` (an errno, or source_shrank):
// those of 0 too, written out then, where a call failed without saying why.
Failure failure(Failure::What what, const std::string& name, std::string reason, int err);
// Memory ran out; the name is kept where there is room for it.
Failure out_of_memory(Failure::What what, const std::string& name) noexcept;
// "PROGRAM: NAME: REASON\n", the name as the locale shows it; "" for none.
// A reference picture that was not found has no name: "PROGRAM: REASON\n".
std::string failure_text(const char* program, const Failure& f);
// Writes failure_text; with no room left for it, its pieces, allocating
// nothing (the name as it is, or none where it was lost).
void print_failure(const char* program, const Failure& f, std::FILE* to);
