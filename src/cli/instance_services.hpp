#pragma once
// What the information and service commands read and drive: the stored instances and
// their records, and the service control. Passed in so tests can stand in for both.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "service/service_manager.hpp"

namespace tavix::common {
class Platform;
}

namespace tavix::cli {

class InstanceServices {
 public:
  virtual ~InstanceServices() = default;

  // Ids of the stored instances, sorted (list_instances).
  virtual std::vector<std::string> instance_ids() = 0;
  // The instance's stored record as a key-value map, or nothing (_load_instance_config).
  virtual std::optional<common::Json> load_record(const std::string& instance_id) = 0;

  // The service control: the service's state, or true/false for each request. Errors of
  // the control itself are thrown.
  virtual service::ServiceState service_status(const std::string& instance_id) = 0;
  virtual bool start_service(const std::string& instance_id, const std::optional<std::string>& display_name) = 0;
  virtual bool stop_service(const std::string& instance_id) = 0;
  virtual bool restart_service(const std::string& instance_id) = 0;
};

// The real ones: the record files of the configuration directory and the service
// control on `platform`.
class SystemInstanceServices : public InstanceServices {
 public:
  explicit SystemInstanceServices(common::Platform& platform) : platform_(platform) {}

  // Ids whose record file names an id that cannot name an instance are left out, each
  // with one WARNING line.
  std::vector<std::string> instance_ids() override;
  std::optional<common::Json> load_record(const std::string& instance_id) override;
  service::ServiceState service_status(const std::string& instance_id) override;
  bool start_service(const std::string& instance_id, const std::optional<std::string>& display_name) override;
  bool stop_service(const std::string& instance_id) override;
  bool restart_service(const std::string& instance_id) override;

 private:
  common::Platform& platform_;
  std::set<std::string> warned_;  // refused ids already named in a warning
};

// Blocks for the given time; tests pass one that only records the pause.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

}  // namespace tavix::cli
