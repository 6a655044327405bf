#pragma once
// Instance processes outside their service: a running tavix-mcp started with
// "--instance" and exactly the instance's id (not this process). Found through the
// platform's process list, confirmed one by one, and given a forced end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/platform.hpp"

namespace tavix::service {

// Whether the process is this program (base name tavix-mcp, any letter case, ".exe"
// dropped) run with "--instance" followed, as the next whole argument, by exactly the id,
// or with the one argument "--instance=<id>".
bool is_instance_process(const common::ProcessInfo& process, std::string_view instance_id);

// The confirmed process ids in the order the list gave them; empty when there is none
// or when any step fails (a process tool that cannot be started or does not answer in
// time gives a WARNING line; nothing else is logged).
std::vector<std::int64_t> get_orphan_pids(common::Platform& platform, std::string_view instance_id);
bool orphan_process_running(common::Platform& platform, std::string_view instance_id);
// Ends every process found (logging each); true when at least one was found, false
// when none was or a step failed.
bool kill_orphan_process(common::Platform& platform, std::string_view instance_id);
// The same, then waits until every process it ended is gone (a process ended by force may
// hold its files a moment longer), also those ended before a later end failed. The wait
// asks after each of them, pausing 100 ms through `sleep` between the rounds, until
// `limit` has passed since it began on `clock`'s monotonic time: the asks' own time
// counts, a pause is cut short at the limit and no ask begins after it. A process whose
// state cannot be asked is not waited for. Returns what kill_orphan_process would.
bool kill_orphan_process_and_wait(common::Platform& platform, std::string_view instance_id,
                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                  const common::Clock& clock,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tavix::service
