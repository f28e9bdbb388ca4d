// Files the program writes for the user: they appear whole or not at all,
// and a signal that ends the program leaves none of them half written.
#pragma once

#include <string>

#include "platform/streams.h"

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
    enum Kind { unnamed, named, in_place } kind = unnamed;
    bool replace = false;  // over an existing regular file
    std::string temp;      // a named one's temporary name, while it is ours
    int slot = -1;
};

// Without `force` a name that stands for anything is refused (EEXIST).
// With it: a link is followed, and its target written; a regular file is
// replaced whole when the picture is complete, keeping its permissions; a
// pipe or a device is written to in place; a directory is refused
// (EISDIR). False, with errno set, when nothing can be written.
bool output_open(Output& o, const std::string& name, bool force);
// Standard output, written in place.
bool output_open_stdout(Output& o);
// Finishes the file and gives it its name. False, with errno set, when it
// cannot (EEXIST: the name was taken meanwhile, and the file is not
// replaced); nothing is left then.
bool output_commit(Output& o);
// Closes and deletes the unfinished file.
void output_discard(Output& o);
