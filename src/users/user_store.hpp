#pragma once
// The users of a multi-user instance: the users file user_config.json (metadata, no
// password) and the credential store (the users' 1C passwords), loaded once per
// instance per process and shared by the tunnel and the admin console.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "users/credential_store.hpp"

namespace tavix::users {

// ~/.mcp-client of the account running the process, fixed at its first use.
const std::filesystem::path& config_base_dir();
// Tests only: forget the fixed directory so the next use reads HOME again.
void reset_config_base_dir_for_tests();

// The users' directory of an instance: config_base_dir() joined with the safe id.
std::filesystem::path get_instance_dir(const std::string& instance_id = "default");
std::filesystem::path get_user_config_file(const std::string& instance_id = "default");
std::filesystem::path get_credentials_dir(const std::string& instance_id = "default");
// 16 random bytes as 32 lowercase hexadecimal characters.
std::string generate_user_id();

// One user; never holds a password. Times in the stored local form.
struct User {
  std::string user_id;
  std::string display_name;
  std::string onec_username;
  std::optional<std::string> created_at;    // null only when the users file said so
  std::optional<std::string> last_used_at;  // null until the tunnel first fetched the credentials
  std::optional<bool> is_active = true;     // null counts as inactive and is written back as null
  // Changed by every add and update (not by the last-used stamp); kept in memory only.
  std::uint64_t revision = 0;

  bool active() const { return is_active.value_or(false); }
  // {"user_id", "display_name", "onec_username", "created_at", "last_used_at", "is_active"}.
  common::Json to_dict() const;
  common::Json to_safe_dict() const { return to_dict(); }
  // Throws std::invalid_argument for a missing required key or a value of the wrong type.
  static User from_dict(const common::Json& data, const std::string& now);
};

// An add, update or delete whose credential row or users file could not be written;
// memory, file and database were left as they were.
class StoreWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UserStoreDeps {
  common::Clock clock = common::Clock::system();  // wall: created_at, last_used_at, updated_at
  CredentialStoreDeps credentials{};
  // Writes the users file (and a kept-aside copy) whole; empty: common::write_private_file.
  std::function<void(const std::filesystem::path&, std::string_view)> write_file;
  // How long a change may wait in all, counted from when it arrived: behind another
  // change and for another process's lock on the credential database.
  double change_wait_seconds = kBusyWaitSeconds;
};

// A user's 1C credentials with the revision of the user they were read under.
struct RevisedCredentials {
  std::string onec_username;
  std::string onec_password;
  std::uint64_t revision = 0;
};

// The tunnel reads get_user_ids, active_revision, get_revised_credentials and get_stats;
// those four are virtual so that tests can stand in for the store.
//
// Safe to use from several threads: the event loop reads the users from memory, while
// changes and credential reads (files, SQLite) run on worker threads. Memory is guarded
// by a lock that is never held across file or database work; changes run one at a time.
// Users are handed out as copies.
class UserStore {
 public:
  explicit UserStore(std::string instance_id = "default", std::optional<std::filesystem::path> config_file = {},
                     std::optional<std::filesystem::path> credential_dir = {}, UserStoreDeps deps = {});
  virtual ~UserStore() = default;
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  void _ensure_dir();
  void _init_credential_store();
  // True when the users were read or there is no users file; false (logged) for a damaged file.
  // Also tidies up after a crash: stale temporary files, rows of no user (only when the
  // users file was read whole and no kept damaged copy of it exists), users without a row.
  bool load();
  // True when the users file was written; false (logged) otherwise.
  bool save();
  void _ensure_loaded();

  // `waited_seconds` of a change, here and below: how long it already waited before it
  // reached the store (in a queue of changes); it counts within change_wait_seconds.
  // Throws StoreWriteError when the row or the file cannot be written.
  User add_user(const std::string& display_name, const std::string& onec_username, const std::string& onec_password,
                double waited_seconds = 0);
  // add_user unless a user (inactive ones included) has this 1C user name, case ignored:
  // the test and the addition are one step, so two additions of one name cannot both
  // pass. nullopt when the name is taken. Throws StoreWriteError.
  std::optional<User> add_user_unless_taken(const std::string& display_name, const std::string& onec_username,
                                            const std::string& onec_password, double waited_seconds = 0);
  // The user (inactive users included), or nullopt.
  std::optional<User> get_user(const std::string& user_id);
  // (1C user name, 1C password) of an active user with a stored password; stamps
  // last_used_at and saves when no change is being written (a stamp that cannot be
  // written is dropped: it never fails the caller). Throws when the database or the
  // password cannot be read.
  std::optional<std::pair<std::string, std::string>> get_credentials(const std::string& user_id);
  // get_credentials with the user's revision, taken in the same read: the credentials are
  // never older than that revision (a client built from them serves that revision).
  virtual std::optional<RevisedCredentials> get_revised_credentials(const std::string& user_id);
  // The revision of an active user; nullopt for an unknown or inactive user. Memory only:
  // the tunnel compares it with the one its cached client was built under.
  virtual std::optional<std::uint64_t> active_revision(const std::string& user_id);
  // Absent values (nullopt) are left alone; nullopt for an unknown id or when the
  // stored password needed for a new 1C user name is missing. Throws StoreWriteError.
  std::optional<User> update_user(const std::string& user_id, std::optional<std::string> display_name = std::nullopt,
                                  std::optional<std::string> onec_username = std::nullopt,
                                  std::optional<std::string> onec_password = std::nullopt,
                                  std::optional<bool> is_active = std::nullopt, double waited_seconds = 0);
  // True when the user existed and was removed. Throws StoreWriteError.
  bool delete_user(const std::string& user_id, double waited_seconds = 0);
  // Sorted by display name (code points, stable).
  std::vector<User> list_users(bool include_inactive = false);
  // In the list's order.
  virtual std::vector<std::string> get_user_ids(bool only_active = true);
  // {"instance_id", "total_users", "active_users", "inactive_users", "config_file", "credential_store"}.
  virtual common::Json get_stats();
  // Whether any user (inactive ones included) has this 1C user name, case ignored.
  bool user_exists(const std::string& onec_username);

