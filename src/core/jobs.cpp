#include "core/jobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/files.h"
#include "base/shown_name.h"

// Keys of one kind, as many as there are jobs: sorted in runs of a few
// thousand, each run written to a scratch file as it fills, and read back
// merged; the last run, and all where no scratch file can be made, stay
// in memory. What they take is the same for any count of jobs.
namespace {
struct Key {
    uint64_t hash, job;
};
struct KeyRuns {
    static constexpr size_t run = 4096;
    std::vector<Key> last;  // the run being filled
    Stream disk;
    uint64_t written = 0;  // keys in `disk`, each run `run` of them
    bool no_disk = false;  // all in memory: no scratch file, or one that failed
};
}  // namespace

static bool key_less(const Key& a, const Key& b) { return a.hash != b.hash ? a.hash < b.hash : a.job < b.job; }

static void add_key(KeyRuns& k, uint64_t hash, size_t job)
{
    k.last.push_back({hash, job});
    if (k.last.size() < KeyRuns::run || k.no_disk)
        return;
    std::sort(k.last.begin(), k.last.end(), key_less);
    if ((!k.disk.f && !open_scratch(k.disk)) ||
        std::fwrite(k.last.data(), sizeof(Key), k.last.size(), k.disk.f) != k.last.size() ||
        std::fflush(k.disk.f) != 0) {
        // The keys that could not be written are all kept in memory, and
        // those after them; the file is read for the runs it holds.
        k.no_disk = true;
        return;
    }
    k.written += k.last.size();
    k.last.clear();
}

// Each key in order: each run read through a buffer of its own, the
// smallest key of them all taken. False when a run could not be read
// back whole; the keys are let go.
static bool merge_keys(KeyRuns& k, const std::function<void(const Key&)>& each)
{
    std::sort(k.last.begin(), k.last.end(), key_less);
    struct Run {
        uint64_t at, end;  // keys, of the file's
        std::vector<Key> buf;
        size_t pos = 0;
    };
    std::vector<Run> runs;
    bool whole = true;
    for (uint64_t at = 0; at < k.written; at += KeyRuns::run)
        runs.push_back({at, std::min(k.written, at + KeyRuns::run), {}, 0});
    auto refill = [&](Run& r) {
        const size_t want = size_t(std::min<uint64_t>(256, r.end - r.at));
        r.buf.resize(want);
        r.pos = 0;
        int err = 0;
        const size_t got = read_at(fileno(k.disk.f), r.at * sizeof(Key), reinterpret_cast<uint8_t*>(r.buf.data()),
                                   want * sizeof(Key), err) /
                           sizeof(Key);
        r.buf.resize(got);
        if (got < want)
            whole = false;
        r.at = got < want ? r.end : r.at + got;
    };
    // The runs by their heads, the smallest first.
    auto later = [&](size_t a, size_t b) { return key_less(runs[b].buf[runs[b].pos], runs[a].buf[runs[a].pos]); };
    std::vector<size_t> heads;
    for (size_t r = 0; r < runs.size(); ++r) {
        refill(runs[r]);
        if (!runs[r].buf.empty())
            heads.push_back(r);
    }
    std::make_heap(heads.begin(), heads.end(), later);
    size_t in_last = 0;
    for (;;) {
        Key key;
        const Run* head = heads.empty() ? nullptr : &runs[heads.front()];
        if (in_last < k.last.size() && (!head || key_less(k.last[in_last], head->buf[head->pos])))
            key = k.last[in_last++];
        else if (head) {
            std::pop_heap(heads.begin(), heads.end(), later);
            Run& r = runs[heads.back()];
            key = r.buf[r.pos++];
            if (r.pos == r.buf.size() && r.at < r.end)
                refill(r);
            if (r.pos < r.buf.size())
                std::push_heap(heads.begin(), heads.end(), later);
            else
                heads.pop_back();
        } else
            break;
        each(key);
    }
    k.last = {};
    k.disk = Stream{};
    k.written = 0;
    return whole;
}

// Past this many, the inputs are kept in a scratch file, in pages of
// this many, and the first of each page in memory.
constexpr size_t guard_page = 256;

static void guard_input(KeyRuns& k, const std::string& f)
{
    const FileId id = f == "-" ? id_of_fd(stdin_fd) : id_of(f);
    if (id.known)
        add_key(k, id.dev, id.ino);
}

