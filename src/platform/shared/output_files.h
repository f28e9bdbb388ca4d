// What both sides' outputs do alike: the names beside an output, standard
// output as one, and an output let go of.
#pragma once

#include <string>

#include "platform/outputs.h"

// The folder part of `path`, its separator included, or "".
std::string folder_of(const std::string& path);
// A short name beside `path`, whatever the length of its own: a name of
// 255 bytes still leaves room for it. `pid` tells this process's apart.
std::string temp_beside(const std::string& path, unsigned long pid);
// Makes `o` a named output under such a name beside its target: `create`
// makes the file at o.temp, and another name is tried while one is taken
// (EEXIST). `pid` tells this process's names apart. False, with
// `in_folder` set, when no file can be made there.
bool open_beside(Output& o, unsigned long pid, bool (*create)(Output& o));
// Lets go of a finished or abandoned output: its temporary name deleted
// unless it was `named` (given the output's name), its clean-up entry freed.
void output_release(Output& o, bool named);
// Discards what `o` holds and makes it as a new one is, to be opened anew.
void output_reset(Output& o);

// Each side's: deletes the output's file of its temporary name.
void delete_temp(const Output& o);
// Each side's: a descriptor of its own for standard output, or -1.
int stdout_copy();
// Each side's: the file an output replaces, opened for reading, or -1.
int open_replaced(const Output& o);
