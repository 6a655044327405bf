// The connection test (--test ID) and the removal of an instance (--deactivate ID).

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include "app/instance_lock.hpp"
#include "app/system_exit.hpp"
#include "cli/console_input.hpp"
#include "cli/info_commands.hpp"
#include "cli/instance_admin.hpp"
#include "cli/onec_check.hpp"
#include "cli/screen.hpp"
#include "cli/wizards.hpp"
#include "common/folder_removal.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::cli {

namespace {

namespace fs = std::filesystem;
using common::Json;

// The line of a removal that stopped at `left`, with `more` entries left besides.
std::string leftover_line(const common::RemovalStop& left, std::size_t more) {
  std::string line = "  ✗ Не удалось удалить " + common::log_safe(left.path.string()) + ": " +
                     common::log_safe(left.reason);
  if (more > 0) line += " (осталось ещё: " + std::to_string(more) + ")";
  return line;
}

[[noreturn]] void stop_removal(std::ostream& out, const common::RemovalStop& left, std::size_t more = 0) {
  print_line(out, leftover_line(left, more));
  throw app::SystemExit(1);
}

// The line of a removal that the folder's locks stopped.
std::string refusal_line(const std::string& instance_id, const fs::path& folder,
                         const app::FolderLocks::Refusal& refusal) {
  using Kind = app::FolderLocks::Refusal::Kind;
  const std::string pid = refusal.pid ? " (PID " + *refusal.pid + ")" : "";
  switch (refusal.kind) {
    case Kind::instance_running:
      return "  ✗ Экземпляр '" + instance_id + "' запущен" + pid + ": остановите его и повторите";
    case Kind::store_in_use:
      return "  ✗ Папка " + common::log_safe(folder.string()) + " используется запущенным процессом" + pid +
             ": остановите его и повторите";
    case Kind::unchecked:
      break;
  }
  return "  ✗ Не удалось проверить, запущен ли экземпляр '" + instance_id + "': " +
         common::log_safe(refusal.file.string()) + ": " + common::log_safe(refusal.reason);
}

// Removes the instance's records (plain and encrypted), then their key through `folder`,
// the instance's folder held open (none: no key to remove). Everything before leaves records
// that open; a stop here prints the removal's line and ends with status 1.
void remove_records_and_key(Console& c, const std::string& instance_id, common::OpenFolder* folder) {
  try {
    c.instances.remove_records(instance_id);
  } catch (const fs::filesystem_error& e) {
    stop_removal(c.out, {e.path1(), e.code().message()});
  }
  if (folder) {
    if (auto failed = folder->remove_entry(settings::kKeySecretName)) {
      stop_removal(c.out, {folder->path() / settings::kKeySecretName, *failed});
    }
  }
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
  // A process that runs from the folder all the same (the instance, or a multi-user
  // process whose users' folder it also is) would go on writing into files about to be
  // removed, and a re-activated id would then run twice. Every lock file of the folder is
  // held from here until the folder is gone, a missing one made for the purpose, so no
  // start can slip in between. A link in the folder's place is not entered.
  // Only a plain name below CONFIG_DIR: never CONFIG_DIR itself or a place outside it.
  const bool own_folder = !instance_id.empty() && common::is_valid_instance_id(instance_id);
  const fs::path dir = own_folder ? common::config_dir() / instance_id : fs::path();
  std::optional<app::FolderLocks> locks;
  std::optional<common::OpenFolder> folder;
  if (own_folder) {
    // The folder is opened first (made when missing, so that its locks can be held), and its
    // lock files, its content and the records' key all go through that one open folder: a
    // folder or a link put in its place at any moment is never locked through, walked or
    // emptied. A look that fails is not taken for "no folder": nothing is removed.
    bool made = false;
    try {
      folder = common::OpenFolder::open(dir, common::OpenFolder::IfMissing::make, &made);
    } catch (const std::system_error& e) {
      stop_removal(out, {dir, e.code().message()});
    }
    if (folder) {
      auto taken = app::FolderLocks::take(*folder, app::is_users_folder_of(dir, instance_id));
      if (const auto* refusal = std::get_if<app::FolderLocks::Refusal>(&taken)) {
        if (made) (void)folder->close_and_remove();
        print_line(out, refusal_line(instance_id, dir, *refusal));
        throw app::SystemExit(1);
      }
      locks = std::move(std::get<app::FolderLocks>(taken));
    }
  }

  // The records go only once the rest of the folder is gone, and their key (which the
  // encrypted record needs to open) only after them: a removal that stops (or is stopped)
  // before that leaves records that open, and can be run again to its end.
  if (locks) {
    std::set<std::string> kept = locks->names();
    kept.insert(settings::kKeySecretName);
    if (auto left = folder->remove_content(kept)) stop_removal(out, *left, folder->count_content(kept, left->path));
    // The records belong to the folder at CONFIG_DIR/<id>: one moved away meanwhile keeps them.
    if (auto moved = folder->moved_from_path()) stop_removal(out, {dir, *moved});
  }
  // The records stay held until the folder is gone: a record written for the id meanwhile
  // (an activation, a re-configuration) waits, and is then written whole under a new key.
  std::optional<common::DirectoryLock> records_held;
  try {
    records_held = settings::hold_records();
  } catch (const std::exception& e) {
    stop_removal(out, {common::config_dir(), e.what()});
  }
  remove_records_and_key(c, instance_id, locks ? &*folder : nullptr);
  if (locks) {
    // The lock files last, still held as they go, then the folder, let go first.
    if (auto left = locks->remove_files_and_release(*folder)) stop_removal(out, *left);
    if (auto failed = folder->close_and_remove()) stop_removal(out, {dir, *failed});
  }
  print_line(out, "  ✓ Данные экземпляра удалены");
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