// The inputs given to `add`, sorted, with the reference picture; should
// the scratch files fail, again all in memory.
static Guard guard_made(const std::function<void(KeyRuns&)>& add, const FileId& reference)
{
    for (bool in_memory : {false, true}) {
        Guard g;
        g.reference = reference;
        KeyRuns k;
        k.no_disk = in_memory;
        add(k);
        const bool paged = k.written > 0;
        std::vector<Key> page;
        bool written = true;
        auto flush = [&] {
            if (page.empty())
                return;
            g.inputs.emplace_back(page.front().hash, page.front().job);
            written = written && (g.disk.f || open_scratch(g.disk)) &&
                      std::fwrite(page.data(), sizeof(Key), page.size(), g.disk.f) == page.size();
            g.on_disk += page.size();
            page.clear();
        };
        const bool whole = merge_keys(k, [&](const Key& key) {
            if (!paged) {
                g.inputs.emplace_back(key.hash, key.job);
                return;
            }
            page.push_back(key);
            if (page.size() == guard_page)
                flush();
        });
        flush();
        if (whole && written && (!g.disk.f || std::fflush(g.disk.f) == 0))
            return g;
    }
    // Not reached: in memory, nothing fails but memory.
    return Guard{};
}

Guard guard_of(const std::vector<std::string>& inputs, const FileId& reference)
{
    return guard_made(
        [&](KeyRuns& k) {
            for (const std::string& f : inputs)
                guard_input(k, f);
        },
        reference);
}

JobSource jobs_of(const std::vector<Job>& jobs)
{
    return {jobs.size(), [&jobs](size_t i) { return jobs[i]; }};
}

Guard guard_of(const JobSource& jobs, const FileId& reference)
{
    return guard_made(
        [&](KeyRuns& k) {
            for (size_t i = 0; i < jobs.count; ++i)
                guard_input(k, jobs.job(i).input);
        },
        reference);
}

static bool is_input(const Guard& g, const FileId& id)
{
    if (!id.known)
        return false;
    const std::pair<uint64_t, uint64_t> key(id.dev, id.ino);
    if (!g.disk.f)
        return std::binary_search(g.inputs.begin(), g.inputs.end(), key);
    // The page it would be in, read.
    auto after = std::upper_bound(g.inputs.begin(), g.inputs.end(), key);
    if (after == g.inputs.begin())
        return false;
    const uint64_t page = uint64_t(after - g.inputs.begin()) - 1;
    Key keys[guard_page];
    const size_t want = size_t(std::min<uint64_t>(guard_page, g.on_disk - page * guard_page));
    int err = 0;
    if (read_at(fileno(g.disk.f), page * guard_page * sizeof(Key), reinterpret_cast<uint8_t*>(keys), want * sizeof(Key),
                err) != want * sizeof(Key))
        return true;  // unknown: taken for an input, which nothing replaces
    return std::binary_search(keys, keys + want, Key{id.dev, id.ino}, key_less);
}

std::string failure_line(const char* program, const std::string& name, const std::string& reason)
{
    return failure_text(program, failure(Failure::input, name, reason));
}

std::string failure_line(const char* program, const std::string& name, const char* what, int err)
{
    return failure_text(program, failure(Failure::input, name, what, err));
}

std::string warning_line(const char* program, const std::string& name, const std::string& what)
{
    return failure_line(program, name, "warning: " + what);
}

// Whether the output may be `id` though it is an input: the job's own
// template (which, existing, only --force replaces).
static bool allowed(const Job& job, const FileId& id) { return same_id(id, job.own); }

// What --force may replace when it appears under an output's name during
// the conversion: no input, and not the reference picture.
static bool may_replace(const FileId& id, const void* ctx)
{
    auto* job = static_cast<const Job*>(ctx);
    const Guard& g = *job->guard;
    return allowed(*job, id) || (!is_input(g, id) && !same_id(id, g.reference));
}

// The folder a failure to make a file there is the fault of, as shown.
static std::string folder_named(const std::string& name)
{
    const size_t at = name_start(name);
    std::string folder = name.substr(0, at);
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return at == 0 ? std::string("the current folder") : "the folder " + shown_name(folder);
}

static Failure output_failure(const Job& job, std::string reason)
{
    return failure(Failure::output, job.output, std::move(reason));
}

static Failure output_failure(const Job& job, std::string reason, int err)
{
    return failure(Failure::output, job.output, std::move(reason), err);
}

// Why an output could not be opened.
static Failure open_failure(const Job& job, const Output& out, int e)
{
    // pcx2mip's output is its template by default, which is always there:
    // the safe way to replace it comes first.
    if (e == EEXIST && job.offers_backup)
        return output_failure(job, "already exists (use --backup to replace it and keep the old one as " +
                                       shown_name(job.output + "~") + ", or --force)");
    if (e == EEXIST)
        return output_failure(job, "already exists (use --force to replace it)");
    if (out.in_folder && e == EACCES) {
        // The folder that refused, where a link led elsewhere than the name says.
        const std::string refused = refusing_folder(out);
        const std::string folder = refused.empty() ? folder_named(job.output) : "the folder " + shown_name(refused);
        return output_failure(job, "cannot write into " + folder, e);
    }
    return output_failure(job, "cannot write", e);
}

