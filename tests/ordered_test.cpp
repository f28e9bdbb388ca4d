// The ordered pipeline every threaded stage runs in: items handed on in
// the order they were cut, whoever did them; a failure or an early end
// stopping the crew with every thread joined and given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ordered.h"

namespace {

// Each slot's item: its number in, a value made from it out.
struct Items {
    std::vector<uint64_t> in, out;
    uint64_t fail_at = UINT64_MAX;  // the item whose work fails
    std::atomic<unsigned> worked{0};
};

bool work(void* ctx, size_t slot)
{
    auto& k = *static_cast<Items*>(ctx);
    ++k.worked;
    k.out[slot] = k.in[slot] * 2654435761u;
    return k.in[slot] != k.fail_at;
}

// Cuts `n` items, handing on whatever is done between cuts, then the
// rest: the numbers handed on, in their order; stops at a failure.
std::vector<uint64_t> run(Items& k, uint64_t n, size_t slots, unsigned threads, bool helps, ThreadBudget* budget,
                          bool& failed)
{
    Ordered o;
    ordered_take(o, budget, threads);
    k.in.assign(slots, 0);
    k.out.assign(slots, 0);
    ordered_start(o, slots, work, &k, helps);
    std::vector<uint64_t> got;
    size_t slot;
    auto hand_on = [&](bool wait) {
        while (ordered_oldest(o, wait, slot)) {
            EXPECT_EQ(k.out[slot], k.in[slot] * 2654435761u);
            got.push_back(k.in[slot]);
            ordered_hand_on(o);
        }
    };
    for (uint64_t i = 0; i < n && !o.failed; ++i) {
        if (ordered_full(o) && ordered_oldest(o, true, slot)) {
            got.push_back(k.in[slot]);
            ordered_hand_on(o);
        }
        if (o.failed)
            break;
        k.in[ordered_next_slot(o)] = i;
        ordered_cut(o);
        hand_on(false);
    }
    hand_on(true);
    failed = o.failed;
    return got;
}

}  // namespace

TEST(Ordered, ItemsComeOutInTheOrderTheyWereCutOnAnyNumberOfThreads)
{
    for (unsigned threads : {0u, 1u, 3u, 8u})
        for (size_t slots : {size_t(1), size_t(2), size_t(16)})
            for (bool helps : {false, true}) {
                Items k;
                bool failed = true;
                ThreadBudget budget{5};
                const std::vector<uint64_t> got = run(k, 2000, slots, threads, helps, &budget, failed);
                ASSERT_EQ(got.size(), 2000u) << threads << " threads, " << slots << " slots";
                for (uint64_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], i) << threads << " threads, " << slots << " slots";
                EXPECT_FALSE(failed);
                EXPECT_EQ(budget.left.load(), 5u) << "threads not given back, " << threads << " wanted";
            }
}

// A failed item ends the run: what was cut before it still comes out in
// order, nothing after it, and no thread is left waiting.
TEST(Ordered, AFailedItemStopsTheCrewAndNothingAfterItIsHandedOn)
{
    for (unsigned threads : {0u, 2u, 4u}) {
        Items k;
        k.fail_at = 700;
        bool failed = false;
        ThreadBudget budget{4};
        const std::vector<uint64_t> got = run(k, 2000, 8, threads, threads == 2, &budget, failed);
        EXPECT_TRUE(failed) << threads << " threads";
        ASSERT_LE(got.size(), 701u) << threads << " threads";
        for (uint64_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i) << threads << " threads";
        EXPECT_LT(k.worked.load(), 700u + 8u + 1u) << "the crew went on after the failure";
        EXPECT_EQ(budget.left.load(), 4u) << threads << " threads";
    }
}

// The owner leaving early (an exception while it cuts) stops and joins the
// crew and gives its threads back.
TEST(Ordered, AnOwnerThatThrowsLeavesNoThreadRunningAndGivesItsThreadsBack)
{
    ThreadBudget budget{3};
    Items k;
    k.in.assign(4, 0);
    k.out.assign(4, 0);
    try {
        Ordered o;
        EXPECT_EQ(ordered_take(o, &budget, 3), 3u);
        EXPECT_EQ(budget.left.load(), 0u);
        ordered_start(o, 4, work, &k);
        for (uint64_t i = 0; i < 3; ++i) {
            k.in[ordered_next_slot(o)] = i;
            ordered_cut(o);
        }
        throw std::runtime_error("out of rows");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(budget.left.load(), 3u);
}

// Items cut several at once (a batch as large as the room left, or
// smaller), the last batch said to be the last, or an empty one saying so
// after it: all come out in order, once each, and the crew ends.
TEST(Ordered, ItemsCutSeveralAtOnceComeOutInTheOrderTheyWereCut)
{
    for (unsigned threads : {0u, 1u, 3u, 8u})
        for (size_t slots : {size_t(1), size_t(5), size_t(16)})
            for (bool empty_last : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(slots) + " slots");
                Items k;
                k.in.assign(slots, 0);
                k.out.assign(slots, 0);
                ThreadBudget budget{8};
                std::vector<uint64_t> got;
                {
                    Ordered o;
                    ordered_take(o, &budget, threads);
                    ordered_start(o, slots, work, &k, threads == 3);
                    const uint64_t n = 3000;
                    uint64_t next = 0;
                    size_t slot;
                    for (size_t batch = 1; next < n; batch = batch % slots + 1) {
                        while (ordered_full(o) || o.cut - o.handed + batch > slots) {
                            ASSERT_TRUE(ordered_oldest(o, true, slot));
                            got.push_back(k.in[slot]);
                            ordered_hand_on(o);
                        }
                        const size_t m = size_t(std::min<uint64_t>(batch, n - next));
                        for (size_t i = 0; i < m; ++i)
                            k.in[size_t((o.cut + i) % slots)] = next++;
                        ASSERT_TRUE(ordered_cut_some(o, m, !empty_last && next == n));
                    }
                    if (empty_last) {
                        ASSERT_TRUE(ordered_cut_some(o, 0, true));
                    }
                    while (ordered_oldest(o, true, slot)) {
                        EXPECT_EQ(k.out[slot], k.in[slot] * 2654435761u);
                        got.push_back(k.in[slot]);
                        ordered_hand_on(o);
                    }
                    for (std::thread& t : o.crew)
                        t.join();  // ended by the last cut alone, or this waits for ever
                    o.crew.clear();
                }
                ASSERT_EQ(got.size(), 3000u);
                for (uint64_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], i);
                EXPECT_EQ(k.worked.load(), 3000u);
                EXPECT_EQ(budget.left.load(), 8u) << "threads not given back";
            }
}
