/*
 * Turns raw input into bounded answers: next_answer gathers bytes in `pending` until a line feed,
 * take_line cuts the line off, and judge_answer accepts or refuses it. `skipping` outlives a call,
 * so the rest of a refused line is dropped by the next one.
 */
#include "platform/shared/answers.h"

bool take_line(std::string& pending, std::string& line)
{
    const size_t end = pending.find('\n');
    if (end == std::string::npos)
        return false;
    line.assign(pending, 0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

int key_of_answer(Answer a, const std::string& line)
{
    if (a == Answer::ended)
        return key_end;
    if (a != Answer::given)
        return key_other;
    // The cast keeps bytes from 0x80 up from becoming negative keys.
    return line.empty() ? '\n' : static_cast<unsigned char>(line[0]);
}

Answer judge_answer(const std::string& line)
{
    if (line.size() > answer_max)
        return Answer::too_long;
    // No name holds a NUL: the system would read the name up to it alone.
    if (line.find('\0') != std::string::npos)
        return Answer::not_text;
    return Answer::given;
}

Answer next_answer(AnswerInput& in, std::string& line, bool (*more)(std::string& to))
{
    size_t skipped = 0;
    for (;;) {
        size_t end = in.pending.find('\n');
        if (in.skipping) {
            if (end != std::string::npos) {
                in.pending.erase(0, end + 1);
                in.skipping = false;
                continue;
            }
            // Counted before the clear, so that endless input without a line feed ends the loop.
            skipped += in.pending.size();
            in.pending.clear();
            if (skipped > answer_rest_max || !more(in.pending))
                return Answer::ended;
            continue;
        }
        if (end == std::string::npos) {
            // Refused before its end has come, so that `pending` stays bounded; a long line
            // already complete is refused by judge_answer and leaves nothing to skip.
            if (in.pending.size() > answer_max + 1) {  // one more for a carriage return
                in.pending.clear();
                in.skipping = true;
                return Answer::too_long;
            }
            if (more(in.pending))
                continue;
            // Input that stops without a line feed still yields its last bytes as an answer.
            if (in.pending.empty())
                return Answer::ended;
        }
        if (!take_line(in.pending, line)) {  // a last line without its end
            line = std::move(in.pending);
            in.pending.clear();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        }
        return judge_answer(line);
    }
}
