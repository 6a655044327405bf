#pragma once
// One process per instance: the exclusive lock on instance.lock in the instance's folder
// (beside its audit log), taken by every start that runs the instance before anything
// of the instance is opened, and held until the process ends; in multi mode also the lock
// on store.lock in the users' folder, which one id under two configuration folders, or two
// ids with one safe form, share.

#include <filesystem>
#include <optional>
#include <string>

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
void hold_store_lock(const std::string& instance_id);

// A process running the instance, as its lock shows it.
struct RunningInstance {
  std::optional<std::string> pid;  // as the lock file gives it, when it does
};
// The process that holds the instance's lock now, or nullopt. Creates no file or folder,
// and a lock it takes to see is let go before it returns.
std::optional<RunningInstance> running_instance(const std::string& instance_id);

// Tests only: lets every lock this process holds go.
void release_instance_locks_for_tests();

}  // namespace tavix::app
