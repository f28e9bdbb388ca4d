// The dialogue's answers as lines of input that is not a terminal, or not
// edited: each bounded, whatever comes in. The same on every system, which
// gives only its read.
#pragma once

#include <cstddef>
#include <string>

#include "platform/console.h"

// Bytes of an answer at the most: a file name can be no longer (the
// system's path limit), so a longer line is refused at once.
extern const size_t answer_max;
// A refused line whose rest goes on past this many bytes more is no input
// a person gave (`< /dev/zero`): it counts as the end of the input.
constexpr size_t answer_rest_max = size_t(1) << 20;

struct AnswerInput {
    std::string pending;    // read but not yet taken
    bool skipping = false;  // the rest of a refused line is still to come
};

// The next line of `in`, read further with `more` (false at the end or on
// an error), without its end of line.
Answer next_answer(AnswerInput& in, std::string& line, bool (*more)(std::string& to));
// An answer as given: too long, with a NUL, or fine.
Answer judge_answer(const std::string& line);

// Takes the first line of `pending` into `line`, without its line feed and
// a carriage return before it; false when no line has ended yet.
bool take_line(std::string& pending, std::string& line);
// The key that a line read for one answers: its first character, Enter for
// an empty line, key_other for a refused one, key_end at the end.
int key_of_answer(Answer a, const std::string& line);
