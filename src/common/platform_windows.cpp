// The platform layer on Windows: CreateProcessW with pipes and a job object per child,
// system tools from the system directory, the process list through those tools.
// Kept free of POSIX and ICU headers so that it builds with MinGW-w64 on its own.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/platform.hpp"
#include "common/windows_registry.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// What one reader thread collects from one pipe. Shared with the thread, so a thread left
// blocked in a read (a pipe held open by a process outside our reach) can outlive run().
struct Capture {
  std::mutex mutex;
  std::string bytes;
  HANDLE pipe = nullptr;  // owned by the thread, closed when it ends

  std::string take() {
    std::lock_guard lock(mutex);
    return std::move(bytes);
  }
};

DWORD WINAPI read_pipe(void* arg) {
  std::unique_ptr<std::shared_ptr<Capture>> owner(static_cast<std::shared_ptr<Capture>*>(arg));
  std::shared_ptr<Capture> capture = *owner;
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(capture->pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    std::lock_guard lock(capture->mutex);
    capture->bytes.append(buf, got);
  }
  ::CloseHandle(capture->pipe);
  return 0;
}

// Starts a reader of `pipe`; the returned thread handle is null when no thread could be made.
HANDLE start_reader(const std::shared_ptr<Capture>& capture) {
  auto* arg = new std::shared_ptr<Capture>(capture);
  HANDLE thread = ::CreateThread(nullptr, 0, read_pipe, arg, 0, nullptr);
  if (!thread) {
    delete arg;
    ::CloseHandle(capture->pipe);
  }
  return thread;
}

std::uint64_t now_ms() { return ::GetTickCount64(); }

DWORD left_ms(std::uint64_t deadline) {
  const std::uint64_t now = now_ms();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, 0x7FFFFFFF));
}

// After the child tree was ended, a reader gets its end of file at once; this is how long
// it is given before its blocking read is cancelled and, failing that, it is left behind.
constexpr DWORD kReaderGraceMs = 2000;

class WindowsPlatform : public Platform {
 public:
  bool is_windows() const override { return true; }

  fs::path executable_path() const override {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
  }

  std::int64_t own_pid() const override { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

  std::string system_tool(std::string_view relative) const override {
    wchar_t dir[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
    std::string base = (n > 0 && n <= MAX_PATH) ? narrow(std::wstring_view(dir, n)) : "C:\\Windows\\System32";
    return join(base, relative);
  }

  std::string decode_ansi(std::string_view bytes) const override {
    if (bytes.empty()) return {};
    int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return narrow(w);
  }

  void set_console_utf8() override {
    // Both calls are made; what they answer is not looked at.
    ::SetConsoleOutputCP(65001);
    ::SetConsoleCP(65001);
  }

  RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override;

  std::vector<ProcessInfo> processes() override { return windows_tool_processes(*this); }
  bool process_running(std::int64_t pid) override { return windows_tool_process_running(*this, pid); }
  bool kill_process(std::int64_t pid) override { return windows_tool_kill_process(*this, pid); }
};

RunResult WindowsPlatform::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartError("no program given");
  const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(options.timeout.count(), 0));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (options.capture) {
    if (!::CreatePipe(&out_r, &out_w, &sa, 0)) throw StartError(argv[0] + ": pipe");
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
      ::CloseHandle(out_r);
      ::CloseHandle(out_w);
      throw StartError(argv[0] + ": pipe");
    }
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_w;
    si.hStdError = err_w;
  }
  std::wstring cmd = widen(windows_command_line(argv));
  PROCESS_INFORMATION pi{};
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);  // so a time-out ends the whole tree
  BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &si, &pi);
  DWORD create_error = ::GetLastError();
  if (out_w) ::CloseHandle(out_w);
  if (err_w) ::CloseHandle(err_w);
  if (!ok) {
    if (out_r) ::CloseHandle(out_r);
    if (err_r) ::CloseHandle(err_r);
    if (job) ::CloseHandle(job);
    throw StartError(argv[0] + ": cannot start (error " + std::to_string(create_error) + ")");
  }
  if (job) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  RunResult result;
  std::shared_ptr<Capture> captures[2];
  HANDLE waits[3] = {pi.hProcess, nullptr, nullptr};
  DWORD nwaits = 1;
  if (options.capture) {
    HANDLE pipes[2] = {out_r, err_r};
    for (int k = 0; k < 2; ++k) {
      captures[k] = std::make_shared<Capture>();
      captures[k]->pipe = pipes[k];
      if (HANDLE thread = start_reader(captures[k])) waits[nwaits++] = thread;
    }
  }
  // The child's end and both streams' ends, all within the time-out: a process the child
  // started that keeps the pipes open is ended with it when the time runs out.
  DWORD wait = ::WaitForMultipleObjects(nwaits, waits, TRUE, left_ms(deadline));
  if (wait >= WAIT_OBJECT_0 + nwaits) {
    if (job) ::TerminateJobObject(job, 1);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, kReaderGraceMs);
    result.timed_out = true;
    if (nwaits > 1 && ::WaitForMultipleObjects(nwaits - 1, waits + 1, TRUE, kReaderGraceMs) != WAIT_OBJECT_0) {
      // A holder outside the job: cancel the blocked reads; a thread that still does not
      // end is left behind with its own share of the capture.
      for (DWORD k = 1; k < nwaits; ++k) ::CancelSynchronousIo(waits[k]);
      ::WaitForMultipleObjects(nwaits - 1, waits + 1, TRUE, kReaderGraceMs);
    }
  }
  for (DWORD k = 1; k < nwaits; ++k) ::CloseHandle(waits[k]);
  if (captures[0]) result.out = captures[0]->take();
  if (captures[1]) result.err = captures[1]->take();
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  if (job) ::CloseHandle(job);
  result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
  return result;
}

}  // namespace

