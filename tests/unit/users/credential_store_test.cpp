// The credential database: what initialisation creates and logs, the exact schema, the
// key bound to key file, machine id and account name (cross-checked both ways with an
// independent Python implementation), every operation and its failures.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"
#include "users/credential_store.hpp"

namespace tavix::users {
namespace {

namespace fs = std::filesystem;
using common::Level;

// The key derivation, Fernet and table layout written from their published
// descriptions, not from the program: the first argument picks the direction.
const char* const kPythonStore = R"PY(
import base64, hashlib, sqlite3, sys
from cryptography.fernet import Fernet
mode, data_dir, machine_id, account = sys.argv[1:5]
key = open(data_dir + "/key.secret", "rb").read()
f = Fernet(base64.urlsafe_b64encode(hashlib.sha256(key + machine_id.encode() + account.encode()).digest()))
db = sqlite3.connect(data_dir + "/credentials.db")
if mode == "write":
    email, user, password = sys.argv[5:8]
    db.execute("INSERT OR REPLACE INTO credentials (token_id, email, onec_username, onec_password_encrypted, "
               "created_at) VALUES (?, ?, ?, ?, ?)",
               ("py-token", email, user, f.encrypt(password.encode()), "2025-03-07T09:05:02.031500"))
    db.commit()
else:
    row = db.execute("SELECT onec_username, onec_password_encrypted FROM credentials WHERE email = ?",
                     (sys.argv[5],)).fetchone()
    sys.stdout.write(row[0] + "\n" + f.decrypt(row[1]).decode())
)PY";

// The non-ASCII part makes the UTF-8 bytes of the id matter: the Python side hashes
// machine_id.encode(), so a store that re-encoded or dropped those letters would derive another
// key and fail the cross-checks.
const std::string kMachineId = "3d1219c7-машина";

// Runs one query on the database file and returns the first column of every row as text.
std::vector<std::string> query(const fs::path& db_path, const std::string& sql) {
  // Opening without SQLITE_OPEN_CREATE keeps a missing database an error instead of quietly making
  // an empty one.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> out;
  // Statements that change rows go through here too: an UPDATE without RETURNING yields no
  // SQLITE_ROW, so its work is done by the first step and the result is an empty vector.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    // A NULL column has no text pointer, and building a string from it would be undefined, so it
    // is shown as a marker word.
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits besides the nine permission bits, so a
  // comparison with 0700 also proves that none of those three is set.
  return st.st_mode & 07777;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The blanks and the newline around the id have to be stripped by the store, because python()
  // passes the bare kMachineId and both sides must hash the same bytes.
  void SetUp() override { test::write_text(dir_ / "machine-id", "  " + kMachineId + "\n"); }

  // Everything the key depends on is pinned here: the id comes from the fixture file, the second
  // source names a file that is not created, and the environment answers only USER. The host's own
  // id and login therefore cannot change a result.
  CredentialStoreDeps deps(std::string account = "operator") {
    CredentialStoreDeps d;
    d.clock = clock_.clock();
    common::MachineIdSources sources;
    sources.etc_machine_id = dir_ / "machine-id";
    sources.dbus_machine_id = dir_ / "none";
    d.machine_id_sources = sources;
    // The account is captured by value because the lambda outlives this call inside the returned
    // deps.
    d.get_env = [account](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "USER") return account;
      return std::nullopt;
    };
    return d;
  }
  // Each call builds a separate store on the same directory, which is how the tests play a later
  // process that has only the files to go by.
  CredentialStore store(std::string account = "operator") { return CredentialStore(data_dir(), deps(account)); }
  fs::path data_dir() const { return dir_ / "users" / "credentials"; }

  test::ProcessResult python(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    // The script expects mode, directory, machine id and account first, so {"read", "operator",
    // "user-a"} becomes read, directory, id, operator, user-a. The insertion point is after the
    // mode, so args must not be empty.
    all.insert(all.begin() + 1, {data_dir().string(), kMachineId});
    return test::run_python(kPythonStore, all);
  }

