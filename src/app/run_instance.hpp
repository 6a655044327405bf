#pragma once
// Service-mode start of one instance (what an instance's service runs): the instance
// log, the stored record (completed from a legacy settings file when it lacks the 1C
// URL), the refusals, the instance environment, then the tunnel-mode start-up.

#include <string>

#include "common/async.hpp"
#include "common/instance_id.hpp"
#include "common/json.hpp"

namespace tavix::common {
class Platform;
}

namespace tavix::app {

// Everything before the tunnel start-up: takes the instance's lock, then sets up the
// instance log (a start refused at the lock makes nothing in the instance's folder: its
// lines go to standard output and to a log file only where one is there already), loads
// and completes the record, refuses a start that cannot work (SystemExit(1), after an
// ERROR line) and exports the MCP_ variables into the process environment. Returns the record.
common::Json prepare_instance_start(const common::InstanceId& instance_id, common::Platform& platform);

// prepare_instance_start, then the tunnel-mode start-up on the calling loop.
common::Awaitable<void> cmd_run_instance(std::string instance_id, common::Platform& platform);

}  // namespace tavix::app
