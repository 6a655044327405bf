/*
 * Picks the single stored form an instance's settings come from, with the encrypted one taking
 * precedence.
 */
#include "app/instance_record.hpp"

#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::app {

std::optional<common::Json> _load_instance_config(const common::InstanceId& instance_id) {
  if (settings::has_encrypted_config(instance_id)) {
    auto data = settings::load_encrypted_config(instance_id);
    if (data && data->is_object()) return data;
    // Falling through here would let the plain record silently replace an unusable encrypted one.
    return std::nullopt;
  }
  if (auto record = settings::load_saved_config(instance_id)) return record->to_dict();
  return std::nullopt;
}

}  // namespace tavix::app
