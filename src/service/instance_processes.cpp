#include "service/instance_processes.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.hpp"

namespace tavix::service {

namespace {

common::Logger& log() { return common::get_logger("service_manager"); }

std::string program_stem(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view exe = ".exe";
  if (name.size() >= exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0)
    name.resize(name.size() - exe.size());
  return name;
}

void warn_search_failed(std::string_view instance_id, const std::exception& e) {
  log().warning("Поиск процессов экземпляра " + std::string(instance_id) + " не выполнен: " + e.what());
}

}  // namespace

bool is_instance_process(const common::ProcessInfo& process, std::string_view instance_id) {
  if (program_stem(common::path_base_name(process.name)) != "tavix-mcp") return false;
  // Both forms the program's parser takes: "--instance <id>" and "--instance=<id>".
  const std::string joined = "--instance=" + std::string(instance_id);
  for (std::size_t i = 1; i < process.args.size(); ++i) {
    if (process.args[i] == joined) return true;
    if (process.args[i] == "--instance" && i + 1 < process.args.size() && process.args[i + 1] == instance_id)
      return true;
  }
  return false;
}

std::vector<std::int64_t> get_orphan_pids(common::Platform& platform, std::string_view instance_id) {
  try {
    std::vector<std::int64_t> candidates;
    const std::int64_t self = platform.own_pid();
    for (const auto& process : platform.processes()) {
      if (process.pid != self && is_instance_process(process, instance_id)) candidates.push_back(process.pid);
    }
    // The list may still name processes that have ended since: each is confirmed.
    std::vector<std::int64_t> running;
    for (std::int64_t pid : candidates) {
      if (platform.process_running(pid)) running.push_back(pid);
    }
    return running;
  } catch (const std::exception& e) {
    // A process tool that cannot be started (or did not answer in time), or a list that
    // cannot be read, finds nothing; the operator is told why stray processes cannot be seen.
    warn_search_failed(instance_id, e);
    return {};
  }
}

bool orphan_process_running(common::Platform& platform, std::string_view instance_id) {
  return !get_orphan_pids(platform, instance_id).empty();
}

namespace {

// The processes ended, in the order they were found, and whether an end failed (the
// processes after it were left as they were).
struct EndedProcesses {
  std::vector<std::int64_t> pids;
  bool failed = false;
};

// Ends every process found, logging each.
EndedProcesses end_orphan_processes(common::Platform& platform, std::string_view instance_id) {
  EndedProcesses ended;
  const auto pids = get_orphan_pids(platform, instance_id);
  try {
    for (std::int64_t pid : pids) {
      platform.kill_process(pid);  // whether the end succeeded is not confirmed
      ended.pids.push_back(pid);
      log().info("Завершён процесс PID " + std::to_string(pid) + " (--instance " + std::string(instance_id) + ")");
    }
  } catch (const std::exception& e) {
    log().error("Ошибка при поиске процесса для " + std::string(instance_id) + ": " + e.what());
    ended.failed = true;
  }
  return ended;
}

bool found_all_ended(const EndedProcesses& ended) { return !ended.failed && !ended.pids.empty(); }

}  // namespace

bool kill_orphan_process(common::Platform& platform, std::string_view instance_id) {
  return found_all_ended(end_orphan_processes(platform, instance_id));
}

bool kill_orphan_process_and_wait(common::Platform& platform, std::string_view instance_id,
                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                  const common::Clock& clock, std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kPoll{100};
  const EndedProcesses ended = end_orphan_processes(platform, instance_id);
  std::vector<std::int64_t> running = ended.pids;
  const double began = clock.monotonic();
  // The time since the wait began, to the millisecond: the asks (a process tool run each
  // on Windows) count as much as the pauses.
  const auto waited = [&] {
    return std::chrono::round<milliseconds>(std::chrono::duration<double>(clock.monotonic() - began));
  };
  while (true) {
    // Each check begins only while the limit has not passed (a check is a process tool run
    // on Windows): a round begun just before the limit ends there.
    std::vector<std::int64_t> still_running;
    for (const std::int64_t pid : running) {
      if (waited() > limit) return found_all_ended(ended);
      try {
        if (platform.process_running(pid)) still_running.push_back(pid);
      } catch (const std::exception&) {
        // cannot be asked: not waited for
      }
    }
    running = std::move(still_running);
    if (running.empty()) break;
    const milliseconds left = limit - waited();
    if (left <= milliseconds::zero()) break;
    sleep(std::min(kPoll, left));
  }
  return found_all_ended(ended);
}

}  // namespace tavix::service
