// Files that a signal ending the program must delete: a scratch file or an
// unfinished output.
#pragma once

#include <string>

// Safe to call from several threads. Room for one file per job at the most
// jobs the command line allows.
constexpr int cleanup_capacity = 1024;
int cleanup_add(const std::string& path);
void cleanup_remove(int slot);
// Deletes them all; safe in a signal handler.
void cleanup_run();
