/*
 * Keeps one instance's users in memory, mirrors them to a JSON file and leaves their passwords to
 * a credential database keyed by user id. Adding, updating or deleting a user takes writes_,
 * builds the new list from a snapshot, writes database and file, and changes memory only after
 * both succeeded; listeners are called last, with writes_ still held. memory_mutex_ covers just
 * the short accesses to the list and its index, and is taken after writes_ where both are needed.
 * load runs on first use and also clears leftovers of interrupted changes. A process-wide provider
 * hands out the stores by instance id.
 */
#include "users/user_store.hpp"

#include <algorithm>
#include <chrono>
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

// Guards g_base_dir, which is computed at the first request and then kept until it is reset.
std::mutex g_base_dir_mutex;
std::optional<fs::path> g_base_dir;

// A member that is present but null passes here; judging its type is left to the caller. The
// returned reference points into data.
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
  // The stamp has a resolution of one second, so a second copy within the same second gets ".1"
  // appended and a third ".2".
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
  // The store joins the map only after load has returned. If load throws, no entry remains and the
  // next request starts over; if it returns false, the store is kept and works with an empty list.
  store->load();
  UserStore& kept = *stores.emplace(instance_id, std::move(store)).first->second;
  logger().debug("Создан UserStore для instance_id=" + instance_id);
  return kept;
}

UserStoreProvider& provider() {
  // A function-local static is set up at first use, so callers do not depend on the initialization
  // order of other globals.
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
  // An id that safe_id reduces to nothing uses the base directory itself instead of a
  // subdirectory.
  return safe.empty() ? config_base_dir() : config_base_dir() / safe;
}

fs::path get_user_config_file(const std::string& instance_id) {
  return get_instance_dir(instance_id) / "user_config.json";
}

fs::path get_credentials_dir(const std::string& instance_id) { return get_instance_dir(instance_id) / "credentials"; }

std::string generate_user_id() { return common::random_token_hex(16); }

// Unset values are written as null rather than left out, because from_dict reads a missing
// created_at as the time of loading but keeps a null as unset. The revision is not written; load
// hands out new ones.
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

// Throws invalid_argument on a missing required member or a wrong type. Members it does not know
// are ignored, and since to_dict writes only its own six, they disappear from the file at the next
// write. A missing is_active keeps the default of User.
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
    : instance_id_(std::move(id)),
      config_file_(file ? *file : get_user_config_file(instance_id_)),
      _credential_store(credential_dir ? *credential_dir : get_credentials_dir(instance_id_), deps.credentials),
      deps_(std::move(deps)) {
  logger().debug("UserStore инициализирован для instance_id=" + instance_id_);
  logger().debug("  Config: " + config_file_.string());
  logger().debug("  Credentials: " + _credential_store.data_dir().string());
}

std::string UserStore::now() const { return local_iso_time(deps_.clock.wall()); }

void UserStore::_ensure_dir() {
  fs::path dir = config_file_.parent_path();
  // A bare file name has an empty parent, meaning the current directory, so there is nothing to
  // create.
  if (!dir.empty()) fs::create_directories(dir);
}

void UserStore::_init_credential_store() {
  if (_credential_store.initialized()) return;
  if (_credential_store.initialize()) {
    logger().info("Создано новое хранилище учётных данных для instance_id=" + instance_id_);
  }
}

// The deadline lies on the monotonic clock, so setting the wall clock neither stretches nor cuts
// it. Time the caller has already waited is deducted: with a limit of 5 seconds and 2 already
// waited, 3 remain. A negative waited_seconds counts as zero and cannot extend the limit.
double UserStore::change_deadline(double waited_seconds) const {
  return deps_.clock.monotonic() + deps_.change_wait_seconds - std::max(0.0, waited_seconds);
}

// With a deadline at 100 and the clock at 98.5 this gives 1.5; at 101 it gives 0, with which
// lock_writes still makes one attempt.
double UserStore::time_left(double deadline) const { return std::max(0.0, deadline - deps_.clock.monotonic()); }

std::unique_lock<std::timed_mutex> UserStore::lock_writes(double deadline) {
  // Created unlocked so that the wait can be limited. The lock is returned by move, so writes_
  // stays held until the caller's variable goes out of scope.
  std::unique_lock lock(writes_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(time_left(deadline)))) {
    logger().error("Ошибка сохранения пользователей: another change of the users is still being written");
    throw StoreWriteError("another change of the users is still being written");
  }
  return lock;
}

