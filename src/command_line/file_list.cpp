#include "command_line/file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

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
            add_listed(names, joined(".", "-"));
        else
            add_listed(names, n);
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
    // Split as it is read: only the names are kept, and the part of one
    // that a piece ends in.
    const char end = nul ? '\0' : '\n';
    std::string text;
    bool whole = true;
    const bool read = read_to_end(s.f, [&](const uint8_t* piece, size_t got) {
        text.append(reinterpret_cast<const char*>(piece), got);
        const size_t last = text.rfind(end);
        if (last == std::string::npos)
            return true;
        whole = split_names(std::string_view(text).substr(0, last + 1), nul, names);
        text.erase(0, last + 1);
        return whole;
    });
    if (!read)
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
    return output_for(rules, path, walked >= FileList::listed ? name_start(path) : walked);
}

// A few readers at once (the jobs being built, the report, its next
// name), each where it last read: names read in order are read on from
// where the one before ended, from a buffer.
struct NameReading {
    struct Reader {
        size_t next = SIZE_MAX;  // the record it reads next; none yet
        uint64_t at = 0;         // where that begins
        std::string buf;         // records from `buf_at`
        uint64_t buf_at = 0;
        uint64_t used = 0;  // when it last read, for the one least used to move
    };
    std::mutex lock;
    Reader readers[4];
    uint64_t clock = 0;
};

FileList::FileList() : reading(new NameReading) {}
FileList::FileList(FileList&&) noexcept = default;
FileList& FileList::operator=(FileList&&) noexcept = default;
FileList::~FileList() = default;

// The records from `from` into the reader's buffer, `want` bytes or up
// to the end: the part written to the scratch file, then the rest.
static void fill(const FileList& list, NameReading::Reader& r, uint64_t from, size_t want)
{
    const uint64_t end = list.on_disk + list.tail.size();
    want = size_t(std::min<uint64_t>(want, end - from));
    r.buf.resize(want);
    r.buf_at = from;
    size_t got = 0;
    if (from < list.on_disk) {
        int err = 0;
        const size_t first = size_t(std::min<uint64_t>(want, list.on_disk - from));
        got = read_at(fileno(list.disk.f), from, reinterpret_cast<uint8_t*>(r.buf.data()), first, err);
        if (got < first) {
            // A scratch file that cannot be read back (an I/O error): the
            // names there are read as empty ones, which fail as such.
            std::memset(r.buf.data() + got, 0, first - got);
            got = first;
        }
    }
    if (got < want)
        std::memcpy(r.buf.data() + got, list.tail.data() + (from + got - list.on_disk), want - got);
}

// The record the reader stands at; it moves on past it.
static std::string read_record(const FileList& list, NameReading::Reader& r, uint32_t& walked)
{
    for (size_t want = 16384;; want *= 2) {
        if (r.at >= r.buf_at && r.at < r.buf_at + r.buf.size()) {
            const char* p = r.buf.data() + (r.at - r.buf_at);
            const size_t left = r.buf.size() - size_t(r.at - r.buf_at);
            const char* z = static_cast<const char*>(std::memchr(p, 0, left));
            if (z && size_t(z - p) + 5 <= left) {
                std::memcpy(&walked, z + 1, 4);
                r.at += uint64_t(z - p) + 5;
                ++r.next;
                return std::string(p, z);
            }
            if (r.buf_at + r.buf.size() >= list.on_disk + list.tail.size() && r.buf_at == r.at) {
                // Cut short by a scratch file that could not be read.
                walked = FileList::given;
                r.at = list.on_disk + list.tail.size();
                ++r.next;
                return std::string();
            }
        }
        fill(list, r, r.at, want);
    }
}

static std::string record(const FileList& list, size_t i, uint32_t& walked)
{
    NameReading& n = *list.reading;
    std::lock_guard<std::mutex> g(n.lock);
    // The reader nearest before it, within a mark's reach; or the one
    // least used, moved to the mark before it.
    NameReading::Reader* best = nullptr;
    for (NameReading::Reader& r : n.readers)
        if (r.next <= i && i - r.next < FileList::marked && (!best || r.next > best->next))
            best = &r;
    if (!best) {
        best = &n.readers[0];
        for (NameReading::Reader& r : n.readers)
            if (r.used < best->used)
                best = &r;
        best->next = i / FileList::marked * FileList::marked;
        best->at = list.marks[i / FileList::marked];
    }
    best->used = ++n.clock;
    while (best->next < i)
        read_record(list, *best, walked);
    return read_record(list, *best, walked);
}

