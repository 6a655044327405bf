#pragma once
// Time sources passed into components so tests can control them.

#include <chrono>
#include <functional>
#include <random>
#include <string>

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

// A Unix time as UTC text to the whole second: "2026-12-17T04:07:39Z".
std::string utc_timestamp(double unix_seconds);

// `seconds` as a steady-clock duration for timers and deadlines: NaN, zero and negative
// values give zero; anything beyond a century (infinity included) gives a century, so
// adding the result to the clock's present time never overflows.
std::chrono::steady_clock::duration steady_duration(double seconds);

// The process's general-purpose pseudo-random generator, seeded once from the OS.
std::mt19937_64& process_rng();

}  // namespace tavix::common
