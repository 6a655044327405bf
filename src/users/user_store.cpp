#include "users/user_store.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "users/stored_time.hpp"

namespace tavix::users {

namespace fs = std::filesystem;
using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("user_store"); }

std::mutex g_base_dir_mutex;
std::optional<fs::path> g_base_dir;

const Json& member(const Json& data, const char* key) {
  if (!data.contains(key)) throw std::invalid_argument(std::string("отсутствует обязательное поле '") + key + "'");
  return data[key];
}

std::string required_text(const Json& data, const char* key) {
  const Json& value = member(data, key);
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("поле '") + key + "' должно быть строкой, а не " +
                                common::python_type_name(value));
  }
  return value.get<std::string>();
}

// A time member: absent gives `absent`, null stays null, a text is kept; anything else is refused.
std::optional<std::string> optional_text(const Json& data, const char* key, std::optional<std::string> absent) {
  if (!data.contains(key)) return absent;
  const Json& value = data[key];
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("поле '") + key + "' должно быть строкой или null, а не " +
                                common::python_type_name(value));
  }
  return value.get<std::string>();
}

// "user_config.json.broken-20261217T041500Z" beside the users file; a free name.
fs::path broken_copy_path(const fs::path& file, double unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path base = file;
  base += std::string(".broken-") + stamp;
  fs::path candidate = base;
  for (int n = 1; fs::exists(candidate); ++n) {
    candidate = base;
    candidate += "." + std::to_string(n);
  }
  return candidate;
}

// Where get_user_store takes its stores from: the process registry unless a test replaced it.
UserStore& registry_store(const std::string& instance_id) {
  static std::map<std::string, std::unique_ptr<UserStore>> stores;
  auto found = stores.find(instance_id);
  if (found != stores.end()) return *found->second;
  auto store = std::make_unique<UserStore>(instance_id);
  store->load();
  UserStore& kept = *stores.emplace(instance_id, std::move(store)).first->second;
  logger().debug("Создан UserStore для instance_id=" + instance_id);
  return kept;
}

UserStoreProvider& provider() {
  static UserStoreProvider p = registry_store;
  return p;
}

}  // namespace

const fs::path& config_base_dir() {
  std::lock_guard lock(g_base_dir_mutex);
  if (!g_base_dir) g_base_dir = common::home_dir() / ".mcp-client";
  return *g_base_dir;
}

void reset_config_base_dir_for_tests() {
  std::lock_guard lock(g_base_dir_mutex);
  g_base_dir.reset();
}

fs::path get_instance_dir(const std::string& instance_id) {
  std::string safe = common::safe_id(instance_id);
  return safe.empty() ? config_base_dir() : config_base_dir() / safe;
}

fs::path get_user_config_file(const std::string& instance_id) {
  return get_instance_dir(instance_id) / "user_config.json";
}

fs::path get_credentials_dir(const std::string& instance_id) { return get_instance_dir(instance_id) / "credentials"; }

std::string generate_user_id() { return common::random_token_hex(16); }

Json User::to_dict() const {
  Json out = Json::object();
  out["user_id"] = user_id;
  out["display_name"] = display_name;
  out["onec_username"] = onec_username;
  out["created_at"] = created_at ? Json(*created_at) : Json(nullptr);
  out["last_used_at"] = last_used_at ? Json(*last_used_at) : Json(nullptr);
  out["is_active"] = is_active ? Json(*is_active) : Json(nullptr);
  return out;
}

User User::from_dict(const Json& data, const std::string& now) {
  if (!data.is_object()) {
    throw std::invalid_argument("запись пользователя должна быть объектом, а не " + common::python_type_name(data));
  }
  User user;
  user.user_id = required_text(data, "user_id");
  user.display_name = required_text(data, "display_name");
  user.onec_username = required_text(data, "onec_username");
  user.created_at = optional_text(data, "created_at", now);
  user.last_used_at = optional_text(data, "last_used_at", std::nullopt);
  if (data.contains("is_active")) {
    const Json& active = data["is_active"];
    if (active.is_null()) {
      user.is_active = std::nullopt;
    } else if (active.is_boolean()) {
      user.is_active = active.get<bool>();
    } else {
      throw std::invalid_argument("поле 'is_active' должно быть true, false или null, а не " +
                                  common::python_type_name(active));
    }
  }
  return user;
}

UserStore::UserStore(std::string id, std::optional<fs::path> file, std::optional<fs::path> credential_dir,
                     UserStoreDeps deps)
    : instance_id(std::move(id)),
      config_file(file ? *file : get_user_config_file(instance_id)),
      _credential_store(credential_dir ? *credential_dir : get_credentials_dir(instance_id), deps.credentials),
      deps_(std::move(deps)) {
  logger().debug("UserStore инициализирован для instance_id=" + instance_id);
  logger().debug("  Config: " + config_file.string());
  logger().debug("  Credentials: " + _credential_store.data_dir.string());
}

std::string UserStore::now() const { return local_iso_time(deps_.clock.wall()); }

