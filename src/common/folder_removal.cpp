#include "common/folder_removal.hpp"

#include <algorithm>
#include <new>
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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

using Name = fs::path::string_type;
constexpr auto kSeparator = fs::path::preferred_separator;

// What opening an entry as a folder came to.
enum class Opened { folder, not_folder, missing, failed };

// Which file a folder is and on which mount: the mount id where the system gives it (a bind
// mount of the same file system has its own), else the device alone.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::optional<std::uint64_t> mount;
};

bool same_mount(const Identity& a, const Identity& b) {
  return a.volume == b.volume && (!a.mount || !b.mount || *a.mount == *b.mount);
}

bool same_file(const Identity& a, const Identity& b) { return a.volume == b.volume && a.file == b.file; }

// The system's primitives, each relative to a folder held open.
#ifdef _WIN32

using Handle = HANDLE;
using Error = DWORD;

// Each folder on the way stays open (a handle held keeps it from being renamed), so the walk
// goes back up through the handles it holds.
constexpr bool kHoldsEveryLevel = true;
constexpr Error kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

std::string reason(Error error) { return std::system_category().message(static_cast<int>(error)); }

[[noreturn]] void throw_error(Error error, const fs::path& path) {
  throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
}

bool is_missing(Error error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The folder at `path`, opened so that it cannot be renamed or removed while held (no
// delete sharing) and without passing through a reparse point at its last step.
Opened open_folder(const fs::path& path, Handle& handle, Error& error) {
  handle = ::CreateFileW(path.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return is_missing(error) ? Opened::missing : Opened::failed;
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

// Makes the folder at `path`; false with `error` when it cannot (already_there: it is).
bool make_folder(const fs::path& path, Error& error, bool& already_there) {
  if (::CreateDirectoryW(path.wstring().c_str(), nullptr)) return true;
  error = ::GetLastError();
  already_there = error == ERROR_ALREADY_EXISTS;
  return false;
}

Name joined(const Name& folder, const Name& name) {
  Name path = folder;
  path += kSeparator;
  path += name;
  return path;
}

Opened open_child(Handle, const Name& folder, const Name& name, Handle& handle, Error& error) {
  return open_folder(fs::path(joined(folder, name)), handle, error);
}

// Never asked for: every folder on the way is held.
Opened open_parent(Handle, Handle&, Error& error) {
  error = ERROR_INVALID_FUNCTION;
  return Opened::failed;
}

void close_handle(Handle handle) { ::CloseHandle(handle); }

bool identify(Handle handle, Identity& id, Error& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    error = ::GetLastError();
    return false;
  }
  id.volume = info.dwVolumeSerialNumber;
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The folder's entries; false with `error` when they cannot be listed. The held folder
// keeps its path naming it.
bool list_folder(Handle, const Name& folder, std::vector<Name>& names, Error& error) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(joined(folder, L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  error = ::GetLastError();
  ::FindClose(search);
  return error == ERROR_NO_MORE_FILES;
}

// Removes the entry itself: a folder (emptied and let go before), or anything else, a link
// to a folder removed as the link.
Error remove_child(Handle, const Name& folder, const Name& name, bool is_folder) {
  const Name path = joined(folder, name);
  bool removed;
  if (is_folder) {
    removed = ::RemoveDirectoryW(path.c_str());
  } else {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return is_missing(error) ? 0 : error;
    }
    removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  }
  if (removed) return 0;
  const DWORD error = ::GetLastError();
  return is_missing(error) ? 0 : error;
}

Handle as_handle(std::intptr_t raw) { return reinterpret_cast<Handle>(raw); }
std::intptr_t as_raw(Handle handle) { return reinterpret_cast<std::intptr_t>(handle); }

#else

using Handle = int;
using Error = int;

// Only the folder being walked is open (besides the top one): the walk goes back up through
// ".." and checks that it came back to the folder it left.
constexpr bool kHoldsEveryLevel = false;
constexpr Error kNoMemory = ENOMEM;

std::string reason(Error error) { return std::generic_category().message(error); }

[[noreturn]] void throw_error(Error error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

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

bool make_folder(const fs::path& path, Error& error, bool& already_there) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  error = errno;
  already_there = error == EEXIST;
  return false;
}

Opened open_child(Handle parent, const Name&, const Name& name, Handle& handle, Error& error) {
  return opened_as(::openat(parent, name.c_str(), kFolderFlags), handle, error);
}

Opened open_parent(Handle child, Handle& handle, Error& error) {
  return opened_as(::openat(child, "..", kFolderFlags), handle, error);
}

void close_handle(Handle handle) { ::close(handle); }

bool identify(Handle handle, Identity& id, Error& error) {
#if defined(__linux__) && defined(STATX_MNT_ID)
  struct statx found {};
  if (::statx(handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &found) == 0) {
    id.volume = makedev(found.stx_dev_major, found.stx_dev_minor);
    id.file = found.stx_ino;
    if (found.stx_mask & STATX_MNT_ID) id.mount = found.stx_mnt_id;
    return true;
  }
  // A kernel (or a filter) without statx: the device alone tells the mounts apart.
#endif
  struct stat st {};
  if (::fstat(handle, &st) != 0) {
    error = errno;
    return false;
  }
  id.volume = st.st_dev;
  id.file = st.st_ino;
  return true;
}

bool list_folder(Handle folder, const Name&, std::vector<Name>& names, Error& error) {
  // A stream of its own over the folder, read from its start.
  const int fd = ::dup(folder);
  DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    error = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::rewinddir(stream);
  try {
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
  } catch (...) {
    ::closedir(stream);
    throw;
  }
  error = errno;
  ::closedir(stream);
  return error == 0;
}

Error remove_child(Handle parent, const Name&, const Name& name, bool is_folder) {
  if (::unlinkat(parent, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

Handle as_handle(std::intptr_t raw) { return static_cast<Handle>(raw); }
std::intptr_t as_raw(Handle handle) { return handle; }

#endif

// The entries of a folder held open, in name order, besides those named in `keep`.
bool sorted_entries(Handle folder, const Name& path, const std::set<std::string>& keep, std::vector<Name>& names,
                    Error& error) {
  if (!list_folder(folder, path, names, error)) return false;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const Name& name) {
                               return std::any_of(keep.begin(), keep.end(), [&](const std::string& kept) {
                                 return fs::path(name) == fs::path(kept);
                               });
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  return true;
}

// A folder on the walk's way down, from the top folder to the one being walked.
struct Frame {
  Name name;                   // its name in its parent (empty for the top folder)
  std::size_t parent_size = 0;  // the length of its parent's path
  Identity id;
  Handle handle{};
  bool open = false;  // `handle` is held
  bool on_way = true;  // counting: it is `left` or holds it
  std::vector<Name> entries;  // listed, in name order
  std::size_t next = 0;       // the entry to take next
  int listings = 0;
};

// How many times a folder is listed: once, and again while entries keep appearing in it
// after its listed ones went.
constexpr int kListings = 4;

// The walk's place: a stack of folders with at most a bounded number held open, the path
// of the one walked kept once (the paths of the others are its beginnings).
class Walk {
 public:
  Walk(Handle top, const fs::path& path) : here_(path.native()) {
    Frame frame;
    frame.handle = top;
    frame.open = true;
    frames_.push_back(std::move(frame));
  }
  ~Walk() {
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      if (frames_[i].open) close_handle(frames_[i].handle);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  std::optional<RemovalStop> start() {
    Error error{};
    if (!identify(frames_.front().handle, frames_.front().id, error)) return RemovalStop{here_path(), reason(error)};
    return std::nullopt;
  }

  Frame& current() { return frames_.back(); }
  bool at_top() const { return frames_.size() == 1; }
  std::size_t depth() const { return frames_.size() - 1; }
  const Name& here() const { return here_; }
  fs::path here_path() const { return fs::path(here_); }
  fs::path path_of(const Name& name) const {
    Name path = here_;
    path += kSeparator;
    path += name;
    return fs::path(std::move(path));
  }

  // Goes down into the folder `name` of the current one, open at `child` (which the walk now
  // owns). A folder on another mount is let go, not entered.
  std::optional<RemovalStop> enter(const Name& name, Handle child, bool on_way = false) {
    Frame frame;
    frame.handle = child;
    frame.open = true;
    Error error{};
    try {
      if (!identify(child, frame.id, error)) {
        close_handle(child);
        return RemovalStop{path_of(name), reason(error)};
      }
      if (!same_mount(frame.id, frames_.front().id)) {
        close_handle(child);
        return RemovalStop{path_of(name), kMountPointReason};
      }
      frame.name = name;
      frame.parent_size = here_.size();
      frame.on_way = on_way;
      frames_.push_back(std::move(frame));
    } catch (...) {
      close_handle(child);
      throw;
    }
    here_ += kSeparator;
    here_ += name;
    Frame& parent = frames_[frames_.size() - 2];
    if (!kHoldsEveryLevel && frames_.size() > 2 && parent.open) {
      close_handle(parent.handle);
      parent.open = false;
    }
    return std::nullopt;
  }

  // Goes back up from the current folder, which is let go: its name in the folder now
  // current. A parent that is no longer the folder it came from stops the walk.
  std::optional<RemovalStop> leave(Name& name) {
    Frame& done = frames_.back();
    Frame& parent = frames_[frames_.size() - 2];
    if (!parent.open) {
      Handle up{};
      Error error{};
      const Opened opened = open_parent(done.handle, up, error);
      if (opened != Opened::folder) {
        return RemovalStop{here_path(), opened == Opened::failed ? reason(error) : kMovedFolderReason};
      }
      Identity id;
      if (!identify(up, id, error)) {
        close_handle(up);
        return RemovalStop{here_path(), reason(error)};
      }
      if (!same_file(id, parent.id)) {
        close_handle(up);
        return RemovalStop{here_path(), kMovedFolderReason};
      }
      parent.handle = up;
      parent.open = true;
    }
    close_handle(done.handle);
    done.open = false;
    name = std::move(done.name);
    here_.resize(done.parent_size);
    frames_.pop_back();
    return std::nullopt;
  }

 private:
  Name here_;
  std::vector<Frame> frames_;
};

// Lists the current folder (again): false with `error` when it cannot be listed. The kept
// names apply to the top folder alone.
bool list_current(Walk& walk, const std::set<std::string>& keep, Error& error) {
  static const std::set<std::string> none;
  Frame& folder = walk.current();
  folder.entries.clear();
  folder.next = 0;
  ++folder.listings;
  return sorted_entries(folder.handle, walk.here(), walk.at_top() ? keep : none, folder.entries, error);
}

std::optional<RemovalStop> remove_below(Handle top, const fs::path& path, const std::set<std::string>& keep) {
  Walk walk(top, path);
  if (auto stop = walk.start()) return stop;
  for (;;) {
    Frame& folder = walk.current();
    if (folder.next == folder.entries.size()) {
      // Its listed entries are gone: a look again takes what appeared meanwhile too.
      if (folder.listings < kListings) {
        Error error{};
        if (!list_current(walk, keep, error)) return RemovalStop{walk.here_path(), reason(error)};
        if (!walk.current().entries.empty()) continue;
      }
      if (walk.at_top()) return std::nullopt;
      // The folder is let go before it is removed (a folder held open cannot be removed everywhere).
      Name name;
      if (auto stop = walk.leave(name)) return stop;
      if (Error failed = remove_child(walk.current().handle, walk.here(), name, true)) {
        return RemovalStop{walk.path_of(name), reason(failed)};
      }
      continue;
    }
    const Name name = folder.entries[folder.next++];
    Handle child{};
    Error error{};
    switch (open_child(folder.handle, walk.here(), name, child, error)) {
      case Opened::missing:
        break;
      case Opened::failed:
        return RemovalStop{walk.path_of(name), reason(error)};
      case Opened::not_folder:
        if (Error failed = remove_child(folder.handle, walk.here(), name, false)) {
          return RemovalStop{walk.path_of(name), reason(failed)};
        }
        break;
      case Opened::folder:
        if (auto stop = walk.enter(name, child)) return stop;
        break;
    }
  }
}

std::size_t count_below(Handle top, const fs::path& path, const std::set<std::string>& keep, const fs::path& left) {
  Walk walk(top, path);
  if (walk.start()) return 0;
  // The names on the way from the folder down to `left`.
  std::vector<Name> way;
  const fs::path relative = left.lexically_relative(path);
  if (!relative.empty() && *relative.begin() != "..") {
    for (const auto& part : relative) way.push_back(part.native());
  }
  std::size_t count = 0;
  for (;;) {
    Frame& folder = walk.current();
    if (folder.listings == 0) {
      Error error{};
      if (!list_current(walk, keep, error)) walk.current().entries.clear();  // counted as itself
      continue;
    }
    if (folder.next == folder.entries.size()) {
      if (walk.at_top()) return count;
      Name name;
      if (walk.leave(name)) return count;
      continue;
    }
    const Name name = folder.entries[folder.next++];
    const std::size_t depth = walk.depth();
    const bool on_way = folder.on_way && depth < way.size() && way[depth] == name;
    if (!on_way) ++count;
    Handle child{};
    Error error{};
    if (open_child(folder.handle, walk.here(), name, child, error) == Opened::folder) {
      walk.enter(name, child, on_way);  // a folder not entered counts as itself
    }
  }
}

}  // namespace

std::optional<OpenFolder> OpenFolder::open(const fs::path& path, IfMissing if_missing, bool* made) {
  if (made) *made = false;
  Handle handle{};
  Error error{};
  Opened opened = open_folder(path, handle, error);
  if (opened == Opened::missing && if_missing == IfMissing::make) {
    bool already_there = false;
    if (make_folder(path, error, already_there)) {
      if (made) *made = true;
    } else if (!already_there) {
      throw_error(error, path);
    }
    // One made meanwhile by someone else is opened like one that was there.
    opened = open_folder(path, handle, error);
  }
  switch (opened) {
    case Opened::folder:
      return OpenFolder(as_raw(handle), path);
    case Opened::not_folder:
      return std::nullopt;
    case Opened::missing:
      if (if_missing == IfMissing::leave) return std::nullopt;
      break;  // made, and gone again before it could be opened
    case Opened::failed:
      break;
  }
  throw_error(error, path);
}

std::optional<RemovalStop> OpenFolder::remove_content(const std::set<std::string>& keep) {
  try {
    return remove_below(as_handle(handle_), path_, keep);
  } catch (const std::bad_alloc&) {
    return RemovalStop{path_, reason(kNoMemory)};
  }
}

std::size_t OpenFolder::count_content(const std::set<std::string>& keep, const fs::path& left) {
  try {
    return count_below(as_handle(handle_), path_, keep, left);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

std::optional<std::string> OpenFolder::remove_entry(const std::string& name) {
  if (Error failed = remove_child(as_handle(handle_), path_.native(), fs::path(name).native(), false)) {
    return reason(failed);
  }
  return std::nullopt;
}

#ifdef _WIN32

bool OpenFolder::has_entry(const std::string& name) const {
  const fs::path entry = path_ / name;
  if (::GetFileAttributesW(entry.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const Error error = ::GetLastError();
  if (is_missing(error)) return false;
  throw_error(error, entry);
}

std::optional<FileLock> OpenFolder::lock_file(const std::string& name, std::string* holder_text,
                                              FileLock::Missing missing) const {
  // The folder held cannot be renamed: its path names it for as long as it is held.
  return FileLock::try_lock(path_ / name, holder_text, missing);
}

std::optional<std::string> OpenFolder::moved_from_path() const { return std::nullopt; }

std::optional<std::string> OpenFolder::close_and_remove() {
  close();
  if (::RemoveDirectoryW(path_.wstring().c_str())) return std::nullopt;
  const Error error = ::GetLastError();
  if (is_missing(error)) return std::nullopt;
  return reason(error);
}

#else

bool OpenFolder::has_entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(as_handle(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  const Error error = errno;
  if (error == ENOENT) return false;
  throw_error(error, path_ / name);
}

std::optional<FileLock> OpenFolder::lock_file(const std::string& name, std::string* holder_text,
                                              FileLock::Missing missing) const {
  return FileLock::try_lock_at(as_handle(handle_), name, holder_text, missing);
}

std::optional<std::string> OpenFolder::moved_from_path() const {
  struct stat at_path {};
  struct stat held {};
  if (::fstatat(AT_FDCWD, path_.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string(kMovedFolderReason) : reason(errno);
  }
  if (::fstat(as_handle(handle_), &held) != 0) return reason(errno);
  if (at_path.st_dev != held.st_dev || at_path.st_ino != held.st_ino) return std::string(kMovedFolderReason);
  return std::nullopt;
}

std::optional<std::string> OpenFolder::close_and_remove() {
  // Only the folder held is removed, and only once it is let go.
  if (auto moved = moved_from_path()) {
    close();
    return moved;
  }
  close();
  if (::unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  return reason(errno);
}

#endif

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
