#pragma once
// One process per instance: the exclusive lock on instance.lock in the instance's folder
// (beside its audit log), taken by every start that runs the instance before anything
// of the instance is opened, and held until the process ends.

#include <filesystem>
#include <string>

namespace tavix::app {

// CONFIG_DIR/<id>/instance.lock, the id unchanged as the audit log's folder has it.
std::filesystem::path instance_lock_path(const std::string& instance_id);

// Takes the instance's lock for the rest of the process and writes this process's id
// into the lock file; a lock this process already holds is kept as it is. When another
// process holds it, logs one ERROR line naming the instance (and that process's id when
// the lock file gives it) and throws SystemExit(1), having opened nothing else.
void hold_instance_lock(const std::string& instance_id);

// Tests only: lets every lock this process holds go.
void release_instance_locks_for_tests();

}  // namespace tavix::app
