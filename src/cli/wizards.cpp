/*
 * Runs the two console dialogues that create a connection record and change a stored one. Both ask
 * their questions in sequence, save the encrypted record once all answers are in, and only then
 * touch the service, since it has to read the new record. A return or an exception during the
 * questions therefore leaves the stored record as it was. Activation builds the record from the
 * connection token and lays the answers over it; reconfiguration edits the loaded record, so
 * fields it does not ask about survive.
 */
#include "cli/wizards.hpp"

#include <cmath>
#include <ostream>
#include <set>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "cli/cli.hpp"
#include "cli/connection_token.hpp"
#include "cli/console_input.hpp"
#include "cli/info_commands.hpp"
#include "cli/instance_admin.hpp"
#include "cli/onec_check.hpp"
#include "cli/screen.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "service/service_manager.hpp"
#include "settings/activation.hpp"
#include "settings/config.hpp"
#include "settings/encrypted_config.hpp"

namespace tavix::cli {

namespace {

using common::Json;
using settings::UserMode;

// Where _next_admin_port starts its search.
constexpr std::int64_t kFirstAdminPort = 8088;

// An exact comparison. The wizards lower the typed answer first, but a stored type kept by an
// empty answer is compared as it is.
bool valid_erp_type(const std::string& type) {
  for (const std::string& valid : VALID_ERP_TYPES) {
    if (type == valid) return true;
  }
  return false;
}

std::string valid_erp_types_text() {
  std::string text;
  for (const std::string& valid : VALID_ERP_TYPES) {
    if (!text.empty()) text += ", ";
    text += valid;
  }
  return text;
}

void print_user_mode_menu(std::ostream& out) {
  print_line(out, "  Режим пользователей:");
  print_line(out, "    [1] Без аутентификации (noauth) — для баз 1С без пользователей");
  print_line(out, "    [2] Один пользователь (single)");
  print_line(out, "    [3] Несколько пользователей (multi)");
}

// "1", "2", "3" as a user mode; nothing for any other answer.
std::optional<UserMode> user_mode_of_choice(const std::string& choice) {
  if (choice == "1") return UserMode::noauth;
  if (choice == "2") return UserMode::single;
  if (choice == "3") return UserMode::multi;
  return std::nullopt;
}

// The reverse of user_mode_of_choice, used to show the current mode as the default in the menu
// prompt.
std::string menu_number_of_mode(UserMode mode) {
  switch (mode) {
    case UserMode::noauth:
      return "1";
    case UserMode::single:
      return "2";
    case UserMode::multi:
      return "3";
  }
  return "2";
}

// The single-mode connection check with its lines; false when the operator then
// declines to go on.
bool connection_check_passes(Console& c, const std::string& url, const std::string& username,
                             const std::string& password, const std::string& service_root) {
  print_line(c.out, "  Проверка подключения к 1С...");
  // An empty result means success; otherwise it holds the reason. A failed check does not by
  // itself stop the wizard, as the operator may go on, for example while the server is down.
  std::optional<std::string> failure = check_onec_connection(url, username, password, service_root);
  if (!failure) {
    print_line(c.out, "  ✓ Подключение успешно");
    return true;
  }
  print_line(c.out, "  ✗ Не удалось подключиться: " + *failure);
  return c.input.yes("  Продолжить всё равно? [д/Н]: ");
}

// Whether a port value counts as set: not 0, null or anything else Python finds false.
bool port_is_set(const Json& port) { return common::json_truthy(port); }

// A stored port the console can listen on: its text, as the service-mode start hands it
// on, a whole number from 1 to 65535. Older set-ups stored ports unchecked; any other
// value counts as no port.
bool usable_stored_port(const Json& port) {
  // 0 and null are ruled out first. A stored 8090 is usable, whether a number or text, and 70000
  // is not, being above the range.
  if (!port_is_set(port)) return false;
  const std::optional<std::int64_t> number = common::parse_decimal(common::json_to_text(port));
  return number && settings::is_console_port(*number);
}

// The instance id of the new-instance wizard: "default" on an empty answer, asked
// again while it is one that would change what a path means.
std::string ask_instance_id(Console& c) {
  for (;;) {
    std::string id = c.input.answer("  ID экземпляра (например: buh, sklad, zup): ");
    // The default goes through the same validity check as a typed id.
    if (id.empty()) id = "default";
    if (common::is_valid_instance_id(id)) return id;
    print_line(c.out, instance_id_refused_line(id));
  }
}

bool instance_is_stored(const std::string& instance_id) {
  // A record may be stored encrypted or as a plain config file, and either one counts. An error
  // while looking for the plain file counts as not stored.
  if (settings::has_encrypted_config(instance_id)) return true;
  std::error_code ec;
  return std::filesystem::exists(settings::get_config_file(instance_id), ec);
}

// A service in `status` after its record was saved anew: a running one is restarted so
// that it reads the new record. False (nothing done) when it is not running.
bool restart_running_service(Console& c, const std::string& instance_id, service::ServiceState status) {
  // The result tells whether the service was running, not whether the restart worked: after a
  // failed restart it is still true, so the callers do not go on to start the service or report it
  // as stopped.
  if (status != service::ServiceState::running) return false;
  if (c.instances.restart_service(instance_id)) {
    print_line(c.out, "  ✓ Служба " + service::service_name(instance_id) + " перезапущена");
  }
  return true;
}

// Reconfiguration: a running service is restarted onto the new record, any other is started.
void bring_service_onto_record(Console& c, const std::string& instance_id, service::ServiceState status) {
  if (restart_running_service(c, instance_id, status)) return;
  // Paused services come here as well as stopped ones. A service that is not installed is
  // registered by cmd_reconfigure before this point. A failed start prints nothing.
  if (c.instances.start_service(instance_id, std::nullopt)) {
    print_line(c.out, "  ✓ Служба " + service::service_name(instance_id) + " запущена");
  }
}

// Activation over a stored id: a running service is restarted onto the new record; one the
// operator stopped or paused stays so, and the screen says that it was not started.
void restart_service_if_running(Console& c, const std::string& instance_id) {
  // Any status other than running or paused is reported as stopped.
  const service::ServiceState status = c.instances.service_status(instance_id);
  if (restart_running_service(c, instance_id, status)) return;
  print_line(c.out, "  ⊘ Служба " + service::service_name(instance_id) +
                        (status == service::ServiceState::paused ? " приостановлена" : " остановлена") +
                        ": не запускается");
}

}  // namespace

std::string instance_id_refused_line(std::string_view instance_id) {
  return "  ✗ Недопустимый ID экземпляра: " + std::string(instance_id);
}

// Tells a missing key from a null one: with fallback "?", a record without the key gives "?",
// while a null value gives an empty text. Numbers and other values come back as their text.
std::string record_text(const Json& record, const char* key, std::string_view fallback) {
  auto it = record.find(key);
  if (it == record.end()) return std::string(fallback);
  if (it->is_null()) return "";
  return common::json_to_text(*it);
}

// Reads a typed port by the rules of Python's int(): surrounding blanks, a sign and single
// underscores between digits are accepted, so "+8_088" gives 8088. Throws std::invalid_argument
// with a message for the operator on anything else; neither wizard catches it, so the dialogue
// ends with nothing saved.
std::int64_t parse_port_answer(std::string_view answer) {
  const std::string text = common::strip(answer);
  // Only builds the exception; the throw stands where it is used.
  const auto fail = [&text] { return std::invalid_argument("порт должен быть целым числом: '" + text + "'"); };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  bool negative = false;
  // The sign is accepted even though no negative port is valid: "-5" parses as -5 and then fails
  // with the range message instead of the "not a number" one.
  if (i < length && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t value = 0;
  bool digits = false;
  bool after_underscore = false;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves `i` past a whole character and gives a negative value for malformed UTF-8,
    // which the test below turns into a failure.
    U8_NEXT(s, i, length, c);
    // An underscore needs a digit before it and none of its kind directly ahead: "_80" and "8__0"
    // fail here, "80_" after the loop.
    if (c == '_' && digits && !after_underscore) {
      after_underscore = true;
      continue;
    }
    // Any decimal digit, as Python's int() reads them ("８０８０" too).
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) throw fail();
    const int digit = u_charDigitValue(c);
    // Tested before multiplying, as signed overflow is undefined. With 922337203685477580 read so
    // far, a 7 still fits and gives INT64_MAX, while an 8 throws.
    if (value > (INT64_MAX - digit) / 10) throw std::invalid_argument("слишком большой номер порта: '" + text + "'");
    value = value * 10 + digit;
    digits = true;
    after_underscore = false;
  }
  // Catches an empty answer and a lone sign, for which the loop never saw a digit.
  if (!digits || after_underscore) throw fail();
  const std::int64_t port = negative ? -value : value;
  if (!settings::is_console_port(port)) {
    throw std::invalid_argument("порт должен быть числом от 1 до 65535: '" + text + "'");
  }
  return port;
}