  // Copies of every user (inactive ones included) in the list's order.
  std::vector<User> snapshot();

  // Called with the user's id after every add, update and delete has taken effect (file,
  // database and memory), on the thread that made the change; it must not call back into
  // the store. Returns the number that stop_listening takes.
  using ChangeListener = std::function<void(const std::string& user_id)>;
  std::size_t listen_to_changes(ChangeListener listener);
  // Once it returns, the listener is not running and is never called again.
  void stop_listening(std::size_t listener_id);

  const std::string& instance_id() const { return instance_id_; }
  const std::filesystem::path& config_file() const { return config_file_; }
  // The credential database of these users (tests change its rows behind the store's back).
  CredentialStore& credential_store() { return _credential_store; }
  // Whether load has run (called, or on first use).
  bool loaded() const { return _loaded; }

 private:
  using Users = std::vector<std::unique_ptr<User>>;
  std::string now() const;
  Users::iterator find(const std::string& user_id);
  std::optional<User> copy_of(const std::string& user_id);
  // The users file's text for `users`.
  std::string file_text(const std::vector<User>& users);
  // Copies a users file that failed to load aside before the first save replaces it.
  void keep_damaged_file();
  // Writes the users file for `users`; logs and throws StoreWriteError on failure.
  // Runs with writes_ held.
  void write_users(const std::vector<User>& users, bool log_now = true);
  void log_saved(std::size_t count);
  void write(const std::filesystem::path& path, std::string_view data) const;
  // The monotonic time by which a change that already waited `waited_seconds` must have
  // had its turn and its database locks, and what is left of it.
  double change_deadline(double waited_seconds) const;
  double time_left(double deadline) const;
  // Holds writes_, waiting at most until `deadline`; throws StoreWriteError after that.
  std::unique_lock<std::timed_mutex> lock_writes(double deadline);
  std::optional<User> add(const std::string& display_name, const std::string& onec_username,
                          const std::string& onec_password, bool unless_taken, double waited_seconds);
  bool name_taken(const std::string& onec_username);
  // Start-up tidying, see load().
  void remove_stale_temporary_files();
  // Rows of no user are removed only when `users_file_read_whole` and no kept damaged
  // copy exists; otherwise they are kept and counted in one WARNING.
  void reconcile_credentials(bool users_file_read_whole);
  // How many kept damaged copies (user_config.json.broken-*) lie beside the users file;
  // nullopt when the folder cannot be listed.
  std::optional<std::size_t> kept_damaged_copies() const;

  std::string instance_id_;
  std::filesystem::path config_file_;
  CredentialStore _credential_store;
  Users _users;  // the list's order; guarded by memory_mutex_
  std::atomic<bool> _loaded = false;
  UserStoreDeps deps_;
  bool damaged_file_ = false;
  std::mutex memory_mutex_;            // _users and their fields; never held across I/O
  // The users by id, for the per-request look-ups; rebuilt whenever _users changes shape.
  std::unordered_map<std::string, User*> index_;
  void reindex();
  User* indexed(const std::string& user_id);
  std::timed_mutex writes_;            // one change (file and database) at a time
  std::uint64_t last_revision_ = 0;
  void changed(const std::string& user_id);
  std::mutex listeners_mutex_;         // held while a listener runs
  std::vector<std::pair<std::size_t, ChangeListener>> listeners_;
  std::size_t next_listener_id_ = 1;
};

// The one store of the instance in this process, created and loaded on first use;
// throws when it cannot be set up (and keeps nothing then).
UserStore& get_user_store(const std::string& instance_id = "default");

// Sorted names of the directories under config_base_dir() that hold a user_config.json.
std::vector<std::string> list_configured_instances();

// Where get_user_store takes its stores from (tests install doubles). Returns the
// previous provider; an empty provider restores the process registry.
using UserStoreProvider = std::function<UserStore&(const std::string& instance_id)>;
UserStoreProvider set_user_store_provider(UserStoreProvider provider);

}  // namespace tavix::users
