// Pages that show a run's pictures folder by folder, as texture browsers
// show them: index.html in each output folder that received PNG pictures
// (and in those above them up to the one the user named, as links),
// each picture drawn with crisp pixels under its name, its first image's
// size and its image count; the folders below and above as links; the
// files that failed with their lines, and those passed over. Plain HTML
// and CSS, relative links alone: they open from file:// without a server
// and run no script.
//
// Names on a page are shown as the program's lines show them in a UTF-8
// locale (shown_name_utf8): a byte that is not UTF-8, or a control, is one
// '?'; and they are text, escaped, never markup. Links are the names'
// bytes percent-encoded, whatever they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs.h"

// One line of a folder's page.
struct IndexItem {
    std::string name;        // the file's own name, in its folder (a picture's, or a failed or passed-over input's)
    std::string note;        // a picture's warnings (a cut file), or the line of a failure
    int32_t width = 0;       // the picture's
    int64_t rows = 0;        // the picture's: all its images with --multi
    int64_t first_rows = 0;  // the first image's
    int32_t images = 0;      // the MIP file's image count
};

// What the run put into one output folder, in the order it was reported.
struct IndexFolder {
    std::vector<IndexItem> pictures, failed, passed_over;
    size_t named = std::string::npos;  // how much of its path the user gave (see output_open)
    bool paged = false;                // has a page: pictures, or folders below with pictures
};

// The folders of a run, by their path as the outputs spell it up to and
// with the separator before the file's name ("" for the current folder).
struct Index {
    std::map<std::string, IndexFolder> folders;
};

// A picture written as `output`; `named` as the job's output_named.
void index_picture(Index& ix, const std::string& output, size_t named, IndexItem item);
// An input that failed or was passed over, on the page of the folder its
// output would have gone to (`output`), by the input's own name.
void index_failed(Index& ix, const std::string& output, const std::string& input, const std::string& line);
void index_passed_over(Index& ix, const std::string& output, const std::string& input, const std::string& line);

// The page's name in the folder.
inline constexpr char index_page_name[] = "index.html";

// How the pages are written.
struct IndexRules {
    const char* program = "";
    bool force = false;  // replace an index.html that is there
    // Replace one that is older than the newest picture it shows or leads
    // to (in the folders below), and leave one as new as that as it is
    // (with force too), as the pictures are left.
    bool update = false;
    const Guard* guard = nullptr;  // the inputs and the reference, which no page replaces
};

// Writes the page of every folder that received pictures, and of those
// between them and the folder the user named, each whole or not at all;
// the lines of a folder without one go on the page above it. The lines of the pages that could not be written ("" when
// all were).
std::string index_write(Index& ix, const IndexRules& rules);

// The pieces of a page, for the tests.
// `s` as HTML text or a quoted attribute's value: & < > " ' escaped.
std::string html_escaped(std::string_view s);
// A name as a page shows it: shown_name_utf8, escaped.
std::string html_name(std::string_view name);
// One part of a relative URL: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string url_part(std::string_view name);
// The page of the folder `key`. `up`: the relative link to the page above
// it, "" where none; `below`: the folders below it that have pages, each
// as its path relative to `key` (separated as the system separates).
std::string index_page(const std::string& key, const IndexFolder& f, const std::string& up,
                       const std::vector<std::string>& below);
// The relative URL of a path below a folder ("a/b" gives "a/b/"), its parts
// encoded.
std::string url_of_relative(std::string_view relative);
// The size a picture of `width` by `rows` is drawn at in a cell of `cell`
// pixels: whole multiples of its pixels where it is smaller, scaled down
// to fit where it is larger.
void fitted_size(int64_t width, int64_t rows, int cell, int64_t& w, int64_t& h);
