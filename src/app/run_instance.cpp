#include "app/run_instance.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "app/instance_lock.hpp"
#include "app/instance_log.hpp"
#include "app/instance_record.hpp"
#include "app/legacy_env.hpp"
#include "app/tunnel_mode.hpp"
#include "build_config.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "settings/encrypted_config.hpp"
#include "settings/user_mode.hpp"

namespace tavix::app {

using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("__main__"); }

// A key the record lacks or holds as an empty value (null, "", 0, false, [] or {}).
bool lacks(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() || !common::json_truthy(*it);
}

// The record's value as text, or `fallback` when the key is absent.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : common::json_to_text(*it);
}

// The legacy variables and the record keys they fill, in this order.
const std::pair<const char*, const char*> kLegacyKeys[] = {
    {"MCP_ONEC_URL", "onec_url"},
    {"MCP_ONEC_USERNAME", "onec_username"},
    {"MCP_ONEC_PASSWORD", "onec_password"},
    {"MCP_ONEC_SERVICE_ROOT", "onec_service_root"},
    {"MCP_ERP_TYPE", "erp_type"},
    {"MCP_USER_MODE", "user_mode"},
};

void export_variable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

[[noreturn]] void refuse(const std::string& message) {
  logger().error(message);
  throw SystemExit(1);
}

}  // namespace

Json prepare_instance_start(const common::InstanceId& instance_id, common::Platform& platform) {
  // Nothing is made in the instance's folder before its lock is held: a start refused
  // there (another process runs the instance, or a removal of its folder holds the lock)
  // leaves the folder as it found it, its lines on standard output and in a log file
  // only where one is there already.
  PendingInstanceLog log(instance_id.str());
  logger().info("Запуск экземпляра: " + instance_id.str());
  // One process per instance: its record, store, audit log and console stay untouched
  // when another process runs it already.
  try {
    hold_instance_lock(instance_id.str());
  } catch (const SystemExit&) {
    log.refused();
    throw;
  }
  log.open();

  auto loaded = _load_instance_config(instance_id);
  if (!loaded || loaded->empty()) refuse("Конфигурация не найдена для экземпляра: " + instance_id.str());
  Json record = std::move(*loaded);

  if (lacks(record, "onec_url")) {
    logger().info("URL 1С отсутствует в конфигурации — поиск .env файла для миграции...");
    auto legacy = _discover_env_file(instance_id.str(), platform);
    if (!legacy) refuse("Отсутствует URL 1С в конфигурации и не найден .env файл. Выполните: tavix-mcp --reconfigure " + instance_id.str());
    for (const auto& [variable, key] : kLegacyKeys) {
      auto found = legacy->find(variable);
      if (found != legacy->end() && lacks(record, key)) record[key] = found->second;
    }
    settings::save_encrypted_config(record, instance_id);
    logger().info("Конфигурация обновлена (миграция из .env)");
  }

  // The stored mode goes on to the settings as it is stored: they judge a text that names no mode.
  const std::string mode_text = text_or(record, "user_mode", "single");
  if (settings::parse_user_mode(mode_text) == settings::UserMode::single && lacks(record, "onec_username")) {
    refuse("Отсутствуют учётные данные 1С (onec_username/onec_password). Выполните: tavix-mcp --reconfigure " + instance_id.str());
  }

  export_variable("MCP_ONEC_URL", text_or(record, "onec_url", ""));
  export_variable("MCP_ERP_TYPE", text_or(record, "erp_type", ""));
  export_variable("MCP_INSTANCE_ID", instance_id.str());
  export_variable("MCP_USER_MODE", mode_text);
  export_variable("MCP_ACTIVATION_URL", text_or(record, "activation_url", build::kControlServiceUrl));
  export_variable("MCP_ONEC_SERVICE_ROOT", text_or(record, "onec_service_root", "mcp"));
  if (!lacks(record, "admin_port")) export_variable("MCP_ADMIN_PORT", text_or(record, "admin_port", ""));
  if (!lacks(record, "onec_username")) export_variable("MCP_ONEC_USERNAME", text_or(record, "onec_username", ""));
  if (!lacks(record, "onec_password")) export_variable("MCP_ONEC_PASSWORD", text_or(record, "onec_password", ""));
  return record;
}

common::Awaitable<void> cmd_run_instance(std::string instance_id, common::Platform& platform) {
  prepare_instance_start(instance_id, platform);
  co_await main();
}

}  // namespace tavix::app
