#pragma once
// An exclusive lock on a directory itself, so that no lock file is made for it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/platform.hpp"

namespace tavix::common {

// An exclusive lock on an existing directory, held by this process until the object goes
// or the process ends, however it ends (the system releases it then). No file is made:
// on POSIX flock on the directory; on Windows a mutex of the system-wide namespace named
// after the directory's volume and file number (a share mode on a directory handle would
// also refuse the renames into it, or every listing of it, that the holder itself needs).
// A second holder is refused also within the same process.
class DirectoryLock {
 public:
  // Locks `dir` without waiting. nullopt when another holder has it; throws PlatformError
  // with the system's text followed by ": " and the path when the directory cannot be
  // opened or locked for another reason.
  static std::optional<DirectoryLock> try_lock(const std::filesystem::path& dir);

  DirectoryLock(DirectoryLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() { release(); }

 private:
  explicit DirectoryLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;
  std::intptr_t handle_ = -1;  // a descriptor, or the mutex's HANDLE on Windows
};

}  // namespace tavix::common
