// The core's one thread pool: every item once, worker numbers in range, a
// prompt stop on a false poll, and a deterministic error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"

using namespace quandor;

// Runs 1000 items under worker counts 0, 1, 2 and 7, each with and without a poll callback. Every
// item bumps its own atomic slot, so an item run twice or skipped shows up as a count other than
// 1.
TEST(Parallel, RunsEveryItemOnceOnWorkersInRange) {
    for (int workers : {0, 1, 2, 7}) {
        for (bool polled : {false, true}) {
            std::vector<std::atomic<int>> seen(1000);
            std::atomic<bool> bad_worker{false};
            // The thread count reported for this batch is the bound every worker number passed to
            // the callback must stay under.
            const unsigned threads = parallel_threads(seen.size(), workers);
            ParallelControl control;
            // A poll that always answers true lets the batch run to the end, so run_parallel must
            // still return true.
            if (polled) control.poll = [] { return true; };
            EXPECT_TRUE(run_parallel(
                seen.size(), workers,
                [&](std::size_t i, unsigned worker) {
                    // Worker numbers are expected in the range 0 to threads - 1; one outside it is
                    // recorded rather than asserted, because the callback runs on pool threads.
                    if (worker >= threads) bad_worker = true;
                    seen[i]++;
                },
                control));
            // Streaming workers and polled into the message shows which combination failed.
            for (auto& s : seen) ASSERT_EQ(s.load(), 1) << workers << polled;
            EXPECT_FALSE(bad_worker.load());
        }
    }
    // The thread count is capped by the item count (3 items with 8 workers gives 3). It is at
    // least 1 even for 0 items, and a worker count of 0 means default_worker_count(), capped the
    // same way.
    EXPECT_EQ(parallel_threads(3, 8), 3u);
    EXPECT_EQ(parallel_threads(0, 8), 1u);
    EXPECT_EQ(parallel_threads(100, 0), static_cast<unsigned>(std::min(100, default_worker_count())));
    // With no items the callback, which here takes only the item index, must never run, and the
    // empty batch still counts as finished.
    EXPECT_TRUE(run_parallel(0, 2, [](std::size_t) { FAIL(); }));
}

// The poll always answers false and is asked every millisecond. Each item sleeps 50 µs, so two
// workers running all million items would need about 25 s. The 5 s bound and the short count show
// the batch stopped early, and the false return reports it.
TEST(Parallel, AFalsePollStopsTheBatchPromptly) {
    std::atomic<std::size_t> ran{0};
    ParallelControl control;
    control.poll = [] { return false; };
    control.poll_ms = 1;
    const auto start = std::chrono::steady_clock::now();
    const bool finished = run_parallel(
        1000000, 2,
        [&](std::size_t) {
            ran++;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        },
        control);
    EXPECT_FALSE(finished);
    EXPECT_LT(ran.load(), 1000000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Items 37 and 150 both throw, and whichever worker reaches its item first, the caller must see
// item 37's message. Twenty attempts per worker count give thread timing a chance to vary the
// order.
TEST(Parallel, TheLowestFailingItemsErrorReachesTheCallerAfterTheJoin) {
    for (int workers : {1, 4}) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            try {
                run_parallel(200, workers, [](std::size_t i) {
                    if (i == 37 || i == 150) throw DcmError("failed at " + std::to_string(i));
                });
                // Reached only if run_parallel returned normally despite the two throwing items.
                FAIL() << "no error";
            } catch (const DcmError& e) {
                EXPECT_STREQ(e.what(), "failed at 37");
            }
        }
    }
    // With a poll set, an exception that is not a DcmError still reaches the caller as its own
    // type.
    ParallelControl control;
    control.poll = [] { return true; };
    EXPECT_THROW(run_parallel(
                     100, 2, [](std::size_t i) { if (i == 42) throw std::runtime_error("boom"); }, control),
                 std::runtime_error);
}

// The skip predicate rejects items 10 and up, so exactly items 0 to 9 run. A batch with skipped
// items still counts as finished.
TEST(Parallel, SkippedItemsAreNotStarted) {
    for (int workers : {1, 2}) {
        std::atomic<int> ran{0};
        ParallelControl control;
        control.skip = [](std::size_t i) { return i >= 10; };
        EXPECT_TRUE(run_parallel(100, workers, [&](std::size_t) { ran++; }, control));
        EXPECT_EQ(ran.load(), 10);
    }
}
