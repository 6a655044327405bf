#include "cli/instance_services.hpp"

#include "app/instance_record.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "service/service_manager.hpp"
#include "settings/pool_cache.hpp"

namespace tavix::cli {

std::vector<std::string> SystemInstanceServices::instance_ids() {
  // A record file whose name gives an id that cannot name an instance (one put there by
  // hand, e.g. "config_a\\b.json") is left out with one warning, so that it stops no
  // command working on the other instances.
  std::vector<std::string> ids;
  for (std::string& id : settings::list_instances()) {
    if (common::is_valid_instance_id(id)) {
      ids.push_back(std::move(id));
    } else if (warned_.insert(id).second) {
      common::get_logger("__main__").warning("Пропущен файл записи с недопустимым ID экземпляра: " + common::log_safe(id));
    }
  }
  return ids;
}

std::optional<common::Json> SystemInstanceServices::load_record(const std::string& instance_id) {
  return app::_load_instance_config(instance_id);
}

service::ServiceState SystemInstanceServices::service_status(const std::string& instance_id) {
  return service::service_status(platform_, instance_id);
}

bool SystemInstanceServices::start_service(const std::string& instance_id,
                                           const std::optional<std::string>& display_name) {
  return service::start_service(platform_, instance_id, display_name);
}

bool SystemInstanceServices::stop_service(const std::string& instance_id) {
  return service::stop_service(platform_, instance_id);
}

bool SystemInstanceServices::restart_service(const std::string& instance_id) {
  return service::restart_service(platform_, instance_id);
}

}  // namespace tavix::cli