// Reads the users file and replaces the list in memory with the result. A missing file is a
// success with no users; an unreadable or invalid one gives false and an empty list. A failure to
// open the credential store is not caught and reaches the caller before the list has been touched.
bool UserStore::load() {
  std::unique_lock writing(writes_);
  _init_credential_store();
  remove_stale_temporary_files();
  Users loaded;
  std::error_code ec;
  bool exists = fs::exists(config_file_, ec);
  bool ok = true;
  // Only a definite "not there" counts as an empty store. An access error goes into the try block
  // and is handled like a damaged file, because the file may well exist and name users.
  if (!exists && !ec) {
    logger().info("Файл конфигурации пользователей не найден: " + config_file_.string());
  } else {
    try {
      if (ec) throw std::system_error(ec, "cannot access " + config_file_.string());
      Json data = common::parse_json(common::read_file(config_file_), /*refuse_bom=*/true);
      if (!data.is_object()) throw std::invalid_argument("файл должен содержать объект JSON");
      const std::string loaded_at = now();
      if (data.contains("users")) {
        const Json& list = data["users"];
        if (!list.is_array()) throw std::invalid_argument("'users' должен быть списком, а не " + common::python_type_name(list));
        for (const Json& entry : list) {
          auto user = std::make_unique<User>(User::from_dict(entry, loaded_at));
          // A repeated user_id replaces the earlier entry in its place: A, B, A2 with the id of A
          // becomes A2, B. Unique ids also keep _users and index_ the same size, which indexed
          // compares to decide whether the index is current.
          auto same = std::find_if(loaded.begin(), loaded.end(), [&](const auto& u) { return u->user_id == user->user_id; });
          if (same != loaded.end()) {
            *same = std::move(user);
          } else {
            loaded.push_back(std::move(user));
          }
        }
      }
      logger().info("Загружено " + std::to_string(loaded.size()) + " пользователей для instance_id=" + instance_id_);
    } catch (const std::exception& e) {
      logger().error("Ошибка загрузки пользователей: " + common::log_safe(e.what()));
      // One bad entry discards those read before it, so that part of a file is never taken for the
      // whole list.
      loaded.clear();
      ok = false;
    }
  }
  {
    std::lock_guard memory(memory_mutex_);
    // The counter goes on across reloads instead of restarting, so a revision handed out before a
    // reload does not match any given after it.
    for (auto& user : loaded) user->revision = ++last_revision_;
    _users = std::move(loaded);
    reindex();
    // Remembered until keep_damaged_file has dealt with the file, since the next write would
    // otherwise replace the only copy of its content.
    if (!ok) damaged_file_ = true;
  }
  // A missing or damaged users file names nobody, yet a restored file may name users
  // with rows: rows are removed only when the file was read whole.
  reconcile_credentials(exists && ok);
  // Set after a failed load too: later calls work with the empty list and do not read the file
  // again.
  _loaded = true;
  return ok;
}

void UserStore::remove_stale_temporary_files() {
  // The atomic writes of the users file, its kept-aside copies and the key file go
  // through ".<name>.tmpXXXXXX" beside their target; one left behind is a crash's.
  auto stale = [](const std::string& name, const std::string& prefix) {
    // The ten characters are ".tmp" and its six-character ending. Only the start and the end of
    // the name are compared, so ".user_config.json.tmpAb12Cd" matches, and so does the temporary
    // file of a ".broken-" copy, whose name has more text in between.
    if (name.size() < prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.compare(name.size() - 10, 4, ".tmp") == 0;
  };
  const std::vector<std::pair<fs::path, std::string>> places = {
      {config_file_.parent_path(), "." + config_file_.filename().string()},
      {_credential_store.data_dir(), "." + _credential_store.key_path().filename().string()},
  };
  for (const auto& [dir, prefix] : places) {
    std::error_code ec;
    // A directory that is missing or cannot be listed just ends the loop: the cleanup is best
    // effort and must not stop the load.
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code inner;
      if (!it->is_regular_file(inner) || !stale(it->path().filename().string(), prefix)) continue;
      if (fs::remove(it->path(), inner)) {
        logger().info("Удалён временный файл, оставшийся после сбоя: " + it->path().string());
      } else if (inner) {
        // Reached only on a real error. A file that vanished in the meantime makes remove return
        // false without an error, and nothing is logged.
        logger().warning("Не удалось удалить временный файл " + it->path().string() + ": " + inner.message());
      }
    }
  }
}

