// Work cut in order by one thread, done on a few, handed on in order: the
// shape of every stage of a conversion that runs on threads. The thread
// that owns the pipeline cuts items into a ring of slots, the crew (and,
// where asked, the owner while it would otherwise wait) works on them in
// any order, and the owner hands them on oldest first, which frees their
// slots. The crew's threads are drawn from the budget and joined, never
// left running; a failed item stops the crew, and so does the pipeline's
// end, whatever ends it (an exception included).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_budget.h"

struct Ordered {
    // Does the item in `slot`; false stops the crew: it failed.
    bool (*work)(void* ctx, size_t slot) = nullptr;
    void* ctx = nullptr;
    size_t slots = 0;
    // The owner works on an item nobody has taken while it waits for the
    // oldest, instead of sleeping.
    bool owner_helps = false;
    std::unique_ptr<uint8_t[]> done;  // of each slot: its item is done
    // Items by number: those before `handed` handed on, before `taken`
    // taken to be worked on, before `cut` cut.
    uint64_t cut = 0, taken = 0, handed = 0;
    bool stop = false;
    std::atomic<bool> failed{false};  // the owner's to read at any time
    uint64_t failed_at = UINT64_MAX;  // the first item that failed: none after it is handed on
    bool last_cut = false;            // no item follows those cut: the crew ends once all are taken
    unsigned working = 0;             // items being worked on
    std::mutex m;
    std::condition_variable work_cut, item_done;  // the crew waits on the one, the owner on the other
    std::vector<std::thread> crew;
    ThreadBudget* budget = nullptr;
    unsigned held = 0;  // the budget's threads the crew holds
    Ordered() = default;
    Ordered(const Ordered&) = delete;
    ~Ordered();
};

// Takes up to `wanted` threads for the crew from `budget` (all of them
// without one), held until the pipeline stops: how many it got.
unsigned ordered_take(Ordered& o, ThreadBudget* budget, unsigned wanted);
// Starts the crew on the threads held: those that cannot be started go
// back at once. With none, each item is done as it is cut, by the owner.
// Throws bad_alloc where there is no memory for the ring.
void ordered_start(Ordered& o, size_t slots, bool (*work)(void* ctx, size_t slot), void* ctx, bool owner_helps = false);

// Whether the ring is full: the oldest item must be handed on before the
// next is cut. The owner's to ask.
inline bool ordered_full(const Ordered& o) { return o.cut == o.handed + o.slots; }
// The slot the next item is cut into.
inline size_t ordered_next_slot(const Ordered& o) { return size_t(o.cut % o.slots); }
// The next item is cut (into ordered_next_slot): for the crew, or
// done here without one; `last` says no other follows, so that the crew
// ends once it has taken them all, while the owner hands on the last
// (waking a sleeping thread to end cost about as much as a flat
// picture's last millisecond). False when it failed.
bool ordered_cut(Ordered& o, bool last = false);
// The next `n` items are cut at once, into the n slots from
// ordered_next_slot on (all free): one lock and one wake of the crew for
// them all, not one each, and the crew woken once the lock is let go, so
// that it does not wake only to wait for it. None with `last` says that
// no item follows those cut before. False when it failed.
bool ordered_cut_some(Ordered& o, size_t n, bool last = false);
// Whether the oldest item not handed on is done, waiting for it with
// `wait`. False, too, when none is left, when it follows an item that
// failed, or when the crew stopped before doing it; `o.failed` tells
// which.
bool ordered_oldest(Ordered& o, bool wait, size_t& slot);
// The oldest item is handed on: its slot is free to cut into.
void ordered_hand_on(Ordered& o);
// Stops the crew (the items not taken stay undone), waits for the items
// being worked on, joins the threads and gives them back. Safe to call
// twice.
void ordered_stop(Ordered& o);