// A folder below the part of the output's name that the user gave is a
// link, which may be another user's: not followed.
static Failure link_failure(const Job& job, const std::string& folder)
{
    std::string given = job.output.substr(0, job.output_named);
    while (given.size() > 1 && (given.back() == '/' || given.back() == '\\'))
        given.pop_back();
    return output_failure(job,
                          "the folder " + shown_name(folder) + " is a link: not followed below " + shown_name(given));
}

// The folder that could not be made that `folder` (an output's, ending
// in its separator) is, or is below, and its error; 0 for none.
static int below_failed(FailedFolders& f, const std::string& folder, std::string& bad)
{
    std::lock_guard<std::mutex> g(f.lock);
    for (const auto& [name, err] : f.folders)
        if (folder.size() > name.size() && folder.compare(0, name.size(), name) == 0 &&
            (folder[name.size()] == '/' || folder[name.size()] == '\\')) {
            bad = name;
            return err;
        }
    return 0;
}

static void remember_failed(FailedFolders& f, const std::string& folder, int err)
{
    std::lock_guard<std::mutex> g(f.lock);
    for (const auto& kept : f.folders)
        if (kept.first == folder)
            return;
    if (f.folders.size() < FailedFolders::kept)
        f.folders.emplace_back(folder, err);
}

// A file that fails for the folder that could not be made.
static Failure folder_failure(const Job& job, const std::string& folder, int err)
{
    Failure f = output_failure(job, "cannot make the folder " + shown_name(folder), err);
    f.folder = folder;
    return f;
}

Failure job_open_output(const Job& job, Output& out, int input_fd, JobResult::Kind& kind)
{
    kind = JobResult::plain;
    // Checked before anything is written, --force or not: a link or a
    // second name may lead to the very file that is being read.
    const bool to_stdout = job.output == "-";
    const FileStamp input = stamp_of_fd(input_fd);
    const FileStamp output = to_stdout ? stamp_of_fd(stdout_fd) : stamp_of(job.output);
    const FileId out_id = output.id;
    if (same_id(out_id, input.id))
        return output_failure(job, "the output would replace the input");
    if (same_id(out_id, job.guard->reference))
        return output_failure(job, "the output would replace the reference picture");
    if (is_input(*job.guard, out_id) && !allowed(job, out_id))
        return output_failure(job, "the output would replace another input");
    // With update an output as new as its input is left alone; an older
    // one is replaced as with force, one that is missing made as without.
    bool force = job.force;
    if (job.update && !to_stdout && output.regular) {
        // An input whose time tells nothing (a pipe) is always newer.
        if (input.regular && output.written >= input.written) {
            kind = JobResult::up_to_date;
            return {};
        }
        force = true;
    }
    if (job.backup && !to_stdout) {
        // NAME~ is replaced as the output is: never a file the run reads.
        const std::string kept = job.output + "~";
        const FileId id = id_of(kept);
        const char* what = same_id(id, id_of_fd(input_fd))     ? "the input"
                           : same_id(id, job.guard->reference) ? "the reference picture"
                           : is_input(*job.guard, id)          ? "another input"
                                                               : nullptr;
        if (what)
            return output_failure(job, "the backup " + shown_name(kept) + " would replace " + what);
    }
    bool opened = to_stdout ? output_open_stdout(out) : output_open(out, job.output, force, job.output_named);
    // Folders are made where the output's is missing: after a folder's
    // first picture it is there, and the way to it is walked once.
    if (!opened && (errno == ENOENT || errno == ENOTDIR) && !to_stdout && job.make_folders) {
        std::string folder = job.output.substr(0, name_start(job.output));
        std::string bad;
        if (const int e = job.failed_folders ? below_failed(*job.failed_folders, folder, bad) : 0)
            return folder_failure(job, bad, e);
        std::string failed;
        size_t existed = 0;
        if (!make_folders(folder, job.output_named, failed, &existed)) {
            const int e = errno;
            remove_empty_folders(folder, existed);
            if (e == ELOOP && failed.size() >= job.output_named)  // one below the part given
                return link_failure(job, failed);
            while (failed.size() > 1 && (failed.back() == '/' || failed.back() == '\\'))
                failed.pop_back();
            if (failed.empty()) {
                failed = folder;
                while (failed.size() > 1 && (failed.back() == '/' || failed.back() == '\\'))
                    failed.pop_back();
            }
            if (job.failed_folders)
                remember_failed(*job.failed_folders, failed, e);
            return folder_failure(job, failed, e);
        }
        opened = output_open(out, job.output, force, job.output_named);
        if (existed < folder.size()) {
            // Folders made for an output that is never named (too long a
            // name for the system, say) are not left behind empty.
            const int e = errno;
            out.made_folders = folder;
            out.made_kept = existed;
            errno = e;
        }
    }
    if (!opened && errno == ELOOP && !out.folder_failed.empty() && out.folder_failed.size() >= job.output_named)
        return link_failure(job, out.folder_failed);
    if (!opened && errno == ELOOP && !out.link_refused.empty())  // on the way a link of the user's led
        return output_failure(job, "the folder " + shown_name(out.link_refused) +
                                       " is a link that another user may have made or moved: not followed");
    if (!opened) {
        const int e = errno;
        if (e == EEXIST && !job.force && !job.update)
            kind = JobResult::exists;
        return open_failure(job, out, e);
    }
    out.may_replace = may_replace;
    out.keep = &job;
    return {};
}