std::optional<std::size_t> UserStore::kept_damaged_copies() const {
  std::size_t copies = 0;
  const fs::path dir = config_file_.parent_path();
  const std::string prefix = config_file_.filename().string() + ".broken-";
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    copies += it->path().filename().string().starts_with(prefix);
  }
  // A listing that fails at the start or midway gives no count at all. A partial count of 0 would
  // read as "no copies" and let reconcile_credentials delete rows.
  if (ec) return std::nullopt;
  return copies;
}

// Called by load once the memory lock is released, because snapshot takes that lock itself. A
// failure in here ends as a warning and does not change the result of load.
void UserStore::reconcile_credentials(bool users_file_read_whole) {
  // An add commits the row before the users file names the user, and a delete removes
  // the row only after the file no longer names it: a crash in between leaves a row of
  // nobody, which is removed here. Not while a kept damaged copy of the users file
  // exists, whatever it names: a copy torn before its users' names cannot show whose
  // rows they are, and restoring the users must find their passwords. A user without a
  // row has no password.
  try {
    std::vector<std::string> stored = _credential_store.stored_emails();
    std::vector<User> users = snapshot();
    // What the credential store calls email is the user_id here: add passes user.user_id in that
    // place.
    auto named = [&](const std::string& email) {
      return std::any_of(users.begin(), users.end(), [&](const User& u) { return u.user_id == email; });
    };
    const auto unnamed = std::count_if(stored.begin(), stored.end(), [&](const std::string& e) { return !named(e); });
    if (!users_file_read_whole) {
      if (unnamed > 0) {
        logger().warning("Файл пользователей не прочитан целиком: сохранено записей паролей без пользователя: " +
                         std::to_string(unnamed));
      }
    } else if (const auto copies = kept_damaged_copies(); !copies || *copies > 0) {
      // A folder that cannot be listed may hold copies: nothing is removed then either.
      if (unnamed > 0) {
        logger().warning("Есть сохранённые копии повреждённого файла пользователей (user_config.json.broken-*): "
                         "сохранено записей паролей без пользователя: " + std::to_string(unnamed) +
                         " (они могут принадлежать пользователям из этих копий)");
      }
    } else {
      for (const std::string& email : stored) {
        if (named(email)) continue;
        _credential_store.remove_user(email);
        logger().info("Удалены учётные данные без пользователя: " + common::log_safe(common::short_id(email)));
      }
    }
    for (const User& user : users) {
      if (std::find(stored.begin(), stored.end(), user.user_id) != stored.end()) continue;
      logger().warning("Нет сохранённого пароля для пользователя " + common::log_safe(user.display_name) +
                       " (user_id: " + common::log_safe(common::short_id(user.user_id)) + "): его запросы не будут обслужены");
    }
  } catch (const std::exception& e) {
    logger().warning("Не удалось сверить пользователей с хранилищем учётных данных: " + common::log_safe(e.what()));
  }
}

// Runs before the users file is replaced. If reading the file or writing the copy throws,
// damaged_file_ stays set and write_users stops before its own write, so the damaged file remains
// and the next save tries again.
void UserStore::keep_damaged_file() {
  if (!damaged_file_) return;
  std::error_code ec;
  if (fs::exists(config_file_, ec) || ec) {
    fs::path copy = broken_copy_path(config_file_, deps_.clock.wall());
    write(copy, common::read_file(config_file_));
    logger().error("Повреждённый файл пользователей сохранён как " + copy.string() +
                   " и будет заменён списком пользователей из памяти");
  }
  // Also cleared when the file no longer exists, as there is nothing left to keep.
  damaged_file_ = false;
}

// The users file and the copies of a damaged one both go through here, so a write_file given in
// deps_ receives both.
void UserStore::write(const fs::path& path, std::string_view data) const {
  if (deps_.write_file) {
    deps_.write_file(path, data);
  } else {
    common::write_private_file(path, data);
  }
}

