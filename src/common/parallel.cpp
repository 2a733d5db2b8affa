// An atomic cursor hands out runs of items; when the caller polls, it waits
// on a condition variable with a timeout so that it can poll between
// wake-ups, otherwise it works as worker 0.
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quandor {

int default_worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 256u));
}

unsigned parallel_threads(std::size_t n, int workers) {
    const std::size_t want = workers < 1 ? static_cast<std::size_t>(default_worker_count()) : static_cast<std::size_t>(workers);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min(want, n)));
}

bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t, unsigned)>& task,
                  const ParallelControl& control) {
    if (n == 0) return true;
    const unsigned threads = parallel_threads(n, workers);
    const bool polling = static_cast<bool>(control.poll);
    if (threads == 1 && !polling) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!control.skip || !control.skip(i)) task(i, 0);
        }
        return true;
    }
    // Runs small enough to balance uneven items, large enough that the
    // shared cursor is not contended for every small file.
    const std::size_t run = std::max<std::size_t>(1, std::min<std::size_t>(16, n / (std::size_t{threads} * 8)));

    std::atomic<std::size_t> cursor{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done_cv;
    unsigned finished = 0;
    std::size_t failed_item = n;
    std::exception_ptr failure;

    auto fail = [&](std::size_t item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (item < failed_item || !failure) {
            failed_item = item;
            failure = std::current_exception();
        }
        stop.store(true);
    };
    auto worker = [&](unsigned id) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t begin = cursor.fetch_add(run, std::memory_order_relaxed);
            if (begin >= n) break;
            const std::size_t end = std::min(n, begin + run);
            for (std::size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
                try {
                    if (control.skip && control.skip(i)) continue;
                    task(i, id);
                } catch (...) {
                    fail(i);
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        done_cv.notify_all();
    };

    std::vector<std::thread> pool;
    const unsigned first_spawned = polling ? 0 : 1;
    pool.reserve(threads);
    try {
        for (unsigned t = first_spawned; t < threads; ++t) pool.emplace_back(worker, t);
    } catch (...) {
        // Could not start every thread: the ones running still finish the
        // batch. A polling caller with no thread at all works through it alone.
        if (pool.empty() && polling) {
            worker(0);
            if (failure) std::rethrow_exception(failure);
            return cursor.load() >= n;
        }
    }

    bool interrupted = false;
    if (!polling) {
        worker(0);
    } else {
        const unsigned started = static_cast<unsigned>(pool.size());
        std::unique_lock<std::mutex> lock(mutex);
        while (finished < started) {
            done_cv.wait_for(lock, std::chrono::milliseconds(control.poll_ms));
            if (finished >= started || interrupted) continue;
            lock.unlock();
            bool go_on = false;
            try {
                go_on = control.poll();
            } catch (...) {
                // Threads must be joined before anything propagates.
                std::lock_guard<std::mutex> guard(mutex);
                if (!failure) failure = std::current_exception();
            }
            lock.lock();
            if (!go_on) {
                interrupted = true;
                stop.store(true);
            }
        }
    }
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return !interrupted && cursor.load() >= n;
}

bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t)>& task,
                  const ParallelControl& control) {
    return run_parallel(n, workers, [&task](std::size_t i, unsigned) { task(i); }, control);
}

}  // namespace quandor
