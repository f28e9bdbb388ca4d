// Files the program writes for the user: they appear whole or not at all,
// and a signal that ends the program leaves none of them half written.
#pragma once

#include <string>

#include "platform/files.h"

// Creates a scratch file that must not exist yet, for writing and reading
// back through the same descriptor, registered for deletion should a
// signal end the program (see cleanup_add); `slot` is its entry.
bool create_scratch(Stream& s, const std::string& name, int& slot);
// Deletes it, if it is still ours and the name still stands for it: in a
// shared folder another file may have taken the name meanwhile.
void drop_scratch(Stream& s, const std::string& name, int& slot);

// Whether an output can be made unnamed and given its name at the end
// (through /proc, without the privilege that linking a descriptor directly
// needs). Its own file, so that a test build can answer no and try the
// temporary names that file systems without unnamed files get.
bool unnamed_outputs();

// An output picture. A new file or one replacing a regular file is made
// unnamed in its folder where the system can (or under a short temporary
// name beside it) and given its name only when complete; a pipe or a
// device is written to in place, as a stream.
struct Output {
    std::string name;    // as given
    std::string target;  // the file it stands for, links followed
    Stream s;
    // Or, an unnamed one where the system makes it so, its descriptor
    // alone (`s` null then): the C library's streams share one lock, which
    // thousands of small pictures on every core queued on.
    FileFd file;
    enum Kind { unnamed, named, in_place } kind = unnamed;
    bool replace = false;  // over an existing regular file
    bool force = false;    // replace also a file that appears meanwhile
    // With force: whether a file found at the name at the end may be
    // replaced (not an input, say); null: any regular file may.
    bool (*may_replace)(const FileId& id, const void* ctx) = nullptr;
    const void* keep = nullptr;  // its `ctx`
    bool in_folder = false;      // opening failed making a file in the folder
    std::string temp;            // a named one's temporary name, while it is ours
    int slot = -1;
    // The folder `target` and `temp` are in, where the name's folders were
    // entered one at a time (see output_open); closed: they are names as
    // they stand. `folder_name` spells it for the clean-up and for lines.
    FileFd folder;
    std::string folder_name;
    std::string folder_failed;  // the folder that could not be entered, when opening failed there
    // Where links led elsewhere: the folder `target` (a name there) and
    // `temp` are in, reached a step at a time, and its spelling.
    FileFd place;
    std::string place_name;
    std::string link_refused;  // a folder on that way that is a link not to follow, when opening failed there
    // The folders made for it: its folder, of which the first `made_kept`
    // bytes were there before. Should it never be named (a name too long
    // for the system, say), those made are removed again where empty.
    std::string made_folders;
    size_t made_kept = 0;
    Output() = default;
    // Its clean-up entry and temporary name are its own alone.
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // One never committed is discarded (see output_discard): only
    // output_commit gives a picture its name.
    ~Output();
};

// Where a name puts a file: its folder, as a file, and its own name there
// as that folder's system compares names (case-folded on Windows). Two
// names of one place make one file, however differently they are spelt.
struct OutputPlace {
    FileId folder;  // not known: no such folder (then compare the names)
    std::string name;
};
OutputPlace output_place(const std::string& name);
inline bool same_place(const OutputPlace& a, const OutputPlace& b)
{
    return same_id(a.folder, b.folder) && a.name == b.name;
}

// Without `force` a name that stands for anything is refused (EEXIST; a
// directory EISDIR). With it: a link is followed, and its target written;
// a regular file is replaced whole when the picture is complete, keeping
// its permissions, and so is one that appears meanwhile; a pipe or a
// device is written to in place; a directory is refused (EISDIR). A link
// that another user made (not root, who could write anywhere) is not
// followed: in a folder they may write it could lead anywhere, so it is
// the name that is replaced. False, with errno set, when nothing can be
// written (`in_folder`: because no file can be made in the folder).
// The user gave the first `named` bytes of the name; the folders after
// them (a tree's, walked or mirrored) are entered without following links
// (ELOOP where one is a link), the program having made none of them;
// `folder_failed` names the one that could not be entered.
bool output_open(Output& o, const std::string& name, bool force, size_t named = std::string::npos);
// Standard output, written in place.
bool output_open_stdout(Output& o);
// The descriptor the picture is written through.
int output_fd(const Output& o);
// Finishes the file and gives it its name. False, with errno set, when it
// cannot (EEXIST: the name was taken meanwhile, and without force, or by
// something other than a regular file that may be replaced, the file is
// not replaced; EISDIR: by a directory); nothing is left then.
bool output_commit(Output& o);
// Whether the finished output holds, byte for byte, what the regular file
// it would replace holds already: then replacing it changes nothing but
// its time (and, with a backup, makes a copy of it), and the output may be
// discarded instead. False where it replaces nothing or cannot be read.
bool output_same_as_replaced(Output& o);
// Closes and deletes the unfinished file; nothing, once committed or
// discarded. Going out of scope does it too.
void output_discard(Output& o);
// The folder that refused the file (`in_folder`) as the system reached it,
// where that is not the name's own folder as spelt (a link led there): the
// folder whose permissions are at fault. "" when it is the name's own.
std::string refusing_folder(const Output& o);

// Keeps the file the output replaces (its target) as NAME~ beside the
// name given, a link's name too (replacing an older one), as
// `cp --backup` does. Begun before the output replaces the file: a second
// name for it beside NAME~ where the file system allows one, else a copy,
// registered for the clean-up. Finished once the output is in place: the
// second name renamed onto NAME~ in one step. An output that fails drops
// it, and the older backup stays.
struct Backup {
    std::string temp;  // the second name, while it is ours (in the output's folder)
    int slot = -1;
};
// False, with errno set, when it cannot be begun.
bool backup_begin(Backup& b, const Output& o);
// False, with errno set, when the name cannot be given: the old file is
// left under `b.temp` then.
bool backup_finish(Backup& b, const Output& o);
void backup_drop(Backup& b, const Output& o);
// Its name: NAME~.
std::string backup_name(const Output& o);
