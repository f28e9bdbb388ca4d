#include "platform/sorted_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// What a name in memory takes besides its bytes: the string, and the
// heap's own bookkeeping of a long one.
constexpr size_t name_overhead = sizeof(std::string) + 16;

// A run, in the scratch file: its names, each followed by a NUL and its
// tag, in order.
static bool write_run(SortedNames& s)
{
    std::sort(s.run.begin(), s.run.end());
    if (!s.disk.f && !open_scratch(s.disk))
        return false;
    for (const std::string& n : s.run)
        if (std::fwrite(n.data(), 1, n.size(), s.disk.f) != n.size())
            return false;
    if (std::fflush(s.disk.f) != 0)
        return false;
    s.ends.push_back((s.ends.empty() ? 0 : s.ends.back()) + [&] {
        uint64_t bytes = 0;
        for (const std::string& n : s.run)
            bytes += n.size();
        return bytes;
    }());
    s.run.clear();
    s.run.shrink_to_fit();
    s.held = 0;
    return true;
}

void sorted_add(SortedNames& s, std::string_view name, char tag)
{
    // The NUL sorts a name before any longer one it begins.
    std::string n;
    n.reserve(name.size() + 2);
    n.append(name);
    n.push_back('\0');
    n.push_back(tag);
    s.held += n.size() + name_overhead;
    s.run.push_back(std::move(n));
    if (s.held < s.run_bytes || s.no_disk)
        return;
    if (!write_run(s)) {
        // What could not be written stays in memory, with what follows;
        // the runs written are still read back.
        s.no_disk = true;
    }
}

namespace {
// A run being read back, through a buffer of its own.
struct RunReader {
    uint64_t at, end;  // of the scratch file's bytes
    std::string buf;
    size_t pos = 0;
};
}  // namespace

// The next record of the run into `rec` (name, NUL, tag); false at its
// end, or where it could not be read (`whole` cleared).
static bool next_record(const SortedNames& s, RunReader& r, std::string& rec, bool& whole)
{
    for (;;) {
        const char* p = r.buf.data() + r.pos;
        const size_t left = r.buf.size() - r.pos;
        const void* z = left ? std::memchr(p, 0, left) : nullptr;
        if (z && size_t(static_cast<const char*>(z) - p) + 2 <= left) {
            const size_t len = size_t(static_cast<const char*>(z) - p) + 2;
            rec.assign(p, len);
            r.pos += len;
            return true;
        }
        if (r.at >= r.end) {
            if (left)
                whole = false;  // a record cut short
            return false;
        }
        // What is left, and the next piece behind it.
        r.buf.erase(0, r.pos);
        r.pos = 0;
        const size_t want = size_t(std::min<uint64_t>(8192, r.end - r.at));
        const size_t had = r.buf.size();
        r.buf.resize(had + want);
        int err = 0;
        const size_t got = read_at(fileno(s.disk.f), r.at, reinterpret_cast<uint8_t*>(r.buf.data() + had), want, err);
        r.buf.resize(had + got);
        if (got < want) {
            whole = false;
            r.at = r.end;
        } else
            r.at += got;
    }
}

bool sorted_each(SortedNames& s, const std::function<void(std::string_view name, char tag)>& each)
{
    bool whole = true;
    if (!s.no_disk && s.disk.f && !s.run.empty() && !write_run(s))
        s.no_disk = true;  // the last run read from memory
    std::sort(s.run.begin(), s.run.end());
    std::vector<RunReader> runs;
    for (size_t k = 0; k < s.ends.size(); ++k)
        runs.push_back({k ? s.ends[k - 1] : 0, s.ends[k], {}, 0});
    // The head of each run, and of the one in memory (the last), the
    // smallest first.
    std::vector<std::string> head(runs.size());
    std::vector<size_t> heads;
    for (size_t r = 0; r < runs.size(); ++r)
        if (next_record(s, runs[r], head[r], whole))
            heads.push_back(r);
    auto later = [&](size_t a, size_t b) { return head[b] < head[a]; };
    std::make_heap(heads.begin(), heads.end(), later);
    size_t in_memory = 0;
    auto give = [&](const std::string& rec) { each(std::string_view(rec.data(), rec.size() - 2), rec.back()); };
    for (;;) {
        const bool from_memory = in_memory < s.run.size() && (heads.empty() || s.run[in_memory] < head[heads.front()]);
        if (from_memory) {
            give(s.run[in_memory]);
            s.run[in_memory++] = std::string();
            continue;
        }
        if (heads.empty())
            break;
        std::pop_heap(heads.begin(), heads.end(), later);
        const size_t r = heads.back();
        give(head[r]);
        if (next_record(s, runs[r], head[r], whole))
            std::push_heap(heads.begin(), heads.end(), later);
        else
            heads.pop_back();
    }
    s.run = {};
    s.held = 0;
    s.ends.clear();
    s.disk = Stream{};
    s.no_disk = false;
    return whole;
}