  test::TempDir dir_;
  // In UTC this is 2025-03-07 09:05:02.0315; the fraction makes stored times carry microseconds.
  // Tests move the clock through its `now` field after the store was built.
  common::ManualClock clock_{1'741'338'302.0315};
};

TEST_F(CredentialStoreTest, FreshDirectoryIsCreatedOwnerOnlyAndLogged) {
  common::LogCapture capture;
  auto s = store();
  EXPECT_FALSE(fs::exists(data_dir()));  // construction touches nothing
  // The return value says whether something was created, so it is true here and false for the
  // second store below.
  EXPECT_TRUE(s.initialize());
  EXPECT_TRUE(s.initialized());

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(s.key_path()), 0600u);
  EXPECT_EQ(mode_of(s.db_path()), 0600u);
  EXPECT_EQ(fs::file_size(s.key_path()), 32u);

  const std::string rule(60, '=');
  std::vector<std::string> expected = {
      "Created credential store directory: " + data_dir().string(),
      "\n" + rule + "\nIMPORTANT: Encryption key created at:\n  " + s.key_path().string() +
          "\n\nIf this key is lost, all stored credentials become\nunrecoverable. Back up this file securely!\n" +
          rule + "\n",
      "Created credentials database: " + s.db_path().string(),
  };
  // The key notice is expected in this list and also, alone, in the WARNING list below. The order
  // is that of creation: directory, key, database.
  EXPECT_EQ(capture.messages("credential_store", Level::INFO), expected);
  EXPECT_EQ(capture.messages("credential_store", Level::WARNING), std::vector<std::string>{expected[1]});

  // A second store on the same directory creates nothing.
  common::LogCapture second;
  auto again = store();
  EXPECT_FALSE(again.initialize());
  EXPECT_TRUE(second.messages("credential_store", Level::INFO).empty());
}

