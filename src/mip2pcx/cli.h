// Conversion from the command line: mip2pcx [options] FILE...
#pragma once

// Returns the exit status: 0 when every file converted, 1 when any failed,
// 2 for a usage error.
// `stdout_closed`: standard output was closed when the program started (and
// now leads nowhere), so nothing written to it reaches anyone.
int run_mip2pcx(int argc, char** argv, bool stdout_closed = false);
