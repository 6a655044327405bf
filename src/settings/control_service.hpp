#pragma once
// The connector's two calls to the control service: a fresh relay URL pool
// (POST <base>/tunnel-list) and the replacement of the connection secret
// (POST <base>/rotate-connection-secret), each on an HTTP client of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace tavix::settings {

// The control service answered /tunnel-list with 401; carries no message.
class TunnelListUnauthorized : public std::runtime_error {
 public:
  TunnelListUnauthorized() : std::runtime_error("") {}
};

// The control service answered /tunnel-list with 429; retry_after_s is the pause it asked for.
class TunnelListRateLimited : public std::runtime_error {
 public:
  explicit TunnelListRateLimited(std::int64_t retry_after_s);
  std::int64_t retry_after_s;
};

// Test hooks only; the shipped program leaves every member at its default.
struct ControlServiceOptions {
  // Trusted for https besides the CA bundle (tests pass their own CA).
  std::filesystem::path extra_ca_file;
  // Replaces the 30 s time-out of the rotation call.
  std::optional<double> rotation_timeout;
};

// The 200 answer object of /tunnel-list (its "tunnel_pool" checked to be a list), or
// nothing after a logged failure. Throws TunnelListUnauthorized (401),
// TunnelListRateLimited (429) and lets cancellation through.
common::Awaitable<std::optional<common::Json>> fetch_tunnel_list(std::string activation_url,
                                                                 std::vector<std::string> failed_urls,
                                                                 double timeout, ControlServiceOptions opts);
// The same without test hooks. Overloads rather than a defaulted options argument: g++ 12
// mis-builds a braced default argument evaluated inside a calling coroutine.
common::Awaitable<std::optional<common::Json>> fetch_tunnel_list(std::string activation_url);
common::Awaitable<std::optional<common::Json>> fetch_tunnel_list(std::string activation_url,
                                                                 std::vector<std::string> failed_urls,
                                                                 double timeout = 30.0);

// Asks the control service for a new connection secret for the instance's stored record
// and stores it; returns the new secret (also when storing it failed), or nothing after a
// refusal or failure (logged). Throws only what load_saved_config throws, and cancellation.
common::Awaitable<std::optional<std::string>> rotate_connection_secret_and_persist(std::string instance_id,
                                                                                   std::string current_secret,
                                                                                   ControlServiceOptions opts);
common::Awaitable<std::optional<std::string>> rotate_connection_secret_and_persist(std::string instance_id,
                                                                                   std::string current_secret);

}  // namespace tavix::settings
