// Conversion from the command line: mip2pcx [options] FILE...
#pragma once

// Returns the exit status: 0 when every file converted, 1 when any failed,
// 2 for a usage error.
int run_cli(int argc, char** argv);

// Prints the usage hint for a wrong command line and returns 2.
int usage_error(const char* what);
