#pragma once
// Shared test helpers: temporary directories, scoped environment variables, running an
// independent Python script as a cross-check, and bounded waits for child processes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/waits.hpp"

namespace tavix::test {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Points TAVIX_CONFIG_DIR at a fresh temporary directory for the scope and makes
// the process forget any configuration directory it had fixed.
class ScopedConfigDir {
 public:
  ScopedConfigDir();
  ~ScopedConfigDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error (with a last line saying so when it was stopped)
  bool timed_out = false;  // stopped (killed) after kWaitLimit seconds
};

// Runs /usr/bin/python3 with `script` as its program text (via -c) and `args`,
// feeding `input` on standard input; one still running after kWaitLimit seconds is killed.
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args = {},
                         const std::string& input = "");

// Waits up to `limit` seconds for the child process `pid` to end and returns its wait
// status; a child still running then is killed and reaped, and nullopt is returned.
std::optional<int> wait_child(pid_t pid, double limit = kWaitLimit);

// A wait status in words: "exit status 3", "ended by signal 9 (Killed)".
std::string wait_status_text(int status);

// Reads `fd` until its end (every writer closed it) for up to `limit` seconds: what
// arrived, and whether the end came.
struct ReadToEnd {
  std::string bytes;
  bool ended = false;
};
ReadToEnd read_to_end(int fd, double limit = kWaitLimit);

void write_text(const std::filesystem::path& path, const std::string& bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace tavix::test
