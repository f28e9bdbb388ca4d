/*
 * Turns the core count into thread allowances and shares a budget through one atomic counter:
 * take_threads may return fewer than asked, and that number is what give_threads must get back.
 */
#include "core/thread_budget.h"

#include <algorithm>

#include "platform/process.h"

unsigned spare_threads(unsigned jobs)
{
    const unsigned cores = usable_cores();
    return jobs <= cores ? cores + 2 - jobs : 0;
}

unsigned one_per_core(unsigned most) { return std::clamp(usable_cores(), 1u, std::max(most, 1u)); }

unsigned threads_beside(unsigned most, unsigned others)
{
    const unsigned cores = usable_cores();
    // Compared before subtracting, as unsigned values would wrap; 4 cores and 1 other leave at
    // most 2.
    return cores > others + 1 ? std::min(most, cores - others - 1) : 0;
}

unsigned take_threads(ThreadBudget* b, unsigned wanted)
{
    if (!b)
        return wanted;
    unsigned left = b->left.load(std::memory_order_relaxed);
    unsigned n;
    // A failed exchange reloads left, so n is worked out afresh.
    do
        n = std::min(left, wanted);
    while (n && !b->left.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return n;
}

void give_threads(ThreadBudget* b, unsigned n)
{
    if (b && n)
        b->left.fetch_add(n, std::memory_order_relaxed);
}
