#include "common/folder_removal.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

// What opening an entry as a folder came to.
enum class Opened { folder, not_folder, missing, failed };

// The system's primitives, each relative to a folder held open.
#ifdef _WIN32

using Handle = HANDLE;
using Error = DWORD;

std::string reason(Error error) { return std::system_category().message(static_cast<int>(error)); }

// The folder at `path`, opened so that it cannot be renamed or removed while held (no
// delete sharing) and without passing through a reparse point at its last step.
Opened open_folder(const fs::path& path, Handle& handle, Error& error) {
  handle = ::CreateFileW(path.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::missing : Opened::failed;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    error = ::GetLastError();
    ::CloseHandle(handle);
    return Opened::failed;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(handle);
    return Opened::not_folder;
  }
  return Opened::folder;
}

Opened open_child(Handle, const fs::path& folder, const fs::path& name, Handle& handle, Error& error) {
  return open_folder(folder / name, handle, error);
}

void close_handle(Handle handle) { ::CloseHandle(handle); }

// The folder's entries; false with `error` when they cannot be listed. The held folder
// keeps its path naming it.
bool list_folder(Handle, const fs::path& folder, std::vector<fs::path>& names, Error& error) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder / L"*").wstring().c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (::FindNextFileW(search, &found));
  error = ::GetLastError();
  ::FindClose(search);
  return error == ERROR_NO_MORE_FILES;
}

// Removes the entry itself: a folder (emptied before), or anything else, a link to a
// folder removed as the link.
Error remove_child(Handle, const fs::path& folder, const fs::path& name, bool is_folder) {
  const std::wstring path = (folder / name).wstring();
  bool removed;
  if (is_folder) {
    removed = ::RemoveDirectoryW(path.c_str());
  } else {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
    }
    removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  }
  if (removed) return 0;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

Handle as_handle(std::intptr_t raw) { return reinterpret_cast<Handle>(raw); }
std::intptr_t as_raw(Handle handle) { return reinterpret_cast<std::intptr_t>(handle); }

#else

using Handle = int;
using Error = int;

std::string reason(Error error) { return std::generic_category().message(error); }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Opened opened_as(int fd, Handle& handle, Error& error) {
  if (fd >= 0) {
    handle = fd;
    return Opened::folder;
  }
  error = errno;
  // O_NOFOLLOW refuses a link with ELOOP; O_DIRECTORY anything else with ENOTDIR.
  if (error == ELOOP || error == ENOTDIR) return Opened::not_folder;
  return error == ENOENT ? Opened::missing : Opened::failed;
}

Opened open_folder(const fs::path& path, Handle& handle, Error& error) {
  return opened_as(::openat(AT_FDCWD, path.c_str(), kFolderFlags), handle, error);
}

Opened open_child(Handle parent, const fs::path&, const fs::path& name, Handle& handle, Error& error) {
  return opened_as(::openat(parent, name.c_str(), kFolderFlags), handle, error);
}

void close_handle(Handle handle) { ::close(handle); }

bool list_folder(Handle folder, const fs::path&, std::vector<fs::path>& names, Error& error) {
  // A stream of its own over the folder, read from its start.
  const int fd = ::dup(folder);
  DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    error = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::rewinddir(stream);
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  error = errno;
  ::closedir(stream);
  return error == 0;
}

Error remove_child(Handle parent, const fs::path&, const fs::path& name, bool is_folder) {
  if (::unlinkat(parent, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

Handle as_handle(std::intptr_t raw) { return static_cast<Handle>(raw); }
std::intptr_t as_raw(Handle handle) { return handle; }

#endif

// The entries of a folder held open, in name order, besides those named in `keep`.
bool sorted_entries(Handle folder, const fs::path& path, const std::set<std::string>& keep,
                    std::vector<fs::path>& names, Error& error) {
  if (!list_folder(folder, path, names, error)) return false;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const fs::path& name) {
                               return std::any_of(keep.begin(), keep.end(),
                                                  [&](const std::string& kept) { return name == fs::path(kept); });
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  return true;
}

std::optional<RemovalStop> remove_below(Handle folder, const fs::path& path, const std::set<std::string>& keep) {
  std::vector<fs::path> names;
  Error error{};
  if (!sorted_entries(folder, path, keep, names, error)) return RemovalStop{path, reason(error)};
  for (const auto& name : names) {
    Handle child{};
    bool is_folder = false;
    switch (open_child(folder, path, name, child, error)) {
      case Opened::missing:
        continue;
      case Opened::failed:
        return RemovalStop{path / name, reason(error)};
      case Opened::not_folder:
        break;
      case Opened::folder: {
        is_folder = true;
        auto left = remove_below(child, path / name, {});
        close_handle(child);
        if (left) return left;
        break;
      }
    }
    if (Error failed = remove_child(folder, path, name, is_folder)) return RemovalStop{path / name, reason(failed)};
  }
  return std::nullopt;
}

// Whether `entry` is `left` or one of the folders that hold it.
bool on_way_to(const fs::path& entry, const fs::path& left) {
  return std::mismatch(entry.begin(), entry.end(), left.begin(), left.end()).first == entry.end();
}

std::size_t count_below(Handle folder, const fs::path& path, const std::set<std::string>& keep, const fs::path& left) {
  std::vector<fs::path> names;
  Error error{};
  if (!sorted_entries(folder, path, keep, names, error)) return 0;
  std::size_t count = 0;
  for (const auto& name : names) {
    const fs::path entry = path / name;
    if (!on_way_to(entry, left)) ++count;
    Handle child{};
    if (open_child(folder, path, name, child, error) == Opened::folder) {
      count += count_below(child, entry, {}, left);
      close_handle(child);
    }
  }
  return count;
}

}  // namespace

std::optional<OpenFolder> OpenFolder::open(const fs::path& path) {
  Handle handle{};
  Error error{};
  switch (open_folder(path, handle, error)) {
    case Opened::folder:
      return OpenFolder(as_raw(handle), path);
    case Opened::missing:
    case Opened::not_folder:
      return std::nullopt;
    case Opened::failed:
      break;
  }
#ifdef _WIN32
  throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
#else
  throw std::system_error(error, std::generic_category(), path.string());
#endif
}

std::optional<RemovalStop> OpenFolder::remove_content(const std::set<std::string>& keep) {
  return remove_below(as_handle(handle_), path_, keep);
}

std::size_t OpenFolder::count_content(const std::set<std::string>& keep, const fs::path& left) {
  return count_below(as_handle(handle_), path_, keep, left);
}

std::optional<std::string> OpenFolder::remove_entry(const std::string& name) {
  if (Error failed = remove_child(as_handle(handle_), path_, name, false)) return reason(failed);
  return std::nullopt;
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFolder::~OpenFolder() { close(); }

void OpenFolder::close() noexcept {
  if (handle_ == -1) return;
  close_handle(as_handle(handle_));
  handle_ = -1;
}

}  // namespace tavix::common
