#include "command_line/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/shown_name.h"
#include "command_line/command_line.h"
#include "platform/console.h"
#include "platform/process.h"

OptionRule flag_option(const char* name, char letter, bool& flag, bool to)
{
    OptionRule r{name, letter, Takes::nothing};
    r.flag = &flag;
    r.to = to;
    return r;
}

OptionRule name_option(const char* name, char letter, std::string& text)
{
    OptionRule r{name, letter, Takes::name};
    r.text = &text;
    return r;
}

OptionRule acting_option(const char* name, char letter, Takes takes, std::function<int(const char*)> act)
{
    OptionRule r{name, letter, takes};
    r.act = std::move(act);
    return r;
}

int usage_error(const char* program, const char* what)
{
    if (what)
        std::fprintf(stderr, "%s: %s\n", program, what);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return 2;
}

static int print_help(const ProgramTexts& t)
{
    return print_text(t.program, (std::string(t.help) + help_for_system()).c_str(), t.stdout_closed);
}

// -j's number, 0 to jobs_max; false when it is none.
static bool parse_jobs(const char* text, unsigned& jobs)
{
    char* end = nullptr;
    errno = 0;
    long j = std::strtol(text, &end, 10);
    if (errno || end == text || *end || j < 0 || j > jobs_max)
        return false;
    jobs = unsigned(j);
    return true;
}

static int jobs_error(const char* program, const char* text)
{
    return usage_error(program, ("invalid number of jobs: '" + shown_name(text) + "' (0 to " +
                                 std::to_string(jobs_max) + "; 0 is one per core)")
                                    .c_str());
}

std::vector<OptionRule> shared_options(const ProgramTexts& texts, SharedOptions& opt)
{
    return {
        name_option("output", 'o', opt.output),
        name_option("palette", 'p', opt.palette),
        flag_option("force", 'f', opt.force),
        flag_option("update", 'u', opt.update),
        acting_option("jobs", 'j', Takes::value,
                      [&texts, &opt](const char* n) {
                          return parse_jobs(n, opt.jobs) ? go_on : jobs_error(texts.program, n);
                      }),
        flag_option("quiet", 'q', opt.quiet),
        acting_option("help", 'h', Takes::nothing, [&texts](const char*) { return print_help(texts); }),
        acting_option("version", 0, Takes::nothing,
                      [&texts](const char*) { return print_text(texts.program, texts.version, texts.stdout_closed); }),
    };
}

// The option as the user typed it, for a message: "--out" for an
// abbreviation of --output, without any "=value".
static std::string typed_option(const char* element)
{
    std::string e = element;
    return e.substr(0, e.find('='));
}

// The element of a long option just read by getopt_long (null for a short
// one). A long option's element is always used up whole, so it is the one
// before optind; a short one may sit inside a cluster still being read.
static const char* long_element(char** argv, int longindex)
{
    if (longindex < 0)
        return nullptr;
    return optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

// Whether an error came from a long option: getopt_long names no
// option for an unknown one, and the short letter of a known one.
static const char* long_error(char** argv, const option* longs)
{
    const char* e = argv[optind - 1];
    if (std::strncmp(e, "--", 2) != 0)
        return nullptr;
    if (optopt == 0)
        return e;
    std::string name = typed_option(e + 2);
    for (const option* o = longs; o->name; ++o)
        if (o->val == optopt && !name.empty() && std::strncmp(o->name, name.c_str(), name.size()) == 0)
            return e;
    return nullptr;
}

// Whether an abbreviation fits several long options (--out: --output and
// --output-dir): getopt_long names none then.
static bool ambiguous(const char* typed, const option* longs)
{
    const std::string name = typed_option(typed);
    int fits = 0;
    for (const option* o = longs; o->name; ++o)
        fits += !name.empty() && std::strncmp(o->name, name.c_str(), name.size()) == 0;
    return fits > 1;
}

// The usage error for what getopt_long returned as ':' or '?'.
static int option_error(const char* program, int c, char** argv, const option* longs)
{
    const char* e = long_error(argv, longs);
    // What was typed is shown as names are: an option may hold anything.
    if (c == ':') {
        std::string o = shown_name(e ? typed_option(e) : std::string("-") + char(optopt));
        return usage_error(program, ("option '" + o + "' requires an argument").c_str());
    }
    if (e && !optopt && ambiguous(e + 2, longs))
        return usage_error(program, ("option '" + shown_name(typed_option(e)) + "' is ambiguous").c_str());
    if (e && optopt)
        return usage_error(program, ("option '" + shown_name(typed_option(e)) + "' doesn't allow an argument").c_str());
    std::string o = shown_name(e ? std::string(e) : std::string("-") + char(optopt));
    return usage_error(program, ("unrecognized option '" + o + "'").c_str());
}

// What getopt_long returns for the option of a row: its letter, or past
// every letter for a long name alone, so that no letter typed in error is
// taken for it.
static int value_of(const std::vector<OptionRule>& rules, size_t i)
{
    return rules[i].letter ? (unsigned char)rules[i].letter : 256 + int(i);
}

// The rows as getopt_long takes them: the short letters, the long names.
struct GetoptTables {
    std::string shorts = ":";  // a missing argument told from an unknown option
    std::vector<option> longs;
};

static GetoptTables getopt_tables(const std::vector<OptionRule>& rules)
{
    GetoptTables t;
    for (size_t i = 0; i < rules.size(); ++i) {
        const OptionRule& r = rules[i];
        const int has = r.takes == Takes::nothing ? no_argument
                        : r.takes == Takes::maybe ? optional_argument
                                                  : required_argument;
        t.longs.push_back({r.name, has, nullptr, value_of(rules, i)});
        if (r.letter)
            t.shorts += r.letter + std::string(has == required_argument ? ":" : has == optional_argument ? "::" : "");
    }
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// What the row of the option just read does with its argument (optarg).
static int take(const char* program, const OptionRule& r, char** argv, int longindex)
{
    // getopt_long sets optarg for every option that requires an argument.
    if (r.takes == Takes::name && !*optarg) {  // NOLINT(clang-analyzer-core.NullDereference)
        const char* e = long_element(argv, longindex);
        const std::string named = e ? typed_option(e) : std::string("-") + r.letter;
        return usage_error(program, ("option '" + named + "' needs a name, not an empty one").c_str());
    }
    if (r.flag)
        *r.flag = r.to;
    if (r.text)
        *r.text = optarg;
    return r.act ? r.act(optarg) : go_on;
}

int parse_options(const ProgramTexts& texts, int argc, char** argv, const std::vector<OptionRule>& rules,
                  Operands& operands)
{
    // Windows' /? anywhere before a "--", as its own programs take it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (asks_for_help(argv[i]))
            return print_help(texts);
    charset_open_names();  // the messages show names as the locale does
    const GetoptTables t = getopt_tables(rules);
    opterr = 0;
    optind = 1;
    for (;;) {
        int longindex = -1;
        const int c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), &longindex);
        if (c == -1)
            break;
        size_t i = 0;
        while (i < rules.size() && value_of(rules, i) != c)
            ++i;
        const int status = i == rules.size() ? option_error(texts.program, c, argv, t.longs.data())
                                             : take(texts.program, rules[i], argv, longindex);
        if (status != go_on)
            return status;
    }
    operands = Operands(argv + optind, size_t(argc - optind));
    return go_on;
}

bool names_stdin(Operands names)
{
    return std::any_of(names.begin(), names.end(), [](const char* n) { return std::strcmp(n, "-") == 0; });
}