TEST_F(CredentialStoreTest, SchemaAndPasswordColumnAreExact) {
  auto s = store();
  // There is no initialize() call before this: add_user brings the store up itself when needed,
  // and many of the tests below rely on that.
  s.add_user("0123456789abcdef0123456789abcdef", "ivanov", "пароль");
  // SQLite makes its own indexes for PRIMARY KEY and UNIQUE and keeps NULL as their sql, so the
  // filter leaves only the statements the store issued. Their text is compared literally, so even
  // a reformatted column list would show here.
  EXPECT_EQ(query(s.db_path(), "SELECT sql FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL "
                               "ORDER BY name"),
            (std::vector<std::string>{
                "CREATE TABLE credentials (token_id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, onec_username TEXT "
                "NOT NULL, onec_password_encrypted BLOB NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT)",
                "CREATE INDEX idx_email ON credentials(email)"}));
  // A column declared BLOB does not convert what is put in it, so a token bound as text would stay
  // text. Only typeof on the stored value tells the two apart.
  EXPECT_EQ(query(s.db_path(), "SELECT typeof(onec_password_encrypted) FROM credentials"),
            std::vector<std::string>{"blob"});
  const auto token_ids = query(s.db_path(), "SELECT token_id FROM credentials");
  ASSERT_EQ(token_ids.size(), 1u);
  // Thirty-two characters from the URL-safe base64 alphabet carry 6 bits each, 192 bits in all,
  // with no padding sign.
  EXPECT_EQ(token_ids[0].size(), 32u);
  EXPECT_EQ(token_ids[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST_F(CredentialStoreTest, PythonReadsWhatWeWroteAndWeReadWhatPythonWrote) {
  auto ours = store();
  ours.add_user("user-a", "Иванов", "Пароль ёлка №1");
  // The script prints the user name, a newline and then the decrypted password, so one comparison
  // of its output covers both the plain column and the encrypted one.
  auto read = python({"read", "operator", "user-a"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "Иванов\nПароль ёлка №1");

  auto written = python({"write", "operator", "user-b", "Петрова", "Ключ-ß-✓"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  auto fresh = store();  // a new process reading the same files
  auto row = fresh.get_credentials_by_email("user-b");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::string("py-token"), std::string("Петрова"), std::string("Ключ-ß-✓")));
}

TEST_F(CredentialStoreTest, EveryForeignOrDamagedTokenIsADecryptionFailure) {
  struct Case {
    std::string name;
    std::function<void(CredentialStore&)> spoil;  // done after the row was written
    std::string account = "operator";
  };
  // The replacement key keeps the required 32 bytes, so it passes the length check on loading and
  // the failure can come only from decryption. The account case leaves the files alone and changes
  // just the reader.
  const std::vector<Case> cases = {
      {"other key file", [](CredentialStore& s) { test::write_text(s.key_path(), std::string(32, 'k')); }},
      {"other account name", [](CredentialStore&) {}, "someone-else"},
      {"flipped byte",
       [](CredentialStore& s) {
         // Byte 41 becomes 'B' if it was 'A' and 'A' otherwise, so it differs in every case and
         // stays in the base64 alphabet: the token still decodes and its signature has to catch
         // the change. The inner cast is needed to compare with 'A', the outer one because ||
         // yields text and the column must remain a blob.
         query(s.db_path(),
               "UPDATE credentials SET onec_password_encrypted = CAST(substr(onec_password_encrypted, 1, 40) "
               "|| (CASE CAST(substr(onec_password_encrypted, 41, 1) AS TEXT) WHEN 'A' THEN 'B' ELSE 'A' END) || "
               "substr(onec_password_encrypted, 42) AS BLOB)");
       }},
      {"truncated token",
       [](CredentialStore& s) {
         // For "secret" a Fernet token is 73 bytes, or 100 characters. Cutting 12 leaves 88, still
         // a multiple of four, so the rest decodes cleanly to 66 bytes and again only the
         // signature check can refuse it.
         query(s.db_path(), "UPDATE credentials SET onec_password_encrypted = CAST(substr(onec_password_encrypted, 1, "
                            "length(onec_password_encrypted) - 12) AS BLOB)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new key and a single row, so damage done by the one before cannot
    // cause the failure.
    fs::remove_all(data_dir());
    auto writer = store();
    writer.add_user("user-a", "ivanov", "secret");
    const auto before = query(data_dir() / "credentials.db", "SELECT hex(onec_password_encrypted) FROM credentials");
    c.spoil(writer);
    // query() does not report how many rows an UPDATE touched, so without this comparison an edit
    // that did nothing would go unnoticed. The first two cases leave the row as it was and are
    // exempt.
    if (c.name == "flipped byte" || c.name == "truncated token") {
      // The row really changed (a byte compared as a blob never equals a text).
      EXPECT_NE(query(data_dir() / "credentials.db", "SELECT hex(onec_password_encrypted) FROM credentials"), before);
    }
    // The reader is a new store, so it derives its key from the files as they now stand and from
    // the account name of the case.
    auto reader = store(c.account);
    try {
      reader.get_credentials_by_email("user-a");
      ADD_FAILURE() << "decrypted";
    } catch (const DecryptionError& e) {
      // Wrong key and damaged data give one and the same message, so callers cannot tell the
      // causes apart by it.
      EXPECT_STREQ(e.what(), "Decryption failed - wrong key or corrupted data");
    }
  }
}

TEST_F(CredentialStoreTest, AccountNameComesFromUserThenUsernameElseUnknown) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string account;
  };
  // An empty variable counts as unset: USER="" falls through to USERNAME, and two empty ones give
  // the same "unknown" as an empty environment.
  const std::vector<Case> cases = {
      {{{"USER", "anna"}, {"USERNAME", "boris"}}, "anna"},
      {{{"USER", ""}, {"USERNAME", "boris"}}, "boris"},
      {{{"USERNAME", "boris"}}, "boris"},
      {{{"USER", ""}, {"USERNAME", ""}}, "unknown"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    auto d = deps();
    // The map is copied into the lambda, and a name it lacks gives nullopt rather than an empty
    // string, which keeps "absent" and "empty" separate cases.
    d.get_env = [env = c.env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    CredentialStore s(data_dir(), d);
    EXPECT_EQ(s._get_username(), c.account);
  }
  // The account name is part of the key: the Python side derives it the same way.
  auto s = store("unknown");
  s.add_user("u", "x", "pw");
  auto read = python({"read", "unknown", "u"});
  EXPECT_EQ(read.out, "x\npw");
}

TEST_F(CredentialStoreTest, MachineIdFromTheFirstFileThatExistsElseTheNetworkCard) {
  struct Case {
    std::string name;
    std::optional<std::string> etc;   // nullopt: no such file
    std::optional<std::string> dbus;
    std::string id;
    bool warned;
  };
  // The first file that exists decides, even when it is empty: the second case gives "" and not
  // the dbus value. A file that is not valid UTF-8 goes straight to the node number with a
  // warning, also skipping dbus, while two absent files reach that number silently.
  const std::vector<Case> cases = {
      {"etc stripped", std::string(" \tabc\r\n"), std::string("dbus"), "abc", false},
      {"empty etc, dbus not read", std::string(""), std::string("dbus"), "", false},
      {"dbus when etc is missing", std::nullopt, std::string("dbus-id\n"), "dbus-id", false},
      {"node number when neither exists", std::nullopt, std::nullopt, "76310993685999", false},
      {"node number after an undecodable file", std::string("\xff\xfe"), std::string("dbus"), "76310993685999", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would otherwise be found by one that wants them absent.
    fs::remove(dir_ / "etc-id");
    fs::remove(dir_ / "dbus-id");
    if (c.etc) test::write_text(dir_ / "etc-id", *c.etc);
    if (c.dbus) test::write_text(dir_ / "dbus-id", *c.dbus);
    auto d = deps();
    d.machine_id_sources->etc_machine_id = dir_ / "etc-id";
    d.machine_id_sources->dbus_machine_id = dir_ / "dbus-id";
    // The mask keeps the low 48 bits, the width of a network card address: 0x456789abcdef, which
    // is 76310993685999 in the decimal form the cases expect.
    d.machine_id_sources->node_number = [] { return std::optional<std::uint64_t>(0x0123456789abcdefULL & 0xffffffffffffULL); };
    common::LogCapture capture;
    // The id can be asked for without initialize(), so no key or database is made for it.
    EXPECT_EQ(CredentialStore(data_dir(), d)._get_machine_id(), c.id);
    const auto warnings = capture.messages("credential_store", Level::WARNING);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Could not get machine ID: ")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(", using fallback")) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(CredentialStoreTest, OnWindowsAndMacosTheMachineIdComesFromTheirSourceAndFailuresAreWarned) {
  using Kind = test::MachineIdSystem::Kind;
  const std::string node = std::to_string(test::kFixtureNodeNumber);
  struct Case {
    std::string name;
    Kind kind;
    std::optional<std::string> guid;
    std::string ioreg;
    bool ioreg_starts;
    std::string id;
    std::optional<std::string> warning;
  };
  // The registry value is used as it is, blanks and newline included, unlike the stripped Linux
  // file. On macOS a listing without the UUID line falls back silently; a UUID line that cannot be
  // parsed, or a tool that does not start, falls back with a warning.
  const std::vector<Case> cases = {
      {"registry value", Kind::windows, std::string(" Ab-12\n"), "", true, " Ab-12\n", std::nullopt},
      {"no registry value", Kind::windows, std::nullopt, "", true, node,
       "Could not get machine ID: [WinError 2] The system cannot find the file specified, using fallback"},
      {"ioreg UUID", Kind::macos, std::nullopt, "  \"IOPlatformUUID\" = \"UU-1\"\n", true, "UU-1", std::nullopt},
      {"no UUID line", Kind::macos, std::nullopt, "  \"model\" = <\"Mac\">\n", true, node, std::nullopt},
      {"UUID line without quotes", Kind::macos, std::nullopt, "IOPlatformUUID = UU-1\n", true, node,
       "Could not get machine ID: ioreg: the IOPlatformUUID line holds no quoted value: IOPlatformUUID = UU-1, "
       "using fallback"},
      {"ioreg cannot start", Kind::macos, std::nullopt, "", false, node,
       "Could not get machine ID: /usr/sbin/ioreg: No such file or directory, using fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MachineIdSystem system(c.kind);
    system.guid = c.guid;
    system.ioreg.out = c.ioreg;
    system.ioreg_starts = c.ioreg_starts;
    auto d = deps();
    // The deps hold a plain pointer, so the fake system has to outlive the store built from them.
    d.platform = &system;
    d.machine_id_sources->node_number = [] { return std::optional<std::uint64_t>(test::kFixtureNodeNumber); };
    common::LogCapture capture;
    EXPECT_EQ(CredentialStore(data_dir(), d)._get_machine_id(), c.id);
    const auto warnings = capture.messages("credential_store", Level::WARNING);
    // Comparing whole lists also proves that a case without a warning logs none and that the
    // others log exactly one.
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
  }
}

TEST_F(CredentialStoreTest, KeyFileOfAnotherLengthIsRefused) {
  fs::create_directories(data_dir());
  // The file is put in place beforehand, so initialize() has to load it instead of creating one,
  // and the length check must not be bypassed by writing a new key over it.
  test::write_text(data_dir() / "key.secret", std::string(16, 'k'));
  auto s = store();
  try {
    s.initialize();
    ADD_FAILURE() << "a 16-byte key was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("expected 32 bytes, found 16"), std::string::npos) << e.what();
  }
  // The flag must stay false after the exception, or later calls would take the store as ready
  // while it has no key.
  EXPECT_FALSE(s.initialized());
}

TEST_F(CredentialStoreTest, WithoutCipherEncryptAndDecryptRefuse) {
  auto s = store();
  // The inner handler checks the text and rethrows, since EXPECT_THROW looks only at the type.
  // Unlike add_user, these two helpers do not initialise the store on demand.
  EXPECT_THROW(
      {
        try {
          s._encrypt("x");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Credential store not initialized");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(s._decrypt("x"), std::runtime_error);
}

TEST_F(CredentialStoreTest, AddingTwiceReplacesTheWholeRow) {
  auto s = store();
  const std::string first = s.add_user("e", "ivanov", "one");
  ASSERT_TRUE(s.get_credentials(first));  // stamps last_used_at
  // Moving the clock gives the second row a different creation time, so the last check can tell a
  // replaced row from an updated one that kept its old time.
  clock_.now += 60;
  const std::string second = s.add_user("e", "petrov", "two");
  EXPECT_NE(first, second);
  EXPECT_EQ(query(s.db_path(), "SELECT count(*) FROM credentials"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(s.db_path(), "SELECT coalesce(last_used_at, '<null>') FROM credentials"),
            std::vector<std::string>{"<null>"});
  // Replacing the row also retires its token: the first one stops validating as soon as the second
  // is issued.
  EXPECT_FALSE(s.validate_token(first));
  EXPECT_TRUE(s.validate_token(second));
  EXPECT_EQ(s.get_credentials_by_email("e"), std::make_tuple(second, std::string("petrov"), std::string("two")));
  EXPECT_EQ(query(s.db_path(), "SELECT created_at FROM credentials"),
            std::vector<std::string>{local_iso_time(clock_.now)});
}

TEST_F(CredentialStoreTest, GetCredentialsStampsEvenWhenDecryptionFailsLookupByEmailNever) {
  auto s = store();
  const std::string token = s.add_user("e", "ivanov", "one");
  s.get_credentials_by_email("e");
  EXPECT_EQ(query(s.db_path(), "SELECT coalesce(last_used_at, '<null>') FROM credentials"),
            std::vector<std::string>{"<null>"});
  EXPECT_EQ(s.get_credentials("no-such-token"), std::nullopt);

  // The new key is again 32 bytes, so the next store loads it without complaint and fails only
  // when it decrypts.
  test::write_text(s.key_path(), std::string(32, 'z'));
  auto other = store();
  EXPECT_THROW(other.get_credentials(token), DecryptionError);
  // The stamp is found although the call threw, so it is committed on its own and not undone by
  // the decryption failure.
  EXPECT_EQ(query(s.db_path(), "SELECT last_used_at FROM credentials"),
            std::vector<std::string>{local_iso_time(clock_.now)});
}

TEST_F(CredentialStoreTest, RemoveRevokeAndValidate) {
  auto s = store();
  const std::string token = s.add_user("e", "ivanov", "one");
  ASSERT_TRUE(s.get_credentials(token));
  // The row must have been used once before this: in SQL, joining text with NULL gives NULL, and
  // without a stamp both snapshots would read "<null>" and compare equal whatever had changed.
  const auto before = query(s.db_path(), "SELECT email || '|' || created_at || '|' || last_used_at FROM credentials");

  EXPECT_EQ(s.revoke_token("unknown"), std::nullopt);
  EXPECT_TRUE(s.validate_token(token));
  // Revoking swaps the token and keeps the row: the address and both times stay, and the caller
  // gets the new token. An unknown token gives nullopt and changes nothing.
  auto fresh = s.revoke_token(token);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(s.validate_token(token));
  EXPECT_TRUE(s.validate_token(*fresh));
  EXPECT_EQ(query(s.db_path(), "SELECT email || '|' || created_at || '|' || last_used_at FROM credentials"), before);

  common::LogCapture capture;
  EXPECT_FALSE(s.remove_user("nobody"));
  EXPECT_TRUE(s.remove_user("e"));
  EXPECT_EQ(capture.messages("credential_store", Level::INFO), (std::vector<std::string>{"User not found: nobody",
                                                                                         "Removed user: e"}));
  EXPECT_EQ(capture.messages("credential_store", Level::WARNING), std::vector<std::string>{"User not found: nobody"});
  EXPECT_EQ(s.get_credentials_by_email("e"), std::nullopt);
}

TEST_F(CredentialStoreTest, AWriteWhoseFollowUpFailsIsRolledBack) {
  auto s = store();
  s.add_user("e", "ivanov", "one");
  // The callback stands for the caller's second write. It throws after the row change and before
  // the commit, so the change has to be undone in all three calls: a replacement, a new row and a
  // removal.
  auto fail = [] { throw std::runtime_error("users file not written"); };
  EXPECT_THROW(s.add_user("e", "petrov", "two", fail), std::runtime_error);
  EXPECT_THROW(s.add_user("f", "sidorov", "three", fail), std::runtime_error);
  EXPECT_THROW(s.remove_user("e", fail), std::runtime_error);
  EXPECT_EQ(query(s.db_path(), "SELECT email || ':' || onec_username FROM credentials"),
            std::vector<std::string>{"e:ivanov"});
  // The password must still decrypt to the old value, which shows that the encrypted column went
  // back together with the name.
  EXPECT_EQ(std::get<2>(*s.get_credentials_by_email("e")), "one");
}

TEST_F(CredentialStoreTest, LostKeyOrLostDatabase) {
  {
    auto s = store();
    s.add_user("e", "ivanov", "one");
  }
  fs::remove(data_dir() / "key.secret");
  auto renewed = store();
  // Creating either file is enough for a true result: here only the key is new, further down only
  // the database. Existing rows are kept even though the new key cannot read them.
  EXPECT_TRUE(renewed.initialize());
  EXPECT_EQ(query(renewed.db_path(), "SELECT email FROM credentials"), std::vector<std::string>{"e"});
  EXPECT_THROW(renewed.get_credentials_by_email("e"), DecryptionError);

  const std::string key = test::read_text(renewed.key_path());
  fs::remove(renewed.db_path());
  auto rebuilt = store();
  EXPECT_TRUE(rebuilt.initialize());
  // A rebuilt database must not bring a new key with it; the existing one is loaded unchanged.
  EXPECT_EQ(test::read_text(rebuilt.key_path()), key);
  EXPECT_EQ(query(rebuilt.db_path(), "SELECT count(*) FROM credentials"), std::vector<std::string>{"0"});
}

TEST_F(CredentialStoreTest, ListUsersAndStats) {
  auto s = store();
  auto empty = s.get_stats();
  EXPECT_EQ(empty["total_users"], 0);
  EXPECT_EQ(empty["active_last_7_days"], 0);
  EXPECT_EQ(empty["data_dir"], data_dir().string());
  // The size is in units of 1024 bytes rounded to two decimals: 1000 bytes would be 97.65625
  // hundredths, rounded to 98, so 0.98.
  const double kb = std::nearbyint(static_cast<double>(fs::file_size(s.db_path())) * 100.0 / 1024.0) / 100.0;
  EXPECT_EQ(empty["db_size_kb"], kb);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  // The vector comparison fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"total_users", "active_last_7_days", "data_dir", "db_size_kb"}));

  s.add_user("b", "boris", "1");
  const std::string token = s.add_user("a", "anna", "2");
  clock_.now = 1'741'338'400.0;  // no fraction: written without one
  s.get_credentials(token);
  auto rows = s.list_users();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].email, "a");
  EXPECT_EQ(rows[0].onec_username, "anna");
  ASSERT_TRUE(rows[0].last_used);
  EXPECT_EQ(*rows[0].last_used, *parse_local_iso_time(local_iso_time(1'741'338'400.0)));
  // A row that was not used yet has an empty optional, not a zero time.
  EXPECT_FALSE(rows[1].last_used);
  EXPECT_EQ(s.get_stats()["total_users"], 2);

  query(s.db_path(), "UPDATE credentials SET created_at = 'yesterday' WHERE email = 'b'");
  // One unreadable creation time makes the whole listing throw; the row is not skipped.
  EXPECT_THROW(s.list_users(), std::invalid_argument);
}

// A Windows road without Windows: the platform says Windows and records the tool runs,
// answering each with the next exit code of `exits` (0 once they run out) or, for -2,
// a program that cannot be started.
struct RecordingWindows : common::PosixPlatform {
  bool is_windows() const override { return true; }
  std::string machine_guid() const override { return kMachineId; }
  std::string system_tool(std::string_view name) const override { return "C:\\Windows\\system32\\" + std::string(name); }
  common::RunResult run(const std::vector<std::string>& argv, const common::RunOptions&) override {
    // The call is recorded before the exit code is looked at, so a tool that cannot be started
    // still counts as one run.
    calls.push_back(argv);
    // Codes are used up from the front, one for each run: {0, 1332} lets the first run pass and
    // fails the second.
    int code = exits.empty() ? 0 : exits.front();
    if (!exits.empty()) exits.erase(exits.begin());
    if (code == -2) throw common::StartError("icacls: not found");
    common::RunResult result;
    result.exit_code = code;
    result.out = "processed 1 files";
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<int> exits;
};

TEST_F(CredentialStoreTest, OnWindowsEachCreatedPathIsHandedToIcaclsForItsOwnerAlone) {
  RecordingWindows windows;
  auto d = deps();
  // The key binds USER; the grant names USERNAME.
  d.get_env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "USER") return "keyuser";
    if (std::string(name) == "USERNAME") return "Оператор";
    return std::nullopt;
  };
  d.platform = &windows;
  common::LogCapture capture;
  CredentialStore s(data_dir(), d);
  EXPECT_TRUE(s.initialize());
  using Argv = std::vector<std::string>;
  std::vector<Argv> expected;
  std::vector<std::string> secured;
  // Each path takes two runs in a fixed order, first dropping inherited rights and then granting
  // the owner, so six calls in all. The directory comes before the files inside it.
  for (const fs::path& path : {data_dir(), s.key_path(), s.db_path()}) {
    expected.push_back(Argv{"C:\\Windows\\system32\\icacls.exe", path.string(), "/inheritance:r"});
    expected.push_back(Argv{"C:\\Windows\\system32\\icacls.exe", path.string(), "/grant:r", "Оператор:(F)"});
    secured.push_back("Secured (Windows ACL): " + path.string());
  }
  EXPECT_EQ(windows.calls, expected);
  std::vector<std::string> debug;
  for (const auto& m : capture.messages("credential_store", Level::DEBUG)) {
    // Other debug lines may come from the same logger, so only the ones about securing are
    // compared, in order.
    if (m.rfind("Secured", 0) == 0) debug.push_back(m);
  }
  EXPECT_EQ(debug, secured);
  EXPECT_EQ(s._get_username(), "keyuser");

  // What exists already is not secured again.
  windows.calls.clear();
  CredentialStore again(data_dir(), d);
  EXPECT_FALSE(again.initialize());
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(CredentialStoreTest, OnWindowsAFailingIcaclsRunEndsTheInitialisation) {
  struct Case {
    std::vector<int> exits;
    std::optional<std::string> username;
    std::size_t runs;          // tool runs made before the failure
    std::string what_starts;   // the error names the command
  };
  const std::string dir = data_dir().string();
  // With no USERNAME the grant is still attempted with an empty name, and the tool's status ends
  // it. An exit code of -1 is reported like other non-zero codes; only -2 makes the recorder
  // throw. The message shortens the tool to "icacls", although the command run has its full path.
  const std::vector<Case> cases = {
      {{5}, "op", 1, "Command 'icacls " + dir + " /inheritance:r' returned non-zero exit status 5."},
      {{0, 1332}, std::nullopt, 2, "Command 'icacls " + dir + " /grant:r :(F)' returned non-zero exit status 1332."},
      {{-2}, "op", 1, "Command 'icacls " + dir + " /inheritance:r' could not be started: icacls: not found"},
      {{-1}, "op", 1, "Command 'icacls " + dir + " /inheritance:r' returned non-zero exit status -1."},
  };
  for (const auto& c : cases) {
    // Without this the directory would already exist from the previous case and would not be
    // secured again, so no tool would run and nothing could fail.
    fs::remove_all(dir_ / "users");
    RecordingWindows windows;
    windows.exits = c.exits;
    auto d = deps();
    d.get_env = [username = c.username](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "USERNAME") return username;
      return std::nullopt;
    };
    d.platform = &windows;
    CredentialStore s(data_dir(), d);
    try {
      s.initialize();
      ADD_FAILURE() << "initialize succeeded for " << c.what_starts;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what_starts);
    }
    EXPECT_FALSE(s.initialized());
    EXPECT_EQ(windows.calls.size(), c.runs) << c.what_starts;
    EXPECT_TRUE(fs::is_directory(data_dir()));  // what was created stays
    EXPECT_FALSE(fs::exists(s.key_path()));       // nothing after the failed step
  }
}

TEST(CredentialStoreDefaults, DirectoryWithoutOneGivenFollowsTheSystem) {
  struct WindowsPaths : common::PosixPlatform {
    bool is_windows() const override { return true; }
  } windows;
  struct Case {
    common::Platform* platform;
    std::optional<std::string> program_data;
    std::string dir;
  };
  // A null platform stands for the running system, and there PROGRAMDATA is ignored even when set.
  // The Windows paths are compared as plain text, since a backslash is no separator on the host.
  const std::vector<Case> cases = {
      {&windows, "D:\\Data", "D:\\Data\\mcp-proxy"},
      {&windows, std::nullopt, "C:\\ProgramData\\mcp-proxy"},
      {nullptr, "D:\\Data", "/etc/mcp-proxy"},
  };
  for (const auto& c : cases) {
    CredentialStoreDeps d;
    d.platform = c.platform;
    d.get_env = [value = c.program_data](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "PROGRAMDATA") return value;
      return std::nullopt;
    };
    CredentialStore s(std::nullopt, d);
    EXPECT_EQ(s.data_dir().string(), c.dir);
    EXPECT_EQ(s.key_path(), s.data_dir() / "key.secret");
  }
}

TEST(StoredTimeTest, LocalIsoFormAndItsReading) {
  // The optional allows the old TZ to be put back before the test ends, ahead of the final
  // tzset(). The C library takes over a changed variable only through such a call.
  std::optional<test::ScopedEnv> tz;
  tz.emplace("TZ", "UTC");
  ::tzset();
  struct Case {
    double seconds;
    std::string text;
  };
  // A whole second is written without a fraction, anything else with six digits. Doubles of this
  // size are about 0.00000024 apart, so .000001 is not stored exactly and has to be rounded, not
  // cut, to come out right.
  const std::vector<Case> cases = {
      {1'741'338'302.0315, "2025-03-07T09:05:02.031500"},
      {1'741'338'302.0, "2025-03-07T09:05:02"},
      {1'741'338'302.000001, "2025-03-07T09:05:02.000001"},
      {1'741'338'302.999999, "2025-03-07T09:05:02.999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_iso_time(c.seconds), c.text);
    ASSERT_TRUE(parse_local_iso_time(c.text)) << c.text;
  }
  // A short fraction is filled up on the right: .0315 means 31500 microseconds, not 315.
  EXPECT_EQ(parse_local_iso_time("2025-03-07T09:05:02.0315")->time_since_epoch(),
            parse_local_iso_time("2025-03-07T09:05:02.031500")->time_since_epoch());
  // Beyond plain nonsense the list covers calendar and clock ranges (month 13, 30 February, hour
  // 25), a dot with no digits, a seventh digit and a wrong separator. Each must give nullopt
  // instead of a nearby valid time.
  for (const char* bad : {"", "yesterday", "2025-13-01", "2025-02-30T00:00:00", "2025-03-07T25:00",
                          "2025-03-07T09:05:02.", "2025-03-07T09:05:02.1234567", "2025-03-07X09:05"}) {
    EXPECT_FALSE(parse_local_iso_time(bad)) << bad;
  }
  tz.reset();
  ::tzset();
}

}  // namespace
}  // namespace tavix::users
