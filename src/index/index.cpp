/*
 * Gathers what became of each output, grouped by the folder it lies in, and turns the groups into
 * linked HTML pages of thumbnails. index_picture, index_failed and index_passed_over fill the
 * shared Index as outputs finish; index_write comes after them, since it decides from the complete
 * set which folders get a page, moves lines between folders and links pages up and down. For each
 * page it builds the text with index_page and hands it to write_page, which guards the inputs and
 * obeys the replace rules. Folder keys are path prefixes that keep their trailing separator, so
 * key plus file name is a path and a parent's key is a prefix of its child's.
 */
#include "index/index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/shown_name.h"
#include "platform/files.h"
#include "platform/outputs.h"

// The folder part of a path, with its separator ("" for none).
static std::string folder_key(const std::string& path) { return path.substr(0, name_start(path)); }

// Makes the folder's entry on first use, so a folder where everything failed has one too;
// index_write later moves its lines to a page above.
static IndexFolder& folder_of(Index& ix, const std::string& output) { return ix.folders[folder_key(output)]; }

// `named` is a length: how much of the output path the user spelled out. The smallest one seen is
// kept, which lets index_write climb furthest towards the top.
void index_picture(Index& ix, const std::string& output, size_t named, IndexItem item)
{
    IndexFolder& f = folder_of(ix, output);
    f.named = std::min(f.named, named);
    item.name = output.substr(name_start(output));
    f.pictures.push_back(std::move(item));
}

