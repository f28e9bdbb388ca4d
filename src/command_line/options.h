// The options of both command lines, read from one table: each option's
// long and short names, what it takes after it and where its value goes.
// The options both programs take are in shared_options; each program adds
// its own rows to them, one a line.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

// What a step of a command line returns to let it go on; any other value
// is the exit status it ends with.
constexpr int go_on = -1;

// What an option takes after it.
enum class Takes {
    nothing,
    name,   // a name, never an empty one (--output=NAME)
    value,  // a value its action reads (--jobs=N)
    maybe,  // a value or none (--show[=WxH]); its action is given null for none
};

// A row of the table. An option does what each of its fields given says,
// in this order: sets `flag` to `to`, keeps its argument in `text`, calls
// `act` with its argument.
struct OptionRule {
    const char* name;  // the long name, without "--"
    char letter;       // the short one, 0 for none
    Takes takes;
    bool* flag = nullptr;
    bool to = true;
    std::string* text = nullptr;
    // Returns go_on, or the exit status to end with (a usage error, or
    // the help printed).
    std::function<int(const char* argument)> act = nullptr;
};

// --name, -l: sets `flag` to `to`.
OptionRule flag_option(const char* name, char letter, bool& flag, bool to = true);
// --name=NAME, -l NAME: keeps NAME in `text`.
OptionRule name_option(const char* name, char letter, std::string& text);
// --name with what `takes`, -l: does `act`.
OptionRule acting_option(const char* name, char letter, Takes takes, std::function<int(const char*)> act);

// What a program's command line prints when asked, and where.
struct ProgramTexts {
    const char* program;  // the name its messages begin with
    const char* help;     // --help, before the lines of the system's own
    const char* version;  // --version
    // Standard output was closed when the program started: the texts go
    // nowhere.
    bool stdout_closed = false;
};

// The options both programs take.
struct SharedOptions {
    std::string output;   // -o
    std::string palette;  // -p
    bool force = false;   // -f
    bool update = false;  // -u
    bool quiet = false;   // -q
    unsigned jobs = 0;    // -j; 0: one per core
};

// The rows of the options both programs take, --help and --version among
// them; their values go into `opt`.
std::vector<OptionRule> shared_options(const ProgramTexts& texts, SharedOptions& opt);

// The names given on the command line, where the options' reading left
// them in argv: the process holds them anyway, so they are not copied (a
// call with hundreds of thousands of names would hold each twice).
using Operands = std::span<char* const>;
// Whether one of them is "-".
bool names_stdin(Operands names);

// Reads the options of argv by `rules`, each as it comes, and leaves the
// operands after them in `operands`, a part of argv. Returns go_on, or the exit status:
// 2 for a usage error (its message and the hint printed), that of the
// help or version printed. Windows' /? anywhere before a "--" is --help.
int parse_options(const ProgramTexts& texts, int argc, char** argv, const std::vector<OptionRule>& rules,
                  Operands& operands);

// Prints the usage hint for a wrong command line, after `what` unless it
// is null, and returns 2.
int usage_error(const char* program, const char* what);
