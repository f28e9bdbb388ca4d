#include "platform/cleanup.h"

#include <atomic>
#include <cstring>

#include "platform/win/wide.h"

// Fixed slots, as on Linux, so that the interrupt handler needs no memory
// of its own; the pages of unused ones are never touched.
static constexpr int cleanup_slots = cleanup_capacity;
static constexpr size_t cleanup_path = 4096;
static char cleanup_names[cleanup_slots][cleanup_path];
enum : int { slot_free, slot_filling, slot_ready };
static std::atomic<int> cleanup_state[cleanup_slots];
static std::atomic<bool> dying{false};

// The interrupt handler takes the same hold for good before it cleans up:
// it waits for a creation under way, and none starts after it.
bool cleanup_hold()
{
    hold_interrupts();
    if (dying.load()) {
        release_interrupts();
        return false;
    }
    return true;
}

void cleanup_release() { release_interrupts(); }

int cleanup_add(const std::string& path)
{
    if (path.size() >= cleanup_path)
        return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        int expected = slot_free;
        if (cleanup_state[i].compare_exchange_strong(expected, slot_filling)) {
            std::memcpy(cleanup_names[i], path.c_str(), path.size() + 1);
            cleanup_state[i].store(slot_ready);
            return i;
        }
    }
    return -1;
}

void cleanup_remove(int slot)
{
    if (slot >= 0)
        cleanup_state[slot].store(slot_free);
}

void cleanup_run()
{
    dying.store(true);
    static wchar_t wide[cleanup_path];
    for (int i = 0; i < cleanup_slots; ++i) {
        if (cleanup_state[i].load() != slot_ready)
            continue;
        int n = MultiByteToWideChar(CP_UTF8, 0, cleanup_names[i], -1, wide, int(cleanup_path));
        if (n > 0)
            DeleteFileW(wide);
    }
}
