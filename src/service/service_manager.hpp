#pragma once
// Windows service of each instance ("TavixMCP-<id>"), driven through the NSSM service
// wrapper in the install directory: register, query, start, stop, restart, remove.
// Off Windows every control operation answers false and every status not_installed.
// Failures reach callers only as false; their causes go to the "service_manager" log.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace tavix::service {

using common::Platform;

// The state of an instance's service as the status query finds it; `unknown` stands for
// a status that could not be learned at all (no query here answers it).
enum class ServiceState { running, stopped, paused, not_installed, unknown };

// The state's text: "running", "stopped", "paused", "not_installed" or "unknown".
std::string service_state_text(ServiceState state);

// INSTALL_DIR: TAVIX_INSTALL_DIR when set, else the platform's default.
std::string install_dir(const Platform& platform);
// NSSM_PATH: the service wrapper in the install directory.
std::string nssm_path(const Platform& platform);
// BINARY_PATH: the installed executable every service runs.
std::string binary_path(const Platform& platform);
// INSTANCES_DIR: one directory per instance id, each with "logs".
std::string instances_dir(const Platform& platform);
// Where the wrapper captures the service's output: INSTANCES_DIR/<id>/logs/client.log.
std::string capture_log_path(const Platform& platform, std::string_view instance_id);

bool is_windows(const Platform& platform);
// Whether NSSM_PATH exists.
bool nssm_available(const Platform& platform);
// "TavixMCP-" + the id unchanged.
std::string service_name(std::string_view instance_id);
// The service's program parameters that name the instance: "--instance <id>", or
// "--instance=<id>" for an id starting with "-", quoted by the Windows rules.
std::string service_parameters(std::string_view instance_id);

// NSSM's output bytes as text (UTF-16 with or without mark, UTF-8, else the ANSI page).
std::string decode_nssm(const Platform& platform, std::string_view bytes);

struct NssmResult {
  int exit_code = -1;
  std::string out;  // decoded standard output
  std::string err;  // decoded standard error, or why the call failed when it did not run
  bool ran = false;  // NSSM ran to its end (false: could not start, or ended after the time-out)
};

// An NSSM call made with check that did not end with exit code 0 (or did not run).
class NssmError : public std::runtime_error {
 public:
  NssmError(NssmResult result, std::vector<std::string> argv);
  const NssmResult& result() const { return result_; }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  NssmResult result_;
  std::vector<std::string> argv_;
};

// Runs NSSM_PATH with the arguments (no shell, output captured, ended after the
// platform's time-out). A program that cannot start or does not end in time is a
// failed call (WARNING line, exit code -1, the reason as error text). With check,
// any exit code but 0 throws NssmError.
NssmResult run_nssm(Platform& platform, const std::vector<std::string>& args, bool check = true);

// The status rules applied to one answer of NSSM's "status" query whose exit code is
// not 3 (output followed by error text): running, paused or stopped.
ServiceState status_from_answer(std::string_view out, std::string_view err);

bool service_exists(Platform& platform, std::string_view instance_id);
ServiceState service_status(Platform& platform, std::string_view instance_id);
// admin_port is accepted and not used.
bool register_service(Platform& platform, std::string_view instance_id, std::string_view display_name,
                      std::optional<int> admin_port = std::nullopt);
bool start_service(Platform& platform, std::string_view instance_id,
                   std::optional<std::string> display_name = std::nullopt);
bool stop_service(Platform& platform, std::string_view instance_id);
bool restart_service(Platform& platform, std::string_view instance_id);
bool remove_service(Platform& platform, std::string_view instance_id);

}  // namespace tavix::service
