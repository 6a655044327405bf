#include "app/instance_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/logging.hpp"
#include "common/paths.hpp"

namespace tavix::app {

namespace fs = std::filesystem;

fs::path instance_log_path(const std::string& instance_id) {
  return common::config_dir() / instance_id / "logs" / "client.log";
}

void setup_logging_for_instance(const std::string& instance_id, const std::string& level) {
  setup_logging_for_instance(instance_id, level, kInstanceLogMaxBytes);
}

void setup_logging_for_instance(const std::string& instance_id, const std::string& level, std::uint64_t max_bytes) {
  const fs::path path = instance_log_path(instance_id);
  fs::create_directories(path.parent_path());
  if (common::logging_configured()) return;
  // The handler would only complain per record; a log that cannot be written ends the start instead.
  if (std::FILE* probe = std::fopen(path.c_str(), "ab")) {
    std::fclose(probe);
  } else {
    const int err = errno;
    throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
  }
  auto& root = common::root_logger();
  root.set_level(common::level_from_name(level));
  root.add_handler(common::make_stream_handler(stdout));
  root.add_handler(common::make_rotating_file_handler(path, max_bytes, kInstanceLogBackups, /*bom=*/true,
                                                      /*message_only=*/false));
}

}  // namespace tavix::app
