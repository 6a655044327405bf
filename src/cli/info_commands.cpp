/*
 * Builds the information screens as strings and prints them. The screen builders take plain values
 * and return text, while the cmd_ functions fetch records and service states through
 * InstanceServices, hand them to a builder and write the result with a flush. The list goes
 * through InstanceRow, which settles the missing values before the table is laid out.
 * run_info_command is the entry: it makes the system's services and picks the command.
 */
#include "cli/info_commands.hpp"

#include <algorithm>

#include <array>
#include <initializer_list>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/screen.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace tavix::cli {
namespace {

using common::Json;
using service::ServiceState;

// The record's value under `key` as text, or `fallback` when the record has no such key.
std::string member_text(const Json& record, const char* key, std::string_view fallback) {
  // The null value that make_instance_row passes for an instance without a record ends here, so
  // all its texts become the fallback.
  if (!record.is_object()) return std::string(fallback);
  const auto it = record.find(key);
  // Only a missing key gives the fallback; a key that is present is shown with whatever value it
  // has, an empty one included.
  if (it == record.end()) return std::string(fallback);
  return common::json_to_text(*it);
}

// Called without a line it adds an empty one, which is how the screens make their spacing.
void add_line(std::string& screen, std::string_view line = {}) {
  screen += line;
  screen += '\n';
}

// The list does not own its strings' array. It stays valid because the groups are
// brace-initialized in a static table, which keeps the arrays alive as long as the table itself.
struct CommandGroup {
  const char* title;
  std::initializer_list<const char*> lines;
};

// The array's size has to match the number of groups written out: a spare element would have a
// null title, which cannot be turned into the string_view that add_line takes.
const std::array<CommandGroup, 5>& command_groups() {
  static const std::array<CommandGroup, 5> groups{{
      {"  Управление подключениями:",
       {"    --activate              Подключить новую базу 1С (мастер)",
        "    --deactivate {id}       Отключить базу и удалить конфигурацию",
        "    --reconfigure {id}      Изменить настройки подключения",
        "    --list                  Список всех подключений и статусов"}},
      {"  Управление службами:",
       {"    --start {id}            Запустить службу", "    --stop {id}             Остановить службу",
        "    --restart {id}          Перезапустить службу", "    --stop-all              Остановить все службы",
        "    --start-all             Запустить все остановленные службы",
        "    --restart-all           Перезапустить все работающие службы"}},
      {"  Обновление:", {"    --update                Загрузить последнюю версию и перезапустить"}},
      {"  Диагностика:",
       {"    --status {id}           Показать статус экземпляра",
        "    --test {id}             Проверить подключение к 1С"}},
      {"  Прочее:",
       {"    --install               Установка/обновление бинарного файла",
        "    --version               Показать версию", "    --commands              Показать эту справку"}},
  }};
  return groups;
}

}  // namespace

// These words carry no mark, since the table prints it separately. An unknown state leaves the
// switch and takes the service module's own text.
std::string list_status_label(ServiceState status) {
  switch (status) {
    case ServiceState::running:
      return "работает";
    case ServiceState::stopped:
      return "остановлен";
    case ServiceState::not_installed:
      return "не установлен";
    case ServiceState::paused:
      return "на паузе";
    case ServiceState::unknown:
      break;
  }
  return service::service_state_text(status);
}

// The screen has no word of its own for a paused service: it shows the state's text.
std::string status_screen_label(ServiceState status) {
  // Here the mark is part of the label, unlike in the list, and only running and stopped have one.
  switch (status) {
    case ServiceState::running:
      return "✓ работает";
    case ServiceState::stopped:
      return "✗ остановлен";
    case ServiceState::not_installed:
      return "не установлен";
    case ServiceState::paused:
    case ServiceState::unknown:
      break;
  }
  return service::service_state_text(status);
}

InstanceRow make_instance_row(const std::string& instance_id, const std::optional<Json>& record,
                              ServiceState status) {
  const Json none;
  const Json& data = record ? *record : none;
  return InstanceRow{instance_id, member_text(data, "display_name", "?"), member_text(data, "erp_type", "?"),
                     status};
}

