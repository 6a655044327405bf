/*
 * Lets code written for Windows service tools run in tests on a POSIX system: bare program names
 * and system tools are redirected into one directory, where two links lead to a single tool
 * program. The helpers around the platform prepare that directory, write a service's state file
 * there and read back the log of calls, so a test installs the tools first, runs its subject, then
 * inspects the log. The rest starts real idle processes, proves through /proc that a process
 * search can see them, and reports how they ended.
 */
#include "standin_platform.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/paths.hpp"

namespace tavix::test {

namespace fs = std::filesystem;

StandinWindowsPlatform::StandinWindowsPlatform(fs::path tool_dir) : tool_dir_(std::move(tool_dir)) {}

namespace {

// The parent process id from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may
// hold spaces and parentheses, so the fields are read after the last ')'); -1 once the
// process cannot be read any more.
std::int64_t parent_pid(std::int64_t pid) {
  // For "42 (a) b) S 7 1" the last ')' is the one before " S", so the stream reads "S" and then 7.
  // Splitting the whole line at spaces would go wrong on such a name.
  const auto stat = common::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  std::int64_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// Text with its NUL bytes shown as spaces, for messages.
std::string shown_command_line(std::string raw) {
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

void pause_briefly() { ::usleep(2000); }

}  // namespace

std::vector<common::ProcessInfo> StandinWindowsPlatform::processes() {
  const std::int64_t self = ::getpid();
  const std::int64_t parent = ::getppid();
  std::vector<common::ProcessInfo> beside;
  for (auto& info : PosixPlatform::processes()) {
    // A process that ended since the base class listed it yields -1 here, which equals neither id,
    // so it drops out. The test against the parent's id takes in siblings, and this process too if
    // the list holds it.
    const std::int64_t ppid = parent_pid(info.pid);
    if (ppid == self || ppid == parent) beside.push_back(std::move(info));
  }
  return beside;
}

std::optional<std::string> StandinWindowsPlatform::env(const std::string& name) const {
  // An entry holding nullopt is returned as it is, so a variable unset through set_env stays
  // hidden even when the real environment has it.
  if (auto it = env_.find(name); it != env_.end()) return it->second;
  return common::get_env(name.c_str());
}

void StandinWindowsPlatform::set_env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
}

std::string StandinWindowsPlatform::system_tool(std::string_view relative) const {
  std::string name = common::path_base_name(relative);
  // Only a lower-case ".exe" with something before it is cut: "sc.exe" has 6 characters and
  // becomes "sc", while a bare ".exe" stays whole.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return (tool_dir_ / name).string();
}

common::RunResult StandinWindowsPlatform::run(const std::vector<std::string>& argv,
                                              const common::RunOptions& options) {
  // An empty command and a program given with a directory go to the base class unchanged. Any
  // other name is joined to the tool directory, in a copy because the caller's vector is const.
  if (argv.empty() || argv[0].find('/') != std::string::npos) return PosixPlatform::run(argv, options);
  std::vector<std::string> local = argv;
  local[0] = (tool_dir_ / argv[0]).string();
  return PosixPlatform::run(local, options);
}

void install_standin_tools(const fs::path& dir) {
  const fs::path source = TAVIX_STANDIN_TOOLS_DIR;
  fs::create_directories(dir);
  for (const char* tool : {"nssm.exe", "sc"}) {
    // create_symlink fails on a name that exists, so the old link goes first and a repeated
    // install into the same directory works. Removing an absent name is no error.
    fs::remove(dir / tool);
    fs::create_symlink(source / "nssm.exe", dir / tool);
  }
}

void set_standin_service_state(const fs::path& dir, const std::string& instance_id, const std::string& state) {
  fs::create_directories(dir / "nssm_state");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // function returns. The state goes into the JSON text unescaped and must hold no quotes or
  // backslashes.
  std::ofstream(dir / "nssm_state" / ("TavixMCP-" + instance_id + ".json"))
      << R"({"state": ")" << state << R"(", "Application": "", "AppParameters": "", "settings": {}})";
}

std::vector<std::vector<std::string>> standin_calls(const fs::path& dir) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir / "calls.log");
  std::string line;
  while (std::getline(in, line)) {
    // A line is three tab-separated fields, of which the first is skipped. In
    // "x<tab>sc<tab>["query"]" the tabs stand at 1 and 4, so substr(2, 2) gives "sc" and the
    // result is {"sc", "query"}. Without a log file the loop does not run and the list is empty.
    auto first = line.find('\t');
    auto second = line.find('\t', first + 1);
    std::vector<std::string> call{line.substr(first + 1, second - first - 1)};
    for (const auto& arg : nlohmann::json::parse(line.substr(second + 1))) call.push_back(arg.get<std::string>());
    calls.push_back(std::move(call));
  }
  return calls;
}