// Proposes the lowest port from 8088 up that no stored record names: with 8088, 8089 and 8091
// taken it gives 8090. Only the records are consulted, so another program may be listening on the
// result.
std::int64_t _next_admin_port(InstanceServices& instances) {
  std::set<std::int64_t> used;
  for (const std::string& id : instances.instance_ids()) {
    std::optional<Json> record = instances.load_record(id);
    if (!record || !record->is_object()) continue;
    auto it = record->find("admin_port");
    if (it == record->end()) continue;
    // Compared as numbers: a port stored as text blocks nothing.
    if (it->is_number_integer()) {
      used.insert(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
      double port = it->get<double>();
      // 8088.0 counts as 8088, while 8088.5 cannot equal any port and is left out. The magnitude
      // limit keeps the cast within the range of a 64-bit integer.
      if (std::floor(port) == port && std::fabs(port) < 9.0e18) used.insert(static_cast<std::int64_t>(port));
    }
  }
  std::int64_t port = kFirstAdminPort;
  while (used.count(port) != 0) ++port;
  return port;
}

// Creates the record for a new id or, after a yes, replaces the stored one completely: nothing of
// the old record is merged in.
void cmd_activate(Console& c) {
  std::ostream& out = c.out;
  print_logo(out);
  print_line(out, rule(kNarrowRule));
  print_line(out, "  TAVIX — Активация базы 1С");
  print_line(out, rule(kNarrowRule));
  print_line(out);

  // The list is there to help the operator pick an id; the numbers are not used for any choice.
  std::vector<InstanceRow> rows = _list_instances(c.instances);
  if (!rows.empty()) {
    print_line(out, "  Существующие подключения на этой машине:");
    print_line(out);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      print_line(out, "    " + std::to_string(i + 1) + ". " + rows[i].instance_id + " — " + rows[i].display_name);
    }
    print_line(out);
  }
  print_line(out);

  const std::string onec_url = c.input.answer("  URL базы 1С (например http://localhost/buh): ");
  if (onec_url.empty()) {
    print_line(out, "  ✗ URL обязателен");
    return;
  }

  print_line(out);
  std::string erp_type;
  for (;;) {
    // Asked until the answer is a known type. Reconfiguration, in contrast, ends on an unknown
    // one.
    erp_type = common::utf8_lower(c.input.answer("  Тип конфигурации 1С: "));
    if (valid_erp_type(erp_type)) break;
    print_line(out, "  ✗ Неверный тип. Допустимые: " + valid_erp_types_text());
  }
  print_line(out, "  ✓ Конфигурация принята");

  print_line(out);
  print_user_mode_menu(out);
  // An empty or unknown answer means single, without asking again.
  const UserMode user_mode = user_mode_of_choice(c.input.answer("  Выбор: ")).value_or(UserMode::single);
  print_line(out);

  std::string onec_username;
  std::string onec_password;
  // Only single mode keeps one user name and password in the record; the other modes store both
  // empty.
  if (user_mode == UserMode::single) {
    onec_username = c.input.answer("  Имя пользователя 1С: ");
    onec_password = c.input.secret("  Пароль 1С: ");
    // The root is asked only later, so the check addresses the usual "mcp".
    if (!connection_check_passes(c, onec_url, onec_username, onec_password, "mcp")) return;
  }

  print_line(out);
  // The id is settled before the display name because it serves as the default for it.
  const std::string instance_id = ask_instance_id(c);
  // Replacing a stored record would lose its relay credentials: only on a yes.
  if (instance_is_stored(instance_id) &&
      !c.input.yes("  ⚠ Экземпляр '" + instance_id + "' уже существует. Перезаписать? [д/Н]: ")) {
    return;
  }

  print_line(out);
  std::string display_name = c.input.answer("  Отображаемое имя подключения: ");
  if (display_name.empty()) display_name = instance_id;

  print_line(out);
  std::string service_root = c.input.answer("  Корневой URL HTTP-сервиса 1С [mcp]: ");
  if (service_root.empty()) service_root = "mcp";

  print_line(out);
  // 0 stands for no admin port and stays so in every mode but multi; the later tests rely on it.
  std::int64_t admin_port = 0;
  if (user_mode == UserMode::multi) {
    const std::int64_t proposal = _next_admin_port(c.instances);
    std::string answer = c.input.answer("  Порт Admin UI [" + std::to_string(proposal) + "]: ");
    // An unreadable answer throws here, before anything has been saved.
    admin_port = answer.empty() ? proposal : parse_port_answer(answer);
    print_line(out);
  }

  const bool keep_warm = c.input.yes("  Поддерживать сессию 1С активной? [д/Н]: ");
  print_line(out);

  // The connection record comes with the connection token of the cloud console.
  std::string token = c.input.secret("  Токен подключения (из облачной консоли): ");
  std::optional<settings::ActivationData> record = decode_connection_token(token, DEFAULT_ACTIVATION_URL);
  // The token is asked for last, so a wrong one costs the operator all the answers, but no record
  // is written.
  if (!record) {
    print_line(out, "  ✗ Неверный токен подключения");
    return;
  }
  // The id, type and name typed by the operator replace whatever the token's record carries in
  // these fields.
  record->instance_id = instance_id;
  record->erp_type = erp_type;
  record->display_name = display_name;

  // The remaining answers have no field set on the activation data here, so they are added to its
  // JSON form.
  Json stored = record->to_dict();
  stored["onec_url"] = onec_url;
  stored["onec_username"] = user_mode == UserMode::single ? onec_username : "";
  stored["onec_password"] = user_mode == UserMode::single ? onec_password : "";
  stored["onec_service_root"] = service_root;
  stored["user_mode"] = settings::user_mode_text(user_mode);
  stored["keep_warm"] = keep_warm;
  // The key is left out in the other modes, so _next_admin_port does not count this instance.
  if (user_mode == UserMode::multi && admin_port != 0) stored["admin_port"] = admin_port;
  // Must come before the service calls below, since a restarted or started service reads the
  // stored record.
  settings::save_encrypted_config(stored, instance_id);
  print_line(out, "  ✓ Конфигурация зашифрована");

  // Without service control the wizard ends with the record saved and no service registered.
  if (c.instances.service_control_available()) {
    // An existing service is only restarted if running; a new one is registered and then started.
    // If registration fails, neither line appears and no start is tried.
    if (c.instances.service_exists(instance_id)) {
      restart_service_if_running(c, instance_id);
    } else if (c.instances.register_service(instance_id, display_name)) {
      print_line(out, "  ✓ Служба " + service::service_name(instance_id) + " зарегистрирована (автозапуск при старте ОС)");
      if (c.instances.start_service(instance_id, std::nullopt)) print_line(out, "  ✓ Подключено");
    }
  }

  print_line(out);
  print_line(out, rule(kNarrowRule));
  print_line(out, "  Подключение: " + record->display_name_text());
  print_line(out, "  ID подключения: " + common::short_id(record->connection_id_text()));
  if (user_mode == UserMode::multi && admin_port != 0) {
    print_line(out, "  Admin UI: http://127.0.0.1:" + std::to_string(admin_port));
  }
  print_line(out, rule(kNarrowRule));
}