// A line as the page shows it: without its end.
static std::string note_of(const std::string& line)
{
    std::string s = line;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Cuts the line at its first ": ", so "mip2pcx: a.mip: too short" leaves "a.mip: too short". A
// line without ": " is kept whole.
static void add_input(std::vector<IndexItem>& to, const std::string& input, const std::string& line)
{
    IndexItem item;
    item.name = input.substr(name_start(input));
    item.note = note_of(line);
    // "PROGRAM: NAME: REASON": the program's name holds no ": ".
    if (const size_t at = item.note.find(": "); at != std::string::npos)
        item.note.erase(0, at + 2);
    to.push_back(std::move(item));
}

void index_failed(Index& ix, const std::string& output, const std::string& input, const std::string& line)
{
    add_input(folder_of(ix, output).failed, input, line);
}

void index_passed_over(Index& ix, const std::string& output, const std::string& input, const std::string& line)
{
    add_input(folder_of(ix, output).passed_over, input, line);
}

// Both kinds of quote are escaped, so the result fits in text and in quoted attribute values
// alike. Escaping a string twice would show the entities themselves, so callers pass raw text.
std::string html_escaped(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string html_name(std::string_view name) { return html_escaped(shown_name_utf8(name)); }

// Encodes byte by byte, whatever the name's encoding: a space becomes %20, the byte 0xE9 becomes
// %E9. A "/" is encoded too, so a path has to be split first, as url_of_relative does.
std::string url_part(std::string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // Through unsigned char, since a negative char would give a negative index into `hex`
        // below.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The parts of a relative path, in order, as the system separates them.
static std::vector<std::string> parts_of(std::string_view relative)
{
    std::vector<std::string> parts;
    std::string rest(relative);
    // Peels names off the end. "a/b/" has nothing after its last separator, so that separator
    // goes; "a/b" then gives "b" and leaves "a", which gives "a" and ends the loop. Doubled
    // separators therefore add no empty parts.
    while (!rest.empty()) {
        const size_t at = name_start(rest);
        if (at < rest.size())
            parts.insert(parts.begin(), rest.substr(at));
        rest.erase(at == 0 ? 0 : at - 1);
        if (at == 0)
            break;
    }
    return parts;
}

// Puts "/" after each part whatever separator the system uses, so a page name can follow directly:
// "a b/c/" becomes "a%20b/c/". An empty path gives an empty string.
std::string url_of_relative(std::string_view relative)
{
    std::string url;
    for (const std::string& p : parts_of(relative))
        url += url_part(p) + "/";
    return url;
}

void fitted_size(int64_t width, int64_t rows, int cell, int64_t& w, int64_t& h)
{
    // At least 1, so that a picture of size 0 by 0 does not divide by zero below.
    const int64_t larger = std::max<int64_t>(std::max(width, rows), 1);
    if (larger <= cell) {
        // Enlarges by whole factors, so that all pixels stay equally large: 48x20 in a cell of 128
        // gets factor 2 and becomes 96x40, not the full 128.
        const int64_t times = cell / larger;
        w = width * times;
        h = rows * times;
        return;
    }
    // Shrinks in proportion, rounding down: 512x100 becomes 128x25. For 1024x4 the height would
    // come out as 0, so each side is held to at least 1.
    w = std::max<int64_t>(width * cell / larger, 1);
    h = std::max<int64_t>(rows * cell / larger, 1);
}

// The size of a picture's cell: textures are mostly 16 to 256 pixels wide.
static constexpr int cell = 128;

// The 128px height of .cell has to change together with `cell`. A column of 148px less 12px of
// border and padding leaves 136px, enough for the widest thumbnail. A browser that does not know
// "pixelated" keeps the "crisp-edges" before it.
static const char style[] =
    "body{font-family:sans-serif;margin:1em;background:#fff;color:#111}\n"
    "h1{font-size:1.3em;overflow-wrap:anywhere}\n"
    "h2{font-size:1.1em;margin-top:1.5em}\n"
    "ul.pictures{list-style:none;margin:0;padding:0;display:grid;"
    "grid-template-columns:repeat(auto-fill,minmax(148px,1fr));gap:10px}\n"
    "ul.pictures li{border:2px solid #ddd;padding:4px;text-align:center}\n"
    "ul.pictures li.warned{border-color:#c60}\n"
    ".cell{height:128px;display:flex;align-items:center;justify-content:center}\n"
    "img{image-rendering:crisp-edges;image-rendering:pixelated}\n"
    ".name{overflow-wrap:anywhere;font-size:.9em}\n"
    ".facts{color:#555;font-size:.8em}\n"
    ".note{color:#a40;font-size:.8em;overflow-wrap:anywhere}\n"
    "ul.failed li{color:#a00;overflow-wrap:anywhere}\n"
    "ul.passed li{color:#555;overflow-wrap:anywhere}\n";

// The folder as its page's heading names it.
static std::string folder_title(const std::string& key)
{
    std::string k = key;
    // Stops at one character, so that the root "/" keeps its name while "out/" becomes "out".
    while (k.size() > 1 && name_start(k) == k.size())
        k.pop_back();
    return k.empty() ? "." : k;
}

static std::string images_text(int32_t n) { return std::to_string(n) + (n == 1 ? " image" : " images"); }

// `heading` and `cls` go into the page unescaped and must be plain fixed text; names and notes are
// escaped here. An empty list leaves out its heading as well.
static void input_list(std::string& page, const char* heading, const char* cls, const std::vector<IndexItem>& items)
{
    if (items.empty())
        return;
    page += "<h2>";
    page += heading;
    page += "</h2>\n<ul class=\"";
    page += cls;
    page += "\">\n";
    for (const IndexItem& i : items) {
        page += "<li><b>" + html_name(i.name) + "</b>: " + html_name(i.note) + "</li>\n";
    }
    page += "</ul>\n";
}

// Only builds text and touches no file. `up` is written as it stands, so it must already be a
// valid link, or empty for a page with none above; the entries of `below` are raw relative keys,
// encoded here.
std::string index_page(const std::string& key, const IndexFolder& f, const std::string& up,
                       const std::vector<std::string>& below)
{
    const std::string title = html_name(folder_title(key));
    std::string page;
    page.reserve(1024 + f.pictures.size() * 320);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"generator\" content=\"mip2pcx\">\n";
    page += "<title>" + title + "</title>\n<style>\n";
    page += style;
    page += "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n";
    page += "<p class=\"facts\">" + std::to_string(f.pictures.size()) +
            (f.pictures.size() == 1 ? " picture" : " pictures");
    if (!f.failed.empty())
        page += ", " + std::to_string(f.failed.size()) + " failed";
    if (!f.passed_over.empty())
        page += ", " + std::to_string(f.passed_over.size()) + " passed over";
    page += "</p>\n";
    if (!up.empty() || !below.empty()) {
        page += "<nav>\n<ul class=\"folders\">\n";
        if (!up.empty())
            page += "<li><a href=\"" + up + "\">..</a> (up)</li>\n";
        for (const std::string& b : below) {
            // The keys below end in a separator, which the link needs but the shown text does not:
            // "a/b/" is shown as "a/b".
            std::string shown = b;
            while (!shown.empty() && name_start(shown) == shown.size())
                shown.pop_back();
            page += "<li><a href=\"" + url_of_relative(b) + index_page_name + "\">" + html_name(shown) + "</a></li>\n";
        }
        page += "</ul>\n</nav>\n";
    }
    input_list(page, "Failed", "failed", f.failed);
    if (!f.pictures.empty()) {
        page += "<h2>Pictures</h2>\n<ul class=\"pictures\">\n";
        for (const IndexItem& i : f.pictures) {
            int64_t w = 0, h = 0;
            // The browser scales the full picture to this size, which is worked out from all its
            // rows; the facts line gives the first image's rows instead.
            fitted_size(i.width, i.rows, cell, w, h);
            const std::string name = html_name(i.name);
            page += i.note.empty() ? "<li>" : "<li class=\"warned\">";
            page += "<div class=\"cell\"><img src=\"" + url_part(i.name) + "\" width=\"" + std::to_string(w) +
                    "\" height=\"" + std::to_string(h) + "\" alt=\"" + name + "\"></div>\n";
            page += "<div class=\"name\">" + name + "</div>\n";
            page += "<div class=\"facts\">" + std::to_string(i.width) + "x" + std::to_string(i.first_rows) + ", " +
                    images_text(i.images) + "</div>\n";
            if (!i.note.empty())
                page += "<div class=\"note\">" + html_name(i.note) + "</div>\n";
            page += "</li>\n";
        }
        page += "</ul>\n";
    }
    input_list(page, "Passed over", "passed", f.passed_over);
    page += "</body>\n</html>\n";
    return page;
}

// The folder above `key`, as the same kind of key; false at the top of
// what its spelling says (the current folder, the root, "..").
static bool parent_key(const std::string& key, std::string& parent)
{
    // "out/a/" gives "out/", and "a/" gives "" with true, because "" is the current folder's key.
    // The end of the climb is thus told by the return value, not by an empty parent.
    std::string k = key;
    while (!k.empty() && name_start(k) == k.size())
        k.pop_back();
    if (k.empty())
        return false;
    const size_t at = name_start(k);
    const std::string leaf = k.substr(at);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.back() == ':')
        return false;
    parent = k.substr(0, at);
    return true;
}

// Whether an index.html that is there may be replaced. --force says so;
// --update too where the page is older than `newest`, the newest picture
// it shows or leads to. `kept`: with --update, a page as new as that, left
// as it is; a page that is no regular file is taken as without --update.
static bool may_replace_page(const IndexRules& rules, const std::string& path, int64_t newest, bool& kept)
{
    kept = false;
    if (rules.update) {
        const FileStamp page = stamp_of(path);
        if (page.regular) {
            kept = page.written >= newest;
            return !kept;
        }
    }
    return rules.force;
}

// Compares file identities rather than paths, so another spelling of an input's path is caught
// too. The binary search needs `inputs` sorted by device and inode pair. An unknown identity
// matches nothing.
static bool guarded(const Guard* g, const FileId& id)
{
    if (!g || !id.known)
        return false;
    return same_id(id, g->reference) ||
           std::binary_search(g->inputs.begin(), g->inputs.end(), std::make_pair(id.dev, id.ino));
}

// Returns "" both when the page was written and when --update kept the old one; otherwise the line
// to report. The guard comes first, so even --force cannot put a page over an input.
static std::string write_page(const std::string& path, size_t named, const std::string& page, int64_t newest,
                              const IndexRules& rules)
{
    if (guarded(rules.guard, id_of(path)))
        return failure_line(rules.program, path, "the index page would replace an input or the reference picture");
    bool kept = false;
    const bool replace = may_replace_page(rules, path, newest, kept);
    if (kept)
        return "";
    Output out;
    if (!output_open(out, path, replace, named)) {
        // errno is saved at once, since building the message or discarding the output may change
        // it.
        const int e = errno;
        if (e == EEXIST)
            return failure_line(rules.program, path, "exists: not replaced by the index page (--force replaces it)");
        return failure_line(rules.program, path, "cannot write the index page", e);
    }
    if (!write_fd(output_fd(out), reinterpret_cast<const uint8_t*>(page.data()), page.size())) {
        const int e = errno;
        output_discard(out);
        return failure_line(rules.program, path, "cannot write the index page", e);
    }
    if (!output_commit(out)) {
        const int e = errno;
        if (e == EEXIST)
            return failure_line(rules.program, path, "appeared meanwhile: not replaced by the index page");
        return failure_line(rules.program, path, "cannot write the index page", e);
    }
    return "";
}

std::string index_write(Index& ix, const IndexRules& rules)
{
    // Pages for the folders that received pictures, and for those between
    // them and the folder the user named (the output folder, the folder
    // walked), whose pages lead to them.
    std::vector<std::pair<std::string, size_t>> leading;
    // A folder with pictures climbs as long as the parent is no shorter than the named part. With
    // "out/a/b/" and `named` 4 it marks "out/a/" (6) and "out/" (4), and stops before "" (0).
    for (auto& [key, f] : ix.folders) {
        f.paged = !f.pictures.empty();
        std::string k = key, p;
        while (f.paged && f.named != std::string::npos && parent_key(k, p) && p.size() >= f.named) {
            leading.emplace_back(p, f.named);
            k = p;
        }
    }
    // Applied after the walk, because looking up a key here may add a folder to the container
    // being walked.
    for (const auto& [key, named] : leading) {
        IndexFolder& f = ix.folders[key];
        f.paged = true;
        f.named = std::min(f.named, named);
    }
    // The nearest folder above `key` that has a page, "" with false where none.
    auto page_above = [&](const std::string& key, std::string& found) {
        // Starts at the parent, so a folder is not its own answer, and passes over folders without
        // a page.
        std::string k = key, p;
        while (parent_key(k, p)) {
            const auto it = ix.folders.find(p);
            if (it != ix.folders.end() && it->second.paged) {
                found = p;
                return true;
            }
            k = p;
        }
        return false;
    };
    // The lines of a folder that received no picture (all its files
    // failed) go on the nearest page above it, by their path below it.
    for (auto& [key, f] : ix.folders) {
        std::string to;
        if (f.paged || !page_above(key, to))
            continue;
        // The found key is a prefix of this one: "out/a/" under "out/" leaves "a/", and x.mip is
        // listed as a/x.mip.
        const std::string rel = key.substr(to.size());
        IndexFolder& t = ix.folders[to];
        for (IndexItem& i : f.failed) {
            i.name = rel + i.name;
            t.failed.push_back(std::move(i));
        }
        for (IndexItem& i : f.passed_over) {
            i.name = rel + i.name;
            t.passed_over.push_back(std::move(i));
        }
        f.failed.clear();
        f.passed_over.clear();
    }
    // Each page's folders below: those whose nearest page above is it.
    std::map<std::string, std::vector<std::string>> below;
    std::map<std::string, std::string> up;
    for (const auto& [key, f] : ix.folders) {
        if (!f.paged)
            continue;
        std::string p;
        if (!page_above(key, p))
            continue;
        below[p].push_back(key.substr(p.size()));
        std::string link;
        // One step up for each folder passed: from "out/a/b/" to a page in "out/" the link begins
        // "../../".
        for (size_t n = parts_of(key.substr(p.size())).size(); n > 0; --n)
            link += "../";
        up[key] = link + index_page_name;
    }
    // With --update, the newest picture each page shows or leads to: its
    // folder's, and those of the folders below it.
    std::map<std::string, int64_t> newest;
    if (rules.update)
        for (const auto& [key, f] : ix.folders) {
            // INT64_MIN stands for no picture whose stamp could be read; such a folder adds
            // nothing to the pages above.
            int64_t t = INT64_MIN;
            for (const IndexItem& i : f.pictures)
                if (const FileStamp s = stamp_of(key + i.name); s.id.known)
                    t = std::max(t, s.written);
            if (t == INT64_MIN)
                continue;
            std::string k = key, p;
            for (;;) {
                // emplace leaves an existing entry alone and returns it, so the maximum works for
                // new and old entries. The time climbs through all parents, so a new picture deep
                // down also renews the pages that lead to it.
                auto at = newest.emplace(k, t).first;
                at->second = std::max(at->second, t);
                if (!parent_key(k, p))
                    break;
                k = p;
            }
        }
    // A page that fails adds its line and the others are still written; an empty result means
    // there was nothing to report.
    std::string lines;
    for (const auto& [key, f] : ix.folders) {
        if (!f.paged)
            continue;
        const auto u = up.find(key);
        const auto b = below.find(key);
        const std::string page = index_page(key, f, u == up.end() ? std::string() : u->second,
                                            b == below.end() ? std::vector<std::string>() : b->second);
        const std::string path = key + index_page_name;
        const auto t = newest.find(key);
        // `named` is cut to the folder's length, so that it does not reach into the page's own
        // file name when the user named a picture in full. Without a known newest time, --update
        // keeps a regular page that is there.
        lines += write_page(path, std::min(f.named, key.size()), page, t == newest.end() ? INT64_MIN : t->second,
                            rules);
    }
    return lines;
}
