#include "app/tunnel_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <iostream>

#include "admin/admin_server.hpp"
#include "app/instance_lock.hpp"
#include "build_config.hpp"
#include "common/event_loop.hpp"
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "common/open_files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "settings/activation.hpp"
#include "settings/config.hpp"
#include "settings/pool_cache.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::app {

namespace asio = boost::asio;
using common::Awaitable;
using common::Json;
using tunnel::Pool;
using tunnel::TunnelClient;
using tunnel::TunnelClientArgs;

const char* const LOGO =
    "\n"
    "    ████████╗ █████╗ ██╗   ██╗██╗██╗  ██╗\n"
    "    ╚══██╔══╝██╔══██╗██║   ██║██║╚██╗██╔╝\n"
    "       ██║   ███████║██║   ██║██║ ╚███╔╝ \n"
    "       ██║   ██╔══██║╚██╗ ██╔╝██║ ██╔██╗ \n"
    "       ██║   ██║  ██║ ╚████╔╝ ██║██╔╝ ██╗\n"
    "       ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝╚═╝  ╚═╝\n"
    "    \n"
    "                    1C  ←→  MCP\n";

namespace {

common::Logger& logger() { return common::get_logger("main"); }

// One printed row; flushed at once so that wrappers reading a pipe see it.
void say(const std::string& line = "") {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const std::string kRule(60, '=');

void print_settings_help() {
  say("\nОбязательные переменные окружения:");
  say("  MCP_ONEC_URL - URL базы 1С");
  say("  MCP_ACTIVATION_URL - URL сервиса активации");
  say("  (MCP_TUNNEL_URL опционален: явный escape-hatch для оператора)");
  say("\nДля noauth режима (анонимный доступ):");
  say("  MCP_USER_MODE=noauth - Для баз 1С без пользователей");
  say("\nДля single режима (по умолчанию):");
  say("  MCP_ONEC_USERNAME - Имя пользователя 1С");
  say("  MCP_ONEC_PASSWORD - Пароль пользователя 1С");
  say("\nДля multi режима:");
  say("  MCP_USER_MODE=multi - Включить режим нескольких пользователей");
  say("  MCP_ADMIN_PORT - Порт для Admin UI (по умолчанию: 8088)");
  say("                   ВАЖНО: Каждый instance_id должен использовать уникальный порт!");
  say("\nОпциональные:");
  say("  MCP_INSTANCE_ID - Уникальный ID для поддержки нескольких баз (по умолчанию: 'default')");
  say("  MCP_DISPLAY_NAME - Отображаемое имя подключения");
  say("  MCP_ONEC_SERVICE_ROOT - Корневой URL HTTP-сервиса в 1С (по умолчанию: mcp)");
}

std::string tunnel_url_override() { return common::get_env("MCP_TUNNEL_URL").value_or(""); }

void print_no_users_block(const std::string& instance_display, int admin_port) {
  say();
  say(kRule);
  say("  ВНИМАНИЕ: Multi-user режим");
  say(kRule);
  say("  Экземпляр: " + instance_display);
  say("  Не настроено ни одного пользователя!");
  say("  Откройте Admin UI: http://127.0.0.1:" + std::to_string(admin_port));
  say("  для добавления пользователей.");
  say(kRule);
  say();
  say("Запуск Admin UI для настройки пользователей...");
}

// Serves the console until its task is cancelled. A port that cannot be bound ends the
// task with AdminBindError (the server has reported why); the start-up then ends the
// instance in order with status 1: an instance does not run on without its console.
Awaitable<void> serve_console(std::shared_ptr<admin::AdminServer> server) {
  // Yield first: the task starts when the start-up next waits, not inside the spawn.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await server->start();
}

// The admin console of a multi-user instance, started as a task of this loop; it first
// runs when the start-up next waits. Errors of the console's construction pass on.
common::Task start_admin_console(const asio::any_io_executor& executor, const settings::Config& config) {
  auto server = std::make_shared<admin::AdminServer>(config);
  common::Task task = common::Task::spawn(executor, serve_console(server));
  logger().info("Admin UI для instance_id=" + config.instance_id + " запущен на http://127.0.0.1:" +
                std::to_string(config.admin_port));
  return task;
}

// Waits until the console task ends; its cancellation counts as an end. A console that
// could not bind its port ends the start-up with status 1 (already reported).
Awaitable<void> wait_for_admin_task(const common::Task& admin_task) {
  std::exception_ptr failure;
  try {
    co_await admin_task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || common::is_cancellation(failure)) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const admin::AdminBindError&) {
    throw SystemExit(1);
  }
}

// Cancels the console task and waits for it to end: its connections closed, its address
// file removed. Nothing to do without one.
Awaitable<void> stop_admin_task(common::Task& admin_task) {
  if (!admin_task.valid()) co_return;
  admin_task.cancel();
  co_await wait_for_admin_task(admin_task);
}

// An absent or empty value sends no header; any other must be visible ASCII text.
bool usable_in_header(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.empty() || common::is_visible_ascii(text);
}

}  // namespace