std::optional<std::string> Platform::env(const std::string& name) const {
  std::wstring wname = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

fs::path Platform::home_dir() const {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return fs::path(widen(*profile));
  throw std::runtime_error("Could not determine home directory.");
}

fs::path Platform::executable_path() const { return fs::path(); }  // WindowsPlatform says it

std::int64_t Platform::own_pid() const { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::string Platform::machine_guid() const { return registry_machine_guid(); }

Platform& real_platform() {
  static WindowsPlatform platform;
  return platform;
}

// The lock covers one byte far past any text the file holds: Windows locks are
// mandatory, and a lock over the text would keep those refused from reading the holder's id.
namespace {
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}

namespace {

// Opens a lock file as the file itself, never what a symbolic link or another reparse
// point leads to (FILE_FLAG_OPEN_REPARSE_POINT); directories open too, to be refused below.
HANDLE open_lock_file(const fs::path& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

std::string error_text(DWORD err) { return "error " + std::to_string(err); }

// Whether an open handle is a plain file on a disk: no directory, no reparse point, and
// no second name (that would be another file of the program's, which the pid would overwrite).
bool regular_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks <= 1;
}

// Whether `path` still names the file open at `file`. A holder may remove its lock file
// before it lets the lock go (a removal of the instance's folder): whoever opened the file
// before that and locks it after holds a lock no later start would see. A file deleted the
// old way lingers "delete pending" under its name, one deleted with POSIX semantics is
// gone from it at once: comparing the file ids holds either way.
bool still_named(const fs::path& path, HANDLE file) {
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending) {
    return false;
  }
  HANDLE at_path = open_lock_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (at_path == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION named{};
  BY_HANDLE_FILE_INFORMATION opened{};
  const bool known = ::GetFileInformationByHandle(at_path, &named) && ::GetFileInformationByHandle(file, &opened);
  ::CloseHandle(at_path);
  return !known || (named.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
                    named.nFileIndexHigh == opened.nFileIndexHigh && named.nFileIndexLow == opened.nFileIndexLow);
}

bool lock_now(HANDLE file, DWORD flags, DWORD* err) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  *err = ::GetLastError();
  return false;
}

bool held_elsewhere(DWORD err) { return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING; }

std::string text_of(HANDLE file) {
  char buf[64];
  DWORD n = 0;
  OVERLAPPED at{};  // from the start, whatever the handle's position
  if (!::ReadFile(file, buf, sizeof buf, &n, &at)) return {};
  return std::string(buf, n);
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const fs::path& path, std::string* holder_text, Missing missing) {
  for (;;) {
    bool writable = true;
    HANDLE file = open_lock_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND && missing == Missing::create) {
      // Made here, exclusively: a file that appeared meanwhile is opened as found instead.
      file = open_lock_file(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
      if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) continue;
    }
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
      // A read-only lock file (or one the account may only read) is locked all the same.
      file = open_lock_file(path, GENERIC_READ, OPEN_EXISTING);
      if (file == INVALID_HANDLE_VALUE) throw FileLockError(error_text(ERROR_ACCESS_DENIED), false);
      writable = false;
    }
    if (file == INVALID_HANDLE_VALUE) throw FileLockError(error_text(::GetLastError()), false);
    if (!regular_file(file)) {
      ::CloseHandle(file);
      throw FileLockError("not a regular file", true);
    }
    DWORD err = 0;
    if (!lock_now(file, LOCKFILE_EXCLUSIVE_LOCK, &err)) {
      if (held_elsewhere(err) && holder_text) *holder_text = text_of(file);
      ::CloseHandle(file);
      if (held_elsewhere(err)) return std::nullopt;
      throw FileLockError(error_text(err), false);
    }
    if (still_named(path, file)) return FileLock(reinterpret_cast<std::intptr_t>(file), writable);
    ::CloseHandle(file);  // removed by its last holder meanwhile: the file at the path now is the lock
  }
}

void FileLock::write_text(std::string_view text) {
  if (!writable_) throw PlatformError("the lock file is open for reading only");
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file) ||
      !::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size()) {
    throw PlatformError("cannot write the lock file: error " + std::to_string(::GetLastError()));
  }
}

void FileLock::release() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle drops the lock
  handle_ = -1;
}

}  // namespace tavix::common

#endif  // _WIN32
