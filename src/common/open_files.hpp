#pragma once
// The process's open-file limit, and how many 1C connections it leaves room for.

#include <cstddef>

namespace tavix::common {

// Raises the soft open-file limit to the hard limit (a service's default soft limit is
// often far below what it may use); returns the soft limit in force afterwards, 0 when
// it cannot be read.
std::size_t raise_open_file_limit();

// The soft open-file limit now; 0 when it cannot be read.
std::size_t open_file_limit();

// Descriptors kept for everything but the 1C connections: the relay connection, the
// admin console and its clients, the credential database, log and audit files.
inline constexpr std::size_t kReservedDescriptors = 64;
inline constexpr std::size_t kMaxOnecConnections = 256;

// Open 1C connections allowed over all clients: at most kMaxOnecConnections and never
// more than `open_files` leaves after the reserve (at least 4; 0 = unknown limit).
std::size_t onec_connection_limit(std::size_t open_files);

}  // namespace tavix::common
