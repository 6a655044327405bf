/*
 * Keeps 1C logins in a SQLite table, one row per email, with the password encrypted and a random
 * token id as the handle given out. The encryption key is hashed from a key file, the machine id
 * and the account name, so a database copied without all three can't be decrypted. Each public
 * operation first makes sure that directory, key, cipher and database exist, then opens its own
 * Connection and runs Statements on it; between calls only the paths, the cipher and the
 * initialized flag stay in memory. Writes that take a `before_commit` callback are kept only if
 * that callback returns.
 */
#include "users/credential_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace tavix::users {

namespace fs = std::filesystem;

namespace {

common::Logger& logger() { return common::get_logger("credential_store"); }

// Used both when the key file is written and when it is read back, so changing it makes existing
// key files fail the length check in _init_cipher.
constexpr std::size_t kKeyBytes = 32;

// UNIQUE on email is what lets add_user replace a user's row instead of adding a second one.
// last_used_at may be NULL: it stays so until get_credentials first stamps the row.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS credentials (token_id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, "
    "onec_username TEXT NOT NULL, onec_password_encrypted BLOB NOT NULL, created_at TEXT NOT NULL, "
    "last_used_at TEXT)";
const char* const kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_email ON credentials(email)";

// A new token id: 24 random bytes as URL-safe base64 (32 characters).
std::string new_token_id() { return common::random_token_urlsafe(24); }

class Statement;

// One connection, opened per operation and closed when it goes out of scope.
class Connection {
 public:
  // With `create` false a missing file is an error, not a new empty database. The wait is clamped
  // to 0..3600 seconds and passed on in milliseconds: 2.5 becomes 2500, and the upper limit of
  // 3600000 still fits an int.
  Connection(const fs::path& path, bool create, double busy_seconds = kBusyWaitSeconds) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails; it holds the message and still
      // has to be closed. The text is copied first because it belongs to that handle. The
      // constructor throws, so the destructor won't run to do this.
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError(message);
    }
    // No wait at all (0) fails at once on a lock held elsewhere.
    sqlite3_busy_timeout(db_, static_cast<int>(std::clamp(busy_seconds, 0.0, 3600.0) * 1000));
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  // Reads the connection's latest error, so it has to be called before another SQLite call on the
  // same connection replaces it.
  [[noreturn]] void fail() const { throw DatabaseError(sqlite3_errmsg(db_)); }

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  // Rows touched by the latest finished INSERT, UPDATE or DELETE on this connection; read it
  // before running another one.
  int changes() const { return sqlite3_changes(db_); }

