#include "cli/instance_admin.hpp"

#include "cli/instance_record.hpp"
#include "common/platform.hpp"
#include "settings/pool_cache.hpp"

namespace tavix::service {
// TEMPORARY until the service control lands.
bool register_service(common::Platform&, const std::string&, const std::string&) { return false; }
bool start_service(common::Platform&, const std::string&) { return false; }
bool restart_service(common::Platform&, const std::string&) { return false; }
bool remove_service(common::Platform&, const std::string&) { return false; }
bool service_exists(common::Platform&, const std::string&) { return false; }
std::string service_status(common::Platform&, const std::string&) { return "not_installed"; }
}  // namespace tavix::service

namespace tavix::cli {

namespace {

class SystemInstanceAdmin final : public InstanceAdmin {
 public:
  explicit SystemInstanceAdmin(common::Platform& platform) : platform_(platform) {}

  std::vector<std::string> instance_ids() override { return settings::list_instances(); }
  std::optional<common::Json> load_record(const std::string& instance_id) override {
    return _load_instance_config(instance_id);
  }
  std::string service_status(const std::string& instance_id) override {
    return service::service_status(platform_, instance_id);
  }
  bool start_service(const std::string& instance_id, const std::optional<std::string>&) override {
    return service::start_service(platform_, instance_id);
  }
  bool stop_service(const std::string&) override { return false; }
  bool restart_service(const std::string& instance_id) override {
    return service::restart_service(platform_, instance_id);
  }
  bool service_control_available() override { return platform_.is_windows(); }
  bool service_exists(const std::string& instance_id) override {
    return service::service_exists(platform_, instance_id);
  }
  bool register_service(const std::string& instance_id, const std::string& display_name) override {
    return service::register_service(platform_, instance_id, display_name);
  }
  bool remove_service(const std::string& instance_id) override {
    return service::remove_service(platform_, instance_id);
  }

 private:
  common::Platform& platform_;
};

}  // namespace

std::unique_ptr<InstanceAdmin> system_instance_admin(common::Platform& platform) {
  return std::make_unique<SystemInstanceAdmin>(platform);
}

}  // namespace tavix::cli