std::string planned_input(const FileList& list, size_t i)
{
    uint32_t walked;
    return record(list, i, walked);
}

Planned planned(const FileList& list, const ListRules& rules, size_t i)
{
    Planned p;
    uint32_t walked;
    p.input = record(list, i, walked);
    if (walked >= FileList::listed) {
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

// The records past this many bytes in memory go to the scratch file.
constexpr size_t kept_in_memory = 65536;

static void add_file(FileList& list, std::string_view name, uint32_t walked)
{
    const uint64_t at = list.on_disk + list.tail.size();
    if (list.count % FileList::marked == 0)
        list.marks.push_back(at);
    ++list.count;
    list.tail.append(name);
    list.tail.push_back('\0');
    char w[4];
    std::memcpy(w, &walked, 4);
    list.tail.append(w, 4);
    if (list.tail.size() < kept_in_memory || list.no_disk)
        return;
    // Written where the last records end: nothing reads this list while
    // it is being made, so the file stands there.
    if (!list.disk.f && !open_scratch(list.disk)) {
        list.no_disk = true;
        return;
    }
    if (std::fwrite(list.tail.data(), 1, list.tail.size(), list.disk.f) != list.tail.size() ||
        std::fflush(list.disk.f) != 0) {
        // What could not be written is read from memory: the file is
        // kept for what it holds, and nothing more is written to it.
        list.no_disk = true;
        return;
    }
    list.on_disk += list.tail.size();
    list.tail.clear();
}

void add_name(FileList& list, std::string_view name) { add_file(list, name, FileList::given); }
void add_listed(FileList& list, std::string_view name) { add_file(list, name, FileList::listed); }

static bool is_separator(char c) { return name_start(std::string_view(&c, 1)) == 1; }

// A listed name as its output below an output folder keeps it: its
// folders without the `.` and empty parts, after its root (the `/` of an
// absolute name, or a drive's `C:\`), whose length `root` gets; the
// output keeps what follows the root, as tar and rsync keep such a path.
// False where a part is `..`: below the output folder it could climb out,
// and where it stays in, the path it stands for is not the one it spells
// when a folder of it is a link.
static bool listed_path(std::string_view name, std::string& path, size_t& root)
{
    size_t at = 0;
    if (name.size() >= 2 && name[1] == ':' && is_separator(':'))
        at = 2;  // a drive
    while (at < name.size() && is_separator(name[at]))
        ++at;
    path = std::string(name.substr(0, at));
    root = at;
    bool first = true;
    while (at < name.size()) {
        size_t end = at;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        const std::string_view part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        path = first ? path + std::string(part) : joined(path, std::string(part));
        first = false;
    }
    if (first)
        path = std::string(name);  // a root or "." alone: a folder, which fails as such
    else if (path == "-")
        path = joined(".", "-"), root = path.size() - 1;  // the file of that name, not standard input
    return true;
}

static const char* kind_named(FileKind k)
{
    return k == FileKind::fifo     ? "a FIFO"
           : k == FileKind::device ? "a device"
           : k == FileKind::socket ? "a socket"
                                   : nullptr;
}

// A name of a list: refused where it is no regular file (a FIFO would
// hold the run at its open) or would climb out of the output folder;
// otherwise added, with its path below the output folder.
static void add_from_list(FileList& list, const std::string& n, const ListRules& rules)
{
    const FileKind kind = kind_of(n);
    if (const char* what = kind_named(kind)) {
        list.failures.push_back({file_count(list),
                                 failure_line(rules.program, n,
                                              std::string("not a regular file, but ") + what + ": not read")});
        return;
    }
    if (rules.output_dir.empty()) {
        add_file(list, n, FileList::given);
        return;
    }
    std::string path;
    size_t root = 0;
    if (!listed_path(n, path, root)) {
        list.failures.push_back(
            {file_count(list),
             failure_line(rules.program, n,
                          "refused: a '..' in a listed name could put its output outside the output folder")});
        return;
    }
    add_file(list, path, uint32_t(root));
}

// The line of a file a walk passed over, or of a folder it could not read.
static std::string walk_line(const ListRules& rules, const TreeFailure& f)
{
    if (f.others_link)
        return warning_line(rules.program, f.folder, "passed over: a link of another user");
    if (f.dangling)
        return warning_line(rules.program, f.folder, "passed over: a link that leads nowhere");
    if (f.folder_link)
        return warning_line(rules.program, f.folder, "passed over: a link to a folder, not followed");
    if (const char* what = kind_named(f.kind))
        return warning_line(rules.program, f.folder, std::string("passed over: not a regular file, but ") + what);
    if (f.err == ELOOP)
        return failure_line(rules.program, f.folder, "a folder above it again (through a mount): not walked");
    return failure_line(rules.program, f.folder, "cannot read the folder", f.err);
}

static bool ends_in_one(std::string_view name, const std::vector<std::string_view>& endings)
{
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return ends_ignoring_case(name, e); });
}

