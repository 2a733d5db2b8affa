// A small pool of native threads for batches of independent files. Workers
// only run plain C++; the calling thread waits, polling `poll` (which may
// check for a user interrupt) so that a long batch can be stopped promptly.
#pragma once
#include <cstddef>
#include <functional>

namespace quandor {

// The number of threads to use when the caller asks for "all cores".
int default_worker_count();

// Runs task(i) for every i in [0, n) on up to `workers` threads (at least
// one, never more than there are items). Items are claimed in small runs in
// increasing order. `poll` is called on the calling thread about every
// `poll_ms` milliseconds while workers run; when it returns false the pool
// stops claiming items, lets running tasks finish, joins and returns false.
// `skip(i)` (optional) lets a task's outcome cut the batch short: items for
// which it returns true are not started. Returns true when every item ran.
// An exception escaping a task (e.g. std::bad_alloc) stops the pool and is
// rethrown here after all threads are joined.
bool run_parallel(std::size_t n, int workers, const std::function<void(std::size_t)>& task,
                  const std::function<bool()>& poll = nullptr, int poll_ms = 20,
                  const std::function<bool(std::size_t)>& skip = nullptr);

}  // namespace quandor
