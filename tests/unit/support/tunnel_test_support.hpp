#pragma once
// Small helpers of the tunnel client tests: instance settings for a test instance and
// the log lines of one logger at exactly one level.

#include <string>
#include <string_view>
#include <vector>

#include "common/logging.hpp"
#include "settings/config.hpp"

namespace tavix::test {

// Settings of a test instance; nothing is read from the environment. The mode is given by
// its text ("noauth", "single", "multi"; any other throws).
inline settings::Config tunnel_config(std::string instance_id, std::string onec_url,
                                      std::string_view user_mode = "single") {
  settings::Config config;
  config.instance_id = std::move(instance_id);
  config.user_mode = settings::parse_user_mode(user_mode).value();
  config.erp_type = "8dot3bukh";
  config.onec_url = std::move(onec_url);
  if (config.user_mode == settings::UserMode::single) {
    config.onec_username = "ivan";
    config.onec_password = "secret";
  }
  return config;
}

// Messages of `logger` logged at exactly `level`, in order.
inline std::vector<std::string> lines_at(common::LogCapture& capture, common::Level level,
                                         std::string_view logger = "tunnel_client") {
  std::vector<std::string> out;
  for (const auto& record : capture.handler().records()) {
    if (record.logger == logger && record.level == level) out.push_back(record.message);
  }
  return out;
}

// Whether `lines` holds a line that starts with `prefix`.
inline bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tavix::test
