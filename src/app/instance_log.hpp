#pragma once
// The log of an instance in service mode: every record to standard output and to
// CONFIG_DIR/<id>/logs/client.log (UTF-8, a byte-order mark at the start of each new
// file, rotated by size in bytes before the record that would reach the limit).

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavix::app {

inline constexpr std::uint64_t kInstanceLogMaxBytes = 10485760;
inline constexpr int kInstanceLogBackups = 5;

// CONFIG_DIR/<id>/logs/client.log, the id unchanged.
std::filesystem::path instance_log_path(const std::string& instance_id);

// Creates the log directory, then, unless logging was set up before in this process,
// gives the root logger the level named by `level` (any case; an unknown name gives
// INFO), the shared line format and the two handlers. A directory that cannot be made
// or a log file that cannot be opened throws.
void setup_logging_for_instance(const std::string& instance_id, const std::string& level = "INFO");
// Same with another rotation size (tests).
void setup_logging_for_instance(const std::string& instance_id, const std::string& level, std::uint64_t max_bytes);

}  // namespace tavix::app
