#pragma once
// The service commands: --start, --stop, --restart of one instance's service, and
// --stop-all, --start-all, --restart-all over every stored instance, paced by a sleeper.

#include <chrono>
#include <ostream>
#include <string>

#include "cli/instance_services.hpp"

namespace tavix::cli {

// The pause before each bulk start but the first, and before each restart after the
// first successful one.
inline constexpr std::chrono::milliseconds kBulkPause{3000};

// One line each. --start and --restart refuse an id without a stored record (nothing
// is registered); --stop hands any id to the service control.
void cmd_start(InstanceServices& services, std::ostream& out, const std::string& instance_id);
void cmd_stop(InstanceServices& services, std::ostream& out, const std::string& instance_id);
void cmd_restart(InstanceServices& services, std::ostream& out, const std::string& instance_id);

// Every status is queried before the first service is touched; errors of the service
// control end the command (thrown), lines printed so far stand.
void cmd_stop_all(InstanceServices& services, std::ostream& out);
void cmd_start_all(InstanceServices& services, std::ostream& out, const Sleeper& sleep);
void cmd_restart_all(InstanceServices& services, std::ostream& out, const Sleeper& sleep);

}  // namespace tavix::cli
