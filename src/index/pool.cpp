// Thread pool for file batches: an atomic cursor hands out runs of items,
// the calling thread waits on a condition variable with a timeout so that it
// can poll between wake-ups.
#include "index/pool.h"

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

bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t)>& task,
                  const std::function<bool()>& poll, int poll_ms, const std::function<bool(std::size_t)>& skip) {
    if (n == 0) return true;
    if (workers < 1) workers = 1;
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(workers), n);
    // Runs small enough to balance uneven files, large enough that the
    // shared cursor is not contended for every small file.
    const std::size_t run = std::max<std::size_t>(1, std::min<std::size_t>(16, n / (threads * 8)));

    std::atomic<std::size_t> cursor{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done_cv;
    std::size_t finished = 0;
    std::exception_ptr failure;

    auto worker = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t begin = cursor.fetch_add(run, std::memory_order_relaxed);
                if (begin >= n) break;
                const std::size_t end = std::min(n, begin + run);
                for (std::size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
                    if (skip && skip(i)) continue;
                    task(i);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        done_cv.notify_all();
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    } catch (...) {
        // Could not start every thread: the ones running still finish the batch.
        if (pool.empty()) throw;
    }
    const std::size_t started = pool.size();

    bool interrupted = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (finished < started) {
            done_cv.wait_for(lock, std::chrono::milliseconds(poll_ms));
            if (finished >= started || !poll || interrupted) continue;
            lock.unlock();
            bool go_on = false;
            try {
                go_on = poll();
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

}  // namespace quandor
