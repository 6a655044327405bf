#include "common/directory_lock.hpp"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace tavix::common {

namespace {

[[noreturn]] void fail(DWORD code, const std::filesystem::path& dir) {
  throw PlatformError(std::system_category().message(static_cast<int>(code)) + ": " + dir.string());
}

// The mutexes this process holds, by handle, with their names: a mutex is re-entered by the
// thread that owns it, so a second lock of one directory in this process is refused here.
std::mutex g_held_mutex;
std::map<std::intptr_t, std::wstring>& held() {
  static std::map<std::intptr_t, std::wstring> names;
  return names;
}

}  // namespace

std::optional<DirectoryLock> DirectoryLock::try_lock(const std::filesystem::path& dir) {
  // Opened only to read its identity; every sharing allowed, so nobody else is hindered.
  HANDLE handle = ::CreateFileW(dir.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail(::GetLastError(), dir);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  const DWORD info_error = ::GetLastError();
  ::CloseHandle(handle);
  if (!known) fail(info_error, dir);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) fail(ERROR_DIRECTORY, dir);

  wchar_t name[64];
  std::swprintf(name, std::size(name), L"Global\\tavix-mcp-dir-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  const std::lock_guard<std::mutex> guard(g_held_mutex);
  for (const auto& [held_handle, held_name] : held()) {
    if (held_name == name) return std::nullopt;
  }
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) fail(::GetLastError(), dir);
  // An abandoned mutex is one whose holder ended without letting go: it is free.
  const DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    ::CloseHandle(mutex);
    return std::nullopt;
  }
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mutex);
    fail(error, dir);
  }
  held()[reinterpret_cast<std::intptr_t>(mutex)] = name;
  return DirectoryLock(reinterpret_cast<std::intptr_t>(mutex));
}

void DirectoryLock::release() noexcept {
  if (handle_ == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  {
    const std::lock_guard<std::mutex> guard(g_held_mutex);
    held().erase(handle_);
  }
  ::ReleaseMutex(mutex);  // on another thread than the locking one it is released when that thread ends
  ::CloseHandle(mutex);
  handle_ = -1;
}

}  // namespace tavix::common

#else  // POSIX

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavix::common {

std::optional<DirectoryLock> DirectoryLock::try_lock(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PlatformError(std::string(std::strerror(errno)) + ": " + dir.string());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw PlatformError(std::string(std::strerror(err)) + ": " + dir.string());
  }
  return DirectoryLock(fd);
}

void DirectoryLock::release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
  handle_ = -1;
}

}  // namespace tavix::common

#endif  // _WIN32

namespace tavix::common {

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace tavix::common