void UserStore::_ensure_dir() {
  fs::path dir = config_file.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
}

void UserStore::_init_credential_store() {
  if (_credential_store._initialized) return;
  if (_credential_store.initialize()) {
    logger().info("Создано новое хранилище учётных данных для instance_id=" + instance_id);
  }
}

bool UserStore::load() {
  _init_credential_store();
  _users.clear();
  std::error_code ec;
  bool exists = fs::exists(config_file, ec);
  if (!exists && !ec) {
    logger().info("Файл конфигурации пользователей не найден: " + config_file.string());
    _loaded = true;
    return true;
  }
  try {
    if (ec) throw std::system_error(ec, "cannot access " + config_file.string());
    Json data = common::parse_json(common::read_file(config_file), /*refuse_bom=*/true);
    if (!data.is_object()) throw std::invalid_argument("файл должен содержать объект JSON");
    const std::string loaded_at = now();
    if (data.contains("users")) {
      const Json& list = data["users"];
      if (!list.is_array()) throw std::invalid_argument("'users' должен быть списком, а не " + common::python_type_name(list));
      for (const Json& entry : list) {
        auto user = std::make_unique<User>(User::from_dict(entry, loaded_at));
        auto same = find(user->user_id);
        if (same != _users.end()) {
          *same = std::move(user);
        } else {
          _users.push_back(std::move(user));
        }
      }
    }
    logger().info("Загружено " + std::to_string(_users.size()) + " пользователей для instance_id=" + instance_id);
    _loaded = true;
    return true;
  } catch (const std::exception& e) {
    logger().error("Ошибка загрузки пользователей: " + common::log_safe(e.what()));
    _users.clear();
    _loaded = true;
    damaged_file_ = true;
    return false;
  }
}

void UserStore::keep_damaged_file() {
  if (!damaged_file_) return;
  std::error_code ec;
  if (fs::exists(config_file, ec) || ec) {
    fs::path copy = broken_copy_path(config_file, deps_.clock.wall());
    write(copy, common::read_file(config_file));
    logger().error("Повреждённый файл пользователей сохранён как " + copy.string() +
                   " и будет заменён списком пользователей из памяти");
  }
  damaged_file_ = false;
}

void UserStore::write(const fs::path& path, std::string_view data) const {
  if (deps_.write_file) {
    deps_.write_file(path, data);
  } else {
    common::write_private_file(path, data);
  }
}

void UserStore::save_or_throw(bool log_now) {
  try {
    _ensure_dir();
    keep_damaged_file();
    Json data = Json::object();
    data["version"] = "2.0";
    data["instance_id"] = instance_id;
    data["updated_at"] = now();
    Json users = Json::array();
    for (const auto& user : _users) users.push_back(user->to_dict());
    data["users"] = std::move(users);
    // Written whole to a temporary owner-only file and renamed over the old one.
    write(config_file, common::json_pretty(data));
  } catch (const std::exception& e) {
    logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
    throw StoreWriteError(e.what());
  }
  if (log_now) log_saved();
}

void UserStore::log_saved() {
  logger().info("Сохранено " + std::to_string(_users.size()) + " пользователей для instance_id=" + instance_id);
}

bool UserStore::save() {
  try {
    save_or_throw();
    return true;
  } catch (const StoreWriteError&) {
    return false;
  }
}

void UserStore::_ensure_loaded() {
  if (!_loaded) load();
}

std::vector<std::unique_ptr<User>>::iterator UserStore::find(const std::string& user_id) {
  return std::find_if(_users.begin(), _users.end(), [&](const auto& u) { return u->user_id == user_id; });
}

User& UserStore::add_user(const std::string& display_name, const std::string& onec_username,
                          const std::string& onec_password) {
  _ensure_loaded();
  auto owned = std::make_unique<User>();
  owned->user_id = generate_user_id();
  owned->display_name = display_name;
  owned->onec_username = onec_username;
  owned->created_at = now();
  User& user = *owned;
  bool file_written = false;
  try {
    // The row is committed only once the users file holds the user.
    _credential_store.add_user(user.user_id, onec_username, onec_password, [&] {
      _users.push_back(std::move(owned));
      save_or_throw(false);
      file_written = true;
    });
    log_saved();
  } catch (const std::exception& e) {
    auto it = find(user.user_id);
    if (it != _users.end()) _users.erase(it);
    if (file_written) save();
    throw StoreWriteError(e.what());
  }
  logger().info("Добавлен пользователь: " + common::log_safe(user.display_name) + " (instance=" + instance_id +
                ", user_id: " + common::log_safe(common::short_id(user.user_id)) + ")");
  return user;
}

User* UserStore::get_user(const std::string& user_id) {
  _ensure_loaded();
  auto it = find(user_id);
  return it == _users.end() ? nullptr : it->get();
}