// Changes a stored record question by question. An empty answer keeps the value shown in brackets,
// and all changes are written together at the end.
void cmd_reconfigure(Console& c, const std::string& instance_id) {
  std::ostream& out = c.out;
  print_logo(out);
  std::optional<Json> loaded = c.instances.load_record(instance_id);
  if (!is_stored_record(loaded)) {
    print_line(out, instance_not_found_line(instance_id));
    return;
  }
  // The loaded record is edited in place, which preserves what the dialogue never asks about, such
  // as the connection id.
  Json record = std::move(*loaded);

  print_line(out, rule(kNarrowRule));
  print_line(out, "  TAVIX — Перенастройка: " + instance_id);
  print_line(out, rule(kNarrowRule));
  print_line(out, "  Подключение: " + record_text(record, "display_name", "?") + " (" +
                      common::short_id(record_text(record, "connection_id", "?")) + ")");
  print_line(out);

  const std::string current_url = record_text(record, "onec_url", "");
  std::string answer = c.input.answer("  URL базы 1С [" + (current_url.empty() ? "не задан" : current_url) + "]: ");
  const std::string onec_url = answer.empty() ? current_url : answer;
  // Reached with an empty text only if neither the record nor the answer has a URL.
  if (onec_url.empty()) {
    print_line(out, "  ✗ URL обязателен");
    return;
  }

  print_line(out);
  const std::string current_erp = record_text(record, "erp_type", "");
  print_line(out, "  Текущий тип конфигурации: " + (current_erp.empty() ? "не задан" : current_erp));
  print_line(out, "  Допустимые: " + valid_erp_types_text());
  answer = common::utf8_lower(c.input.answer("  Тип конфигурации 1С [" + current_erp + "]: "));
  const std::string erp_type = answer.empty() ? current_erp : answer;
  // An empty type is let through, so a record without one can stay that way. A stored type that is
  // not on the list is refused even when kept by an empty answer.
  if (!erp_type.empty() && !valid_erp_type(erp_type)) {
    print_line(out, "  ✗ Неверный тип. Допустимые: " + valid_erp_types_text());
    return;
  }

  print_line(out);
  print_user_mode_menu(out);
  // A stored text that names no mode is offered as single; an answer that names no mode
  // keeps the stored text as it is, whatever it names.
  const std::string stored_mode = record_text(record, "user_mode", "single");
  const std::optional<UserMode> current_mode = settings::parse_user_mode(stored_mode);
  answer = c.input.answer("  Выбор [" + menu_number_of_mode(current_mode.value_or(UserMode::single)) + "]: ");
  // With "multi" stored, an empty answer or "9" keeps multi and "1" gives noauth. With a stored
  // text that names no mode, an empty answer gives single, while "9" leaves `user_mode` empty and
  // the stored text goes back unchanged.
  std::optional<UserMode> user_mode =
      answer.empty() ? std::optional(current_mode.value_or(UserMode::single)) : user_mode_of_choice(answer);
  if (!user_mode) user_mode = current_mode;
  const std::string mode_text = user_mode ? settings::user_mode_text(*user_mode) : stored_mode;
  print_line(out);

  const std::string current_root = record_text(record, "onec_service_root", "mcp");
  std::string onec_username;
  std::string onec_password;
  // An empty `user_mode` compares unequal to single, so the questions are skipped and both
  // credentials are saved empty, as they are for noauth and multi.
  if (user_mode == UserMode::single) {
    const std::string current_user = record_text(record, "onec_username", "");
    answer = c.input.answer("  Имя пользователя 1С [" + (current_user.empty() ? "не задан" : current_user) + "]: ");
    onec_username = answer.empty() ? current_user : answer;
    if (onec_username.empty()) {
      print_line(out, "  ✗ Имя пользователя обязательно для режима single");
      return;
    }
    std::string password = c.input.secret("  Пароль 1С: ");
    // The password is not shown, so an empty answer has to mean "keep the stored one"; it cannot
    // be cleared here.
    onec_password = password.empty() ? record_text(record, "onec_password", "") : password;
    // The check addresses the service root the instance runs with today.
    if (!connection_check_passes(c, onec_url, onec_username, onec_password, current_root)) return;
    print_line(out);
  }

  answer = c.input.answer("  Корневой URL HTTP-сервиса 1С [" + current_root + "]: ");
  const std::string service_root = answer.empty() ? current_root : answer;
  print_line(out);

  const std::string current_name = record_text(record, "display_name", "");
  answer = c.input.answer("  Отображаемое имя [" + current_name + "]: ");
  const std::string display_name = answer.empty() ? current_name : answer;
  print_line(out);

  // Held as JSON so that a stored port goes back in the form it had, number or text.
  Json admin_port = 0;
  if (user_mode == UserMode::multi) {
    auto stored_port = record.find("admin_port");
    // A stored 8090 is offered again, while 70000 or a null is replaced by the next free port.
    admin_port = stored_port != record.end() && usable_stored_port(*stored_port) ? *stored_port
                                                                                 : Json(_next_admin_port(c.instances));
    answer = c.input.answer("  Порт Admin UI [" + common::json_to_text(admin_port) + "]: ");
    if (!answer.empty()) admin_port = parse_port_answer(answer);
  }

  record["onec_url"] = onec_url;
  record["erp_type"] = erp_type;
  record["user_mode"] = mode_text;
  record["onec_username"] = onec_username;
  record["onec_password"] = onec_password;
  record["onec_service_root"] = service_root;
  record["display_name"] = display_name;
  // Outside multi mode the variable is still 0 and the key is not touched, so a port stored
  // earlier stays in the record and is offered again on a return to multi.
  if (port_is_set(admin_port)) record["admin_port"] = admin_port;
  settings::save_encrypted_config(record, instance_id);
  print_line(out, "  ✓ Конфигурация обновлена (зашифрована)");

  if (c.instances.service_control_available()) {
    const std::string name = service::service_name(instance_id);
    // Asked after saving, so the steps below work from the present state and the service comes up
    // on the new record.
    const service::ServiceState status = c.instances.service_status(instance_id);
    // A missing service is registered under the new display name and then started. Unlike
    // activation, each failure here gets a line, and a failed start names the command to run by
    // hand.
    if (status == service::ServiceState::not_installed) {
      if (c.instances.register_service(instance_id, display_name)) {
        print_line(out, "  ✓ Служба " + name + " зарегистрирована");
        if (c.instances.start_service(instance_id, std::nullopt)) {
          print_line(out, "  ✓ Служба " + name + " запущена");
        } else {
          print_line(out, "  ✗ Не удалось запустить службу — запустите вручную: tavix-mcp --start " + instance_id);
        }
      } else {
        print_line(out, "  ✗ Не удалось зарегистрировать службу");
      }
    } else {
      // Unlike activation over a stored id, this also starts a service that was stopped or paused.
      bring_service_onto_record(c, instance_id, status);
    }
  }

  print_line(out);
  print_line(out, rule(kNarrowRule));
  print_line(out, "  Подключение: " + display_name);
  print_line(out, "  URL: " + onec_url);
  // Prints the text that was saved, which may name no known mode if the stored one was kept.
  print_line(out, "  Режим: " + mode_text);
  print_line(out, "  ERP: " + erp_type);
  if (user_mode == UserMode::multi && port_is_set(admin_port)) {
    print_line(out, "  Admin UI: http://127.0.0.1:" + common::json_to_text(admin_port));
  }
  print_line(out, rule(kNarrowRule));
}

}  // namespace tavix::cli
