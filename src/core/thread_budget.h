// Threads that conversions running side by side may start beside their
// own, shared by all of them: band encoders, PNG packers, PCX decoders and
// writers take from it and give back when they end, so that many large
// files at once stay about one thread per core in all instead of each
// starting its own. The cores are counted here alone, and here alone is
// said which pictures are large enough for a thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadBudget {
    std::atomic<unsigned> left{0};
};

// What a front end running `jobs` conversions at once on the cores this
// process may run on may let them start: one encoding thread per core in
// all, the jobs' own counted, and one more for a writer, which mostly
// waits on the disk. None when the jobs alone are as many as the cores.
unsigned spare_threads(unsigned jobs);
// One thread per core this process may run on, at most `most`: the jobs a
// front end runs at once by default, the threads a library is offered.
unsigned one_per_core(unsigned most);

// How many threads a stage of one conversion may want beside the calling
// thread and `others` of its own already working (a writer): one per core
// left of the cores this process may run on, at most `most`.
unsigned threads_beside(unsigned most, unsigned others = 0);

// Whether a picture of `bytes` is large enough that a thread of its own
// (a writer while the rows are made, decoders while they are handed on)
// pays for starting it and handing it work: from 4 MiB on.
inline constexpr int64_t threads_pay_from = int64_t(1) << 22;
inline bool large_enough_for_threads(int64_t bytes) { return bytes >= threads_pay_from; }

// Up to `wanted` threads of the budget, fewer or none where others hold
// them; all of them without a budget.
unsigned take_threads(ThreadBudget* b, unsigned wanted);
void give_threads(ThreadBudget* b, unsigned n);