void print_logo() {
  std::string text = std::string(LOGO) + "\n" + std::string(20, ' ') + "v" + build::kVersion + "\n";
  say(text);
}

void setup_logging(const std::string& level) {
  if (common::logging_configured()) return;
  common::root_logger().set_level(common::level_from_name(level));
  common::root_logger().add_handler(common::make_stream_handler(stdout));
}

namespace {

// What the start-up has gathered by the time it runs the tunnel.
struct StartUp {
  settings::Config config;
  std::string instance_display;
  std::vector<std::string> user_ids;  // multi mode: the active users
  common::Task admin_task;            // multi mode: the console
};

// The settings; a settings error is printed with the help list and ends the start-up.
settings::Config read_settings() {
  try {
    return settings::get_config();
  } catch (const std::exception& e) {
    say(std::string("Ошибка конфигурации: ") + e.what());
    print_settings_help();
    throw SystemExit(1);
  }
}

// Multi mode: the instance's users and its console task. True when there are active
// users to serve; false when there are none, after the console has served until the
// process was stopped (or the console ended) and has been stopped in order.
Awaitable<bool> start_multi_user(StartUp& up) {
  auto& store = users::get_user_store(up.config.instance_id);
  up.user_ids = store.get_user_ids(true);
  if (up.user_ids.empty()) {
    print_no_users_block(up.instance_display, up.config.admin_port);
  } else {
    say();
    say("Multi-user режим (экземпляр: " + up.instance_display + "): загружено " + std::to_string(up.user_ids.size()) +
        " пользователей");
  }
  up.admin_task = start_admin_console(co_await asio::this_coro::executor, up.config);
  if (!up.user_ids.empty()) co_return true;
  say();
  say("Ожидание добавления пользователей через Admin UI...");
  say("После добавления пользователей перезапустите сервис.");
  say("Нажмите Ctrl+C для остановки.");
  say();
  // Only the console serves until it ends or the process is stopped: no record, no
  // tunnel, no summary, no closing line.
  co_await wait_for_admin_task(up.admin_task);
  // A stop signal ended the wait: the console stops in order before the start-up returns.
  co_await asio::this_coro::reset_cancellation_state();
  co_await stop_admin_task(up.admin_task);
  co_return false;
}

// The tunnel client's arguments from the stored record and the relay URL pool; nullopt
// (after its ERROR line) when the tunnel cannot be set up.
std::optional<TunnelClientArgs> tunnel_arguments(const StartUp& up) {
  const settings::Config& config = up.config;
  auto record = settings::load_saved_config(config.instance_id);
  if (!record) {
    logger().error("Сохранённая конфигурация подключения не найдена для экземпляра: " + config.instance_id +
                   "\n  Невозможно установить туннель без данных подключения.");
    return std::nullopt;
  }

  // The token and the connection id go into the headers of every upgrade request.
  for (const auto& [name, value] : {std::pair<const char*, const Json*>{"token", &record->token},
                                    std::pair<const char*, const Json*>{"connection_id", &record->connection_id}}) {
    if (!usable_in_header(*value)) {
      logger().error(std::string("Недопустимое значение ") + name +
                     " в сохранённой конфигурации подключения: допустимы только видимые символы ASCII.\n"
                     "  Перевыполните: tavix-mcp --activate");
      return std::nullopt;
    }
  }

  Pool pool;
  Json record_pool = record->tunnel_pool_list();
  if (record_pool.is_array()) pool.assign(record_pool.begin(), record_pool.end());
  if (pool.empty()) {
    Json cached = settings::load_tunnel_pool_cache(config.instance_id);
    if (cached.is_array() && !cached.empty()) {
      logger().warning("Activation вернул пустой tunnel_pool; используем кешированный пул (" +
                       std::to_string(cached.size()) + " туннелей) из tunnel_pool_cache_" + config.instance_id +
                       ".json");
      pool.assign(cached.begin(), cached.end());
    }
  }
  std::string fallback_url;
  if (!pool.empty() && pool.front().is_object() && pool.front().contains("url") && pool.front()["url"].is_string()) {
    fallback_url = pool.front()["url"].get<std::string>();
  }
  const std::string override_url = tunnel_url_override();
  if (pool.empty() && override_url.empty()) {
    logger().error(
        "Не удалось получить tunnel_pool ни от Activation, ни из кеша, и MCP_TUNNEL_URL не задан. Невозможно "
        "установить туннель.\n"
        "  Проверьте доступность сервиса активации: " +
        common::url_without_userinfo(config.activation_url) +
        "\n"
        "  Перевыполните: tavix-mcp --activate (когда Activation станет доступен)\n"
        "  Либо задайте MCP_TUNNEL_URL=wss://... как явный escape-hatch.");
    return std::nullopt;
  }

  say();
  say(kRule);
  say("  1C MCP Клиент - Запущен (Туннельный режим)");
  say(kRule);
  say("  Режим пользователей: " + settings::user_mode_text(config.user_mode));
  if (config.user_mode == settings::UserMode::noauth) {
    say("  Аутентификация: анонимный доступ (без учётных данных)");
  } else if (config.user_mode == settings::UserMode::multi) {
    say("  Пользователей: " + std::to_string(up.user_ids.size()));
    say("  Admin UI: http://127.0.0.1:" + std::to_string(config.admin_port));
  }
  say("  ID экземпляра: " + up.instance_display);
  say("  URL 1С: " + common::url_without_userinfo(config.onec_url));
  if (!pool.empty()) {
    say("  Туннель: pool из Activation (" + std::to_string(pool.size()) + " URL, выбор при подключении)");
  } else {
    say("  Туннель: " + common::url_without_userinfo(override_url) + " (MCP_TUNNEL_URL override)");
  }
  say("  Подключение: " + record->display_name_text());
  say("  ID подключения: " + common::utf8_prefix(record->connection_id_text(), 8) + "...");
  say("  Тип ERP: " + record->erp_type_text());
  say(kRule);
  say("  Клиент подключается ИСХОДЯЩИМ соединением к middleware");
  say("  (проброс портов не требуется)");
  say("  WebSocket ping/pong автоматически поддерживает соединение");
  say("  Нажмите Ctrl+C для остановки");
  say(kRule);
  say();

  TunnelClientArgs args;
  args.config = config;
  args.tunnel_url = fallback_url.empty() ? override_url : fallback_url;
  args.tunnel_token = record->token_text();
  args.connection_id = record->connection_id_text();
  args.connection_secret = record->connection_secret_text();
  args.pool = pool;
  args.fallback_url = fallback_url;
  args.activation_url = record->activation_url_text();
  return args;
}

// Waits for the client's run. With a console, a console task that ends meanwhile (its
// port could not be bound) ends the run as well; the close step then reports it.
Awaitable<void> run_client(TunnelClient& client, const common::Task& admin_task) {
  if (!admin_task.valid()) {
    co_await client.run();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto [order, run_error, console_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, client.run(), asio::deferred),
                                                       asio::co_spawn(executor, admin_task.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The console task's own error surfaces where the close step waits for it; a run that
  // its end (or a stop) cut short comes back as a cancellation.
  (void)order;
  (void)console_error;
  if (run_error) std::rethrow_exception(run_error);
}

// The tunnel client's whole life: run until it ends or is stopped, then the close step
// (client stopped, console stopped, closing line). Throws SystemExit(1) when the run
// could not reach the 1C base.
Awaitable<void> run_tunnel(StartUp& up, TunnelClientArgs args) {
  auto client = std::make_shared<TunnelClient>(co_await asio::this_coro::executor, std::move(args));
  std::exception_ptr run_error;
  bool onec_check_failed = false;
  try {
    co_await run_client(*client, up.admin_task);
    // run returns on its own only when the first 1C check failed (running is still
    // set then) or after a stop; nothing was served in the first case.
    onec_check_failed = client->running();
  } catch (...) {
    run_error = std::current_exception();
  }
  if (common::is_cancellation(run_error)) {
    // A stop signal (or the console's end): the close step below still runs.
    run_error = nullptr;
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_await client->stop();
  co_await stop_admin_task(up.admin_task);
  logger().info("Завершение работы выполнено");
  if (run_error) std::rethrow_exception(run_error);
  // An instance that could not reach its 1C base did not do its job: status 1, so that
  // service wrappers and operators see the failure.
  if (onec_check_failed) throw SystemExit(1);
}

}  // namespace

Awaitable<void> main() {
  print_logo();
  StartUp up;
  up.config = read_settings();
  setup_logging(up.config.log_level);
  // One process per instance: nothing of the instance is opened before its lock is held.
  hold_instance_lock(up.config.instance_id);
  // The users' store is shared by every id of one safe form, under any configuration
  // folder: it is locked before it is opened, tidied or written.
  if (up.config.user_mode == settings::UserMode::multi) hold_store_lock(up.config.instance_id);
  // Every user's 1C connections, the relay and the console share the descriptors.
  const std::size_t open_files = common::raise_open_file_limit();
  logger().debug("Лимит открытых файлов: " + std::to_string(open_files) + ", соединений с 1С не более " +
                 std::to_string(common::onec_connection_limit(open_files)));
  up.instance_display = up.config.instance_id == "default" ? "по умолчанию" : up.config.instance_id;

  if (up.config.user_mode == settings::UserMode::multi && !co_await start_multi_user(up)) co_return;

  std::optional<TunnelClientArgs> args = tunnel_arguments(up);
  if (!args) {
    // A fatal start-up error (logged): the console, when there is one, stops in order.
    co_await stop_admin_task(up.admin_task);
    throw SystemExit(1);
  }
  co_await run_tunnel(up, std::move(*args));
}

int run() {
  // A hang-up stops the connector in order, like SIGTERM (SIGPIPE is ignored by the
  // command line for the whole process).
  try {
    common::run_until_stopped(main(), [] { logger().info("Получен сигнал завершения..."); });
    return 0;
  } catch (const SystemExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    if (common::is_cancellation(std::current_exception())) return 0;
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace tavix::app
