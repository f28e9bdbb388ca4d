/*
 * Runs items through a ring: item n lives in slot n % slots, and the counters move it from cut to
 * taken to handed on. The owner calls ordered_take, then ordered_start, then cuts items, asks for
 * the oldest and hands it on. With a crew, one mutex guards the counters and the done flags; with
 * none, the same calls do the work at once and lock nothing. Keeping room in the ring is the
 * caller's part, as cutting does not check for it.
 */
#include "core/ordered.h"

#include <algorithm>
#include <exception>

namespace {

// With the lock held: works on the oldest item nobody has taken, the lock
// let go meanwhile.
void work_one(Ordered& o, std::unique_lock<std::mutex>& g)
{
    const uint64_t n = o.taken++;
    const size_t slot = size_t(n % o.slots);
    ++o.working;
    g.unlock();
    const bool ok = o.work(o.ctx, slot);
    g.lock();
    --o.working;
    o.done[slot] = 1;
    if (!ok) {
        o.failed = true;
        // Items finish in any order: if 7 fails and then 5, this goes from 7 down to 5. Those
        // before 5 were taken earlier, so they still get done and can be handed on.
        o.failed_at = std::min(o.failed_at, n);
        o.stop = true;
        o.work_cut.notify_all();
    }
    o.item_done.notify_all();
}

void crew_member(Ordered& o)
{
    std::unique_lock<std::mutex> g(o.m);
    for (;;) {
        // last_cut ends a thread only once taken has reached cut; while items are left it goes on
        // taking them.
        o.work_cut.wait(g, [&] { return o.stop || o.taken < o.cut || o.last_cut; });
        if (o.stop || o.taken == o.cut)
            return;
        work_one(o, g);
    }
}

}  // namespace

unsigned ordered_take(Ordered& o, ThreadBudget* budget, unsigned wanted)
{
    o.budget = budget;
    o.held = take_threads(budget, wanted);
    return o.held;
}

void ordered_start(Ordered& o, size_t slots, bool (*work)(void* ctx, size_t slot), void* ctx, bool owner_helps)
{
    o.work = work;
    o.ctx = ctx;
    o.slots = slots;
    o.owner_helps = owner_helps;
    const unsigned threads = o.held;
    o.done.reset(new uint8_t[slots]());
    o.crew.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            o.crew.emplace_back(crew_member, std::ref(o));
        } catch (const std::exception&) {
            break;  // fewer, or the owner alone
        }
    }
    // With 4 threads held and 3 started, held becomes 3 and 1 goes back, so that ordered_stop
    // returns just the rest.
    o.held = unsigned(o.crew.size());
    give_threads(o.budget, threads - o.held);
}

bool ordered_cut(Ordered& o, bool last)
{
    const size_t slot = size_t(o.cut % o.slots);
    if (o.crew.empty()) {
        // Nobody to lock out: the owner does it now, unless stopped.
        const bool ok = !o.stop && o.work(o.ctx, slot);
        o.done[slot] = !o.stop;
        ++o.cut;
        ++o.taken;
        if (!ok && !o.failed) {
            o.failed = true;
            o.failed_at = o.cut - 1;
        }
        return ok;
    }
    std::lock_guard<std::mutex> g(o.m);
    o.done[slot] = 0;
    ++o.cut;
    o.last_cut = last;
    if (last)
        o.work_cut.notify_all();
    else
        o.work_cut.notify_one();
    return !o.failed;
}

bool ordered_cut_some(Ordered& o, size_t n, bool last)
{
    if (n == 0 && !last)
        return !o.failed;
    if (o.crew.empty()) {
        for (size_t i = 0; i < n; ++i)
            ordered_cut(o);
        return !o.failed;
    }
    {
        std::lock_guard<std::mutex> g(o.m);
        for (size_t i = 0; i < n; ++i)
            o.done[size_t((o.cut + i) % o.slots)] = 0;
        o.cut += n;
        o.last_cut = last;
    }
    // One call wakes them all; fewer items than threads wake as many.
    if (last || n >= o.crew.size())
        o.work_cut.notify_all();
    else
        for (size_t i = 0; i < n; ++i)
            o.work_cut.notify_one();
    return !o.failed;
}

bool ordered_oldest(Ordered& o, bool wait, size_t& slot)
{
    slot = size_t(o.handed % o.slots);
    if (o.crew.empty())
        return o.handed < o.cut && o.done[slot] && o.handed <= o.failed_at;
    std::unique_lock<std::mutex> g(o.m);
    for (;;) {
        if (o.handed == o.cut || o.handed > o.failed_at)
            return false;
        if (o.done[slot])
            return true;
        // Taken and being worked on, or not taken: only what is taken
        // gets done once the crew has stopped.
        if (!wait || (o.stop && o.handed >= o.taken))
            return false;
        // The item done here need not be the oldest, so the loop looks at the oldest slot again
        // afterwards.
        if (o.owner_helps && o.taken < o.cut && !o.stop)
            work_one(o, g);
        else
            o.item_done.wait(g);
    }
}

void ordered_hand_on(Ordered& o)
{
    if (o.crew.empty()) {
        ++o.handed;
        return;
    }
    std::lock_guard<std::mutex> g(o.m);
    o.done[size_t(o.handed % o.slots)] = 0;
    // The owner alone waits for room, and it is the one handing on.
    ++o.handed;
}

void ordered_stop(Ordered& o)
{
    if (o.crew.empty()) {
        o.stop = true;
    } else {
        {
            std::lock_guard<std::mutex> g(o.m);
            // Set under the lock: a thread that has tested its condition but is not yet asleep
            // would otherwise miss the wake, and the join would never end.
            o.stop = true;
        }
        o.work_cut.notify_all();
        for (std::thread& t : o.crew)
            t.join();
        o.crew.clear();
    }
    give_threads(o.budget, o.held);
    // With the crew emptied and held at 0, a second call, such as the destructor's, gives back
    // nothing.
    o.held = 0;
}

Ordered::~Ordered() { ordered_stop(*this); }