// Returns copies, revisions included, so the slow work of building and writing the file happens
// without the memory lock and readers are not held up by the disk.
std::vector<User> UserStore::snapshot() {
  std::lock_guard memory(memory_mutex_);
  std::vector<User> out;
  out.reserve(_users.size());
  for (const auto& user : _users) out.push_back(*user);
  return out;
}

// Builds the text from the list it is given and not from _users, which lets a change be written
// before memory adopts it.
std::string UserStore::file_text(const std::vector<User>& users) {
  Json data = Json::object();
  data["version"] = "2.0";
  data["instance_id"] = instance_id_;
  data["updated_at"] = now();
  Json list = Json::array();
  for (const auto& user : users) list.push_back(user.to_dict());
  data["users"] = std::move(list);
  return common::json_pretty(data);
}

// The caller must hold writes_, or two writers could replace each other's file. Every
// std::exception leaves as StoreWriteError, which lets update_user and delete_user tell a failed
// file write from a database failure. log_now is false while a database change is still
// uncommitted; the caller then logs the success after the commit.
void UserStore::write_users(const std::vector<User>& users, bool log_now) {
  try {
    _ensure_dir();
    keep_damaged_file();
    // Written whole to a temporary owner-only file and renamed over the old one.
    write(config_file_, file_text(users));
  } catch (const std::exception& e) {
    logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
    throw StoreWriteError(e.what());
  }
  if (log_now) log_saved(users.size());
}

void UserStore::log_saved(std::size_t count) {
  logger().info("Сохранено " + std::to_string(count) + " пользователей для instance_id=" + instance_id_);
}

bool UserStore::save() {
  try {
    // The lock comes before the snapshot: a list copied while waiting could miss the change being
    // finished and would then overwrite it in the file.
    auto writing = lock_writes(change_deadline(0));
    write_users(snapshot());
    return true;
  } catch (const StoreWriteError&) {
    return false;
  }
}

void UserStore::_ensure_loaded() {
  if (!_loaded) load();
}

// The caller must hold memory_mutex_ for as long as it uses the iterator. Scans the list, unlike
// indexed, because delete_user needs a position to erase.
UserStore::Users::iterator UserStore::find(const std::string& user_id) {
  return std::find_if(_users.begin(), _users.end(), [&](const auto& u) { return u->user_id == user_id; });
}

// The caller must hold memory_mutex_. The index stores raw pointers to the records; each record
// has its own allocation, so the pointers survive growth and reordering of the vector but not the
// removal of their record.
void UserStore::reindex() {
  index_.clear();
  for (const auto& user : _users) index_[user->user_id] = user.get();
}

User* UserStore::indexed(const std::string& user_id) {
  // _users is a public field: one reshaped from outside the store's operations is re-indexed.
  if (index_.size() != _users.size()) reindex();
  auto it = index_.find(user_id);
  return it == index_.end() ? nullptr : it->second;
}

// Copies the record under the lock, so the caller can go on using it while other threads change or
// remove the original.
std::optional<User> UserStore::copy_of(const std::string& user_id) {
  std::lock_guard memory(memory_mutex_);
  const User* user = indexed(user_id);
  if (!user) return std::nullopt;
  return *user;
}

User UserStore::add_user(const std::string& display_name, const std::string& onec_username,
                         const std::string& onec_password, double waited_seconds) {
  // The dereference is valid because add returns nullopt only when unless_taken is set.
  return *add(display_name, onec_username, onec_password, false, waited_seconds);
}

std::optional<User> UserStore::add_user_unless_taken(const std::string& display_name, const std::string& onec_username,
                                                     const std::string& onec_password, double waited_seconds) {
  return add(display_name, onec_username, onec_password, true, waited_seconds);
}

