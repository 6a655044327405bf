#pragma once
// Test-only Windows road: a platform that says Windows and whose tools are stand-ins in
// one directory (the NSSM stand-in "nssm.exe" and "sc"). Processes come from /proc.
// Never linked into the shipped program.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.hpp"

namespace tavix::test {

class StandinWindowsPlatform : public common::PosixPlatform {
 public:
  // `tool_dir` is the install directory unless TAVIX_INSTALL_DIR says otherwise.
  explicit StandinWindowsPlatform(std::filesystem::path tool_dir);

  bool is_windows() const override { return true; }
  // Values set with set_env first, then the process environment.
  std::optional<std::string> env(const std::string& name) const override;
  std::filesystem::path default_install_dir() const override { return tool_dir_; }
  // The stand-in files live on this system, so paths are joined with "/".
  char path_separator() const override { return '/'; }
  // System tools are the stand-ins of the tool directory ("sc.exe" -> <tool dir>/sc).
  std::string system_tool(std::string_view relative) const override;
  // A program named without a directory is taken from the tool directory only.
  common::RunResult run(const std::vector<std::string>& argv, const common::RunOptions& options = {}) override;
  // Only the processes started beside this one (its children and those of its parent):
  // test runs going on in parallel neither see nor end each other's processes.
  std::vector<common::ProcessInfo> processes() override;

  // Overrides an environment variable for this platform (nullopt: unset).
  void set_env(const std::string& name, std::optional<std::string> value);
  const std::filesystem::path& tool_dir() const { return tool_dir_; }

 private:
  std::filesystem::path tool_dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

// Links the stand-in tools (nssm.exe, sc) into `dir`.
void install_standin_tools(const std::filesystem::path& dir);

// Puts the service of instance `instance_id` into an NSSM state such as SERVICE_RUNNING
// in the stand-ins of `dir` (registered with no program), as outside means would.
void set_standin_service_state(const std::filesystem::path& dir, const std::string& instance_id,
                               const std::string& state);

// The calls the stand-ins logged in `dir`, in order: tool name followed by its arguments.
std::vector<std::vector<std::string>> standin_calls(const std::filesystem::path& dir);

// How long a stand-in process is waited for (its readiness, its end) before the wait fails.
inline constexpr double kStrayWaitLimit = 30.0;

// A real process of `program` (copied to `dir` under `name`) run with `args`; it does
// nothing until ended. Ready once constructed: its program started and /proc showing its
// program and arguments, as a process search reads them (throws when that does not hold
// within the wait bound). Ended and reaped on destruction.
class StrayProcess {
 public:
  StrayProcess(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args);
  ~StrayProcess();
  StrayProcess(const StrayProcess&) = delete;
  StrayProcess& operator=(const StrayProcess&) = delete;
  std::int64_t pid() const { return pid_; }
  // Waits for the end and tells whether a forced end (SIGKILL) caused it; throws, naming the
  // process, when it has not ended within `limit` seconds.
  bool wait_killed(double limit = kStrayWaitLimit);
  // Whether it still runs (not ended by anyone); does not wait. An ended process is reaped
  // here, its status kept for wait_killed().
  bool running();

 private:
  std::int64_t pid_ = -1;
  std::string command_;  // its command line, for messages
  bool reaped_ = false;
  int status_ = 0;  // its wait status once reaped
};

}  // namespace tavix::test
