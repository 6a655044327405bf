#include "app/instance_lock.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "app/system_exit.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace tavix::app {

namespace fs = std::filesystem;

namespace {

common::Logger& logger() { return common::get_logger("main"); }

std::mutex g_locks_mutex;
// The locks this process holds, by lock file.
std::map<std::string, common::FileLock>& held_locks() {
  static std::map<std::string, common::FileLock> locks;
  return locks;
}

// The holder's process id as its lock file gives it: decimal digits alone, nothing else.
std::optional<std::string> holder_pid(const fs::path& path) {
  std::string text;
  try {
    text = common::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

fs::path instance_lock_path(const std::string& instance_id) {
  // Read from the environment like the audit log's folder, so both name one place.
  return common::resolve_config_dir() / instance_id / "instance.lock";
}

void hold_instance_lock(const std::string& instance_id) {
  std::lock_guard guard(g_locks_mutex);
  const fs::path path = instance_lock_path(instance_id);
  if (held_locks().count(path.string())) return;
  fs::create_directories(path.parent_path());
  std::optional<common::FileLock> lock = common::FileLock::try_lock(path);
  if (!lock) {
    std::string line = "Экземпляр '" + common::log_safe(instance_id) + "' уже запущен другим процессом";
    if (auto pid = holder_pid(path)) line += " (PID " + *pid + ")";
    logger().error(line);
    throw SystemExit(1);
  }
  lock->write_text(std::to_string(common::real_platform().own_pid()) + "\n");
  held_locks().emplace(path.string(), std::move(*lock));
}

void release_instance_locks_for_tests() {
  std::lock_guard guard(g_locks_mutex);
  held_locks().clear();
}

}  // namespace tavix::app
