/*
 * Gives tests temporary directories, environment changes that undo themselves, and bounded waits
 * for child processes and descriptors. The scope types act in the constructor and reverse it in
 * the destructor; ScopedConfigDir combines the other two. The waits turn their limit into a
 * steady-clock deadline once and measure each further pause against it. run_python joins these
 * parts: it forks, feeds input from a thread, drains both outputs, then hands the child to
 * wait_child.
 */
#include "support/test_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/paths.hpp"

namespace tavix::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("tavix-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that exists already and sets ec on an error; both
    // lead to another random name, and only a directory made here becomes path_, since the
    // destructor deletes all of it.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on anything a test made read-only, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The text is copied because the setenv below may invalidate the pointer; an empty saved_
  // records that the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared before env_, so the directory exists when its path is exported. On the way out
// the destructor body runs first, then the variable is restored, then the directory is deleted.
ScopedConfigDir::ScopedConfigDir() : env_("TAVIX_CONFIG_DIR", dir_.path().string()) {
  common::reset_config_dir_for_tests();
}

ScopedConfigDir::~ScopedConfigDir() { common::reset_config_dir_for_tests(); }

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Zero at the least, because poll takes a negative timeout as no limit. The cap of a minute
  // keeps the value within int; callers loop until the deadline itself has passed.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::optional<int> wait_child(pid_t pid, double limit) {
  const auto deadline = deadline_after(limit);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    // Looked at after waitpid, so a limit of 0 still collects a child that has already ended
    // before any kill.
    if (Clock::now() >= deadline) break;
    ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);  // SIGKILL cannot be caught: it ends
  return std::nullopt;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

ReadToEnd read_to_end(int fd, double limit) {
  const auto deadline = deadline_after(limit);
  ReadToEnd result;
  char buf[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_left(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      if (polled < 0 || Clock::now() >= deadline) return result;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      result.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      result.ended = n == 0;
      return result;
    }
  }
}

ProcessResult run_python(const std::string& script, const std::vector<std::string>& args,
                         const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child's spare copy of the input pipe's write end must go, or the script would never see
    // the end of its input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("/usr/bin/python3"));
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(script.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // A thread of its own, because input larger than the pipe holds would block here while the
  // script blocks on output nobody reads. Closing the write end gives the script its end of input.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
  });
  // Both streams read side by side, so that neither fills up while the other is read; the
  // whole run bounded by one deadline.
  const auto deadline = deadline_after(kWaitLimit);
  ProcessResult r;
  bool out_open = true, err_open = true;
  char buf[65536];
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended no
    // longer wakes the loop.
    pollfd ready[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int polled = ::poll(ready, 2, milliseconds_left(deadline));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      const ssize_t n = ::read(ready[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  const bool ended = !out_open && !err_open;
  // With both streams ended the child has a new kWaitLimit to exit; otherwise the limit is 0 and a
  // child still running is killed at once.
  const std::optional<int> status = wait_child(pid, ended ? kWaitLimit : 0);
  writer.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (!status) {
    r.timed_out = true;
    r.err += "\n[python3 did not end within " + std::to_string(kWaitLimit) + " s and was killed]";
    return r;
  }
  // -1 with timed_out false means a signal ended the script.
  r.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tavix::test