std::optional<std::pair<std::string, std::string>> UserStore::get_credentials(const std::string& user_id) {
  _ensure_loaded();
  auto it = find(user_id);
  if (it == _users.end() || !(*it)->active()) return std::nullopt;
  auto row = _credential_store.get_credentials_by_email(user_id);
  if (!row) {
    logger().warning("Пароль не найден для user_id: " + common::log_safe(common::short_id(user_id)));
    return std::nullopt;
  }
  (*it)->last_used_at = now();
  save();
  return std::make_pair(std::get<1>(*row), std::get<2>(*row));
}

std::optional<std::pair<std::string, std::string>> UserStore::peek_credentials(const std::string& user_id) {
  _ensure_loaded();
  auto it = find(user_id);
  if (it == _users.end() || !(*it)->active()) return std::nullopt;
  auto row = _credential_store.get_credentials_by_email(user_id);
  if (!row) return std::nullopt;
  return std::make_pair(std::get<1>(*row), std::get<2>(*row));
}

User* UserStore::update_user(const std::string& user_id, std::optional<std::string> display_name,
                             std::optional<std::string> onec_username, std::optional<std::string> onec_password,
                             std::optional<bool> is_active) {
  _ensure_loaded();
  auto it = find(user_id);
  if (it == _users.end()) return nullptr;
  User& user = **it;
  std::optional<std::string> password = onec_password;
  if (onec_username && !onec_password) {
    auto row = _credential_store.get_credentials_by_email(user_id);
    if (!row) {
      logger().error("Не удалось получить текущий пароль для обновления user_id: " +
                     common::log_safe(common::short_id(user_id)));
      return nullptr;
    }
    password = std::get<2>(*row);
  }
  const User before = user;
  if (display_name) user.display_name = *display_name;
  if (onec_username) user.onec_username = *onec_username;
  if (is_active) user.is_active = *is_active;
  bool file_written = false;
  try {
    if (password) {
      // The new row is committed only once the users file holds the change.
      _credential_store.add_user(user_id, user.onec_username, *password, [&] {
        save_or_throw(false);
        file_written = true;
      });
      log_saved();
    } else {
      save_or_throw();
    }
  } catch (const std::exception& e) {
    user = before;
    if (file_written) save();
    throw StoreWriteError(e.what());
  }
  logger().info("Обновлён пользователь: " + common::log_safe(user.display_name) + " (instance=" + instance_id +
                ", user_id: " + common::log_safe(common::short_id(user_id)) + ")");
  return &user;
}

bool UserStore::delete_user(const std::string& user_id) {
  _ensure_loaded();
  auto it = find(user_id);
  if (it == _users.end()) return false;
  const auto index = it - _users.begin();
  std::unique_ptr<User> removed = std::move(*it);
  _users.erase(it);
  bool file_written = false;
  try {
    // The row is deleted for good only once the users file no longer holds the user.
    _credential_store.remove_user(user_id, [&] {
      save_or_throw(false);
      file_written = true;
    });
    log_saved();
  } catch (const std::exception& e) {
    _users.insert(_users.begin() + index, std::move(removed));
    if (file_written) save();
    throw StoreWriteError(e.what());
  }
  logger().info("Удалён пользователь: " + common::log_safe(removed->display_name) + " (instance=" + instance_id +
                ", user_id: " + common::log_safe(common::short_id(user_id)) + ")");
  return true;
}

std::vector<User*> UserStore::list_users(bool include_inactive) {
  _ensure_loaded();
  std::vector<User*> out;
  for (const auto& user : _users) {
    if (include_inactive || user->active()) out.push_back(user.get());
  }
  // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
  std::stable_sort(out.begin(), out.end(), [](const User* a, const User* b) { return a->display_name < b->display_name; });
  return out;
}

std::vector<std::string> UserStore::get_user_ids(bool only_active) {
  _ensure_loaded();
  std::vector<std::string> ids;
  for (const auto& user : _users) {
    if (!only_active || user->active()) ids.push_back(user->user_id);
  }
  return ids;
}

Json UserStore::get_stats() {
  _ensure_loaded();
  std::int64_t total = static_cast<std::int64_t>(_users.size());
  std::int64_t active = std::count_if(_users.begin(), _users.end(), [](const auto& u) { return u->active(); });
  Json stats = Json::object();
  stats["instance_id"] = instance_id;
  stats["total_users"] = total;
  stats["active_users"] = active;
  stats["inactive_users"] = total - active;
  stats["config_file"] = config_file.string();
  stats["credential_store"] = _credential_store.db_path.string();
  return stats;
}

bool UserStore::user_exists(const std::string& onec_username) {
  _ensure_loaded();
  const std::string wanted = common::utf8_lower(onec_username);
  return std::any_of(_users.begin(), _users.end(),
                     [&](const auto& u) { return common::utf8_lower(u->onec_username) == wanted; });
}

UserStore& get_user_store(const std::string& instance_id) { return provider()(instance_id); }

UserStoreProvider set_user_store_provider(UserStoreProvider p) {
  auto previous = std::move(provider());
  provider() = p ? std::move(p) : UserStoreProvider(registry_store);
  return previous;
}

std::vector<std::string> list_configured_instances() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(config_base_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (it->is_directory(inner) && fs::exists(it->path() / "user_config.json", inner)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavix::users
