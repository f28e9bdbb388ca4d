#include "platform/outputs.h"

// Windows has no unnamed files: an output is written under a temporary
// name beside its own, marked for deletion until it is complete.
bool unnamed_outputs() { return false; }
