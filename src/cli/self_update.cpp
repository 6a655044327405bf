/*
 * Replaces the installed program while its services are down, then starts again the ones it
 * stopped. run_update holds the directory lock throughout, stops services, waits for them to end,
 * installs, and restarts. The list was_running ties the steps together: it holds just the services
 * this run stopped, and both the normal ending and the recovery after a failed install work from
 * it.
 */
#include "cli/self_update.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "cli/info_commands.hpp"
#include "cli/screen.hpp"
#include "common/text.hpp"
#include "service/service_manager.hpp"
#include "update/install.hpp"

namespace tavix::cli {

namespace {

constexpr double kStopWaitSeconds = 30;
constexpr std::chrono::milliseconds kVersionTimeout{10'000};

// Asks the binary on disk in a new process, because this process still carries the version it was
// started with. A timeout or an exception gives an empty text, which run_update replaces with a
// hint, so a finished update is not reported as failed.
std::string version_text(const UpdateDeps& deps) {
  try {
    common::RunOptions options;
    options.timeout = kVersionTimeout;
    const common::RunResult result = deps.platform.run({deps.binary_path.string(), "--version"}, options);
    if (result.timed_out) return "";
    std::string text = common::strip(result.out);
    if (text.empty()) text = common::strip(result.err);
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void run_update(const UpdateDeps& deps) {
  std::ostream& out = deps.out;
  print_heading(out, "  TAVIX MCP — Обновление");

  // One update of an install directory at a time, for the whole run: a second one touches
  // nothing, not even the services, which the first one stops and starts again.
  std::optional<common::DirectoryLock> one_update;
  // The lock is created inside the try but owned by the optional outside it, so it lasts until
  // run_update returns.
  try {
    one_update.emplace(update::lock_install_dir(deps.install_dir));
  } catch (const std::exception& error) {
    print_line(out, std::string("    ✗ Ошибка: ") + error.what());
    print_line(out);
    return;
  }

  std::vector<std::string> was_running;
  const std::vector<InstanceRow> rows = _list_instances(deps.services);
  if (!rows.empty()) {
    print_line(out, "  Остановка служб...");
    for (const auto& row : rows) {
      const std::string& id = row.instance_id;
      const service::ServiceState status = deps.services.service_status(id);
      // A service in another state is left alone and is not started at the end either.
      if (status != service::ServiceState::running && status != service::ServiceState::paused) continue;
      if (deps.services.stop_service(id)) {
        print_line(out, "    ✓ TavixMCP-" + id + " остановлена");
        // Recorded only after a successful stop: a service that refused to stop is neither waited
        // for nor started later.
        was_running.push_back(id);
      } else {
        print_line(out, "    ✗ TavixMCP-" + id + " — ошибка остановки");
      }
    }
    print_line(out);
  }

  if (!was_running.empty()) {
    print_line(out, "  Ожидание освобождения файлов...");
    // A monotonic clock keeps the wait at about 30 seconds even if the system time is changed
    // meanwhile.
    const double deadline = deps.monotonic() + kStopWaitSeconds;
    std::vector<std::string> still_running = was_running;  // as the last poll saw them
    while (deps.monotonic() < deadline) {
      still_running.clear();
      for (const auto& id : was_running) {
        const service::ServiceState status = deps.services.service_status(id);
        // A service that is no longer installed counts as ended; any other state keeps the loop
        // polling, once a second.
        if (status != service::ServiceState::stopped && status != service::ServiceState::not_installed) {
          still_running.push_back(id);
        }
      }
      if (still_running.empty()) break;
      deps.sleep(1);
    }
    // This pause comes after either outcome of the wait, before the installer touches the files.
    deps.sleep(2);
    if (still_running.empty()) {
      print_line(out, "    ✓ Службы остановлены");
    } else {
      // The update goes on all the same; the operator learns which service may still hold files.
      std::string names;
      for (const auto& id : still_running) names += (names.empty() ? "" : ", ") + service::service_name(id);
      print_line(out, "    ⚠ Службы ещё работают: " + names);
    }
    print_line(out);
  }

  print_line(out, "  Загрузка последней версии...");
  try {
    update::InstallRequest request{out};
    request.sleep = deps.sleep;
    request.install_dir = deps.install_dir;
    request.url = deps.url;
    request.public_key = deps.public_key;
    request.transport = deps.transport;
    request.windows = deps.platform.is_windows();
    request.at_step = deps.at_step;
    update::download_and_install(request);
  } catch (const std::exception& error) {
    print_line(out, std::string("    ✗ Ошибка: ") + error.what());
    // Catching by reference keeps the real type of the error, so the extra notes of an
    // InstallFailure can be printed while other exceptions show just their message.
    if (const auto* failure = dynamic_cast<const update::InstallFailure*>(&error)) {
      for (const auto& note : failure->notes()) print_line(out, note);
    }
    print_line(out);
    // A failed install must not by itself leave services down, so a start is requested for each
    // one stopped above before returning.
    if (!was_running.empty()) {
      print_line(out, "  Восстановление служб после ошибки...");
      for (const auto& id : was_running) deps.services.start_service(id, std::nullopt);
    }
    return;
  }

  if (!was_running.empty()) {
    print_line(out, "  Запуск служб...");
    for (const auto& id : was_running) {
      if (deps.services.start_service(id, std::nullopt)) {
        print_line(out, "    ✓ TavixMCP-" + id + " запущена");
      } else {
        print_line(out, "    ✗ TavixMCP-" + id + " — ошибка запуска");
      }
    }
    print_line(out);
  }
  print_line(out, "  ✓ Обновление завершено");
  const std::string version = version_text(deps);
  print_line(out, version.empty() ? std::string("  Версия: (см. tavix-mcp --version)") : "  " + version);
  print_line(out);
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