std::optional<User> UserStore::add(const std::string& display_name, const std::string& onec_username,
                                   const std::string& onec_password, bool unless_taken, double waited_seconds) {
  // Must come before lock_writes: load takes writes_ itself, and a timed_mutex cannot be locked
  // twice by one thread.
  _ensure_loaded();
  // Counted from after a first load, so loading does not use up the wait. The same deadline covers
  // the wait for writes_ and then the database's wait, which gets only what is left.
  const double deadline = change_deadline(waited_seconds);
  auto writing = lock_writes(deadline);
  // Under the change lock no other change runs: the name cannot be taken before this one is written.
  if (unless_taken && name_taken(onec_username)) return std::nullopt;
  User user;
  user.user_id = generate_user_id();
  user.display_name = display_name;
  user.onec_username = onec_username;
  user.created_at = now();
  // The row is committed before the users file names the user: a crash in between
  // leaves a row of nobody, which the next start removes.
  try {
    _credential_store.add_user(user.user_id, onec_username, onec_password, {}, time_left(deadline));
  } catch (const std::exception& e) {
    logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
    throw StoreWriteError(e.what());
  }
  std::vector<User> users = snapshot();
  users.push_back(user);
  try {
    write_users(users);
  } catch (const StoreWriteError&) {
    try {
      // Undoes the committed row, as the users file does not name this user. Memory has not been
      // touched yet and needs no undoing.
      _credential_store.remove_user(user.user_id, {}, time_left(deadline));
    } catch (const std::exception& e) {
      // Left for the next start, which removes rows of no user.
      logger().warning(std::string("Не удалось удалить учётные данные несохранённого пользователя: ") + e.what());
    }
    // Rethrows the failed file write even when removing the row failed as well, since the caller
    // needs to know that the user was not added.
    throw;
  }
  {
    std::lock_guard memory(memory_mutex_);
    // Set on the local object before it is copied into the list, so the returned User carries the
    // same revision as the stored one.
    user.revision = ++last_revision_;
    _users.push_back(std::make_unique<User>(user));
    index_[user.user_id] = _users.back().get();
  }
  logger().info("Добавлен пользователь: " + common::log_safe(user.display_name) + " (instance=" + instance_id_ +
                ", user_id: " + common::log_safe(common::short_id(user.user_id)) + ")");
  changed(user.user_id);
  return user;
}

std::optional<User> UserStore::get_user(const std::string& user_id) {
  _ensure_loaded();
  return copy_of(user_id);
}

// Answers from memory alone. A caller holding RevisedCredentials can compare revisions to learn
// whether they are still current without reading and decrypting the row again. nullopt stands for
// both an unknown and an inactive user; a new last_used_at does not move the revision.
std::optional<std::uint64_t> UserStore::active_revision(const std::string& user_id) {
  _ensure_loaded();
  std::lock_guard memory(memory_mutex_);
  const User* user = indexed(user_id);
  if (!user || !user->active()) return std::nullopt;
  return user->revision;
}

std::optional<std::pair<std::string, std::string>> UserStore::get_credentials(const std::string& user_id) {
  auto credentials = get_revised_credentials(user_id);
  if (!credentials) return std::nullopt;
  return std::make_pair(std::move(credentials->onec_username), std::move(credentials->onec_password));
}

std::optional<RevisedCredentials> UserStore::get_revised_credentials(const std::string& user_id) {
  _ensure_loaded();
  // The revision is read before the row: a change commits its row before it moves the
  // revision, so the row read afterwards is at least as new as the revision.
  auto user = copy_of(user_id);
  // An inactive user is turned away before the database is read.
  if (!user || !user->active()) return std::nullopt;
  auto row = _credential_store.get_credentials_by_email(user_id);
  if (!row) {
    logger().warning("Пароль не найден для user_id: " + common::log_safe(common::short_id(user_id)));
    return std::nullopt;
  }
  const std::string stamp = now();
  {
    std::lock_guard memory(memory_mutex_);
    // Looked up again because the user may have been deleted while the row was being read; the
    // stamp is then dropped.
    auto it = find(user_id);
    if (it != _users.end()) (*it)->last_used_at = stamp;
  }
  // The stamp rides along with the change being written when there is one; it never
  // waits for it, and a failed write only costs the stamp.
  std::unique_lock writing(writes_, std::try_to_lock);
  if (writing) {
    try {
      write_users(snapshot());
    } catch (const StoreWriteError&) {
    }
  }
  // The revision is that of the earlier copy. If it was 7 and an update moved it to 8 meanwhile,
  // the result may pair the new password with 7: a comparison with active_revision then fails and
  // costs one more read, but an old password is never labelled 8.
  return RevisedCredentials{std::get<1>(*row), std::get<2>(*row), user->revision};
}

std::size_t UserStore::listen_to_changes(ChangeListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace_back(next_listener_id_, std::move(listener));
  // Returns the id just stored and then advances. Ids are not reused, so a late stop_listening
  // with an old id cannot remove a newer listener.
  return next_listener_id_++;
}

