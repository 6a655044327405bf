// The platform layer on Linux and other POSIX systems: fork/exec with pipes and a process
// group per child, the process list from /proc.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/paths.hpp"
#include "common/platform.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

std::optional<std::string> Platform::env(const std::string& name) const { return get_env(name.c_str()); }

fs::path Platform::home_dir() const {
  if (is_windows()) {
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  }
  return common::home_dir();
}

fs::path Platform::executable_path() const {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

std::int64_t Platform::own_pid() const { return static_cast<std::int64_t>(::getpid()); }

std::string Platform::machine_guid() const { throw PlatformError("no registry on this system"); }

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

struct Pipe {
  int fd[2] = {-1, -1};
  void open() {
    if (::pipe(fd) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno));
    set_cloexec(fd[0]);
    set_cloexec(fd[1]);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

RunResult PosixPlatform::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartError("no program given");
  Pipe out, err, status;
  if (options.capture) {
    out.open();
    err.open();
  }
  status.open();  // carries errno of a failed exec; closes unread on success

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw StartError(argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);  // own group, so a time-out ends whatever the child started too
    ::signal(SIGPIPE, SIG_DFL);
    if (options.capture) {
      ::dup2(out.fd[1], 1);
      ::dup2(err.fd[1], 2);
    }
    ::execvp(cargv[0], cargv.data());
    int e = errno;
    [[maybe_unused]] auto w = ::write(status.fd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  status.close_end(1);
  out.close_end(1);
  err.close_end(1);

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(status.fd[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    wait_child(pid);
    throw StartError(argv[0] + ": " + std::strerror(exec_errno));
  }

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  };
  auto end_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  };

  if (options.capture) {
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
      pollfd fds[2];
      int nfds = 0;
      int which[2];
      if (out.fd[0] >= 0) {
        fds[nfds] = {out.fd[0], POLLIN, 0};
        which[nfds++] = 0;
      }
      if (err.fd[0] >= 0) {
        fds[nfds] = {err.fd[0], POLLIN, 0};
        which[nfds++] = 1;
      }
      int ready = ::poll(fds, static_cast<nfds_t>(nfds), remaining_ms());
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {  // time-out (or a poll failure): end the child, stop reading
        end_child();
        break;
      }
      for (int k = 0; k < nfds; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pipe& p = which[k] == 0 ? out : err;
        ssize_t n = ::read(p.fd[0], buf, sizeof buf);
        if (n > 0) {
          (which[k] == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          p.close_end(0);
        }
      }
    }
  }
  // Both streams are at their end (or not captured): wait for the exit within the time left.
  if (!result.timed_out) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        if (pidfd >= 0) ::close(pidfd);
        result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return result;
      }
      if (w < 0 && errno != EINTR) break;
      const int left = remaining_ms();
      if (left == 0) {
        end_child();
        break;
      }
      if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};  // readable once the child has ended
        ::poll(&pfd, 1, left);
      } else {
        ::poll(nullptr, 0, std::min(left, 20));  // kernels without pidfd: check again shortly
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  wait_child(pid);
  result.exit_code = -1;
  return result;
}

std::optional<std::string> read_proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

