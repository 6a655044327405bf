#pragma once
// The credential store of a multi-user instance: one SQLite row per user with the 1C
// user name and the 1C password as a Fernet token, under a key derived from a random
// key file, the machine id and the account name. Directory and files owner-only.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/fernet.hpp"
#include "common/json.hpp"
#include "common/machine_id.hpp"
#include "common/platform.hpp"
#include "users/stored_time.hpp"

namespace tavix::users {

// A stored password that does not decrypt under the current key.
class DecryptionError : public std::runtime_error {
 public:
  DecryptionError() : std::runtime_error("Decryption failed - wrong key or corrupted data") {}
};

// An SQLite failure; what() is SQLite's own message.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row as list_users returns it, without the password.
struct StoredCredential {
  std::string token_id;
  std::string email;
  std::string onec_username;
  LocalTime created_at;
  std::optional<LocalTime> last_used;
};

// What the store takes from its surroundings; the defaults are the real ones.
struct CredentialStoreDeps {
  common::Clock clock = common::Clock::system();               // wall: the stored times
  std::optional<common::MachineIdSources> machine_id_sources;  // nullopt: this machine's
  std::function<std::optional<std::string>(const char*)> get_env;  // empty: the platform's environment
  common::Platform* platform = nullptr;  // nullptr: the running system (Windows: access rights through icacls)
};

// Runs after a row was written and before it is committed; throwing rolls the write back.
using BeforeCommit = std::function<void()>;

// How long an operation waits for another process's lock on the database, by default.
inline constexpr double kBusyWaitSeconds = 5.0;

class CredentialStore {
 public:
  // Without a directory: /etc/mcp-proxy, on Windows %PROGRAMDATA%\mcp-proxy. Touches no file.
  explicit CredentialStore(std::optional<std::filesystem::path> data_dir = std::nullopt,
                           CredentialStoreDeps deps = {});

  // Creates what is missing (directory, key file, database), derives the cipher;
  // true when it created anything.
  bool initialize();

  // Steps of initialize.
  void _create_key();
  void _init_cipher();
  std::string _get_machine_id() const;
  std::string _get_username() const;
  void _secure_path(const std::filesystem::path& path) const;
  void _create_database();

  // Fernet token (URL-safe base64 bytes) of the UTF-8 text, and back.
  std::string _encrypt(std::string_view plaintext) const;
  std::string _decrypt(std::string_view ciphertext) const;

  // Stores (or replaces whole) the row of `email`; returns its new token id. With
  // `before_commit`, the row is committed only when that returns. `busy_seconds`, here
  // and below: how long to wait for another process's lock before failing.
  std::string add_user(const std::string& email, const std::string& onec_username, const std::string& onec_password,
                       const BeforeCommit& before_commit = {}, double busy_seconds = kBusyWaitSeconds);
  // (1C user name, password) of the row with this token id; stamps last_used_at.
  std::optional<std::pair<std::string, std::string>> get_credentials(const std::string& token_id);
  // (token id, 1C user name, password) of the row of `email`; writes nothing.
  std::optional<std::tuple<std::string, std::string, std::string>> get_credentials_by_email(
      const std::string& email, double busy_seconds = kBusyWaitSeconds);
  // Deletes the row of `email`; true when there was one. With `before_commit` as in add_user.
  bool remove_user(const std::string& email, const BeforeCommit& before_commit = {},
                   double busy_seconds = kBusyWaitSeconds);
  // Gives the row of `token_id` a new token id; nullopt when no row has it.
  std::optional<std::string> revoke_token(const std::string& token_id);
  std::vector<StoredCredential> list_users();
  bool validate_token(const std::string& token_id);
  // The `email` of every row, sorted; decrypts nothing.
  std::vector<std::string> stored_emails();
  // {"total_users", "active_last_7_days", "data_dir", "db_size_kb"}.
  common::Json get_stats();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& key_path() const { return key_path_; }  // data_dir/key.secret
  const std::filesystem::path& db_path() const { return db_path_; }    // data_dir/credentials.db
  // Whether initialize has run to its end.
  bool initialized() const { return _initialized; }

 private:
  void ensure_initialized();
  common::Platform& platform() const;
  std::optional<std::string> env(const char* name) const;
  std::string now_text() const;

  std::filesystem::path data_dir_;
  std::filesystem::path key_path_;
  std::filesystem::path db_path_;
  std::optional<common::Fernet> _cipher;
  bool _initialized = false;
  CredentialStoreDeps deps_;
};

}  // namespace tavix::users