// The files below `root` that the rules take, each given to `file` as the
// walk meets it, and what it passes over or cannot read to `failed`: of
// several endings, those of a walk of every file that end in one of them.
static void walk_for(const ListRules& rules, const std::string& root, const std::function<void(std::string&&)>& file,
                     const std::function<void(TreeFailure&&)>& failed)
{
    if (rules.in_exts.empty()) {
        walk_tree(root, rules.in_ext, file, failed);
        return;
    }
    walk_tree(
        root, "",
        [&](std::string&& f) {
            if (ends_in_one(f, rules.in_exts))
                file(std::move(f));
        },
        [&](TreeFailure&& f) {
            if (!f.others_link || ends_in_one(f.folder, rules.in_exts))
                failed(std::move(f));
        });
}

FileList plan_files(FileList names, const ListRules& rules)
{
    FileList list;
    for (size_t i = 0; i < file_count(names); ++i) {
        uint32_t from;
        const std::string n = record(names, i, from);
        if (n == "-" || !rules.recursive || !is_folder(n)) {
            if (from == FileList::listed)
                add_from_list(list, n, rules);
            else
                add_file(list, n, FileList::given);
            continue;
        }
        // Each path begins with the folder as named, and its separator.
        const size_t skip = joined(n, "").size();
        walk_for(
            rules, n, [&](std::string&& f) { add_file(list, f, uint32_t(skip)); },
            [&](TreeFailure&& f) {
                const bool passed = f.others_link || f.dangling || f.folder_link || kind_named(f.kind);
                std::string line = walk_line(rules, f);
                list.failures.push_back({file_count(list), std::move(line), passed, f.folder_link, std::move(f.folder),
                                         uint32_t(skip)});
            });
    }
    return list;
}

std::vector<std::string> files_in_any_case(const std::string& path)
{
    std::vector<std::pair<std::string, FileId>> seen;
    bool one_file_twice = false;  // a folder that ignores case: spellings of one file
    auto add = [&](const std::string& name) {
        const FileId id = id_of(name);
        if (!id.known || !is_file(name))
            return;
        for (const auto& s : seen)
            if (same_id(s.second, id)) {
                one_file_twice = true;
                return;
            }
        seen.emplace_back(name, id);
    };
    // The extension's spellings, each asked for by its name: no folder is
    // read where the letters of a name before them are as given.
    const size_t base = name_start(path), dot = path.rfind('.');
    std::vector<size_t> letters;
    if (dot != std::string::npos && dot > base)
        for (size_t i = dot + 1; i < path.size(); ++i)
            if ((path[i] >= 'a' && path[i] <= 'z') || (path[i] >= 'A' && path[i] <= 'Z'))
                letters.push_back(i);
    if (letters.size() <= 4) {
        for (unsigned m = 0; m < (1u << letters.size()); ++m) {
            std::string name = path;
            for (size_t k = 0; k < letters.size(); ++k) {
                const char c = name[letters[k]];
                const char low = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
                name[letters[k]] = (m >> k) & 1 ? char(low - 'a' + 'A') : low;
            }
            add(name);
        }
    }
    if (seen.empty() || one_file_twice || letters.size() > 4) {
        // The names as the folder spells them.
        seen.clear();
        for (const std::string& name : matches_ignoring_case(path, true))
            add(name);
    }
    std::vector<std::string> names;
    for (auto& s : seen)
        names.push_back(std::move(s.first));
    std::sort(names.begin(), names.end());
    return names;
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