Failure job_commit_output(const Job& job, Output& out, JobResult::Kind& kind)
{
    kind = JobResult::plain;
    if (job.update && output_same_as_replaced(out)) {
        output_discard(out);
        kind = JobResult::up_to_date;
        return {};
    }
    // The older backup is replaced only once the new file is in place: a
    // commit that fails (a write error reported at the close, as NFS and
    // FUSE report them) leaves both as they were.
    Backup backup;
    if (job.backup && out.replace && !backup_begin(backup, out)) {
        const int e = errno;
        output_discard(out);
        return output_failure(job, "cannot keep the replaced file as " + shown_name(backup_name(out)), e);
    }
    const bool committed = output_commit(out);
    const int e = errno;
    if (committed)
        out.made_folders.clear();  // they hold it
    if (committed) {
        if (backup.temp.empty() || backup_finish(backup, out))
            return {};
        // Beside the name given, as the backup would have been.
        const std::string kept = job.output.substr(0, name_start(job.output)) +
                                 backup.temp.substr(name_start(backup.temp));
        return output_failure(job, "replaced, but the replaced file cannot be named " + shown_name(backup_name(out)) +
                                       ": " + std::strerror(errno) + "; it is kept as " + shown_name(kept));
    }
    backup_drop(backup, out);
    if (e != EEXIST || !out.force)
        return open_failure(job, out, e);
    // Something --force does not replace took the name meanwhile.
    const FileId id = id_of(job.output);
    if (same_id(id, job.guard->reference))
        return output_failure(job, "the output would replace the reference picture");
    if (is_input(*job.guard, id) && !allowed(job, id))
        return output_failure(job, "the output would replace another input");
    return output_failure(job, "appeared during the conversion, not as a file to replace; left as it is");
}

// A name as loosely as any file system that ignores case could compare
// it: ASCII letters in small letters, every other character one mark, a
// combining accent and the character before it too (an accented letter is
// one character or two). Names alike so may be one file on such a file
// system, which is asked; names unlike so are taken as two (full case
// folding's one letter for two, as ß for ss, is not seen).
static std::string loosely_folded(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            ++i;
            continue;
        }
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t cp = len == 1 ? 0xFFFD : uint32_t(c) & (0x7Fu >> len);
        for (size_t k = 1; k < len && i + k < name.size(); ++k)
            cp = cp << 6 | (uint32_t(static_cast<unsigned char>(name[i + k])) & 0x3F);
        const bool combining = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                               (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                               (cp >= 0xFE20 && cp <= 0xFE2F);
        if (combining && !out.empty())
            out.back() = '\x01';
        else
            out += '\x01';
        i += std::min(len, name.size() - i);
    }
    return out;
}

// What is known before any job runs of the outputs that would be one,
// kept for the few jobs it concerns: a list of hundreds of thousands of
// files holds nothing for each of the others.
struct Clashes {
    std::vector<std::pair<size_t, Failure>> line;  // a job refused before it runs, its failure; by job
    // Outputs in one folder whose names differ only as a file system that
    // ignores case might not see (tex.pcx, TEX.PCX): only that file system
    // can tell, once the first exists. Each such group's jobs in order; the
    // jobs' groups, by job.
    std::vector<std::vector<size_t>> groups;
    std::vector<std::pair<size_t, size_t>> group_of;
};

// An output that is an input or the reference picture: refused as such
// when the job opens it, whatever else it clashes with.
static bool refused_as_such(const Job& job, const FileId& id)
{
    return (is_input(*job.guard, id) && !allowed(job, id)) || same_id(id, job.guard->reference);
}

// The line of a job whose output would be the one `other`'s makes.
static Failure replaces_line(const Job& job, const std::string& other)
{
    return output_failure(job,
                          "the output of " + shown_name(job.input) + " would replace that of " + shown_name(other));
}

static const Failure* clash_line(const Clashes& c, size_t i)
{
    auto at = std::lower_bound(c.line.begin(), c.line.end(), i, [](const auto& e, size_t k) { return e.first < k; });
    return at != c.line.end() && at->first == i ? &at->second : nullptr;
}

static size_t group_of(const Clashes& c, size_t i)
{
    auto at = std::lower_bound(c.group_of.begin(), c.group_of.end(), i,
                               [](const auto& e, size_t k) { return e.first < k; });
    return at != c.group_of.end() && at->first == i ? at->second : std::string::npos;
}

static uint64_t mixed(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15u + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    return h;
}

