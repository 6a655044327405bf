#pragma once
// Bounded waits for tests: a condition polled until it holds or the bound passes, and a
// failed wait that names what it waited for. The bound only limits how long a fault takes
// to show; a wait that is met returns at once, so it is no speed check.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/async.hpp"

namespace tavix::test {

// Seconds a test waits for something the code under test must bring about.
inline constexpr double kWaitLimit = 30.0;

// The error of a wait that ran out: "did not happen within <limit> s: <what>".
class WaitTimedOut : public std::runtime_error {
 public:
  WaitTimedOut(const std::string& what, double limit)
      : std::runtime_error("did not happen within " + std::to_string(limit) + " s: " + what) {}
};

// Suspends the calling coroutine until `condition` holds (checked at once, then every
// 2 ms); throws WaitTimedOut naming `what` when it still does not hold after `limit` s.
inline common::Awaitable<void> wait_until(std::function<bool()> condition, std::string what,
                                          double limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) throw WaitTimedOut(what, limit);
    co_await common::sleep_for(0.002);
  }
}

}  // namespace tavix::test
