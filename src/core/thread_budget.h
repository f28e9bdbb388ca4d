// Threads that conversions running side by side may start beside their
// own, shared by all of them: band encoders and writers take from it and
// give back when they end, so that many large files at once stay about one
// thread per core in all instead of each starting its own.
#pragma once

#include <atomic>

struct ThreadBudget {
    std::atomic<unsigned> left{0};
};

// What a front end running `jobs` conversions at once on the cores this
// process may run on may let them start: one encoding thread per core in
// all, the jobs' own counted, and one more for a writer, which mostly
// waits on the disk. None when the jobs alone are as many as the cores.
unsigned spare_threads(unsigned jobs);

// Up to `wanted` threads of the budget, fewer or none where others hold
// them; all of them without a budget.
unsigned take_threads(ThreadBudget* b, unsigned wanted);
void give_threads(ThreadBudget* b, unsigned n);
