#pragma once
// One instance's stored record as the service-mode start and the commands see it: a
// key-value map read from the encrypted record when its file exists, else from the
// plain record.

#include <optional>
#include <string>

#include "common/instance_id.hpp"
#include "common/json.hpp"

namespace tavix::app {

// The encrypted record when its file exists (nothing when it cannot be read or
// decrypted, or is no JSON object: the plain record is not consulted then); else the
// plain record's connection-record keys in field order; else nothing.
std::optional<common::Json> _load_instance_config(const common::InstanceId& instance_id);

}  // namespace tavix::app
