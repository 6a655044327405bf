#pragma once
// Time sources passed into components so tests can control them.

#include <functional>
#include <random>

namespace tavix::common {

struct Clock {
  // Seconds since the Unix epoch, sub-second precision.
  std::function<double()> wall;
  // Seconds on a monotonic clock.
  std::function<double()> monotonic;

  static Clock system();
};

// A settable clock for tests: wall and monotonic both read `now`.
struct ManualClock {
  double now = 1'000'000.0;
  Clock clock() {
    return Clock{[this] { return now; }, [this] { return now; }};
  }
};

// The process's general-purpose pseudo-random generator, seeded once from the OS.
std::mt19937_64& process_rng();

}  // namespace tavix::common