namespace {

// Whether a process's stat line shows it running (not a zombie, not dead).
bool stat_shows_running(const std::string& stat) {
  auto close = stat.rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

std::vector<ProcessInfo> PosixPlatform::processes() {
  std::vector<ProcessInfo> list;
  std::error_code ec;
  fs::directory_iterator it(proc_root_, ec);
  if (ec) throw PlatformError(proc_root_.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw PlatformError(proc_root_.string() + ": " + ec.message());
    const std::string dir = it->path().filename().string();
    if (dir.empty() || dir.size() > 18 || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any of the reads below fails once the process has ended: it is then left out.
    const auto stat = read_proc_file(it->path() / "stat");
    if (!stat || !stat_shows_running(*stat)) continue;  // ended meanwhile, or a zombie
    const auto raw = read_proc_file(it->path() / "cmdline");
    if (!raw) continue;
    ProcessInfo info;
    info.pid = std::stoll(dir);
    std::size_t start = 0;
    while (start < raw->size()) {
      auto end = raw->find('\0', start);
      if (end == std::string::npos) end = raw->size();
      info.args.emplace_back(raw->substr(start, end - start));
      start = end + 1;
    }
    std::error_code lec;
    fs::path exe = fs::read_symlink(it->path() / "exe", lec);
    if (!lec) {
      std::string s = exe.string();
      constexpr std::string_view deleted = " (deleted)";  // replaced on disk while running
      if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
      info.name = path_base_name(s);
    } else {
      const auto comm = read_proc_file(it->path() / "comm");
      if (!comm) continue;
      info.name = comm->substr(0, comm->find('\n'));
    }
    list.push_back(std::move(info));
  }
  return list;
}

bool PosixPlatform::process_running(std::int64_t pid) {
  const auto stat = read_proc_file(proc_root_ / std::to_string(pid) / "stat");
  return stat && stat_shows_running(*stat);
}

bool PosixPlatform::kill_process(std::int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

namespace {

// Opens a lock file, `name` relative to the folder open at `folder` (AT_FDCWD: a path),
// without following a symbolic link (O_NOFOLLOW) and without waiting on a FIFO or a device
// (O_NONBLOCK, which a regular file ignores); -1 with errno on failure.
int open_lock_file(int folder, const fs::path& name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether what lies at `name` itself (a link not followed) is something other than a
// regular file.
bool not_a_regular_file(int folder, const fs::path& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
}

[[noreturn]] void refuse_lock_file(int folder, const fs::path& name, int err) {
  // ELOOP and EISDIR: a link (O_NOFOLLOW) or a directory; anything else is named by its cause.
  throw FileLockError(std::strerror(err), (err == ELOOP || err == EISDIR) && not_a_regular_file(folder, name));
}

// Opened lock file: its descriptor, refused unless it is a regular file with no other
// name (a second name would be another file of the program's, which the pid would
// overwrite).
void check_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw FileLockError(std::strerror(err), false);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    throw FileLockError("not a regular file", true);
  }
}

// Whether `name` still names the file open at `fd`. A holder may remove its lock file
// before it lets the lock go (a removal of the instance's folder): whoever opened the file
// before that and locks it after holds a lock no later start would see.
bool still_named(int folder, const fs::path& name, int fd) {
  struct stat at_path {};
  struct stat opened {};
  if (::fstatat(folder, name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return ::fstat(fd, &opened) != 0 || (at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino);
}

// flock without waiting: 0, or the errno of the failure.
int lock_now(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// What the holder wrote: the start of the file's text, read through `fd`.
std::string text_of(int fd) {
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const fs::path& path, std::string* holder_text, Missing missing) {
  return try_lock_at(AT_FDCWD, path, holder_text, missing);
}

std::optional<FileLock> FileLock::try_lock_at(int folder, const fs::path& name, std::string* holder_text,
                                              Missing missing) {
  for (;;) {
    bool writable = true;
    int fd = open_lock_file(folder, name, O_RDWR);
    if (fd < 0 && errno == ENOENT && missing == Missing::create) {
      // Made here, exclusively: a file that appeared meanwhile is opened as found instead.
      fd = open_lock_file(folder, name, O_RDWR | O_CREAT | O_EXCL);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      // A lock file the account may only read is locked all the same: flock needs no write access.
      const int write_err = errno;
      fd = open_lock_file(folder, name, O_RDONLY);
      if (fd < 0) refuse_lock_file(folder, name, errno == ENOENT ? write_err : errno);
      writable = false;
    }
    if (fd < 0) refuse_lock_file(folder, name, errno);
    check_regular(fd);
    if (const int err = lock_now(fd, LOCK_EX)) {
      if (err == EWOULDBLOCK && holder_text) *holder_text = text_of(fd);
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;
      throw FileLockError(std::strerror(err), false);
    }
    if (still_named(folder, name, fd)) return FileLock(fd, writable);
    ::close(fd);  // removed by its last holder meanwhile: the file at the path now is the lock
  }
}

void FileLock::write_text(std::string_view text) {
  if (!writable_) throw PlatformError("the lock file is open for reading only");
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) throw PlatformError(std::string("cannot write the lock file: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PlatformError(std::string("cannot write the lock file: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void FileLock::release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the last descriptor drops the lock
  handle_ = -1;
}

Platform& real_platform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace tavix::common

#endif  // !_WIN32
