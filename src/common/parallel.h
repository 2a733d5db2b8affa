// The one thread pool of the core: a parallel for over [0, n) used for file
// batches (index, headers), the slices of a volume, NIfTI blocks and the
// frames of compressed pixel data. Tasks run plain C++ only; they never
// touch R.
#pragma once
#include <cstddef>
#include <functional>

namespace quandor {

// The number of threads "all cores" means (at least one, at most 256).
int default_worker_count();

// The threads a run of `n` items on `workers` threads uses: all cores when
// `workers` < 1, never more than there are items, at least one.
unsigned parallel_threads(std::size_t n, int workers);

struct ParallelControl {
    // Called on the calling thread about every `poll_ms` milliseconds while
    // the workers run (the calling thread then runs no task itself, so a
    // long task cannot delay it). When it returns false no further item is
    // started, running tasks finish, and run_parallel returns false.
    std::function<bool()> poll;
    int poll_ms = 20;
    // Items for which skip(i) returns true are not started.
    std::function<bool(std::size_t)> skip;
};

// Runs task(i, worker) for every i in [0, n) on parallel_threads(n, workers)
// threads; `worker` counts from 0 and is below that number, so a task may
// keep scratch space per worker. Items are claimed in small runs in
// increasing order. An exception from a task stops items not yet started;
// once every thread has been joined, the exception of the lowest failing
// item is rethrown (so the error does not depend on timing). Returns true
// when every item ran (or was skipped). With one thread and no poll the
// items run on the calling thread.
bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t, unsigned)>& task,
                  const ParallelControl& control = {});

// The same for tasks that need no worker number.
bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t)>& task,
                  const ParallelControl& control = {});

}  // namespace quandor
