// The connection test (--test ID) and the removal of an instance (--deactivate ID).

#include <filesystem>
#include <ostream>
#include <system_error>

#include "app/instance_lock.hpp"
#include "app/system_exit.hpp"
#include "cli/console_input.hpp"
#include "cli/info_commands.hpp"
#include "cli/instance_admin.hpp"
#include "cli/onec_check.hpp"
#include "cli/screen.hpp"
#include "cli/wizards.hpp"
#include "common/paths.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::cli {

namespace {

namespace fs = std::filesystem;
using common::Json;

// Removes what it can of `dir` and everything below it; what cannot be removed stays.
// Symbolic links are removed themselves, never followed.
void remove_tree_best_effort(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) remove_tree_best_effort(it->path());
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
  fs::remove(dir, ec);
}

}  // namespace

void cmd_test(Console& c, const std::string& instance_id) {
  std::optional<Json> record = c.instances.load_record(instance_id);
  if (!is_stored_record(record)) {
    print_line(c.out, instance_not_found_line(instance_id));
    return;
  }
  print_line(c.out, "  Проверка подключения к 1С: " + record_text(*record, "onec_url", "?") + "...");
  // The instance's own service root, the one it runs with.
  std::optional<std::string> failure =
      check_onec_connection(record_text(*record, "onec_url", ""), record_text(*record, "onec_username", ""),
                            record_text(*record, "onec_password", ""),
                            record_text(*record, "onec_service_root", "mcp"));
  if (failure) {
    print_line(c.out, "  ✗ Ошибка: " + *failure);
  } else {
    print_line(c.out, "  ✓ Подключение к 1С работает");
  }
}

void cmd_deactivate(Console& c, const std::string& instance_id) {
  std::ostream& out = c.out;
  print_logo(out);
  std::optional<Json> record = c.instances.load_record(instance_id);
  if (!is_stored_record(record)) {
    print_line(out, instance_not_found_line(instance_id));
    return;
  }
  print_line(out, rule(kNarrowRule));
  print_line(out, "  TAVIX — Деактивация: " + instance_id);
  print_line(out, rule(kNarrowRule));
  print_line(out, "  Подключение: " + record_text(*record, "display_name", "?"));
  print_line(out);
  print_line(out, "  ⚠ Это действие удалит подключение и все локальные данные.");
  std::string answer = c.input.answer("  Продолжить? [Д/н]: ");
  if (!answer.empty() && !is_yes(answer)) {
    print_line(out, "  Отменено.");
    return;
  }

  // A service that cannot be removed keeps its records: it would start without them.
  if (c.instances.service_control_available() && c.instances.service_exists(instance_id)) {
    if (!c.instances.remove_service(instance_id)) {
      print_line(out, "  ✗ Не удалось удалить службу " + service::service_name(instance_id));
      return;
    }
    print_line(out, "  ✓ Служба удалена");
  }
  // An instance process left running outside the service would go on with records that
  // are about to be removed: it is ended first, as a stop does.
  if (c.instances.service_control_available()) c.instances.end_stray_process(instance_id);
  // A process that runs the instance all the same would go on writing into an audit log
  // and logs about to be removed, and a re-activated id would then run twice.
  if (!instance_id.empty() && common::is_valid_instance_id(instance_id)) {
    if (auto running = app::running_instance(instance_id)) {
      print_line(out, "  ✗ Экземпляр '" + instance_id + "' запущен" + (running->pid ? " (PID " + *running->pid + ")" : "") +
                          ": остановите его и повторите");
      throw app::SystemExit(1);
    }
  }

  settings::clear_config(instance_id);
  settings::delete_encrypted_config(instance_id);
  // Only a plain name below CONFIG_DIR: never CONFIG_DIR itself or a place outside it.
  if (!instance_id.empty() && common::is_valid_instance_id(instance_id)) {
    const fs::path dir = common::config_dir() / instance_id;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) remove_tree_best_effort(dir);
  }
  print_line(out, "  ✓ Данные экземпляра удалены");
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
