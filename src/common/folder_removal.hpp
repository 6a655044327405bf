#pragma once
// A folder's content removed through the folder held open: each folder is opened without
// following a link in its own name and each entry is removed relative to the folder it was
// found in, so an entry replaced by a link while the walk runs is removed itself, never
// entered, and nothing outside the folder is touched. The walk does not enter another mount
// (a bind mount of the same file system included), keeps a bounded number of folders open
// whatever the depth, and its memory grows with the depth alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/platform.hpp"

namespace tavix::common {

// Where a removal stopped: the entry that could not be removed (or listed), and the
// system's word for why.
struct RemovalStop {
  std::filesystem::path path;
  std::string reason;
};

// Why a removal stops at a folder that is another mount: its content is not removed.
inline constexpr const char* kMountPointReason = "точка монтирования";
// Why a removal stops at a folder that is no longer where the walk found it.
inline constexpr const char* kMovedFolderReason = "папка перемещена во время удаления";

// A folder held open, reached without following a link at its last step: its entries are
// listed and removed through it (openat/unlinkat on POSIX; on Windows through handles that
// keep each folder on the way from being renamed or removed while it is walked).
class OpenFolder {
 public:
  enum class IfMissing { leave, make };

  // The folder at `path`; nullopt when something else is there (a symbolic link or another
  // reparse point included) or nothing is and `if_missing` leaves it so. With
  // IfMissing::make a missing folder is made (`*made` then says so), and one that appears
  // between the look and the making is opened like one that was there. Throws
  // std::system_error when the folder cannot be looked at, made or opened for any other
  // reason than its absence.
  static std::optional<OpenFolder> open(const std::filesystem::path& path, IfMissing if_missing = IfMissing::leave,
                                        bool* made = nullptr);

  // Removes everything in the folder but the entries of the folder itself named in `keep`:
  // in name order, each folder's content before the folder, links removed, never followed,
  // another mount never entered. A folder is listed again once its listed entries are gone,
  // so what appeared meanwhile goes too. Stops at the first entry that cannot be removed or
  // listed (a mount point included) and gives it back; a memory failure stops it at the
  // folder.
  std::optional<RemovalStop> remove_content(const std::set<std::string>& keep);
  // Entries below the folder (links not followed, another mount not entered) besides those
  // named in `keep`, the entry `left` and the folders that hold it. A folder that cannot be
  // listed or entered counts as itself.
  std::size_t count_content(const std::set<std::string>& keep, const std::filesystem::path& left);
  // Removes the entry `name` of the folder (not a folder itself); nothing when it is not
  // there. The system's word for why it could not.
  std::optional<std::string> remove_entry(const std::string& name);
  // Whether the folder has an entry `name` (a link not followed). Throws std::system_error
  // when it cannot tell.
  bool has_entry(const std::string& name) const;
  // Locks the file `name` of the folder by FileLock::try_lock's rules, reached through the
  // folder held open, never through what its path names.
  std::optional<FileLock> lock_file(const std::string& name, std::string* holder_text, FileLock::Missing missing) const;
  // Why the folder's path no longer names this folder (moved away, or the look failed);
  // nothing while it does.
  std::optional<std::string> moved_from_path() const;
  // Lets the folder go, then removes it (emptied by now) where its path still names it: the
  // system's word for why it could not, or kMovedFolderReason.
  std::optional<std::string> close_and_remove();

  const std::filesystem::path& path() const { return path_; }

  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

 private:
  OpenFolder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  std::filesystem::path path_;
};

}  // namespace tavix::common
