#pragma once
// A folder's content removed through the folder held open: each folder is opened without
// following a link in its own name and each entry is removed relative to the folder it was
// found in, so an entry replaced by a link while the walk runs is removed itself, never
// entered, and nothing outside the folder is touched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tavix::common {

// Where a removal stopped: the entry that could not be removed (or listed), and the
// system's word for why.
struct RemovalStop {
  std::filesystem::path path;
  std::string reason;
};

// A folder held open, reached without following a link at its last step: its entries are
// listed and removed through it (openat/unlinkat on POSIX; on Windows through handles that
// keep each folder on the way from being renamed or removed while it is walked).
class OpenFolder {
 public:
  // The folder at `path`; nullopt when nothing is there or something else is (a symbolic
  // link or another reparse point included). Throws std::system_error when a folder there
  // cannot be opened.
  static std::optional<OpenFolder> open(const std::filesystem::path& path);

  // Removes everything in the folder but the entries of the folder itself named in `keep`:
  // in name order, each folder's content before the folder, links removed, never followed.
  // Stops at the first entry that cannot be removed or listed and gives it back.
  std::optional<RemovalStop> remove_content(const std::set<std::string>& keep);
  // Entries below the folder (links not followed) besides those named in `keep`, the entry
  // `left` and the folders that hold it. A folder that cannot be listed counts as itself.
  std::size_t count_content(const std::set<std::string>& keep, const std::filesystem::path& left);
  // Removes the entry `name` of the folder (not a folder itself); nothing when it is not
  // there. The system's word for why it could not.
  std::optional<std::string> remove_entry(const std::string& name);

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
