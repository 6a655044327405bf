#include "service/instance_processes.hpp"

#include <exception>
#include <string>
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
  } catch (const common::StartError& e) {
    // A process tool that cannot be started (or did not answer in time) finds nothing,
    // but the operator is told why stray processes cannot be seen.
    warn_search_failed(instance_id, e);
    return {};
  } catch (const common::PlatformError& e) {
    warn_search_failed(instance_id, e);
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

bool orphan_process_running(common::Platform& platform, std::string_view instance_id) {
  return !get_orphan_pids(platform, instance_id).empty();
}

namespace {

// Ends every process found (logging each); the ids ended, none when none was found or a
// step failed.
std::vector<std::int64_t> end_orphan_processes(common::Platform& platform, std::string_view instance_id) {
  const auto pids = get_orphan_pids(platform, instance_id);
  try {
    for (std::int64_t pid : pids) {
      platform.kill_process(pid);  // whether the end succeeded is not confirmed
      log().info("Завершён процесс PID " + std::to_string(pid) + " (--instance " + std::string(instance_id) + ")");
    }
  } catch (const std::exception& e) {
    log().error("Ошибка при поиске процесса для " + std::string(instance_id) + ": " + e.what());
    return {};
  }
  return pids;
}

}  // namespace

bool kill_orphan_process(common::Platform& platform, std::string_view instance_id) {
  return !end_orphan_processes(platform, instance_id).empty();
}

bool kill_orphan_process_and_wait(common::Platform& platform, std::string_view instance_id,
                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                  std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{100};
  std::vector<std::int64_t> running = end_orphan_processes(platform, instance_id);
  const bool found = !running.empty();
  for (std::chrono::milliseconds waited{0};; waited += kPoll) {
    std::erase_if(running, [&](std::int64_t pid) {
      try {
        return !platform.process_running(pid);
      } catch (const std::exception&) {
        return true;  // cannot be asked: not waited for
      }
    });
    if (running.empty() || waited >= limit) break;
    sleep(kPoll);
  }
  return found;
}

}  // namespace tavix::service
