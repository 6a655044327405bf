#pragma once
// The console commands' 1C connection check: one client, one health check, closed again,
// run to its end on an event loop of its own.

#include <optional>
#include <string>

namespace tavix::cli {

// Nothing when the 1C HTTP service at `url` (root `service_root`) answers healthy;
// otherwise the message of the error that building, checking or closing the client raised.
std::optional<std::string> check_onec_connection(const std::string& url, const std::string& username,
                                                 const std::string& password, const std::string& service_root);

}  // namespace tavix::cli
