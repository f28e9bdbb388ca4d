// The way back from the command line: pcx2mip [options] PICTURE...
#pragma once

// Returns the exit status: 0 when every picture went back, 1 when any
// failed, 2 for a usage error. `stdout_closed` as for run_mip2pcx.
int run_pcx2mip(int argc, char** argv, bool stdout_closed = false);
