// The connection test (--test ID) and the removal of an instance (--deactivate ID).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/system_exit.hpp"
#include "cli/console_input.hpp"
#include "cli/info_commands.hpp"
#include "cli/instance_admin.hpp"
#include "cli/onec_check.hpp"
#include "cli/screen.hpp"
#include "cli/wizards.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::cli {

namespace {

namespace fs = std::filesystem;
using common::Json;

// What a removal that stopped left: the first path that could not be removed, the
// system's word for why, and how many more entries stay in the folder (lock files aside).
struct Leftover {
  fs::path path;
  std::string reason;
  std::size_t more = 0;
};

// Removes everything below `dir` but the lock files `locks` holds, in name order, each
// folder's content before the folder; stops at the first entry that cannot be removed (or
// listed) and gives it back. Symbolic links are removed themselves, never followed.
std::optional<Leftover> remove_below(const fs::path& dir, const app::FolderLocks& locks) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Leftover{dir, ec.message()};
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (locks.holds(entry)) continue;
    if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
      if (auto left = remove_below(entry, locks)) return left;
    }
    fs::remove(entry, ec);
    if (ec) return Leftover{entry, ec.message()};
  }
  return std::nullopt;
}

// Entries below `dir` (links not followed) besides the lock files `locks` holds, `left`
// and the folders that hold `left`.
std::size_t entries_besides(const fs::path& dir, const fs::path& left, const app::FolderLocks& locks) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (locks.holds(entry)) continue;
    // `left` itself, or a folder on its way, is not counted.
    if (std::mismatch(entry.begin(), entry.end(), left.begin(), left.end()).first != entry.end()) ++count;
    std::error_code type_ec;
    if (fs::symlink_status(entry, type_ec).type() == fs::file_type::directory) {
      count += entries_besides(entry, left, locks);
    }
  }
  return count;
}

// The line of a removal that stopped with `left`.
std::string leftover_line(const Leftover& left) {
  std::string line = "  ✗ Не удалось удалить " + common::log_safe(left.path.string()) + ": " +
                     common::log_safe(left.reason);
  if (left.more > 0) line += " (осталось ещё: " + std::to_string(left.more) + ")";
  return line;
}

[[noreturn]] void stop_removal(std::ostream& out, const Leftover& left) {
  print_line(out, leftover_line(left));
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
  if (own_folder) {
    std::error_code ec;
    const auto type = fs::symlink_status(dir, ec).type();
    const bool made = type == fs::file_type::not_found && fs::create_directory(dir, ec);
    if (type == fs::file_type::directory || made) {
      auto taken = app::FolderLocks::take(dir, app::is_users_folder_of(dir, instance_id));
      if (const auto* refusal = std::get_if<app::FolderLocks::Refusal>(&taken)) {
        if (made) fs::remove(dir, ec);
        print_line(out, refusal_line(instance_id, dir, *refusal));
        throw app::SystemExit(1);
      }
      locks = std::move(std::get<app::FolderLocks>(taken));
    }
  }

  // The records go only once the rest of the folder is gone: a removal that stops (or is
  // stopped) before that can be run again to its end.
  if (locks) {
    if (auto left = remove_below(dir, *locks)) {
      left->more = entries_besides(dir, left->path, *locks);
      stop_removal(out, *left);
    }
  }
  c.instances.remove_records(instance_id);
  if (locks) {
    // The lock files last, still held as they go.
    if (auto left = locks->remove_files_and_release()) stop_removal(out, {left->first, left->second});
    std::error_code ec;
    fs::remove(dir, ec);
    if (ec) stop_removal(out, {dir, ec.message()});
  }
  print_line(out, "  ✓ Данные экземпляра удалены");
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
