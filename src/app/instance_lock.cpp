#include "app/instance_lock.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/system_exit.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "users/user_store.hpp"

namespace tavix::app {

namespace fs = std::filesystem;

namespace {

common::Logger& logger() { return common::get_logger("main"); }

// A lock this process holds, and what it made to take it.
struct HeldLock {
  common::FileLock lock;
  bool made_folder = false;  // the folder of the lock file
  bool made_file = false;    // the lock file
};

std::mutex g_locks_mutex;
// The locks this process holds, by lock file.
std::map<std::string, HeldLock>& held_locks() {
  static std::map<std::string, HeldLock> locks;
  return locks;
}

// The holder's process id as its lock file gives it: decimal digits alone, nothing else.
std::optional<std::string> holder_pid(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// What a lock file is refused for when it is not the program's own.
constexpr const char* kNotOwnLockFile = "не является обычным файлом (ссылка, каталог или другое)";

constexpr const char* kInstanceLockName = "instance.lock";
constexpr const char* kStoreLockName = "store.lock";

[[noreturn]] void end_start(const std::string& line) {
  logger().error(line);
  throw SystemExit(1);
}

// Takes the lock at `path` for the rest of the process (see hold_instance_lock);
// `refused` begins the line of a start that another process's lock refuses.
void hold_lock(const fs::path& path, const std::string& instance_id, const std::string& refused) {
  std::lock_guard guard(g_locks_mutex);
  if (held_locks().count(path.string())) return;
  const std::string cannot = "Не удалось запустить экземпляр '" + common::log_safe(instance_id) + "': файл блокировки " +
                             common::log_safe(path.string());
  std::optional<common::FileLock> lock;
  std::string holder_text;
  bool made_folder = false;
  bool made_file = false;
  try {
    made_folder = fs::create_directories(path.parent_path());
    std::error_code ec;
    made_file = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
    lock = common::FileLock::try_lock(path, &holder_text);
  } catch (const common::FileLockError& e) {
    if (e.not_regular_file()) end_start(cannot + " " + kNotOwnLockFile);
    end_start(cannot + " недоступен: " + common::log_safe(e.what()));
  } catch (const fs::filesystem_error& e) {
    end_start(cannot + " недоступен: " + common::log_safe(e.code().message()));
  }
  if (!lock) {
    std::string line = refused;
    if (auto pid = holder_pid(holder_text)) line += " (PID " + *pid + ")";
    end_start(line);
  }
  // A lock file the account may only read keeps whatever it holds: the lock is what counts.
  if (lock->writable()) {
    try {
      lock->write_text(std::to_string(common::real_platform().own_pid()) + "\n");
    } catch (const common::PlatformError&) {
      // The id only helps a refused start to name this process; the lock is held all the same.
    }
  }
  held_locks().emplace(path.string(), HeldLock{std::move(*lock), made_folder, made_file});
}

// A start refused after it took the lock at `path`: the lock file goes where the start made
// it (while still held, so that no other start locks it meanwhile), the lock is let go,
// then the lock file's folder goes where the start made it and nothing else is in it. What
// was there before the start stays.
void let_go_of_what_the_start_made(const fs::path& path) {
  std::lock_guard guard(g_locks_mutex);
  auto found = held_locks().find(path.string());
  if (found == held_locks().end()) return;
  const bool made_folder = found->second.made_folder;
  std::error_code ignored;
  if (found->second.made_file && fs::symlink_status(path, ignored).type() == fs::file_type::regular) {
    fs::remove(path, ignored);
  }
  held_locks().erase(found);  // the lock goes with its descriptor
  if (made_folder && fs::symlink_status(path.parent_path(), ignored).type() == fs::file_type::directory) {
    fs::remove(path.parent_path(), ignored);  // an empty folder only
  }
}

}  // namespace

fs::path instance_lock_path(const std::string& instance_id) {
  // Read from the environment like the audit log's folder, so both name one place.
  return common::resolve_config_dir() / instance_id / kInstanceLockName;
}

fs::path store_lock_path(const std::string& instance_id) {
  return users::get_instance_dir(instance_id) / kStoreLockName;
}

void hold_instance_lock(const std::string& instance_id) {
  hold_lock(instance_lock_path(instance_id), instance_id,
            "Экземпляр '" + common::log_safe(instance_id) + "' уже запущен другим процессом");
}

void hold_store_lock(const std::string& instance_id) {
  const fs::path path = store_lock_path(instance_id);
  try {
    hold_lock(path, instance_id,
              "Хранилище пользователей экземпляра '" + common::log_safe(instance_id) + "' (" +
                  common::log_safe(path.parent_path().string()) + ") уже используется другим процессом");
  } catch (const SystemExit&) {
    // The start ends here: its instance lock goes, with what the start made for it.
    let_go_of_what_the_start_made(instance_lock_path(instance_id));
    throw;
  }
}

std::variant<FolderLocks, FolderLocks::Refusal> FolderLocks::take(common::OpenFolder& folder,
                                                                 bool users_folder) {
  using Kind = Refusal::Kind;
  FolderLocks taken;
  std::vector<std::string> made;
  // A refusal removes the lock files this call made, still holding them, then lets go of
  // every lock taken.
  const auto refuse = [&](Refusal refusal) {
    for (const auto& name : made) (void)folder.remove_entry(name);
    taken.locks_.clear();
    return refusal;
  };
  for (const auto& [name, held_kind, needed] : {std::tuple{kInstanceLockName, Kind::instance_running, true},
                                                std::tuple{kStoreLockName, Kind::store_in_use, users_folder}}) {
    const fs::path path = folder.path() / name;
    std::string holder_text;
    try {
      bool missing;
      try {
        missing = !folder.has_entry(name);
      } catch (const std::system_error& e) {
        return refuse(Refusal{Kind::unchecked, path, std::nullopt, e.code().message()});
      }
      if (missing && !needed) continue;
      std::optional<common::FileLock> lock = folder.lock_file(
          name, &holder_text, missing ? common::FileLock::Missing::create : common::FileLock::Missing::refuse);
      if (!lock) return refuse(Refusal{held_kind, path, holder_pid(holder_text), {}});
      if (missing) made.push_back(name);
      taken.locks_.emplace_back(path, std::move(*lock));
    } catch (const common::FileLockError& e) {
      return refuse(Refusal{Kind::unchecked, path, std::nullopt, e.not_regular_file() ? kNotOwnLockFile : e.what()});
    }
  }
  return taken;
}

std::set<std::string> FolderLocks::names() const {
  std::set<std::string> names;
  for (const auto& held : locks_) names.insert(held.first.filename().string());
  return names;
}

std::optional<common::RemovalStop> FolderLocks::remove_files_and_release(common::OpenFolder& folder) {
  std::optional<common::RemovalStop> left;
  for (const auto& held : locks_) {
    auto failed = folder.remove_entry(held.first.filename().string());
    if (failed && !left) left = common::RemovalStop{held.first, *failed};
  }
  locks_.clear();
  return left;
}

bool is_users_folder_of(const fs::path& folder, const std::string& instance_id) {
  const fs::path users_folder = store_lock_path(instance_id).parent_path();
  // The paths as the system resolves them (a part not there yet as written).
  std::error_code folder_ec, users_ec;
  const fs::path a = fs::weakly_canonical(folder, folder_ec);
  const fs::path b = fs::weakly_canonical(users_folder, users_ec);
  if (folder_ec || users_ec) return folder.lexically_normal() == users_folder.lexically_normal();
  return a == b;
}

void release_instance_locks_for_tests() {
  std::lock_guard guard(g_locks_mutex);
  held_locks().clear();
}

}  // namespace tavix::app
