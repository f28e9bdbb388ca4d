#include "platform/process.h"

// The arguments are the bytes of the names already, as the file system
// takes them.
void process_start(int&, char**&) {}