StrayProcess::StrayProcess(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
  const fs::path program = dir / name;
  // An existing copy is reused, so several processes can share one name; a program file that is
  // being executed cannot be opened for writing.
  if (!fs::exists(program)) fs::copy_file(TAVIX_TEST_IDLE, program);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;  // what /proc/<pid>/cmdline shows once the program runs
  // Each argument ends with a NUL byte, the last one included, as the kernel shows them. The
  // message text turns these into spaces, hence the pop_back of the final one.
  for (const auto& a : argv) expected += a + '\0';
  command_ = shown_command_line(expected);
  command_.pop_back();
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must not change before the exec. Building
  // the array before the fork leaves the child nothing to allocate.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::execv(cargv[0], cargv.data());
    const int error = errno;  // the exec failed: the parent learns why through the pipe
    [[maybe_unused]] auto written = ::write(ready[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(ready[1]);
  int exec_error = 0;
  ssize_t got;
  // The read can only meet end of file because the parent has closed its own writing end. Zero
  // bytes mean the exec succeeded; a positive count means exec_error holds the child's errno.
  while ((got = ::read(ready[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }  // end of file: the exec has happened (the pipe closes on exec)
  ::close(ready[0]);
  pid_ = pid;
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    reaped_ = true;
    throw std::runtime_error("stand-in process " + command_ + " could not be started: " +
                             std::strerror(exec_error));
  }
  // The pipe closes early in the exec, before the kernel has put the new program's
  // arguments in place: until then /proc/<pid>/cmdline reads empty (or the old ones) and a
  // process search would pass the process by. Ready once it shows what a search reads.
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStrayWaitLimit);
  std::optional<std::string> cmdline;
  std::error_code ec;
  fs::path exe;
  for (;;) {
    cmdline = common::read_proc_file(proc + "/cmdline");
    exe = fs::read_symlink(proc + "/exe", ec);
    // Both must match: the arguments byte for byte and the file name behind the exe link. On a
    // timeout the child is killed and reaped by hand below, because a constructor that throws gets
    // no destructor call.
    if (cmdline == expected && !ec && exe.filename() == name) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    pause_briefly();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  reaped_ = true;
  throw std::runtime_error("stand-in process " + command_ + " (pid " + std::to_string(pid) + ") not shown in " + proc +
                           " within " + std::to_string(kStrayWaitLimit) + " s: cmdline [" +
                           (cmdline ? shown_command_line(*cmdline) : std::string("unreadable")) + "], exe [" +
                           (ec ? ec.message() : exe.string()) + "]");
}

StrayProcess::~StrayProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);  // SIGKILL cannot be caught: it ends
  }
}

bool StrayProcess::wait_killed(double limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  // When running() has already collected the process, the loop is skipped and the status it kept
  // decides. Otherwise the process is polled at least once, even with a limit of 0.
  while (!reaped_) {
    const pid_t got = ::waitpid(static_cast<pid_t>(pid_), &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("stand-in process " + command_ + " (pid " + std::to_string(pid_) +
                               ") did not end within " + std::to_string(limit) + " s");
    }
    pause_briefly();
  }
  return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

bool StrayProcess::running() {
  // A process can be collected only once, and its id may be reused afterwards, so the flag is
  // asked before waitpid.
  if (reaped_) return false;
  if (::waitpid(static_cast<pid_t>(pid_), &status_, WNOHANG) != pid_) return true;
  reaped_ = true;  // ended: its status is kept for wait_killed()
  return false;
}

}  // namespace tavix::test
