/*
 * Holds the paths a signal handler has to delete, in static memory used without a lock. A slot
 * goes from free to filling to ready in cleanup_add and back to free in cleanup_remove;
 * cleanup_delete_all passes over whatever is not ready.
 */
#include "platform/shared/cleanup_slots.h"

#include <atomic>
#include <cstring>

#include "platform/cleanup.h"

// Fixed slots, so that the signal handler reads them without allocating;
// the pages of unused ones are never touched.
static constexpr int cleanup_slots = cleanup_capacity;
static constexpr size_t cleanup_path = 4096;
static char cleanup_names[cleanup_slots][cleanup_path];
enum : int { slot_free, slot_filling, slot_ready };
static std::atomic<int> cleanup_state[cleanup_slots];
static std::atomic<bool> ending{false};

int cleanup_add(const std::string& path)
{
    if (path.size() >= cleanup_path)
        return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        int expected = slot_free;
        // The exchange gives a slot to one thread; ready is stored after the copy, so a handler
        // running in between does not read half a path.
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

bool cleanup_begun() { return ending.load(); }

void cleanup_begin() { ending.store(true); }

void cleanup_delete_all(void (*del)(const char* path))
{
    for (int i = 0; i < cleanup_slots; ++i)
        if (cleanup_state[i].load() == slot_ready)
            del(cleanup_names[i]);
}
