/*
 * Raises and reads the process's open-file limit and turns it into a number of 1C connections,
 * with 0 standing for a limit that could not be read.
 */
#include "common/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tavix::common {

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Read again, so the result is the limit in force even when setrlimit refused.
  return open_file_limit();
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t onec_connection_limit(std::size_t open_files) {
  if (open_files == 0) return kMaxOnecConnections;
  // The comparison keeps the unsigned subtraction from wrapping: 100 descriptors leave 36, while
  // 50 leave 0, which the clamp lifts to 4.
  const std::size_t room = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  return std::clamp<std::size_t>(room, 4, kMaxOnecConnections);
}

}  // namespace tavix::common
