#include "standin_platform.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/paths.hpp"

namespace tavix::test {

namespace fs = std::filesystem;

StandinWindowsPlatform::StandinWindowsPlatform(fs::path tool_dir) : tool_dir_(std::move(tool_dir)) {}

namespace {

// The parent process id from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may
// hold spaces and parentheses, so the fields are read after the last ')').
std::int64_t parent_pid(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  std::int64_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

}  // namespace

std::vector<common::ProcessInfo> StandinWindowsPlatform::processes() {
  const std::int64_t self = ::getpid();
  const std::int64_t parent = ::getppid();
  std::vector<common::ProcessInfo> beside;
  for (auto& info : PosixPlatform::processes()) {
    const std::int64_t ppid = parent_pid(info.pid);
    if (ppid == self || ppid == parent) beside.push_back(std::move(info));
  }
  return beside;
}

std::optional<std::string> StandinWindowsPlatform::env(const std::string& name) const {
  if (auto it = env_.find(name); it != env_.end()) return it->second;
  return common::get_env(name.c_str());
}

void StandinWindowsPlatform::set_env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
}

std::string StandinWindowsPlatform::system_tool(std::string_view relative) const {
  std::string name = common::path_base_name(relative);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return (tool_dir_ / name).string();
}

common::RunResult StandinWindowsPlatform::run(const std::vector<std::string>& argv,
                                              const common::RunOptions& options) {
  if (argv.empty() || argv[0].find('/') != std::string::npos) return PosixPlatform::run(argv, options);
  std::vector<std::string> local = argv;
  local[0] = (tool_dir_ / argv[0]).string();
  return PosixPlatform::run(local, options);
}

void install_standin_tools(const fs::path& dir) {
  const fs::path source = TAVIX_STANDIN_TOOLS_DIR;
  fs::create_directories(dir);
  for (const char* tool : {"nssm.exe", "sc"}) {
    fs::remove(dir / tool);
    fs::create_symlink(source / "nssm.exe", dir / tool);
  }
}

void set_standin_service_state(const fs::path& dir, const std::string& instance_id, const std::string& state) {
  fs::create_directories(dir / "nssm_state");
  std::ofstream(dir / "nssm_state" / ("TavixMCP-" + instance_id + ".json"))
      << R"({"state": ")" << state << R"(", "Application": "", "AppParameters": "", "settings": {}})";
}

std::vector<std::vector<std::string>> standin_calls(const fs::path& dir) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir / "calls.log");
  std::string line;
  while (std::getline(in, line)) {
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
  if (!fs::exists(program)) fs::copy_file(TAVIX_TEST_IDLE, program);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }  // end of file: the exec has happened (the pipe closes on exec)
  ::close(ready[0]);
  pid_ = pid;
}

StrayProcess::~StrayProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

bool StrayProcess::wait_killed() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(static_cast<pid_t>(pid_), &status, 0) != pid_) return false;
  reaped_ = true;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool StrayProcess::running() {
  if (reaped_) return false;
  int status = 0;
  return ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0;
}

}  // namespace tavix::test
