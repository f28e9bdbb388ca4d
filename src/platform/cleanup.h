// Files that a signal ending the program must delete: a scratch file or an
// unfinished output that has a name.
#pragma once

#include <string>

// The most conversions running at once that the tables a signal handler
// reads without allocating are sized for: this one, and the file source's
// mapped windows.
constexpr int conversions_max = 1024;

// Safe to call from several threads. Room for two files per job at the
// most jobs (its output, and the backup of the file it replaces while it
// is committed), and the dialogue's scratch file and output beside each
// other.
constexpr int cleanup_capacity = 2 * conversions_max;
static_assert(cleanup_capacity >= 2 * conversions_max && cleanup_capacity >= 2, "a job's files always have slots");

// Brackets the creation of a named file and its cleanup_add, so that no
// file is made that the clean-up does not see: the clean-up waits for a
// creation under way, and once it has begun, cleanup_hold answers false
// (create nothing then; the program is ending). The ending signals are
// held in the calling thread meanwhile, so that its own clean-up cannot
// wait for it.
bool cleanup_hold();
void cleanup_release();

int cleanup_add(const std::string& path);
void cleanup_remove(int slot);
// Deletes them all; safe in a signal handler.
void cleanup_run();
