#include "command_line/file_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/jobs.h"
#include "platform/files.h"

std::string output_name(const std::string& input, std::string_view ext)
{
    const size_t base = name_start(input);
    const size_t dot = input.rfind('.');
    if (dot == std::string::npos || dot <= base)
        return input + "." + std::string(ext);
    bool letters = false, small = false;
    for (size_t i = dot + 1; i < input.size(); ++i) {
        const char c = input[i];
        letters |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        small |= c >= 'a' && c <= 'z';
    }
    std::string out = input.substr(0, dot + 1);
    for (char c : ext)
        out += letters && !small && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    return out;
}

bool split_names(std::string_view text, bool nul, FileList& names)
{
    const char end = nul ? '\0' : '\n';
    while (!text.empty()) {
        const size_t at = text.find(end);
        std::string_view n = text.substr(0, at);
        text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
        if (!nul && !n.empty() && n.back() == '\r')
            n.remove_suffix(1);
        if (!nul && n.find('\0') != std::string_view::npos)
            return false;
        if (n.empty())
            continue;
        if (n == "-")
            add_name(names, joined(".", "-"));
        else
            add_name(names, n);
    }
    return true;
}

std::string read_name_list(const char* program, const std::string& from, bool nul, FileList& names)
{
    Stream s;
    const bool std_in = from == "-";
    if (!(std_in ? open_stdin(s) : open_read(s, from)))
        return errno == ENOENT ? failure_line(program, from, "not found")
                               : failure_line(program, from, "cannot read", errno);
    // A list in a file takes as much room as its names, at the most: room
    // made once, not doubled (and copied) as they come.
    const FileStamp stamp = stamp_of_fd(fileno(s.f));
    if (stamp.size > 0 && uint64_t(stamp.size) < SIZE_MAX / 2)
        names.names.reserve(names.names.size() + size_t(stamp.size) + 1);
    // Split as it is read: only the names are kept, and the part of one
    // that a piece ends in.
    const char end = nul ? '\0' : '\n';
    std::string text;
    char buf[65536];
    bool whole = true;
    for (size_t got; whole && (got = std::fread(buf, 1, sizeof buf, s.f)) > 0;) {
        text.append(buf, got);
        const size_t last = text.rfind(end);
        if (last == std::string::npos)
            continue;
        whole = split_names(std::string_view(text).substr(0, last + 1), nul, names);
        text.erase(0, last + 1);
    }
    if (std::ferror(s.f))
        return failure_line(program, from, "cannot read", errno ? errno : EIO);
    close_stream(s);
    if (!whole || !split_names(text, nul, names))
        return failure_line(program, from, "a line holds a NUL byte: use --null for a list of names separated by NULs");
    return "";
}

// The output of `path` whose part after `below` (its name, or its path
// below a folder walked) the output keeps.
static std::string output_for(const ListRules& rules, const std::string& path, size_t below)
{
    return rules.output_dir.empty() ? output_name(path, rules.out_ext)
                                    : joined(rules.output_dir, output_name(path.substr(below), rules.out_ext));
}

std::string planned_output(const ListRules& rules, const std::string& path, uint32_t walked)
{
    return output_for(rules, path, walked == FileList::given ? name_start(path) : walked);
}

std::string planned_input(const FileList& list, size_t i)
{
    return std::string(list.names.c_str() + list.at[i]);
}

Planned planned(const FileList& list, const ListRules& rules, size_t i)
{
    Planned p;
    p.input = planned_input(list, i);
    const uint32_t walked = list.walked[i];
    if (walked == FileList::given) {
        if (p.input != "-")
            p.output = output_for(rules, p.input, name_start(p.input));
        p.named = name_start(p.output);
        return p;
    }
    p.output = output_for(rules, p.input, walked);
    p.named = rules.output_dir.empty() ? walked : joined(rules.output_dir, "").size();
    return p;
}

std::vector<std::string> inputs_of(const FileList& list)
{
    std::vector<std::string> inputs;
    inputs.reserve(file_count(list));
    for (size_t i = 0; i < file_count(list); ++i)
        inputs.push_back(planned_input(list, i));
    return inputs;
}

static void add_file(FileList& list, std::string_view name, uint32_t walked)
{
    list.at.push_back(list.names.size());
    list.walked.push_back(walked);
    list.names.append(name);
    list.names.push_back('\0');
}

void add_name(FileList& list, std::string_view name) { add_file(list, name, FileList::given); }

FileList plan_files(FileList names, const ListRules& rules)
{
    if (!rules.recursive)
        return names;
    FileList list;
    // The files named, at the least: no room doubled past them.
    list.at.reserve(file_count(names));
    list.walked.reserve(file_count(names));
    list.names.reserve(names.names.size());
    for (size_t i = 0; i < file_count(names); ++i) {
        const std::string n = planned_input(names, i);
        if (n == "-" || !is_folder(n)) {
            add_file(list, n, FileList::given);
            continue;
        }
        std::vector<std::string> found;
        std::vector<TreeFailure> failed;
        walk_tree(n, rules.in_ext, found, failed);
        // Each path begins with the folder as named, and its separator.
        const size_t skip = joined(n, "").size();
        const size_t first = file_count(list);
        for (const std::string& f : found)
            add_file(list, f, uint32_t(skip));
        for (const TreeFailure& f : failed)
            list.failures.push_back(
                {first + f.at,
                 f.others_link ? warning_line(rules.program, f.folder, "passed over: a link of another user")
                 : f.err == ELOOP
                     ? failure_line(rules.program, f.folder, "a folder above it again (through a mount): not walked")
                     : failure_line(rules.program, f.folder, "cannot read the folder", f.err),
                 f.others_link, f.folder, uint32_t(skip)});
    }
    return list;
}

std::string thousands(size_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}
