#pragma once
// One process per instance: the exclusive lock on instance.lock in the instance's folder
// (beside its audit log), taken by every start that runs the instance before anything
// of the instance is opened, and held until the process ends; in multi mode also the lock
// on store.lock in the users' folder, which one id under two configuration folders, or two
// ids with one safe form, share.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/folder_removal.hpp"
#include "common/platform.hpp"

namespace tavix::app {

// CONFIG_DIR/<id>/instance.lock, the id unchanged as the audit log's folder has it.
std::filesystem::path instance_lock_path(const std::string& instance_id);
// <users' folder>/store.lock: the folder named with the safe id (users::get_instance_dir).
std::filesystem::path store_lock_path(const std::string& instance_id);

// Takes the instance's lock for the rest of the process and writes this process's id
// into the lock file where the account may write it; a lock this process already holds
// is kept as it is. When another process holds it, logs one ERROR line naming the
// instance (and that process's id when the lock file gives it) and throws SystemExit(1),
// having opened nothing else. A lock file that is not a regular file, or that cannot be
// opened or locked, ends the start the same way with one ERROR line naming the file.
void hold_instance_lock(const std::string& instance_id);
// The same for the users' store of a multi-user instance, before the store is opened.
// Refused, it first lets the instance lock of the id go, removing the lock file and then
// the (empty) instance folder where this start made them.
void hold_store_lock(const std::string& instance_id);

// The locks of a folder about to be removed, held until it is gone, so that no process
// starts from the folder or runs from it while it goes: instance.lock, and store.lock
// where the folder is also a users' folder (or where one is there all the same).
class FolderLocks {
 public:
  // Why the folder's locks could not all be taken.
  struct Refusal {
    enum class Kind {
      instance_running,  // another process holds instance.lock
      store_in_use,      // another process holds store.lock
      unchecked,         // the lock file cannot be made, opened or locked, or is not the program's own
    };
    Kind kind;
    std::filesystem::path file;      // the lock file
    std::optional<std::string> pid;  // held: the holder's id, when its lock file gives it
    std::string reason;              // unchecked: why (the system's word, or the lock-file rule)
  };

  // Locks instance.lock in `folder` (held open: each lock file is reached through it, never
  // through what its path names), and store.lock where `users_folder` says the folder is
  // also a users' folder, making each that is missing (exclusively, owner-only, through no
  // link), so that a start coming in meanwhile finds it held; a store.lock found in any
  // other folder is locked too. Follows no link to a lock file. On the first refusal lets
  // go what it took and removes what it made.
  static std::variant<FolderLocks, Refusal> take(common::OpenFolder& folder, bool users_folder);
  // The names of the lock files held, in the folder.
  std::set<std::string> names() const;
  // Removes the lock files through `folder` (the folder they are in, held open) while still
  // holding them, then lets the locks go. The first lock file that cannot be removed is
  // given back with the system's word for why; the locks are let go all the same.
  std::optional<common::RemovalStop> remove_files_and_release(common::OpenFolder& folder);

 private:
  std::vector<std::pair<std::filesystem::path, common::FileLock>> locks_;
};

// Whether `folder` is the users' folder of `instance_id` (the one its store.lock is in).
bool is_users_folder_of(const std::filesystem::path& folder, const std::string& instance_id);

// Tests only: lets every lock this process holds go.
void release_instance_locks_for_tests();

}  // namespace tavix::app
