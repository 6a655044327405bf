/*
 * Turns the service commands into calls on the service control and prints the outcome of each call
 * as a line. run_service_command builds the service object and picks the handler for the command.
 * The single-instance handlers make one call for the given id. The bulk handlers first take a
 * snapshot of all stored instances with their statuses through fresh_statuses, choose ids from it,
 * and then act on them one after another; a false result for one id is printed and the loop goes
 * on to the next.
 */
#include "cli/service_commands.hpp"

#include <optional>
#include <vector>

#include "cli/commands.hpp"
#include "cli/info_commands.hpp"
#include "cli/screen.hpp"

namespace tavix::cli {
namespace {

using common::Json;
using service::ServiceState;

// A paused service still counts as up: stop-all stops it and restart-all restarts it, while
// start-all, which looks for stopped ones only, passes it by.
bool is_running_or_paused(ServiceState status) {
  return status == ServiceState::running || status == ServiceState::paused;
}

// The stored instances with a fresh status each, in id order; nothing (after the
// "no instances" line) when none is stored. The logo is printed once rows exist.
std::optional<std::vector<std::pair<std::string, ServiceState>>> fresh_statuses(InstanceServices& services,
                                                                                std::ostream& out) {
  const std::vector<InstanceRow> rows = _list_instances(services);
  if (rows.empty()) {
    print_line(out, "  Нет настроенных подключений.");
    return std::nullopt;
  }
  print_logo(out);
  std::vector<std::pair<std::string, ServiceState>> statuses;
  // The statuses are a snapshot taken before any action. The bulk commands act on it without
  // asking again, so a service that changes state meanwhile is still handled by its old status.
  for (const InstanceRow& row : rows) statuses.emplace_back(row.instance_id, services.service_status(row.instance_id));
  return statuses;
}

// For the printed lines only: id "buh" shows as "TavixMCP-buh". The calls to the service control
// get the bare id.
std::string service_name(const std::string& instance_id) { return "TavixMCP-" + instance_id; }

}  // namespace

void cmd_start(InstanceServices& services, std::ostream& out, const std::string& instance_id) {
  // The record is checked before use because the code below dereferences it to read the display
  // name.
  const std::optional<Json> record = services.load_record(instance_id);
  if (!is_stored_record(record)) {
    print_line(out, instance_not_found_line(instance_id));
    return;
  }
  // The stored display name as it is (also empty); the id where the record has none,
  // and no name at all for a null one, which the registration replaces by the id.
  std::optional<std::string> display_name = instance_id;
  if (record->is_object() && record->contains("display_name")) {
    const Json& name = (*record)["display_name"];
    display_name = name.is_null() ? std::nullopt : std::optional<std::string>(common::json_to_text(name));
  }
  if (services.start_service(instance_id, display_name)) {
    print_line(out, "  ✓ Служба " + service_name(instance_id) + " запущена");
  } else {
    print_line(out, "  ✗ Не удалось запустить");
  }
}

void cmd_stop(InstanceServices& services, std::ostream& out, const std::string& instance_id) {
  if (services.stop_service(instance_id)) {
    print_line(out, "  ✓ Служба " + service_name(instance_id) + " остановлена");
  } else {
    print_line(out, "  ✗ Не удалось остановить");
  }
}

void cmd_restart(InstanceServices& services, std::ostream& out, const std::string& instance_id) {
  // A restart of a removed service registers it again: only for a stored instance.
  if (!is_stored_record(services.load_record(instance_id))) {
    print_line(out, instance_not_found_line(instance_id));
    return;
  }
  if (services.restart_service(instance_id)) {
    print_line(out, "  ✓ Служба " + service_name(instance_id) + " перезапущена");
  } else {
    print_line(out, "  ✗ Не удалось перезапустить");
  }
}

void cmd_stop_all(InstanceServices& services, std::ostream& out) {
  const auto statuses = fresh_statuses(services, out);
  if (!statuses) return;
  std::vector<std::string> selected;
  for (const auto& [id, status] : *statuses) {
    // Services that are not installed are not selected either, so a machine with only such
    // instances gets the "already stopped" line.
    if (is_running_or_paused(status)) selected.push_back(id);
  }
  if (selected.empty()) {
    print_line(out, "  Все службы уже остановлены.");
    return;
  }
  print_line(out, "  Остановка " + std::to_string(selected.size()) + " служб...");
  print_line(out);
  for (const std::string& id : selected) {
    if (services.stop_service(id)) {
      print_line(out, "  ✓ " + service_name(id) + " остановлена");
    } else {
      print_line(out, "  ✗ " + service_name(id) + " — ошибка остановки");
    }
  }
  print_line(out);
}

void cmd_start_all(InstanceServices& services, std::ostream& out, const Sleeper& sleep) {
  const auto statuses = fresh_statuses(services, out);
  if (!statuses) return;
  std::vector<std::string> selected;
  for (const auto& [id, status] : *statuses) {
    // Only a stopped service is started; an instance whose service is not installed or is paused
    // gets no line of its own.
    if (status == ServiceState::stopped) selected.push_back(id);
  }
  if (selected.empty()) {
    print_line(out, "  Все установленные службы уже запущены.");
    return;
  }
  print_line(out, "  Запуск " + std::to_string(selected.size()) + " служб...");
  print_line(out);
  bool first = true;
  for (const std::string& id : selected) {
    // The pause depends on position, not on success: after a failed first start the second one
    // still waits. With three ids there are two pauses.
    if (!first) sleep(kBulkPause);
    first = false;
    if (services.start_service(id, std::nullopt)) {
      print_line(out, "  ✓ " + service_name(id) + " запущена");
    } else {
      print_line(out, "  ✗ " + service_name(id) + " — ошибка запуска");
    }
  }
  print_line(out);
}

void cmd_restart_all(InstanceServices& services, std::ostream& out, const Sleeper& sleep) {
  const auto statuses = fresh_statuses(services, out);
  if (!statuses) return;
  std::vector<std::string> selected;
  std::vector<std::string> skipped;
  // Every instance lands in one of the two lists, so each gets a line. With nothing running the
  // heading counts 0 and only the skipped lines follow.
  for (const auto& [id, status] : *statuses) {
    (is_running_or_paused(status) ? selected : skipped).push_back(id);
  }
  print_line(out, "  Перезапуск " + std::to_string(selected.size()) + " служб...");
  print_line(out);
  int restarted = 0;
  for (const std::string& id : selected) {
    // Counts successes, unlike start-all. If the first restart fails and the second succeeds,
    // there is no pause before the second and one before the third.
    if (restarted > 0) sleep(kBulkPause);
    if (services.restart_service(id)) {
      print_line(out, "  ✓ " + service_name(id) + " перезапущена");
      ++restarted;
    } else {
      print_line(out, "  ✗ " + service_name(id) + " — ошибка перезапуска");
    }
  }
  for (const std::string& id : skipped) print_line(out, "  ⊘ " + service_name(id) + " — не запущена, пропуск");
  print_line(out);
}

void run_service_command(CommandContext& ctx, Command command, const std::string& instance_id) {
  SystemInstanceServices services(ctx.platform);
  switch (command) {
    case Command::start:
      cmd_start(services, ctx.out, instance_id);
      break;
    case Command::stop:
      cmd_stop(services, ctx.out, instance_id);
      break;
    case Command::restart:
      cmd_restart(services, ctx.out, instance_id);
      break;
    case Command::stop_all:
      cmd_stop_all(services, ctx.out);
      break;
    case Command::start_all:
      cmd_start_all(services, ctx.out, ctx.sleep);
      break;
    case Command::restart_all:
      cmd_restart_all(services, ctx.out, ctx.sleep);
      break;
    // Commands that are not service commands fall through here without any output.
    default:
      break;
  }
}

}  // namespace tavix::cli
