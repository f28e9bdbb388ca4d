// The process as the program expects it on every system: its arguments in
// UTF-8, standard streams that take bytes as they are, and none of them
// closed.
#pragma once

// Called first thing in main; may replace argc and argv with arguments of
// its own, which live as long as the process. A standard stream closed at
// the start gets the null device in its place, so that the first file
// opened is not taken for it; `stdout_closed` tells whether standard output
// was. False when that cannot be done.
bool process_start(int& argc, char**& argv, bool& stdout_closed);

// Whether an argument asks for the help in the system's own way: /? on
// Windows, where no file can have that name. Linux has no such way, and
// there /? is a file name like any other.
bool asks_for_help(const char* arg);