static uint64_t place_hash(const FileId& folder, const std::string& name)
{
    return mixed(mixed(mixed(std::hash<std::string_view>{}(name), folder.dev), folder.ino), folder.known);
}

// The jobs that may clash with another, in order: those with a key (the
// output's place, the file it is, its place folded) whose hash another
// one's has too. Every job that shares a key with one of them is among
// them, so that the check of their real keys among themselves alone finds
// what a check of all would; the others are one of a kind. The hashes are
// kept in runs (see KeyRuns), where the keys of every job were hundreds of
// bytes each.
static bool may_clash_in(const JobSource& jobs, bool in_memory, std::vector<size_t>& some)
{
    KeyRuns names, ids, folded;
    for (KeyRuns* k : {&names, &ids, &folded})
        k->no_disk = in_memory;
    for (size_t i = 0; i < jobs.count; ++i) {
        const Job job = jobs.job(i);
        const FileId id = id_of(job.output);
        if (refused_as_such(job, id))
            continue;
        const OutputPlace place = output_place(job.output);
        add_key(names, place_hash(place.folder, place.name), i);
        add_key(folded, place_hash(place.folder, loosely_folded(place.name)), i);
        if (id.known)
            add_key(ids, mixed(id.dev, id.ino), i);
    }
    bool whole = true;
    for (KeyRuns* k : {&names, &ids, &folded}) {
        bool have_prev = false, prev_told = false;
        Key prev{};
        whole = merge_keys(*k,
                           [&](const Key& key) {
                               if (have_prev && key.hash == prev.hash) {
                                   if (!prev_told)
                                       some.push_back(size_t(prev.job));
                                   some.push_back(size_t(key.job));
                                   prev_told = true;
                               } else
                                   prev_told = false;
                               prev = key;
                               have_prev = true;
                           }) &&
                whole;
    }
    std::sort(some.begin(), some.end());
    some.erase(std::unique(some.begin(), some.end()), some.end());
    return whole;
}

static std::vector<size_t> may_clash(const JobSource& jobs)
{
    std::vector<size_t> some;
    // Should a scratch file fail, again all in memory.
    if (!may_clash_in(jobs, false, some)) {
        some.clear();
        may_clash_in(jobs, true, some);
    }
    return some;
}

// Two files that would make one output (tex.mip and tex.MIP, x/a.mip and
// ./x/a.MIP): the later one is refused, or its picture would replace the
// other's unseen. Outputs are one when their folders are one and their
// names there are, or when they are one existing file.
static Clashes output_clashes(const JobSource& jobs)
{
    Clashes c;
    const std::vector<size_t> some = may_clash(jobs);
    std::map<std::tuple<uint64_t, uint64_t, bool, std::string>, size_t> by_name, by_folded;
    std::map<std::pair<uint64_t, uint64_t>, size_t> by_id;
    std::map<size_t, size_t> group;  // of a job
    for (size_t i : some) {
        const Job job = jobs.job(i);
        const FileId id = id_of(job.output);
        if (refused_as_such(job, id))
            continue;
        const OutputPlace place = output_place(job.output);
        auto named = by_name.emplace(std::make_tuple(place.folder.dev, place.folder.ino, place.folder.known,
                                                     place.name),
                                     i);
        size_t first = named.first->second;
        if (id.known && named.second) {
            auto same = by_id.emplace(std::make_pair(id.dev, id.ino), i);
            first = same.first->second;
        }
        if (first == i) {
            auto folded = by_folded.emplace(std::make_tuple(place.folder.dev, place.folder.ino, place.folder.known,
                                                            loosely_folded(place.name)),
                                            i);
            const size_t like = folded.first->second;
            if (like != i) {
                auto g = group.emplace(like, c.groups.size());
                if (g.second)
                    c.groups.push_back({like});
                group[i] = g.first->second;
                c.groups[g.first->second].push_back(i);
            }
            continue;
        }
        // One file named twice (wall.mip ./wall.mip) is no clash of two.
        const std::string other = jobs.job(first).input;
        if (job.input == other || (job.input != "-" && other != "-" && same_id(id_of(job.input), id_of(other))))
            c.line.emplace_back(i, failure(Failure::input, job.input, "given twice"));
        else
            c.line.emplace_back(i, replaces_line(job, other));
    }
    c.group_of.assign(group.begin(), group.end());
    return c;
}

// A job of such a group after its first: it runs only once the jobs
// before it have ended, and is refused when its output's name leads to
// the file one of them made.
static bool waits_for_others(const Clashes& c, size_t i)
{
    const size_t g = group_of(c, i);
    return g != std::string::npos && c.groups[g].front() != i;
}