std::string list_screen(const std::vector<InstanceRow>& rows) { return logo_screen() + list_body(rows); }

std::string list_body(const std::vector<InstanceRow>& rows) {
  std::string screen;
  // Without rows the hint stands alone: no rules, no table head and no version line.
  if (rows.empty()) {
    add_line(screen, "  Нет настроенных подключений.");
    add_line(screen, "  Выполните: tavix-mcp --activate");
    return screen;
  }
  add_line(screen, rule(kWideRule));
  add_line(screen, "  TAVIX — Подключения");
  add_line(screen, rule(kWideRule));
  add_line(screen);
  // The status labels' column is 12 wide as long as every label leaves a blank before
  // the ERP column; a longer label widens it for every row.
  std::size_t label_width = 12;
  for (const InstanceRow& row : rows) {
    // The extra one is the blank after the label. "остановлен" has 10 letters and needs 11, so the
    // width stays 12; "не установлен" has 13 and makes it 14. The length is not taken in bytes,
    // because a Cyrillic letter takes two in UTF-8.
    label_width = std::max(label_width, common::utf8_length(list_status_label(row.status)) + 1);
  }
  // The 2 added to the status column covers the mark and the blank that each row puts before its
  // label.
  add_line(screen, "  " + pad_right("#", 4) + pad_right("ID", 12) + pad_right("Имя", 24) +
                       pad_right("Статус", label_width + 2) + "ERP");
  // Each dash run is one shorter than its column and a blank makes up the rest: 3 + 1 for the 4 of
  // "#", 11 + 1 for the ID. With a label width of 14 the status column gets 15 dashes and a blank,
  // the 16 of its heading.
  add_line(screen, "  " + line_of("─", 3) + " " + line_of("─", 11) + " " + line_of("─", 23) + " " +
                       line_of("─", label_width + 1) + " " + line_of("─", 11));
  std::size_t number = 0;
  for (const InstanceRow& row : rows) {
    // Every state but running gets the cross, paused and unknown included.
    const char* mark = row.status == ServiceState::running ? "✓" : "✗";
    // The number is raised before it is printed, so rows count from 1. It is only the position in
    // this list; commands take the ID.
    add_line(screen, "  " + pad_right(std::to_string(++number), 4) + pad_right(row.instance_id, 12) +
                         pad_right(row.display_name, 24) + mark + " " +
                         pad_right(list_status_label(row.status), label_width) + row.erp_type);
  }
  add_line(screen);
  add_line(screen, std::string("  Версия: ") + build::kVersion);
  add_line(screen, rule(kWideRule));
  return screen;
}

std::string instance_not_found_line(std::string_view instance_id) {
  return "  ✗ Экземпляр '" + std::string(instance_id) + "' не найден";
}

std::string status_screen(std::string_view instance_id, const Json& record, ServiceState status) {
  std::string screen;
  add_line(screen, "  Экземпляр: " + std::string(instance_id));
  add_line(screen, "  Имя: " + member_text(record, "display_name", "?"));
  add_line(screen, "  Статус: " + status_screen_label(status));
  // The dots are added whatever the length, so a record without the key shows "?...".
  add_line(screen, "  Connection ID: " + common::utf8_prefix(member_text(record, "connection_id", "?"), 12) + "...");
  add_line(screen, "  ERP: " + member_text(record, "erp_type", "?"));
  // A record that names no mode is shown as "single", not as "?".
  add_line(screen, "  Режим: " + member_text(record, "user_mode", "single"));
  add_line(screen, std::string("  Версия: ") + build::kVersion);
  return screen;
}

