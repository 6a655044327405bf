// Seconds from settings and peers turned into timer durations without overflow.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "common/clock.hpp"

namespace tavix::common {
namespace {

TEST(SteadyDuration, SaturatesAtBothEnds) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto century = duration_cast<std::chrono::steady_clock::duration>(seconds(100LL * 365 * 24 * 3600));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::chrono::steady_clock::duration out;
  } cases[] = {
      {0.0, {}},
      {-5.0, {}},
      {-inf, {}},
      {std::numeric_limits<double>::quiet_NaN(), {}},
      {1.5, duration_cast<std::chrono::steady_clock::duration>(milliseconds(1500))},
      {120.0, duration_cast<std::chrono::steady_clock::duration>(seconds(120))},
      {9.3e9, century},
      {1e300, century},
      {inf, century},
  };
  for (const auto& c : cases) EXPECT_EQ(steady_duration(c.in).count(), c.out.count()) << c.in;
  // The present time plus the longest duration is still a later time.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + steady_duration(inf), now);
}

}  // namespace
}  // namespace tavix::common
