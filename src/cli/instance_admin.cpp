/*
 * Joins the record and service functions into the one interface that the instance commands work
 * through. Ids, records, status, start, stop and restart are passed to an inner
 * SystemInstanceServices, the same class the information commands use, so both see instances
 * alike. Registration, removal and the ending of stray processes call the service and settings
 * functions directly, on the same platform object.
 */
#include "cli/instance_admin.hpp"

#include <utility>

#include "common/platform.hpp"
#include "service/instance_processes.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::cli {

namespace {

// The information commands' view of records and services, plus registration and removal.
class SystemInstanceAdmin final : public InstanceAdmin {
 public:
  // The platform is kept by reference and has to outlive this object; the two callables are taken
  // by value and moved in, since they are needed later.
  SystemInstanceAdmin(common::Platform& platform, std::function<void(std::chrono::milliseconds)> sleep,
                      common::Clock clock)
      : platform_(platform), sleep_(std::move(sleep)), clock_(std::move(clock)), view_(platform) {}

  std::vector<std::string> instance_ids() override { return view_.instance_ids(); }
  std::optional<common::Json> load_record(const std::string& instance_id) override {
    return view_.load_record(instance_id);
  }
  service::ServiceState service_status(const std::string& instance_id) override {
    return view_.service_status(instance_id);
  }
  bool start_service(const std::string& instance_id, const std::optional<std::string>& display_name) override {
    return view_.start_service(instance_id, display_name);
  }
  bool stop_service(const std::string& instance_id) override { return view_.stop_service(instance_id); }
  bool restart_service(const std::string& instance_id) override { return view_.restart_service(instance_id); }

  // Asked of the platform object at run time. cmd_deactivate checks it before it touches a service
  // or a stray process.
  bool service_control_available() override { return service::is_windows(platform_); }
  bool service_exists(const std::string& instance_id) override {
    return service::service_exists(platform_, instance_id);
  }
  bool register_service(const std::string& instance_id, const std::string& display_name) override {
    return service::register_service(platform_, instance_id, display_name);
  }
  bool remove_service(const std::string& instance_id) override {
    return service::remove_service(platform_, instance_id);
  }
  void remove_records(const std::string& instance_id) override {
    // If this throws, the encrypted record is left in place; cmd_deactivate reports a
    // filesystem_error and stops before it removes the key.
    settings::clear_config(instance_id);
    settings::delete_encrypted_config(instance_id);
  }
  bool end_stray_process(const std::string& instance_id) override {
    // The one place that uses the stored sleep and clock.
    return service::kill_orphan_process_and_wait(platform_, instance_id, sleep_, clock_);
  }

 private:
  common::Platform& platform_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  common::Clock clock_;
  SystemInstanceServices view_;
};

}  // namespace

// The class is local to this file, so callers get it only through this function and hold it as the
// interface.
std::unique_ptr<InstanceAdmin> system_instance_admin(common::Platform& platform,
                                                     std::function<void(std::chrono::milliseconds)> sleep,
                                                     common::Clock clock) {
  return std::make_unique<SystemInstanceAdmin>(platform, std::move(sleep), std::move(clock));
}

}  // namespace tavix::cli