std::string commands_screen() {
  std::string screen = logo_screen();
  add_line(screen, rule(kWideRule));
  add_line(screen, "  TAVIX MCP — Команды");
  add_line(screen, rule(kWideRule));
  add_line(screen);
  // Each group closes with an empty line, which also sets the last one apart from the version.
  for (const CommandGroup& group : command_groups()) {
    add_line(screen, group.title);
    for (const char* line : group.lines) add_line(screen, line);
    add_line(screen);
  }
  add_line(screen, std::string("  Версия: ") + build::kVersion);
  add_line(screen, rule(kWideRule));
  return screen;
}

std::string version_line() { return std::string("tavix-mcp v") + build::kVersion + "\n"; }

// Only formats what it is given; cmd_install supplies the folder and the address.
std::string install_screen(std::string_view config_dir, std::string_view activation_url) {
  std::string screen = logo_screen();
  add_line(screen, rule(kNarrowRule));
  add_line(screen, "  Установка");
  add_line(screen, rule(kNarrowRule));
  add_line(screen);
  add_line(screen, std::string("  ✓ Версия: ") + build::kVersion);
  add_line(screen, "  ✓ Директория данных: " + std::string(config_dir));
  add_line(screen, "  ✓ Сервис активации: " + std::string(activation_url));
  add_line(screen);
  add_line(screen, "  Для подключения базы 1С выполните:");
  add_line(screen, "    tavix-mcp --activate");
  add_line(screen);
  add_line(screen, rule(kNarrowRule));
  return screen;
}

// Presence is tested first, because reading an empty optional is undefined.
bool is_stored_record(const std::optional<Json>& record) {
  return record.has_value() && common::json_truthy(*record);
}

std::vector<InstanceRow> _list_instances(InstanceServices& services) {
  std::vector<InstanceRow> rows;
  for (const std::string& id : services.instance_ids()) {
    const std::optional<Json> record = services.load_record(id);
    // Set before the query, so that it remains when the query throws and one failing service does
    // not cost the operator the rest of the list. The record is loaded outside the try, so an
    // error there ends the whole listing.
    ServiceState status = ServiceState::not_installed;
    try {
      status = services.service_status(id);
    } catch (const std::exception& e) {
      common::get_logger("__main__").debug("service_status(" + id + ") failed: " + e.what());
    }
    // An id whose record came back empty still gets its row, with "?" for name and ERP.
    rows.push_back(make_instance_row(id, record, status));
  }
  return rows;
}

// The logo is written before the instances are queried, so it is already out if reading a record
// throws.
void cmd_list(InstanceServices& services, std::ostream& out) {
  print_logo(out);
  out << list_body(_list_instances(services)) << std::flush;
}

void cmd_status(InstanceServices& services, std::ostream& out, const std::string& instance_id) {
  const std::optional<Json> record = services.load_record(instance_id);
  // Returning here keeps the dereference of the record below valid, and no service is queried for
  // an id that is not stored.
  if (!is_stored_record(record)) {
    print_line(out, instance_not_found_line(instance_id));
    return;
  }
  // Unlike in the list, an exception from this query is not caught here and reaches the caller.
  const ServiceState status = services.service_status(instance_id);
  out << status_screen(instance_id, *record, status) << std::flush;
}

void cmd_commands(std::ostream& out) { out << commands_screen() << std::flush; }

void cmd_version(std::ostream& out) { out << version_line() << std::flush; }

void cmd_install(std::ostream& out) {
  out << install_screen(common::config_dir().string(), DEFAULT_ACTIVATION_URL) << std::flush;
}

void run_info_command(CommandContext& ctx, Command command, const std::string& instance_id) {
  // Made for every command, though only the list and the status use it.
  SystemInstanceServices services(ctx.platform);
  switch (command) {
    case Command::list:
      cmd_list(services, ctx.out);
      break;
    case Command::status:
      cmd_status(services, ctx.out, instance_id);
      break;
    case Command::commands:
      cmd_commands(ctx.out);
      break;
    case Command::version:
      cmd_version(ctx.out);
      break;
    case Command::install:
      cmd_install(ctx.out);
      break;
    // A command of another kind prints nothing here.
    default:
      break;
  }
}

}  // namespace tavix::cli
