// The clean-up's table of files, which both sides' clean-ups read.
#pragma once

// For each system's side of the clean-up: whether it has begun (nothing is
// to be created after that), marking it begun, and every file registered
// now handed to `del`. Safe in a signal handler.
bool cleanup_begun();
void cleanup_begin();
void cleanup_delete_all(void (*del)(const char* path));
