// The open-file limit: raised from soft to hard at start, and the 1C connections it leaves room for.

#include "common/open_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace tavix::common {
namespace {

TEST(OpenFilesTest, ConnectionLimitKeepsTheReserveAndTheCap) {
  struct Case {
    std::size_t open_files;
    std::size_t connections;
  };
  for (const Case& c : {Case{0, 256}, Case{1024, 256}, Case{320, 256}, Case{319, 255}, Case{200, 136},
                        Case{68, 4}, Case{64, 4}, Case{10, 4}, Case{1u << 20, 256}}) {
    EXPECT_EQ(onec_connection_limit(c.open_files), c.connections) << c.open_files;
  }
}

// In a child process, so that the test binary keeps its own limit. The check needs a
// finite hard limit with room above the lowered soft limit of 64.
TEST(OpenFilesTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit here{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &here), 0);
  if (here.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "the hard open-file limit is unlimited on this machine";
  if (here.rlim_max < 128) {
    GTEST_SKIP() << "the hard open-file limit is " << here.rlim_max << " on this machine (at least 128 needed)";
  }
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
        rlimit lowered = limit;
        lowered.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(12);
        if (open_file_limit() != 64) ::_exit(13);
        const std::size_t now = raise_open_file_limit();
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        ::_exit(now == limit.rlim_max && after.rlim_cur == limit.rlim_max ? 0 : 14);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavix::common
