// Outputs under temporary names, as on a file system without unnamed files.
#include "platform/outputs.h"

bool unnamed_outputs() { return false; }
