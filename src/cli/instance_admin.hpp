#pragma once
// What the instance commands (the wizards, the connection test, the removal) read and
// drive beyond the information commands' view: whether service control exists on this
// system, and registering and removing an instance's service. Passed in so tests can
// stand in for the records and the service control.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cli/instance_services.hpp"
#include "common/clock.hpp"

namespace tavix::common {
class Platform;
}

namespace tavix::cli {

class InstanceAdmin : public InstanceServices {
 public:
  // True where instances run as services (Windows); the service steps are skipped otherwise.
  virtual bool service_control_available() = 0;
  virtual bool service_exists(const std::string& instance_id) = 0;
  virtual bool register_service(const std::string& instance_id, const std::string& display_name) = 0;
  virtual bool remove_service(const std::string& instance_id) = 0;
  // Deletes the instance's plain record, then its encrypted one (each only where it exists).
  virtual void remove_records(const std::string& instance_id) = 0;
  // Ends an instance process running outside its service (as a stop does when no service
  // is registered) and waits, a few seconds at most, until it has ended; false when none
  // was found.
  virtual bool end_stray_process(const std::string& instance_id) = 0;
};

// The stored records in CONFIG_DIR and the service control of `platform`; `sleep` pauses
// between the checks that an ended process is gone, and `clock` (monotonic) bounds that wait.
std::unique_ptr<InstanceAdmin> system_instance_admin(common::Platform& platform,
                                                     std::function<void(std::chrono::milliseconds)> sleep,
                                                     common::Clock clock);

}  // namespace tavix::cli