// The jobs in the pieces the threads take, one piece at a time: the jobs
// are built a block at a time, in order, and a block's jobs of one output
// folder go together (in the order given), so that threads do not all make
// and name their pictures in one folder at once and queue on its lock; a
// folder larger than its share of the block is cut, so that every thread
// has work. Only a few blocks past the result reported last are built: a
// thread far ahead waits, rather than leave results piling up unreported
// (a long list of missing files fails faster than its lines are written).
namespace {
struct Block {
    std::vector<Job> jobs;
    std::vector<size_t> of;      // the jobs' numbers
    std::vector<bool> built;     // false: to be built anew as it runs (the memory ran out)
    std::vector<size_t> order;   // the jobs, piece after piece, by their place in the block
    std::vector<size_t> starts;  // where each piece begins in `order`, and the end
    size_t taken = 0;            // the pieces given out
};
}  // namespace
constexpr size_t block_jobs = 256;
constexpr size_t blocks_ahead = 4;  // of the block of the job reported next, built at once at the most
constexpr size_t window = block_jobs * (blocks_ahead + 1);  // the results that may wait for their report

static void build_block(Block& b, const JobSource& jobs, size_t from, unsigned threads,
                        const std::function<bool(size_t)>& skip)
{
    b = Block{};
    std::map<std::string, size_t> folder_of_name;
    std::vector<std::vector<size_t>> folders;  // in the order first met
    const size_t end = std::min(jobs.count, from + block_jobs);
    for (size_t i = from; i < end; ++i) {
        if (skip(i))
            continue;  // the reporting thread's
        const size_t k = b.jobs.size();
        b.of.push_back(i);
        b.jobs.emplace_back();
        b.built.push_back(false);
        std::string folder;
        try {
            b.jobs[k] = jobs.job(i);
            b.built[k] = true;
            folder = b.jobs[k].output.substr(0, name_start(b.jobs[k].output));
        } catch (const std::bad_alloc&) {
        }
        auto f = folder_of_name.emplace(std::move(folder), folders.size());
        if (f.second)
            folders.emplace_back();
        folders[f.first->second].push_back(k);
    }
    const size_t most = std::max<size_t>(1, b.jobs.size() / (size_t(threads) * 4));
    for (const std::vector<size_t>& f : folders)
        for (size_t k = 0; k < f.size(); k += most) {
            b.starts.push_back(b.order.size());
            b.order.insert(b.order.end(), f.begin() + ptrdiff_t(k),
                           f.begin() + ptrdiff_t(std::min(f.size(), k + most)));
        }
    b.starts.push_back(b.order.size());
}

// Results come out in the order of the jobs, each line whole, while the
// jobs themselves are converted by several threads. A result is handed
// over without a lock: a lock taken for each of thousands of small files
// was found taken hundreds of times, and each time a thread slept. The
// lock is only for the reporting thread to sleep on when the result it
// waits for is not there yet.
// A result waits only from its end to its report, and one with nothing
// to say (converted or up to date, no warnings) is not kept at all: a mark
// in a ring of as many as may wait (see Block). One that has is kept in
// one block: its failure's kind and mark, the result's kind, the error
// number, then its name and reason, its warnings and its once-a-run
// warning each ended by a NUL (which no name nor line holds), then what it
// made; a JobResult took twice their room.
struct Results {
    std::mutex lock;
    std::condition_variable ready;
    std::unique_ptr<std::unique_ptr<char[]>[]> of;  // by job, modulo `window`
    enum : uint8_t { waiting, converted, up_to_date, told, no_memory };
    std::unique_ptr<std::atomic<uint8_t>[]> done;
    std::atomic<size_t> wanted{0};  // the job whose result is to be reported next
};

// The bytes before a kept result's texts: its failure's kind and mark,
// the result's kind, and the error number.
constexpr size_t kept_head = 3 + sizeof(int);

// Where a result waits for its report.
static void keep_result(Results& res, size_t i, JobResult&& r)
{
    uint8_t mark = r.kind == JobResult::up_to_date ? Results::up_to_date : Results::converted;
    if (r.failure || !r.warnings.empty() || !r.once.empty() || r.made.width != 0) {
        try {
            const Failure& fl = r.failure;
            std::unique_ptr<char[]> kept(new char[kept_head + fl.name.size() + fl.reason.size() + fl.folder.size() +
                                                  r.warnings.size() + r.once.size() + 5 + sizeof r.made]);
            kept[0] = char(fl.what);
            kept[1] = char(fl.no_memory);
            kept[2] = char(r.kind);
            std::memcpy(kept.get() + 3, &fl.err, sizeof fl.err);
            char* at = kept.get() + kept_head;
            for (const std::string* t :
                 std::initializer_list<const std::string*>{&fl.name, &fl.reason, &fl.folder, &r.warnings, &r.once}) {
                std::memcpy(at, t->c_str(), t->size() + 1);
                at += t->size() + 1;
            }
            std::memcpy(at, &r.made, sizeof r.made);
            res.of[i % window] = std::move(kept);
            mark = Results::told;
        } catch (const std::bad_alloc&) {
            mark = Results::no_memory;
        }
    }
    res.done[i % window].store(mark);
}