void UserStore::stop_listening(std::size_t listener_id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == listener_id; });
}

// Listeners run on the changing thread with listeners_mutex_ held, and add, update_user and
// delete_user still hold writes_ around the call. A listener must therefore not register or remove
// listeners, nor start another change on this store. In return, once stop_listening has returned,
// that listener is not running and is not called again.
void UserStore::changed(const std::string& user_id) {
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [id, listener] : listeners_) listener(user_id);
}

// Arguments left unset keep their current value. An unknown user gives nullopt, and a failed write
// throws with the list in memory unchanged.
std::optional<User> UserStore::update_user(const std::string& user_id_arg, std::optional<std::string> display_name,
                                           std::optional<std::string> onec_username,
                                           std::optional<std::string> onec_password, std::optional<bool> is_active,
                                           double waited_seconds) {
  const std::string user_id = user_id_arg;  // the caller's text may live in the record replaced here
  _ensure_loaded();
  const double deadline = change_deadline(waited_seconds);
  auto writing = lock_writes(deadline);
  auto found = copy_of(user_id);
  if (!found) return std::nullopt;
  User user = *found;
  std::optional<std::string> password = onec_password;
  // The credential row is replaced whole, so a new 1C name alone needs the current password read
  // back and stored again with it. When neither name nor password is given, password stays unset
  // and the database is not touched.
  if (onec_username && !onec_password) {
    std::optional<std::tuple<std::string, std::string, std::string>> row;
    try {
      row = _credential_store.get_credentials_by_email(user_id, time_left(deadline));
    } catch (const DatabaseError& e) {
      logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
      throw StoreWriteError(e.what());
    }
    if (!row) {
      logger().error("Не удалось получить текущий пароль для обновления user_id: " +
                     common::log_safe(common::short_id(user_id)));
      // The caller sees the same nullopt as for an unknown user; only the log tells the two apart.
      return std::nullopt;
    }
    password = std::get<2>(*row);
  }
  if (display_name) user.display_name = *display_name;
  if (onec_username) user.onec_username = *onec_username;
  if (is_active) user.is_active = *is_active;
  // The change goes into a copy. _users keeps the old values until both writes have succeeded,
  // which is why snapshot() can serve to restore the file below.
  std::vector<User> users = snapshot();
  for (auto& u : users) {
    if (u.user_id == user_id) u = user;
  }
  try {
    if (password) {
      // The new row is committed only once the users file holds the change.
      _credential_store.add_user(user_id, user.onec_username, *password, [&] { write_users(users, false); },
                                 time_left(deadline));
      log_saved(users.size());
    } else {
      write_users(users);
    }
  } catch (const StoreWriteError&) {
    // Comes from write_users: the file write failed, and its exception also rolled back the
    // pending row if there was one. Nothing has to be put back.
    throw;
  } catch (const std::exception& e) {
    // The file may already name the change while the row was rolled back: put it back.
    logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
    try {
      // A second failure is swallowed, as write_users has logged it and the caller should receive
      // the database error that started this.
      write_users(snapshot(), false);
    } catch (const StoreWriteError&) {
    }
    throw StoreWriteError(e.what());
  }
  {
    std::lock_guard memory(memory_mutex_);
    // The record is overwritten in place and not exchanged for a new one, so the pointer to it in
    // index_ stays valid.
    auto it = find(user_id);
    if (it != _users.end()) {
      user.last_used_at = (*it)->last_used_at;  // a stamp taken meanwhile stays
      // Moved only after the row is committed, which get_revised_credentials relies on. In the
      // opposite order a reader could pair the new revision with the old password and take it for
      // current.
      user.revision = ++last_revision_;
      **it = user;
    }
  }
  logger().info("Обновлён пользователь: " + common::log_safe(user.display_name) + " (instance=" + instance_id_ +
                ", user_id: " + common::log_safe(common::short_id(user_id)) + ")");
  changed(user_id);
  return user;
}

