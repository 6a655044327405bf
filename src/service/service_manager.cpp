/*
 * Turns operations on an instance's Windows service into NSSM command lines and turns NSSM's exit
 * codes and text back into states and booleans. Paths and the service name are derived from the
 * instance id, then `run_nssm` makes the call through the platform. Status queries run unchecked
 * because their exit code is itself the answer, while installing, starting, stopping and removing
 * run checked and turn `NssmError` into a logged false. When NSSM knows no such service, status
 * and stop fall back to searching the process list. No service state is kept between calls.
 */
#include "service/service_manager.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/logging.hpp"
#include "service/instance_processes.hpp"

namespace tavix::service {

namespace fs = std::filesystem;

namespace {

common::Logger& log() { return common::get_logger("service_manager"); }

// Only A to Z change, so the bytes of UTF-8 letters outside ASCII pass through intact and the
// locale plays no part.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string strip(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text ends here; `substr` would otherwise get npos as its start and throw
  // `std::out_of_range`.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The answer of NSSM's status query; exit code 3 means no such service.
constexpr int kNoSuchService = 3;

// Unchecked, so that exit code 3 reaches the caller as an answer and not as an exception.
NssmResult status_query(Platform& platform, std::string_view instance_id) {
  return run_nssm(platform, {"status", service_name(instance_id)}, false);
}

// The state a status answer names. Only what NSSM itself printed is examined: the text of
// a call that did not run names the path and the id, which must not pass for a state.
ServiceState status_of(const NssmResult& answer) {
  return answer.ran ? status_from_answer(answer.out, answer.err) : ServiceState::stopped;
}

}  // namespace

std::string service_state_text(ServiceState state) {
  switch (state) {
    case ServiceState::running:
      return "running";
    case ServiceState::stopped:
      return "stopped";
    case ServiceState::paused:
      return "paused";
    case ServiceState::not_installed:
      return "not_installed";
    case ServiceState::unknown:
      return "unknown";
  }
  return "unknown";  // not reached: the switch names every state
}

// The variable is asked for at each call, and every path built below starts from this directory.
std::string install_dir(const Platform& platform) {
  if (auto dir = platform.env("TAVIX_INSTALL_DIR")) return *dir;
  return platform.default_install_dir().string();
}

std::string nssm_path(const Platform& platform) { return platform.join(install_dir(platform), "nssm.exe"); }

std::string binary_path(const Platform& platform) {
  return platform.join(install_dir(platform), platform.executable_name("tavix-mcp"));
}

std::string instances_dir(const Platform& platform) { return platform.join(install_dir(platform), "instances"); }

std::string capture_log_path(const Platform& platform, std::string_view instance_id) {
  std::string dir = platform.join(platform.join(instances_dir(platform), instance_id), "logs");
  return platform.join(dir, "client.log");
}

bool is_windows(const Platform& platform) { return platform.is_windows(); }

// With the `error_code` overload a path that cannot be examined counts as missing and does not
// throw.
bool nssm_available(const Platform& platform) {
  std::error_code ec;
  return fs::exists(fs::path(nssm_path(platform)), ec);
}

// Registration, queries and control calls all find the service by this name; with another prefix,
// services already installed would no longer be found.
std::string service_name(std::string_view instance_id) { return "TavixMCP-" + std::string(instance_id); }

std::string service_parameters(std::string_view instance_id) {
  // The id is quoted by the Windows rules so that one with blanks or quotes stays one
  // argument. An id starting with "-" would be read as an option of its own after a
  // separate "--instance": it is joined to the option instead.
  if (!instance_id.empty() && instance_id.front() == '-') {
    // `is_instance_process` looks for this joined form as one whole argument: the id "-a" gives
    // `--instance=-a`. A change of shape here has to be made there too.
    return common::quote_windows_arg("--instance=" + std::string(instance_id));
  }
  return "--instance " + common::quote_windows_arg(instance_id);
}

std::string decode_nssm(const Platform& platform, std::string_view bytes) {
  return common::decode_tool_output(platform, bytes);
}

// The base is initialised before the members, so `result.err` is read for the message before
// `result` is moved from.
NssmError::NssmError(NssmResult result, std::vector<std::string> argv)
    : std::runtime_error(result.err), result_(std::move(result)), argv_(std::move(argv)) {}

NssmResult run_nssm(Platform& platform, const std::vector<std::string>& args, bool check) {
  std::vector<std::string> argv{nssm_path(platform)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Starts out as a failed call: exit code -1, `ran` false. Only a run that ended by itself
  // overwrites these, so a time-out or failed start can never look like exit code 0 or 3.
  NssmResult result;
  try {
    common::RunResult run = platform.run(argv);
    if (run.timed_out) {
      result.err = "NSSM не завершился вовремя и был остановлен: " + common::windows_command_line(argv);
      log().warning(result.err);
    } else {
      result.exit_code = run.exit_code;
      result.ran = true;
      result.out = decode_nssm(platform, run.out);
      result.err = decode_nssm(platform, run.err);
    }
  } catch (const common::StartError& e) {
    result.err = std::string("Не удалось запустить NSSM: ") + e.what();
    log().warning(result.err);
  }
  // A call that did not run still has -1 here and so throws as well when checked.
  if (check && result.exit_code != 0) throw NssmError(std::move(result), std::move(argv));
  return result;
}

// The order of the tests decides. "SERVICE_RUNNING" matches at once; a looser "running" counts
// only when "stop" appears nowhere in the text. "SERVICE_START_PENDING" counts as running, while
// "SERVICE_STOP_PENDING", empty text and anything unrecognised fall through to stopped.
ServiceState status_from_answer(std::string_view out, std::string_view err) {
  const std::string text = lower_ascii(strip(std::string(out) + std::string(err)));
  if (contains(text, "service_running") || (contains(text, "running") && !contains(text, "stop"))) {
    return ServiceState::running;
  }
  if (contains(text, "paused")) return ServiceState::paused;
  if (contains(text, "start_pending")) return ServiceState::running;
  return ServiceState::stopped;
}

bool service_exists(Platform& platform, std::string_view instance_id) {
  if (!platform.is_windows() || !nssm_available(platform)) return false;
  // Only exit code 3 means absent. A query that timed out gives -1 and counts as existing, so
  // `start_service` does not register again on its account.
  return status_query(platform, instance_id).exit_code != kNoSuchService;
}

ServiceState service_status(Platform& platform, std::string_view instance_id) {
  if (!platform.is_windows() || !nssm_available(platform)) return ServiceState::not_installed;
  NssmResult answer = status_query(platform, instance_id);
  if (answer.exit_code == kNoSuchService) {
    // A process started outside the service still makes the instance count as running.
    return orphan_process_running(platform, instance_id) ? ServiceState::running : ServiceState::not_installed;
  }
  return status_of(answer);
}

bool register_service(Platform& platform, std::string_view instance_id, std::string_view display_name,
                      std::optional<int> /*admin_port*/) {
  if (!platform.is_windows()) {
    log().info("Не Windows — пропуск регистрации службы");
    return false;
  }
  if (!nssm_available(platform)) {
    log().warning("NSSM не найден: " + nssm_path(platform));
    return false;
  }
  const std::string name = service_name(instance_id);
  try {
    const std::string logs_dir = platform.join(platform.join(instances_dir(platform), instance_id), "logs");
    std::error_code ec;
    fs::create_directories(fs::path(logs_dir), ec);
    // A directory that already exists sets no error, so registering again passes this step.
    if (ec) {
      log().error("Ошибка регистрации службы " + name + ": " + logs_dir + ": " + ec.message());
      return false;
    }
    const std::string capture = capture_log_path(platform, instance_id);
    const std::string parameters = service_parameters(instance_id);
    // The home directory seen at registration is fixed in the service's environment, since the
    // account the service runs under may have a different home.
    const std::string config_dir = platform.join(platform.home_dir().string(), ".mcp-client");
    // "install" has to come first, as each "set" edits the service it creates. Both output streams
    // go to one file, rotated at 10 * 1024 * 1024 = 10485760 bytes, also while the service runs.
    const std::vector<std::vector<std::string>> calls = {
        {"install", name, binary_path(platform), parameters},
        {"set", name, "DisplayName", "TAVIX MCP — " + std::string(display_name)},
        {"set", name, "Start", "SERVICE_AUTO_START"},
        {"set", name, "AppStdout", capture},
        {"set", name, "AppStderr", capture},
        {"set", name, "AppRotateFiles", "1"},
        {"set", name, "AppRotateBytes", "10485760"},
        {"set", name, "AppRotateOnline", "1"},
        {"set", name, "AppEnvironmentExtra", "TAVIX_CONFIG_DIR=" + config_dir},
    };
    // The first failing call throws and the later ones are not made; settings already applied stay
    // in place.
    for (const auto& call : calls) run_nssm(platform, call, true);
  } catch (const NssmError& e) {
    log().error("Ошибка регистрации службы " + name + ": " + e.result().err);
    return false;
  }
  log().info("Служба " + name + " зарегистрирована");
  return true;
}

bool start_service(Platform& platform, std::string_view instance_id, std::optional<std::string> display_name) {
  if (!platform.is_windows()) return false;
  const std::string name = service_name(instance_id);
  if (!service_exists(platform, instance_id)) {
    log().info("Служба " + name + " не найдена — авторегистрация...");
    // An empty display name counts as none, and the id is shown instead.
    const std::string shown = display_name && !display_name->empty() ? *display_name : std::string(instance_id);
    if (!register_service(platform, instance_id, shown)) {
      log().error("Не удалось зарегистрировать службу " + name);
      return false;
    }
  }
  try {
    run_nssm(platform, {"start", name}, true);
  } catch (const NssmError& e) {
    log().error("Ошибка запуска службы " + name + ": " + e.result().err);
    return false;
  }
  log().info("Служба " + name + " запущена");
  return true;
}

bool stop_service(Platform& platform, std::string_view instance_id) {
  if (!platform.is_windows()) return false;
  const std::string name = service_name(instance_id);
  // One query serves both decisions below; it stays empty when NSSM is not there to ask.
  std::optional<NssmResult> answer;
  if (nssm_available(platform)) answer = status_query(platform, instance_id);
  if (!answer || answer->exit_code == kNoSuchService) {
    log().info("Служба " + name + " не зарегистрирована, ищем процесс...");
    // The result is that of the process search: false when no process was found. The end of the
    // processes is not waited for.
    return kill_orphan_process(platform, instance_id);
  }
  // A query that did not run reads as stopped, so the resume is skipped but the stop below is
  // still sent.
  if (status_of(*answer) == ServiceState::paused) {
    log().info("Служба " + name + " приостановлена, возобновляем перед остановкой...");
    // A paused service does not take a stop from the wrapper: it is resumed first.
    // The answer of sc is not looked at, and nothing waits for the resume.
    try {
      common::RunResult resumed = platform.run({platform.system_tool("sc.exe"), "continue", name});
      if (resumed.timed_out) log().warning("sc continue " + name + " не завершился вовремя и был остановлен");
    } catch (const common::StartError& e) {
      log().warning(std::string("Не удалось запустить sc: ") + e.what());
    }
  }
  try {
    run_nssm(platform, {"stop", name}, true);
  } catch (const NssmError& e) {
    log().error("Ошибка остановки службы " + name + ": " + e.result().err);
    return false;
  }
  log().info("Служба " + name + " остановлена");
  return true;
}

bool restart_service(Platform& platform, std::string_view instance_id) {
  if (!platform.is_windows()) return false;
  // The result is ignored: a service that was not running, or could not be stopped, is still given
  // a start.
  stop_service(platform, instance_id);
  return start_service(platform, instance_id);
}

bool remove_service(Platform& platform, std::string_view instance_id) {
  if (!platform.is_windows() || !nssm_available(platform)) return false;
  const std::string name = service_name(instance_id);
  // Unchecked, because a service that is already stopped may refuse the stop, and that must not
  // prevent its removal.
  run_nssm(platform, {"stop", name}, false);
  try {
    // "confirm" keeps NSSM from asking the user, which nobody could answer here.
    run_nssm(platform, {"remove", name, "confirm"}, true);
  } catch (const NssmError& e) {
    log().error("Ошибка удаления службы " + name + ": " + e.result().err);
    return false;
  }
  log().info("Служба " + name + " удалена");
  return true;
}

}  // namespace tavix::service
