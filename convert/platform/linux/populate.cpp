#include "platform/linux/populate.h"

#include <sys/mman.h>

#include <cerrno>

bool populate_mapping(void* data, size_t len)
{
    // Not MAP_POPULATE: a page the disk cannot read makes that wait in the
    // kernel until the process is killed.
#ifdef MADV_POPULATE_READ
    if (madvise(data, len, MADV_POPULATE_READ) != 0 && (errno == EFAULT || errno == EIO))
        return false;
#else
    (void)data;
    (void)len;
#endif
    return true;
}
