#include "app/instance_record.hpp"

#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::app {

std::optional<common::Json> _load_instance_config(const common::InstanceId& instance_id) {
  if (settings::has_encrypted_config(instance_id)) {
    auto data = settings::load_encrypted_config(instance_id);
    if (data && data->is_object()) return data;
    return std::nullopt;
  }
  if (auto record = settings::load_saved_config(instance_id)) return record->to_dict();
  return std::nullopt;
}

void _persist_instance_config(const common::Json& config_data, const common::InstanceId& instance_id) {
  if (settings::has_encrypted_config(instance_id)) {
    settings::save_encrypted_config(config_data, instance_id);
    return;
  }
  settings::save_config(settings::ActivationData::from_dict(config_data), instance_id);
}

}  // namespace tavix::app