bool UserStore::delete_user(const std::string& user_id_arg, double waited_seconds) {
  const std::string user_id = user_id_arg;  // the caller's text may live in the record removed here
  _ensure_loaded();
  const double deadline = change_deadline(waited_seconds);
  auto writing = lock_writes(deadline);
  // The copy also supplies the display name for the log line after the record itself is gone.
  auto removed = copy_of(user_id);
  if (!removed) return false;
  std::vector<User> users = snapshot();
  std::erase_if(users, [&](const User& u) { return u.user_id == user_id; });
  try {
    // The row's deletion is committed only after the users file no longer names the
    // user: a crash in between leaves a row of nobody, which the next start removes.
    _credential_store.remove_user(user_id, [&] { write_users(users, false); }, time_left(deadline));
    log_saved(users.size());
  } catch (const StoreWriteError&) {
    throw;
  } catch (const std::exception& e) {
    logger().error(std::string("Ошибка сохранения пользователей: ") + e.what());
    try {
      write_users(snapshot(), false);  // the user is still in memory: the file names it again
    } catch (const StoreWriteError&) {
    }
    throw StoreWriteError(e.what());
  }
  {
    std::lock_guard memory(memory_mutex_);
    auto it = find(user_id);
    if (it != _users.end()) _users.erase(it);
    // Erasing the record destroyed what the index entry points to, so both go under one lock; a
    // lookup in between would follow a dangling pointer.
    index_.erase(user_id);
  }
  logger().info("Удалён пользователь: " + common::log_safe(removed->display_name) + " (instance=" + instance_id_ +
                ", user_id: " + common::log_safe(common::short_id(user_id)) + ")");
  changed(user_id);
  return true;
}

std::vector<User> UserStore::list_users(bool include_inactive) {
  _ensure_loaded();
  std::vector<User> out;
  // The users are copies, so they can be moved into the result without disturbing the store. The
  // sort below is stable: users with equal display names keep their order from the list.
  for (User& user : snapshot()) {
    if (include_inactive || user.active()) out.push_back(std::move(user));
  }
  // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
  std::stable_sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.display_name < b.display_name; });
  return out;
}

std::vector<std::string> UserStore::get_user_ids(bool only_active) {
  _ensure_loaded();
  std::lock_guard memory(memory_mutex_);
  std::vector<std::string> ids;
  for (const auto& user : _users) {
    // Ids come in the order of the list, not sorted by display name as in list_users.
    if (!only_active || user->active()) ids.push_back(user->user_id);
  }
  return ids;
}

Json UserStore::get_stats() {
  _ensure_loaded();
  std::int64_t total = 0;
  std::int64_t active = 0;
  {
    // Both numbers are taken under one lock, so active cannot exceed total and inactive_users
    // cannot turn negative.
    std::lock_guard memory(memory_mutex_);
    total = static_cast<std::int64_t>(_users.size());
    active = std::count_if(_users.begin(), _users.end(), [](const auto& u) { return u->active(); });
  }
  Json stats = Json::object();
  stats["instance_id"] = instance_id_;
  stats["total_users"] = total;
  stats["active_users"] = active;
  stats["inactive_users"] = total - active;
  stats["config_file"] = config_file_.string();
  stats["credential_store"] = _credential_store.db_path().string();
  return stats;
}

bool UserStore::user_exists(const std::string& onec_username) {
  _ensure_loaded();
  // The answer may be outdated as soon as it is returned. A caller that means to add the name
  // should use add_user_unless_taken, which checks while holding the change lock.
  return name_taken(onec_username);
}

// Compares without regard to case, so "Ivanov" and "IVANOV" are the same name. Inactive users
// count too: deactivating a user does not free the name.
bool UserStore::name_taken(const std::string& onec_username) {
  const std::string wanted = common::utf8_lower(onec_username);
  std::lock_guard memory(memory_mutex_);
  return std::any_of(_users.begin(), _users.end(),
                     [&](const auto& u) { return common::utf8_lower(u->onec_username) == wanted; });
}

UserStore& get_user_store(const std::string& instance_id) { return provider()(instance_id); }

UserStoreProvider set_user_store_provider(UserStoreProvider p) {
  auto previous = std::move(provider());
  // An empty provider brings back the process registry. The previous one is returned, so a caller
  // can put it back later.
  provider() = p ? std::move(p) : UserStoreProvider(registry_store);
  return previous;
}

std::vector<std::string> list_configured_instances() {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable base directory gives an empty list. Only subdirectories are
  // considered, so a users file lying directly in the base directory is not reported, and the
  // names are those left by safe_id, which may differ from the original instance id.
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
