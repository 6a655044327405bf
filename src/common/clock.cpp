/*
 * Supplies clock readings as double seconds, a bounded conversion from such seconds to timer
 * durations, UTC formatting and one shared random generator.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <chrono>

namespace tavix::common {

Clock Clock::system() {
  return Clock{
      [] {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(since_epoch).count();
      },
      [] {
        auto since_start = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration<double>(since_start).count();
      },
  };
}

// Only the initialisation is synchronised: callers share one generator, so draws from several
// threads need their own lock.
std::mt19937_64& process_rng() {
  // Function-local static: seeded exactly once, thread-safe initialisation.
  static std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

std::chrono::steady_clock::duration steady_duration(double seconds) {
  // About 3.15e18 ns, roughly a third of what a signed 64-bit nanosecond count holds, which leaves
  // room to add the current time.
  constexpr double kCentury = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();  // also NaN
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kCentury)));
}

std::string utc_timestamp(double unix_seconds) {
  // Floor keeps times before the epoch in the right second: -0.5 becomes -1, 23:59:59 on the
  // previous day, where truncation would give 0.
  const auto secs = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace tavix::common
