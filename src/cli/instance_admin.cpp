#include "cli/instance_admin.hpp"

#include "cli/instance_record.hpp"
#include "common/platform.hpp"
#include "settings/pool_cache.hpp"

namespace tavix::cli {

namespace {

class SystemInstanceAdmin final : public InstanceAdmin {
 public:
  explicit SystemInstanceAdmin(common::Platform& platform) : platform_(platform) {}

  std::vector<std::string> instance_ids() override { return settings::list_instances(); }
  std::optional<common::Json> load_record(const std::string& instance_id) override {
    return _load_instance_config(instance_id);
  }
  std::string service_status(const std::string&) override {
    return "not_installed";  // wired to the service control when it lands
  }
  bool start_service(const std::string&, const std::optional<std::string>&) override {
    return false;
  }
  bool stop_service(const std::string&) override { return false; }
  bool restart_service(const std::string&) override {
    return false;
  }
  bool service_control_available() override { return platform_.is_windows(); }
  bool service_exists(const std::string&) override {
    return false;
  }
  bool register_service(const std::string&, const std::string&) override {
    return false;
  }
  bool remove_service(const std::string&) override {
    return false;
  }

 private:
  common::Platform& platform_;
};

}  // namespace

std::unique_ptr<InstanceAdmin> system_instance_admin(common::Platform& platform) {
  return std::make_unique<SystemInstanceAdmin>(platform);
}

}  // namespace tavix::cli
