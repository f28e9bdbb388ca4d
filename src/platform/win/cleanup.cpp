#include "platform/cleanup.h"

#include "platform/shared/cleanup_slots.h"
#include "platform/win/wide.h"

// The interrupt handler takes the same hold for good before it cleans up:
// it waits for a creation under way, and none starts after it.
bool cleanup_hold()
{
    hold_interrupts();
    if (cleanup_begun()) {
        release_interrupts();
        return false;
    }
    return true;
}

void cleanup_release() { release_interrupts(); }

// Names converted into one buffer of its own: the interrupt handler
// allocates nothing.
static void delete_file(const char* path)
{
    static wchar_t wide[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, int(sizeof wide / sizeof wide[0])) > 0)
        DeleteFileW(wide);
}

void cleanup_run()
{
    cleanup_begin();
    cleanup_delete_all(delete_file);
}