  // Runs `write` and `before_commit` in one transaction: committed only when both
  // returned, rolled back otherwise. Without `before_commit` the write runs alone.
  template <typename Write>
  auto transaction(Write&& write, const BeforeCommit& before_commit) {
    // Here SQLite's autocommit makes the single statement its own transaction. A `write` with
    // several statements would not be atomic on this path.
    if (!before_commit) return write();
    // IMMEDIATE takes the write lock at the start, so a database locked elsewhere fails here,
    // before `write` or the callback has run.
    exec("BEGIN IMMEDIATE");
    try {
      auto result = write();
      before_commit();
      exec("COMMIT");
      return result;
    } catch (...) {
      // Also reached when COMMIT itself fails. The rollback's own result is ignored so that the
      // caller gets the first exception.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; every value goes in as a bound parameter.
class Statement {
 public:
  // The Connection is kept by reference and must outlive the statement; declaring it first in the
  // same scope ensures that.
  Statement(Connection& conn, const char* sql) : conn_(conn) {
    if (sqlite3_prepare_v2(conn.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) conn.fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, while the column readers below count from 0. SQLITE_TRANSIENT
  // makes SQLite take its own copy of the bytes. Returning the statement allows chained calls on a
  // temporary, which is finalized at the end of that full expression.
  Statement& text(int index, std::string_view value) {
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& blob(int index, std::string_view value) {
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available; false when the statement has finished.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_.fail();
  }
  void run() {
    while (step()) {
    }
  }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // A column's bytes, whether stored as TEXT or BLOB.
  std::string bytes(int column) const {
    // The pointer is null for NULL and for a zero-length value, so both come back as an empty
    // string; use is_null to tell them apart. The bytes are copied because the pointer is only
    // good until the next step or finalize.
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) conn_.fail();
  }
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Throws on text that does not parse, so one such row makes the whole of list_users fail.
LocalTime parse_time_column(const std::string& text) {
  auto parsed = parse_local_iso_time(text);
  if (!parsed) throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
  return *parsed;
}

// The store's directory when none is given: "mcp-proxy" under PROGRAMDATA on Windows.
fs::path default_data_dir(const CredentialStoreDeps& deps) {
  common::Platform& platform = deps.platform ? *deps.platform : common::real_platform();
  if (!platform.is_windows()) return "/etc/mcp-proxy";
  auto program_data = deps.get_env ? deps.get_env("PROGRAMDATA") : platform.env("PROGRAMDATA");
  return platform.join(program_data.value_or("C:\\ProgramData"), "mcp-proxy");
}

}  // namespace

// Only works out paths; nothing is created until initialize. data_dir_ reads `deps`, so it must be
// initialized before deps_ moves from it, and the two file paths need data_dir_. That order
// follows the member declarations in the class, not this list.
CredentialStore::CredentialStore(std::optional<fs::path> dir, CredentialStoreDeps deps)
    : data_dir_(dir ? *dir : default_data_dir(deps)),
      key_path_(data_dir_ / "key.secret"),
      db_path_(data_dir_ / "credentials.db"),
      deps_(std::move(deps)) {}

// Returns true if the directory, the key or the database had to be made. Each step checks what is
// already there, so a run that threw halfway can be repeated and picks up where it stopped. The
// key has to exist before the cipher is built from it.
bool CredentialStore::initialize() {
  bool created = false;
  if (!fs::exists(data_dir_)) {
    // Missing parents get the default permissions; only the store's own directory is made with
    // 0700. EEXIST is accepted because another process may create it between the check and this
    // call.
    if (data_dir_.has_parent_path()) fs::create_directories(data_dir_.parent_path());
    if (::mkdir(data_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create directory", data_dir_, std::error_code(errno, std::generic_category()));
    }
    _secure_path(data_dir_);
    logger().info("Created credential store directory: " + data_dir_.string());
    created = true;
  }
  if (!fs::exists(key_path_)) {
    _create_key();
    const std::string rule(60, '=');
    logger().warning("\n" + rule + "\nIMPORTANT: Encryption key created at:\n  " + key_path_.string() +
                     "\n\nIf this key is lost, all stored credentials become\nunrecoverable. Back up this file "
                     "securely!\n" +
                     rule + "\n");
    created = true;
  }
  _init_cipher();
  std::error_code size_ec;
  const bool exists = fs::exists(db_path_);
  if (!exists || (fs::file_size(db_path_, size_ec) == 0 && !size_ec)) {
    // A 0-byte file is what a crash right after the file's creation leaves: an empty
    // database that is given its schema like a new one.
    _create_database();
    _secure_path(db_path_);
    logger().info("Created credentials database: " + db_path_.string());
    created = true;
  }
  // Set last, so after an exception above the next operation runs initialize again.
  _initialized = true;
  return created;
}

void CredentialStore::_create_key() {
  // Written whole, owner-only from the first byte.
  common::write_private_file(key_path_, common::random_bytes(kKeyBytes));
  _secure_path(key_path_);
  logger().debug("Created new encryption key: " + key_path_.string());
}

// The cipher key is the SHA-256 of key file bytes, machine id and account name, joined in that
// order and base64url-encoded. Changing the order, or any of the three inputs, gives a different
// key, and passwords already stored can no longer be decrypted.
void CredentialStore::_init_cipher() {
  std::string key = common::read_file(key_path_);
  if (key.size() != kKeyBytes) {
    // A short key would leave only the machine id and the account name, which are not secret.
    throw std::runtime_error("Invalid credential key file " + key_path_.string() + ": expected " +
                             std::to_string(kKeyBytes) + " bytes, found " + std::to_string(key.size()));
  }
  std::string machine_id = _get_machine_id();
  std::string username = _get_username();
  std::string digest = common::sha256_raw(key + machine_id + username);
  _cipher.emplace(common::base64url_encode(digest));
  logger().debug("Cipher initialized (machine: " + common::utf8_prefix(machine_id, 8) + "..., user: " + username + ")");
}

std::string CredentialStore::_get_machine_id() const {
  // Works on a copy, so filling in the platform and the error callback leaves deps_ unchanged. The
  // id goes into the cipher key: a different result on a later run means a different key.
  auto sources = deps_.machine_id_sources ? *deps_.machine_id_sources : common::system_machine_id_sources();
  if (!sources.platform) sources.platform = &platform();
  sources.on_error = [](const std::string& error) {
    logger().warning("Could not get machine ID: " + error + ", using fallback");
  };
  return common::get_machine_id(sources);
}

common::Platform& CredentialStore::platform() const {
  return deps_.platform ? *deps_.platform : common::real_platform();
}

std::optional<std::string> CredentialStore::env(const char* name) const {
  return deps_.get_env ? deps_.get_env(name) : platform().env(name);
}

// The first non-empty value wins: with USER empty and USERNAME set to "svc" the result is "svc".
// Since the name is part of the cipher key, running under another USER value makes stored
// passwords undecryptable.
std::string CredentialStore::_get_username() const {
  for (const char* name : {"USER", "USERNAME"}) {
    auto value = env(name);
    if (value && !value->empty()) return *value;
  }
  return "unknown";
}

void CredentialStore::_secure_path(const fs::path& path) const {
  common::Platform& system = platform();
  if (system.is_windows()) {
    // Inherited entries dropped, then full control for the account named by USERNAME
    // alone; the second run is not made when the first fails.
    // The tool is started by its full path under the system directory, never found
    // through the program's own or the working directory; errors name it "icacls".
    const std::string target = path.string();
    const std::string grant = env("USERNAME").value_or("") + ":(F)";
    for (const std::vector<std::string>& args : {std::vector<std::string>{target, "/inheritance:r"},
                                                 std::vector<std::string>{target, "/grant:r", grant}}) {
      // This string is only for error messages; what gets run is `argv`, with the full tool path
      // and each argument kept separate.
      std::string command = "icacls";
      for (const auto& arg : args) command += " " + arg;
      std::vector<std::string> argv{system.system_tool("icacls.exe")};
      argv.insert(argv.end(), args.begin(), args.end());
      common::RunResult result;
      try {
        result = system.run(argv);
      } catch (const common::StartError& e) {
        throw std::runtime_error("Command '" + command + "' could not be started: " + e.what());
      }
      if (result.timed_out) throw std::runtime_error("Command '" + command + "' did not end in time");
      if (result.exit_code != 0) {
        throw std::runtime_error("Command '" + command + "' returned non-zero exit status " +
                                 std::to_string(result.exit_code) + ".");
      }
    }
    logger().debug("Secured (Windows ACL): " + target);
    return;
  }
  // Directories get 0700, since the execute bit is needed to enter them, and files 0600. `replace`
  // drops whatever other bits were set.
  fs::permissions(path, fs::is_directory(path) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  logger().debug("Secured (chmod): " + path.string());
}

void CredentialStore::_create_database() {
  // The file exists, owner-only, before SQLite writes its first byte.
  // (An existing empty file is kept: it is already the database's, owner-only or not.)
  int fd = ::open(db_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create database", db_path_, std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  // Opened without the create flag because the file was made above with its own mode. A crash
  // before the schema is written leaves 0 bytes, which initialize treats as a database still to be
  // created.
  Connection conn(db_path_, false);
  conn.exec(kCreateTable);
  conn.exec(kCreateIndex);
}

std::string CredentialStore::_encrypt(std::string_view plaintext) const {
  if (!_cipher) throw std::runtime_error("Credential store not initialized");
  return _cipher->encrypt(plaintext);
}

// Whatever the cipher throws becomes a DecryptionError, so callers handle one type whether the key
// differs or the data is damaged. An uninitialized store stays a separate runtime_error.
std::string CredentialStore::_decrypt(std::string_view ciphertext) const {
  if (!_cipher) throw std::runtime_error("Credential store not initialized");
  try {
    return _cipher->decrypt(ciphertext);
  } catch (const std::exception&) {
    throw DecryptionError();
  }
}

void CredentialStore::ensure_initialized() {
  if (!_initialized) initialize();
}

// The same text form is stored in created_at and last_used_at, and parse_time_column must be able
// to read it back.
std::string CredentialStore::now_text() const { return local_iso_time(deps_.clock.wall()); }

// Adding an email that already exists replaces its row: the user gets a new token id and
// created_at, last_used_at goes back to NULL, and the earlier token stops matching. If
// `before_commit` throws, the old row stays and no token is returned.
std::string CredentialStore::add_user(const std::string& email, const std::string& onec_username,
                                      const std::string& onec_password, const BeforeCommit& before_commit,
                                      double busy_seconds) {
  ensure_initialized();
  std::string token_id = new_token_id();
  // Encrypted before the database is opened, so a cipher failure leaves the table untouched and no
  // lock is held meanwhile.
  std::string token = _encrypt(onec_password);
  Connection conn(db_path_, false, busy_seconds);
  conn.transaction(
      [&] {
        Statement(conn,
                  "INSERT OR REPLACE INTO credentials (token_id, email, onec_username, onec_password_encrypted, "
                  "created_at) VALUES (?, ?, ?, ?, ?)")
            .text(1, token_id)
            .text(2, email)
            .text(3, onec_username)
            .blob(4, token)
            .text(5, now_text())
            .run();
        // A placeholder: transaction() stores the result of `write` in a variable, so the lambda
        // can't return void.
        return 0;
      },
      before_commit);
  logger().info("Added/updated user: " + common::log_safe(email) + " (1C user: " + common::log_safe(onec_username) + ")");
  return token_id;
}

std::optional<std::pair<std::string, std::string>> CredentialStore::get_credentials(const std::string& token_id) {
  ensure_initialized();
  Connection conn(db_path_, false);
  std::string username, token;
  {
    // The inner scope finalizes the SELECT, which ends its read transaction before the UPDATE asks
    // for the write lock.
    Statement select(conn, "SELECT onec_username, onec_password_encrypted FROM credentials WHERE token_id = ?");
    select.text(1, token_id);
    if (!select.step()) return std::nullopt;
    username = select.bytes(0);
    token = select.bytes(1);
  }
  Statement(conn, "UPDATE credentials SET last_used_at = ? WHERE token_id = ?").text(1, now_text()).text(2, token_id).run();
  return std::make_pair(username, _decrypt(token));
}

// Unlike get_credentials this leaves last_used_at alone, so a lookup by email does not count as
// use. An unknown email gives nullopt; a password that can't be decrypted throws.
std::optional<std::tuple<std::string, std::string, std::string>> CredentialStore::get_credentials_by_email(
    const std::string& email, double busy_seconds) {
  ensure_initialized();
  Connection conn(db_path_, false, busy_seconds);
  Statement select(conn, "SELECT token_id, onec_username, onec_password_encrypted FROM credentials WHERE email = ?");
  select.text(1, email);
  if (!select.step()) return std::nullopt;
  return std::make_tuple(select.bytes(0), select.bytes(1), _decrypt(select.bytes(2)));
}

// `before_commit` runs even when no row matched, and the empty transaction is then committed; the
// result is false.
bool CredentialStore::remove_user(const std::string& email, const BeforeCommit& before_commit, double busy_seconds) {
  ensure_initialized();
  Connection conn(db_path_, false, busy_seconds);
  bool removed = conn.transaction(
      [&] {
        Statement(conn, "DELETE FROM credentials WHERE email = ?").text(1, email).run();
        // Read inside the transaction, right after the DELETE. Email is unique, so the count is 0
        // or 1.
        return conn.changes() > 0;
      },
      before_commit);
  if (removed) {
    logger().info("Removed user: " + common::log_safe(email));
  } else {
    logger().warning("User not found: " + common::log_safe(email));
  }
  return removed;
}

// Swaps only the token id: login, encrypted password and both times stay in the row. The old token
// stops matching as soon as the UPDATE is done. An unknown token gives nullopt and changes
// nothing.
std::optional<std::string> CredentialStore::revoke_token(const std::string& token_id) {
  ensure_initialized();
  Connection conn(db_path_, false);
  std::string email;
  {
    Statement select(conn,
                     "SELECT email, onec_username, onec_password_encrypted, created_at FROM credentials WHERE "
                     "token_id = ?");
    select.text(1, token_id);
    if (!select.step()) return std::nullopt;
    email = select.bytes(0);
  }
  std::string fresh = new_token_id();
  Statement(conn, "UPDATE credentials SET token_id = ? WHERE email = ?").text(1, fresh).text(2, email).run();
  logger().info("Revoked token for " + common::log_safe(email) + ", issued new token");
  return fresh;
}

// Doesn't read the password column, so it works even if the passwords can't be decrypted.
// last_used stays unset for a user whose token was never used.
std::vector<StoredCredential> CredentialStore::list_users() {
  ensure_initialized();
  Connection conn(db_path_, false);
  Statement select(conn,
                   "SELECT token_id, email, onec_username, created_at, last_used_at FROM credentials ORDER BY email");
  std::vector<StoredCredential> rows;
  while (select.step()) {
    StoredCredential row;
    row.token_id = select.bytes(0);
    row.email = select.bytes(1);
    row.onec_username = select.bytes(2);
    row.created_at = parse_time_column(select.bytes(3));
    if (!select.is_null(4)) {
      std::string last = select.bytes(4);
      if (!last.empty()) row.last_used = parse_time_column(last);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads no time columns, so a row whose dates would make list_users throw is still listed here.
std::vector<std::string> CredentialStore::stored_emails() {
  ensure_initialized();
  Connection conn(db_path_, false);
  Statement select(conn, "SELECT email FROM credentials ORDER BY email");
  std::vector<std::string> emails;
  while (select.step()) emails.push_back(select.bytes(0));
  return emails;
}

// True means only that a row has this token id; the password isn't decrypted and last_used_at
// isn't stamped.
bool CredentialStore::validate_token(const std::string& token_id) {
  ensure_initialized();
  Connection conn(db_path_, false);
  Statement select(conn, "SELECT 1 FROM credentials WHERE token_id = ?");
  select.text(1, token_id);
  return select.step();
}

common::Json CredentialStore::get_stats() {
  ensure_initialized();
  std::int64_t total = 0;
  std::int64_t recent = 0;
  {
    Connection conn(db_path_, false);
    Statement count(conn, "SELECT COUNT(*) FROM credentials");
    if (count.step()) total = count.integer(0);
    Statement active(conn, "SELECT COUNT(*) FROM credentials WHERE last_used_at > datetime('now', '-7 days')");
    if (active.step()) recent = active.integer(0);
  }
  common::Json stats = common::Json::object();
  stats["total_users"] = total;
  stats["active_last_7_days"] = recent;
  stats["data_dir"] = data_dir_.string();
  std::error_code ec;
  // The error_code form keeps a failed size lookup from throwing: the statistics are still
  // returned, with 0 as the size.
  auto size = fs::file_size(db_path_, ec);
  if (ec) {
    stats["db_size_kb"] = 0;
  } else {
    // round(size / 1024, 2): size * 100 / 1024 is exact, so rounding it half-to-even
    // and dividing by 100 gives the same double as Python's round.
    double hundredths = std::nearbyint(static_cast<double>(size) * 100.0 / 1024.0);
    // For 4096 bytes this is 400 / 100 = 4.0. For a tie such as 128 bytes, 12.5 rounds to the even
    // 12 and gives 0.12; this relies on the default floating-point rounding mode.
    stats["db_size_kb"] = hundredths / 100.0;
  }
  return stats;
}

}  // namespace tavix::users