// Whether a job failed for want of a descriptor (EMFILE, ENFILE): its
// error, or the words its reason ends in.
static bool out_of_descriptors(const JobResult& r)
{
    const Failure& f = r.failure;
    if (!f || f.no_memory)
        return false;
    for (int e : {EMFILE, ENFILE}) {
        if (f.err == e)
            return true;
        const std::string tail = std::string(": ") + std::strerror(e);
        if (!f.err && f.reason.size() >= tail.size() &&
            f.reason.compare(f.reason.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

// The jobs converting now, and those that ended having had their files:
// a job that found no descriptor free waits for one of them to end and
// tries again, rather than failing, as long as another one is converting.
// A job that fails leaves nothing, so it can begin anew. Counted without
// the lock, as results are handed over (see Results): the lock is only for
// a job that waits to sleep on.
struct Descriptors {
    std::mutex lock;
    std::condition_variable freed;
    std::atomic<unsigned> running{0}, waiting{0};
    std::atomic<uint64_t> ended{0};  // jobs that ended, other than for want of descriptors
};

static JobResult convert_waiting(const Job& job, Descriptors& d, const std::function<JobResult(const Job&)>& convert)
{
    for (;;) {
        const uint64_t seen = d.ended.load();
        ++d.running;
        JobResult r = convert(job);
        if (!out_of_descriptors(r)) {
            --d.running;
            ++d.ended;
            // Either the waiting job sees this one ended, or this one sees
            // it waiting (both sequentially consistent) and wakes it under
            // the lock, which it holds from its last look until it sleeps.
            if (d.waiting.load()) {
                std::lock_guard<std::mutex> g(d.lock);
                d.freed.notify_all();
            }
            return r;
        }
        std::unique_lock<std::mutex> g(d.lock);
        ++d.waiting;
        --d.running;
        d.freed.notify_all();  // another one waiting may wait for none to run
        d.freed.wait(g, [&] { return d.ended.load() != seen || d.running.load() == 0; });
        --d.waiting;
        if (d.ended.load() == seen)
            return r;  // none other holds any: the files are held elsewhere
    }
}

// The failure of a job that ran out of memory, its job built anew for
// the name (none, should that fail too).
static Failure no_memory_for(const JobSource& jobs, size_t i) noexcept
{
    try {
        const Job job = jobs.job(i);
        return out_of_memory(Failure::input, job.input);
    } catch (const std::bad_alloc&) {
        return out_of_memory(Failure::input, std::string());
    }
}

void run_jobs(const JobSource& jobs, unsigned threads, const std::function<JobResult(const Job&)>& convert,
              const std::function<void(size_t, const JobResult&)>& report)
{
    const Clashes clash = output_clashes(jobs);
    Descriptors descriptors;
    // Each job is built as it begins, and dropped as it ends.
    auto one_of = [&](size_t i, const Job& job) -> JobResult {
        try {
            if (const Failure* line = clash_line(clash, i))
                return {*line, ""};
            if (threads <= 1)
                return convert(job);
            return convert_waiting(job, descriptors, convert);
        } catch (const std::bad_alloc&) {
            return {no_memory_for(jobs, i), ""};
        }
    };
    auto one = [&](size_t i) -> JobResult {
        try {
            if (const Failure* line = clash_line(clash, i))
                return {*line, ""};
            return one_of(i, jobs.job(i));
        } catch (const std::bad_alloc&) {
            return {no_memory_for(jobs, i), ""};
        }
    };
    // The files made by the jobs of groups, by job, as they end.
    std::map<size_t, FileId> made;
    auto note_made = [&](size_t i, const JobResult& r) {
        if (!r.failure && group_of(clash, i) != std::string::npos)
            made[i] = id_of(jobs.job(i).output);
    };
    // Run by the reporting thread when all jobs before it have ended.
    auto after_others = [&](size_t i) -> JobResult {
        const Job job = jobs.job(i);
        const FileId id = id_of(job.output);
        for (size_t k : clash.groups[group_of(clash, i)]) {
            if (k >= i)
                break;
            auto m = made.find(k);
            if (m != made.end() && same_id(id, m->second))
                return {replaces_line(job, jobs.job(k).input), ""};
        }
        return one(i);
    };
    const size_t n = jobs.count;
    auto run_in_order = [&] {
        for (size_t i = 0; i < n; ++i) {
            const JobResult r = waits_for_others(clash, i) ? after_others(i) : one(i);
            note_made(i, r);
            report(i, r);
        }
    };
    if (threads <= 1) {
        run_in_order();
        return;
    }
    Results res;
    res.of.reset(new std::unique_ptr<char[]>[window]);
    res.done.reset(new std::atomic<uint8_t>[window]);
    for (size_t k = 0; k < window; ++k)
        res.done[k].store(Results::waiting, std::memory_order_relaxed);
    // The block whose pieces are given out now, and the next one's first
    // job. A piece's jobs leave the block with the thread that takes it.
    std::mutex taking;
    std::condition_variable may_build;
    Block block;
    size_t next_block = 0;
    std::atomic<size_t> reported{0};  // the results reported
    std::atomic<unsigned> idle{0};    // threads waiting for the report to catch up
    auto skip = [&](size_t i) { return waits_for_others(clash, i); };
    // The next piece's jobs, with their numbers; none once all are taken.
    auto take = [&](std::vector<std::pair<size_t, Job>>& piece, std::vector<bool>& built) {
        piece.clear();
        built.clear();
        std::unique_lock<std::mutex> g(taking);
        for (;;) {
            if (block.taken + 1 < block.starts.size())
                break;
            if (next_block >= n)
                return;
            if (next_block / block_jobs <= reported.load() / block_jobs + blocks_ahead) {
                build_block(block, jobs, next_block, threads, skip);
                next_block += block_jobs;
                continue;
            }
            ++idle;
            may_build.wait(g, [&] { return next_block / block_jobs <= reported.load() / block_jobs + blocks_ahead; });
            --idle;
        }
        const size_t t = block.taken++;
        for (size_t at = block.starts[t]; at < block.starts[t + 1]; ++at) {
            const size_t k = block.order[at];
            piece.emplace_back(block.of[k], std::move(block.jobs[k]));
            built.push_back(block.built[k]);
        }
    };
    auto work = [&] {
        std::vector<std::pair<size_t, Job>> piece;
        std::vector<bool> built;
        for (take(piece, built); !piece.empty(); take(piece, built))
            for (size_t k = 0; k < piece.size(); ++k) {
                const size_t i = piece[k].first;
                {
                    const Job job = std::move(piece[k].second);
                    keep_result(res, i, built[k] ? one_of(i, job) : one(i));
                }
                // The reporting thread wakes for the result it waits for
                // alone, not for each of the others. Either it sees this
                // result done, or this thread sees it waiting for it (both
                // sequentially consistent), and wakes it under the lock,
                // which it holds from its last look until it sleeps.
                if (res.wanted.load() == i) {
                    std::lock_guard<std::mutex> g(res.lock);
                    res.ready.notify_one();
                }
            }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back(work);
    } catch (const std::exception&) {
        // No more threads to be had (a process limit): fewer jobs, and at
        // the least this thread converting, one after another.
        if (workers.empty()) {
            run_in_order();
            return;
        }
    }
    // A block is let be built as the report reaches the one before its
    // reach; a thread waiting for it is woken under the lock it waits with
    // (either it sees the count, or this thread sees it waiting).
    auto reported_one = [&](size_t i) {
        reported.store(i + 1);
        if ((i + 1) % block_jobs == 0 && idle.load()) {
            std::lock_guard<std::mutex> g(taking);
            may_build.notify_all();
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (waits_for_others(clash, i)) {
            const JobResult r = after_others(i);
            note_made(i, r);
            report(i, r);
            reported_one(i);
            continue;
        }
        const size_t slot = i % window;
        res.wanted.store(i);
        if (res.done[slot].load() == Results::waiting) {
            std::unique_lock<std::mutex> g(res.lock);
            res.ready.wait(g, [&] { return res.done[slot].load() != Results::waiting; });
        }
        const uint8_t mark = res.done[slot].load();
        JobResult r;
        if (mark == Results::told) {
            const char* kept = res.of[slot].get();
            Failure& f = r.failure;
            f.what = Failure::What(kept[0]);
            f.no_memory = kept[1] != 0;
            r.kind = JobResult::Kind(kept[2]);
            std::memcpy(&f.err, kept + 3, sizeof f.err);
            const char* at = kept + kept_head;
            // What was made lies behind the five texts.
            const char* made = at;
            for (int t = 0; t < 5; ++t)
                made += std::strlen(made) + 1;
            std::memcpy(&r.made, made, sizeof r.made);
            int taken = 0;
            try {
                for (std::string* t : {&f.name, &f.reason, &f.folder, &r.warnings, &r.once}) {
                    t->assign(at);
                    at += t->size() + 1;
                    ++taken;
                }
            } catch (const std::bad_alloc&) {
                // Still a failure, or still converted; one whose words did
                // not fit is one of memory, whose line needs no room.
                r.warnings.clear();
                r.once.clear();
                if (f && taken < 2)
                    f = out_of_memory(f.what, std::string());
            }
        } else if (mark == Results::no_memory)
            r.failure = no_memory_for(jobs, i);
        else if (mark == Results::up_to_date)
            r.kind = JobResult::up_to_date;
        res.of[slot].reset();
        res.done[slot].store(Results::waiting);
        note_made(i, r);
        report(i, r);
        reported_one(i);
    }
    for (auto& t : workers)
        t.join();
}
