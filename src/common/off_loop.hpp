#pragma once
// Blocking work (files, SQLite) kept off the event loop: it runs on a small process-wide
// pool of worker threads while the awaiting coroutine is suspended, and the coroutine
// resumes on its own executor afterwards.

#include <functional>

#include "common/async.hpp"

namespace tavix::common {

// Runs `work` on a worker thread; rethrows what it threw. The caller's frame stays
// suspended until `work` has returned, so `work` may refer to the caller's locals.
// Not cancellable: a cancellation takes effect at the caller's next wait.
Awaitable<void> run_off_loop(std::function<void()> work);

}  // namespace tavix::common
