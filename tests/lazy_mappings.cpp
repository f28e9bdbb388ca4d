// Mappings read as they are touched, as on a system without
// MADV_POPULATE_READ: a page that cannot be had is a fault.
#include "platform/linux/populate.h"

bool populate_mapping(void*, size_t) { return true; }
