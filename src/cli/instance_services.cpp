#include "cli/instance_services.hpp"

#include "cli/instance_record.hpp"
#include "service/service_manager.hpp"
#include "settings/pool_cache.hpp"

namespace tavix::cli {

std::vector<std::string> SystemInstanceServices::instance_ids() { return settings::list_instances(); }

std::optional<common::Json> SystemInstanceServices::load_record(const std::string& instance_id) {
  return _load_instance_config(instance_id);
}

std::string SystemInstanceServices::service_status(const std::string& instance_id) {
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
