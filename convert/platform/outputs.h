// Files the program writes for the user: they appear whole or not at all,
// and a signal that ends the program deletes them while unfinished.
#pragma once

#include <string>

#include "platform/streams.h"

// Creates a file like create_new, registered for deletion should a signal
// end the program (see cleanup_add); `slot` is its entry.
bool create_scratch(Stream& s, const std::string& name, int& slot);

// An output file, written under a temporary name beside its final one and
// put in place only when complete.
struct Output {
    std::string name;
    std::string temp;  // while the unfinished file exists: it is ours to delete
    Stream s;
    int slot = -1;
};

// False, with errno set, when the temporary file cannot be created.
bool output_open(Output& o, const std::string& name);
// Closes the file and gives it its name; with `replace`, over a file of that
// name. False, with errno set, when it cannot (EEXIST: the name is taken);
// the temporary file is gone then.
bool output_commit(Output& o, bool replace);
// Closes and deletes the unfinished file.
void output_discard(Output& o);
