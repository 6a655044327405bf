#pragma once
// A whole event loop for one coroutine: the tunnel mode, the service-mode start and
// the console commands that talk to the network each run theirs this way.

#include <functional>

#include "common/async.hpp"

namespace tavix::common {

// Runs `body` on a new event loop on this thread until it ends; rethrows what it ended with.
void run_until_complete(Awaitable<void> body);

// The same, with SIGINT, SIGTERM and SIGHUP cancelling the body (after `on_signal`, when
// set, is called). A body that ends through that cancellation counts as a normal end.
void run_until_stopped(Awaitable<void> body, std::function<void()> on_signal);

}  // namespace tavix::common
