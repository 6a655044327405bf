// The user store over its users file and credential store: the file's exact text,
// loading (damaged files included, and kept aside before they are replaced), every
// operation with its log lines, all-or-nothing writes, and the process registry.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "support/test_env.hpp"
#include "users/user_store.hpp"

namespace tavix::users {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Level;

// Masks off the file type bits and keeps the permission bits with setuid, setgid and sticky, so
// 0600 also means that none of those is set. EXPECT is used because an ASSERT cannot return from a
// function with a result; after a failed stat the zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Messages of the "user_store" logger at exactly `level`.
std::vector<std::string> lines_at(common::LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.handler().records()) {
    if (r.logger == "user_store" && r.level == level) out.push_back(r.message);
  }
  return out;
}

// Gives each test its own directory, a hand-driven clock and a switch that makes writes of the
// users file fail. Stores from make() share paths but no memory, so a second make() sees only what
// is on disk, which is how the load tests work.
class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected local timestamps are written out in UTC. Changing TZ alone is not enough:
    // tzset() makes the C library read it again.
    tz_.emplace("TZ", "UTC");
    ::tzset();
    // deps() names this file as the machine-id source, so the credential store does not depend on
    // the id of the host that runs the tests.
    test::write_text(dir_ / "machine-id", "fixture-machine\n");
  }
  void TearDown() override {
    // The override has to end before tzset() runs, otherwise the C library would read the test's
    // zone again and carry it into later tests.
    tz_.reset();
    ::tzset();
  }

  UserStoreDeps deps() {
    UserStoreDeps d;
    // The user store and its credential store take their time from the same manual clock, so
    // moving clock_.now between two operations shows which of them set a timestamp.
    d.clock = clock_.clock();
    d.credentials.clock = clock_.clock();
    common::MachineIdSources sources;
    sources.etc_machine_id = dir_ / "machine-id";
    sources.dbus_machine_id = dir_ / "none";
    d.credentials.machine_id_sources = sources;
    // Answers "operator" for whichever variable is asked for, which keeps the real environment out
    // of the credential store.
    d.credentials.get_env = [](const char*) -> std::optional<std::string> { return "operator"; };
    // The flag is read at each write, not when the store is built, so a test can switch failures
    // on and off for a live store. The throw comes before write_private_file, leaving the old file
    // untouched. The lambda holds `this`, so a store must not outlive its fixture.
    d.write_file = [this](const fs::path& path, std::string_view data) {
      if (fail_writes_) throw fs::filesystem_error("cannot replace file", path, std::make_error_code(std::errc::read_only_file_system));
      common::write_private_file(path, data);
    };
    return d;
  }

  // Builds the store without loading it; tests that need the load call load() themselves or go
  // straight to an operation. Only the users file can be moved by argument, the credentials
  // directory stays the same.
  std::unique_ptr<UserStore> make(std::string instance_id = "acme", std::optional<fs::path> file = {}) {
    return std::make_unique<UserStore>(instance_id, file.value_or(users_file()), dir_ / "inst" / "credentials", deps());
  }
  fs::path users_file() const { return dir_ / "inst" / "user_config.json"; }
  std::string file_text() const { return test::read_text(users_file()); }
  // (1C user name, password) of the user's row, read straight from the credential store.
  static std::optional<std::pair<std::string, std::string>> stored(UserStore& s, const std::string& id) {
    auto row = s.credential_store().get_credentials_by_email(id);
    if (!row) return std::nullopt;
    // Element 0 of the row is left out here; the failed-write test compares it separately.
    return std::make_pair(std::get<1>(*row), std::get<2>(*row));
  }
  // The store keeps the user id in the row's email column, so an entry reads "<user_id>:<1C
  // name>". Comparing the whole list also catches rows that should not be there.
  std::vector<std::string> rows(UserStore& s) {
    std::vector<std::string> out;
    for (const auto& row : s.credential_store().list_users()) out.push_back(row.email + ":" + row.onec_username);
    return out;
  }

  // Declared first and so destroyed last, after the other members of the fixture.
  test::TempDir dir_;
  std::optional<test::ScopedEnv> tz_;
  // 1741338302.0315 is 2025-03-07 09:05:02.031500 UTC. The fraction is there to pin the six digits
  // of microseconds in the written timestamps.
  common::ManualClock clock_{1'741'338'302.0315};
  bool fail_writes_ = false;
};

// Compares the whole file as text, so key order, two-space indent, unescaped Cyrillic, escaped
// quotes and the missing final newline all count. The instance id keeps its slash and space here,
// unlike in directory names.
TEST_F(UserStoreTest, UsersFileIsWrittenExactlyAndOwnerOnly) {
  auto s = make("a/b c");
  const User anna = s->add_user("Анна \"Бух\"", "anna", "пароль");
  // With a second between the adds, updated_at must equal Boris's created_at while Anna's keeps
  // the earlier time.
  clock_.now += 1.0;  // 09:05:03.031500
  const User boris = s->add_user("Boris", "boris", "pw");
  const std::string expected =
      "{\n"
      "  \"version\": \"2.0\",\n"
      "  \"instance_id\": \"a/b c\",\n"
      "  \"updated_at\": \"2025-03-07T09:05:03.031500\",\n"
      "  \"users\": [\n"
      "    {\n"
      "      \"user_id\": \"" + anna.user_id + "\",\n"
      "      \"display_name\": \"Анна \\\"Бух\\\"\",\n"
      "      \"onec_username\": \"anna\",\n"
      "      \"created_at\": \"2025-03-07T09:05:02.031500\",\n"
      "      \"last_used_at\": null,\n"
      "      \"is_active\": true\n"
      "    },\n"
      "    {\n"
      "      \"user_id\": \"" + boris.user_id + "\",\n"
      "      \"display_name\": \"Boris\",\n"
      "      \"onec_username\": \"boris\",\n"
      "      \"created_at\": \"2025-03-07T09:05:03.031500\",\n"
      "      \"last_used_at\": null,\n"
      "      \"is_active\": true\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(file_text(), expected);
  EXPECT_EQ(mode_of(users_file()), 0600u);
  // An id is 32 lowercase hex digits without dashes; the log lines show just the first eight.
  EXPECT_EQ(anna.user_id.size(), 32u);
  EXPECT_EQ(anna.user_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(anna.user_id, boris.user_id);

  // An empty list is written as [].
  s->delete_user(anna.user_id);
  s->delete_user(boris.user_id);
  // The pattern runs on to the closing brace, so it also pins "users" as the last member.
  EXPECT_NE(file_text().find("\"users\": []\n}"), std::string::npos) << file_text();
}

TEST_F(UserStoreTest, FirstLoadSetsUpCredentialsAndMissingFileIsNoError) {
  common::LogCapture capture;
  auto s = make();
  // A missing users file counts as an empty list: load() returns true and notes it at INFO, not as
  // an error.
  EXPECT_TRUE(s->load());
  EXPECT_TRUE(s->loaded());
  EXPECT_TRUE(s->credential_store().initialized());
  // The order shows that load() sets up the credential store before it looks for the users file.
  EXPECT_EQ(lines_at(capture, Level::INFO),
            (std::vector<std::string>{"Создано новое хранилище учётных данных для instance_id=acme",
                                      "Файл конфигурации пользователей не найден: " + users_file().string()}));
  // Loading does not create the file; that is left to the first save.
  EXPECT_FALSE(fs::exists(users_file()));
  EXPECT_TRUE(s->get_user_ids(false).empty());
}

// Runs each text through a fresh store. Absent members may be acceptable, but a member of the
// wrong type fails the load, and a failed load leaves no users behind.
TEST_F(UserStoreTest, LoadTable) {
  const std::string good =
      R"({"user_id": "u1", "display_name": "A", "onec_username": "a", "created_at": "2025-01-01T00:00:00", )"
      R"("last_used_at": null, "is_active": true})";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::size_t users;
  };
  // The two good entries with the same user_id load as one user, and the INFO line then counts 1,
  // not 2. A missing "users" is fine while a null one is an error, and a byte-order mark is enough
  // to reject otherwise good JSON.
  const std::vector<Case> cases = {
      {"empty list", R"({"users": []})", true, 0},
      {"no users member", R"({"version": "2.0"})", true, 0},
      {"one user", R"({"users": [)" + good + "]}", true, 1},
      {"same id twice", R"({"users": [)" + good + "," + good + "]}", true, 1},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"users": []})", false, 0},
      {"not JSON", "{users: oops", false, 0},
      {"not an object", "[]", false, 0},
      {"users null", R"({"users": null})", false, 0},
      {"entry not an object", R"({"users": ["u1"]})", false, 0},
      {"entry without onec_username", R"({"users": [{"user_id": "u1", "display_name": "A"}]})", false, 0},
      {"number as a name", R"({"users": [{"user_id": "u1", "display_name": 5, "onec_username": "a"}]})", false, 0},
      {"text as is_active",
       R"({"users": [{"user_id": "u1", "display_name": "A", "onec_username": "a", "is_active": "yes"}]})", false, 0},
      {"number as a time",
       R"({"users": [{"user_id": "u1", "display_name": "A", "onec_username": "a", "created_at": 5}]})", false, 0},
  };
  // Without this, load() in the first case would also log the creation of the credential store and
  // break the exact comparison of INFO lines.
  make()->_init_credential_store();  // created once, before the log lines are looked at
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(users_file(), c.text);
    auto s = make();
    common::LogCapture capture;
    EXPECT_EQ(s->load(), c.ok);
    // loaded() says that a load has been carried out, not that it succeeded, so it is true for the
    // rejected texts too.
    EXPECT_TRUE(s->loaded());
    EXPECT_EQ(s->get_user_ids(false).size(), c.users);
    const auto errors = lines_at(capture, Level::ERROR);
    if (c.ok) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(lines_at(capture, Level::INFO),
                std::vector<std::string>{"Загружено " + std::to_string(c.users) + " пользователей для instance_id=acme"});
    } else {
      // Must be an ASSERT, because the next line indexes the first element.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("Ошибка загрузки пользователей: ")) << errors[0];
    }
  }
}

// Separates an absent key from a null one: u1 lacks the optional keys and gets defaults, u2 has
// nulls and keeps them through a save.
TEST_F(UserStoreTest, DefaultsNullsAndUnknownKeys) {
  test::write_text(users_file(), R"({"users": [
    {"user_id": "u1", "display_name": "A", "onec_username": "a", "extra": 1},
    {"user_id": "u2", "display_name": "B", "onec_username": "b", "created_at": null, "last_used_at": "x", "is_active": null}
  ], "other": true})");
  auto s = make();
  ASSERT_TRUE(s->load());
  const auto u1 = s->get_user("u1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->created_at, "2025-03-07T09:05:02.031500");  // the load time
  EXPECT_EQ(u1->last_used_at, std::nullopt);
  EXPECT_EQ(u1->is_active, true);
  // The default call returns active users only, so u2, whose is_active is null, drops out even
  // though it was loaded.
  EXPECT_EQ(s->get_user_ids(), std::vector<std::string>{"u1"});  // null counts as inactive
  ASSERT_TRUE(s->save());
  const Json saved = Json::parse(file_text());
  // A null created_at stays null instead of becoming the load time, and last_used_at "x" shows
  // that a text is not checked for being a date. Comparing the dump as text pins the key order as
  // well.
  EXPECT_EQ(saved["users"][1].dump(),
            R"({"user_id":"u2","display_name":"B","onec_username":"b","created_at":null,"last_used_at":"x","is_active":null})");
  // Unknown keys do not survive a save, neither inside an entry nor at the top level.
  EXPECT_FALSE(saved["users"][0].contains("extra"));
  EXPECT_FALSE(saved.contains("other"));
}

TEST_F(UserStoreTest, DamagedFileIsKeptAsideBeforeTheFirstSaveReplacesIt) {
  // The text lacks only its last closing brace, so the whole document fails to parse although the
  // entry in it is still readable.
  const std::string damaged = "{\"users\": [{\"user_id\": \"u1\", \"display_name\": \"Иван\"}]";
  test::write_text(users_file(), damaged);
  auto s = make();
  EXPECT_FALSE(s->load());
  EXPECT_EQ(file_text(), damaged);  // a load alone changes nothing

  // Capturing starts after load(), so its own error line is not counted and the single ERROR below
  // is the one that names the copy.
  common::LogCapture capture;
  const User added = s->add_user("Пётр", "petr", "pw");
  // The suffix is the clock's time in UTC with the fraction dropped: 09:05:02.0315 gives 090502Z.
  const fs::path copy = users_file().string() + ".broken-20250307T090502Z";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(test::read_text(copy), damaged);
  EXPECT_EQ(mode_of(copy), 0600u);
  const auto errors = lines_at(capture, Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(copy.string()), std::string::npos) << errors[0];
  // The new user is at index 0: nothing was salvaged from the damaged file into the new one.
  EXPECT_EQ(Json::parse(file_text())["users"][0]["user_id"], added.user_id);

  // Only once: the next save replaces the now sound file without another copy.
  s->add_user("Ольга", "olga", "pw");
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(users_file().parent_path())) {
    if (entry.path().filename().string().starts_with("user_config.json.broken-")) ++copies;
  }
  EXPECT_EQ(copies, 1u);
}

// Each change touches the user list, the users file and the credential database. When the file
// cannot be written, all three must be as before, so the cases can run one after another on the
// same store.
TEST_F(UserStoreTest, FailedWritesLeaveMemoryFileAndDatabaseAsTheyWere) {
  auto s = make();
  const User kept = s->add_user("Анна", "anna", "one");
  const std::string id = kept.user_id;
  // Moves time on, so that a rewritten file would differ in updated_at even if its users were
  // equal.
  clock_.now += 5;
  struct Case {
    std::string name;
    std::function<void()> op;
  };
  // The cases differ in what has to be undone in the database: a new row for the add, a changed
  // one for password or login, a removed one for the delete. A display name alone involves no
  // change to the credentials.
  const std::vector<Case> cases = {
      {"add", [&] { s->add_user("Борис", "boris", "two"); }},
      {"update password", [&] { s->update_user(id, "Анна К.", std::nullopt, "new", false); }},
      {"update name and login", [&] { s->update_user(id, "Анна К.", "anna2"); }},
      {"update display name only", [&] { s->update_user(id, "Анна К."); }},
      {"delete", [&] { s->delete_user(id); }},
  };
  const std::string file_before = file_text();
  const Json user_before = kept.to_dict();
  // The token is compared besides the password, so a row stored again under a different token
  // would not pass for the original.
  const auto token_before = std::get<0>(*s->credential_store().get_credentials_by_email(id));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_writes_ = true;
    common::LogCapture capture;
    // The writer throws filesystem_error, but callers get StoreWriteError: the store translates
    // the failure.
    EXPECT_THROW(c.op(), StoreWriteError);
    fail_writes_ = false;
    const std::vector<User> users = s->snapshot();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].to_dict(), user_before);
    EXPECT_EQ(file_text(), file_before);
    // Covers both directions: no row is left over from the failed add, and the failed delete has
    // not cost the user his row.
    EXPECT_EQ(rows(*s), std::vector<std::string>{id + ":anna"});
    const auto row = s->credential_store().get_credentials_by_email(id);
    EXPECT_EQ(std::get<0>(*row), token_before);
    EXPECT_EQ(std::get<2>(*row), "one");
    EXPECT_TRUE(lines_at(capture, Level::ERROR)[0].starts_with("Ошибка сохранения пользователей: "));
  }
}

TEST_F(UserStoreTest, UsersDirectoryThatCannotBeCreatedFailsTheAdd) {
  // A regular file stands where the parent directory is needed. The credentials go to a separate
  // directory that can be created, so the failure comes from the users file alone, through the
  // real writer.
  test::write_text(dir_ / "blocker", "a file where the users' directory should be");
  auto s = std::make_unique<UserStore>("acme", dir_ / "blocker" / "user_config.json", dir_ / "creds", deps());
  EXPECT_THROW(s->add_user("Анна", "anna", "one"), StoreWriteError);
  EXPECT_TRUE(s->list_users(true).empty());
  // The user's credentials must not stay behind when the users file could not be written.
  EXPECT_TRUE(rows(*s).empty());
}

TEST_F(UserStoreTest, ListingSortingIdsAndStats) {
  auto s = make();
  // Added in an order that differs from the sorted one, so insertion order and sorting cannot be
  // confused below.
  const std::vector<std::string> names = {"анна", "Борис", "bob", "Alice", "Zed"};
  for (const auto& n : names) s->add_user(n, "login-" + n, "pw");
  // snapshot() keeps the order of adding, so index 4 is Zed. The three nullopt arguments leave
  // name, login and password alone.
  s->update_user(s->snapshot()[4].user_id, std::nullopt, std::nullopt, std::nullopt, false);  // Zed inactive

  std::vector<std::string> listed;
  for (const User& u : s->list_users()) listed.push_back(u.display_name);
  // Sorting is by code point, not by alphabet regardless of case: Б (U+0411) precedes а (U+0430),
  // so "Борис" comes before "анна". Zed is missing because he is inactive.
  EXPECT_EQ(listed, (std::vector<std::string>{"Alice", "bob", "Борис", "анна"}));
  EXPECT_EQ(s->list_users(true).size(), 5u);
  EXPECT_EQ(s->list_users(true).front().display_name, "Alice");

  std::vector<std::string> order;
  for (const User& u : s->snapshot()) order.push_back(u.user_id);
  // Ids come in the order of adding, not in the sorted order of list_users(). Removing the last
  // one, Zed's, gives the list of active ids.
  EXPECT_EQ(s->get_user_ids(false), order);
  order.pop_back();
  EXPECT_EQ(s->get_user_ids(), order);

  // Compared as text, so the order of the keys counts. Of the five users one is inactive, hence 4
  // and 1.
  EXPECT_EQ(s->get_stats().dump(),
            Json({{"instance_id", "acme"}, {"total_users", 5}, {"active_users", 4}, {"inactive_users", 1},
                  {"config_file", users_file().string()},
                  {"credential_store", (dir_ / "inst" / "credentials" / "credentials.db").string()}})
                .dump());
  // Users are handed out as copies of the store's records.
  EXPECT_EQ(s->get_user(order[0])->to_dict(), s->snapshot()[0].to_dict());
}

// user_exists() looks at the 1C name, not the display name. "ёжик" finding "ЁЖИК" shows that case
// is ignored beyond ASCII too, and "ivanov2" that a prefix is no match.
TEST_F(UserStoreTest, UserExistsIgnoresCaseAndActivity) {
  auto s = make();
  const User u = s->add_user("Иван", "ivanov", "pw");
  s->add_user("Ёж", "ЁЖИК", "pw");
  s->update_user(u.user_id, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(s->user_exists("IVANOV"));
  EXPECT_TRUE(s->user_exists("ёжик"));
  EXPECT_FALSE(s->user_exists("ivanov2"));
  // A second user with a 1C name already in use gets its own id and row.
  const User twin = s->add_user("Иван 2", "ivanov", "pw2");
  // The answer of user_exists() does not bind add_user(): the 1C name need not be unique, since
  // rows are keyed by user id.
  EXPECT_NE(twin.user_id, u.user_id);
  EXPECT_EQ(rows(*s).size(), 3u);
}

TEST_F(UserStoreTest, GetCredentials) {
  auto s = make();
  const User active = s->add_user("A", "anna", "pw-a");
  const User inactive = s->add_user("B", "boris", "pw-b");
  s->update_user(inactive.user_id, std::nullopt, std::nullopt, std::nullopt, false);
  test::write_text(dir_ / "outside", "");
  const std::string before = file_text();

  common::LogCapture capture;
  // An inactive and an unknown user both give nullopt, without a log line and without last_used_at
  // being stamped.
  EXPECT_EQ(s->get_credentials(inactive.user_id), std::nullopt);
  EXPECT_EQ(s->get_credentials("unknown"), std::nullopt);
  EXPECT_TRUE(capture.messages("user_store").empty());
  EXPECT_EQ(file_text(), before);

  // An active user whose row is gone: the warning, nothing written.
  s->credential_store().remove_user(active.user_id);
  EXPECT_EQ(s->get_credentials(active.user_id), std::nullopt);
  // The warning is kept for an active user without a row, the one case here where the two stores
  // disagree.
  EXPECT_EQ(lines_at(capture, Level::WARNING),
            std::vector<std::string>{"Пароль не найден для user_id: " + active.user_id.substr(0, 8) + "..."});
  EXPECT_EQ(file_text(), before);

  // Success: the row's 1C name (not the user's), last_used_at stamped and saved.
  s->credential_store().add_user(active.user_id, "anna-in-db", "pw-new");
  // Ten seconds after the start, so 09:05:02.0315 becomes 09:05:12.031500 in the stamp.
  clock_.now += 10;
  EXPECT_EQ(s->get_credentials(active.user_id), std::make_pair(std::string("anna-in-db"), std::string("pw-new")));
  EXPECT_EQ(s->get_user(active.user_id)->last_used_at, "2025-03-07T09:05:12.031500");
  EXPECT_EQ(Json::parse(file_text())["users"][0]["last_used_at"], "2025-03-07T09:05:12.031500");
}

// After the id, update_user() takes display name, 1C name, password and is_active; whatever is
// absent stays as it is. The steps build on each other, so their order matters.
TEST_F(UserStoreTest, UpdateUser) {
  auto s = make();
  const User u = s->add_user("Анна", "anna", "pw");
  const std::string id = u.user_id;
  const std::string shown = id.substr(0, 8) + "...";

  // Nothing present: unchanged user, new updated_at, the info line.
  clock_.now += 1;
  common::LogCapture capture;
  EXPECT_EQ(s->update_user(id)->to_dict(), u.to_dict());
  // The file is written again even when no field changes, which only updated_at reveals.
  EXPECT_EQ(Json::parse(file_text())["updated_at"], "2025-03-07T09:05:03.031500");
  EXPECT_EQ(lines_at(capture, Level::INFO).back(), "Обновлён пользователь: Анна (instance=acme, user_id: " + shown + ")");

  // Only a password: re-stored under the current 1C name.
  s->update_user(id, std::nullopt, std::nullopt, "pw2");
  // The password is stored together with a 1C name, so changing one means carrying over the other:
  // first "anna" stays with the new "pw2", then "pw2" moves on to "anna.k".
  EXPECT_EQ(stored(*s, id), std::make_pair(std::string("anna"), std::string("pw2")));
  // Only a 1C name: stored with the current password.
  s->update_user(id, std::nullopt, "anna.k");
  EXPECT_EQ(stored(*s, id), std::make_pair(std::string("anna.k"), std::string("pw2")));

  // is_active false keeps the row, but no credentials are handed out.
  s->update_user(id, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(rows(*s).size(), 1u);
  EXPECT_EQ(s->get_credentials(id), std::nullopt);

  // A new 1C name without a stored row: the error line, nothing applied.
  s->credential_store().remove_user(id);
  // Drops the lines of the earlier steps, so that the exact comparison below sees this update
  // alone.
  capture.handler().clear();
  // A new login needs the old password, which went with the row. The update is refused as a whole:
  // the new display name and is_active, which need no password, are not applied either.
  EXPECT_EQ(s->update_user(id, "Другое имя", "x", std::nullopt, true), std::nullopt);
  EXPECT_EQ(lines_at(capture, Level::ERROR),
            std::vector<std::string>{"Не удалось получить текущий пароль для обновления user_id: " + shown});
  EXPECT_EQ(s->get_user(id)->display_name, "Анна");
  EXPECT_EQ(s->get_user(id)->is_active, false);
  EXPECT_EQ(s->update_user("unknown", "x"), std::nullopt);
}

TEST_F(UserStoreTest, DeleteUser) {
  auto s = make();
  const User a = s->add_user("A", "anna", "pw");
  const std::string id = a.user_id;
  const std::string before = file_text();
  // An unknown id is reported by the return value, not by an exception.
  EXPECT_FALSE(s->delete_user("unknown"));
  EXPECT_EQ(file_text(), before);
  common::LogCapture capture;
  EXPECT_TRUE(s->delete_user(id));
  EXPECT_TRUE(rows(*s).empty());
  EXPECT_EQ(Json::parse(file_text())["users"], Json::array());
  // The deletion is the last INFO line, so the name and id are still available for logging after
  // the user has been removed.
  EXPECT_EQ(lines_at(capture, Level::INFO).back(),
            "Удалён пользователь: A (instance=acme, user_id: " + id.substr(0, 8) + "...)");
}

TEST_F(UserStoreTest, AddUserLogsInOrderWithTheShortIdOnly) {
  auto s = make("acme");
  // Loads first, so that the lines about loading stay out of the captured sequence.
  s->load();
  common::LogCapture capture;
  const User u = s->add_user("Анна", "anna", "pw");
  std::vector<std::string> infos;
  // Takes the lines of every logger, because the order across the two stores is the point:
  // credentials row first, then the users file, and the success line only after both.
  for (const auto& r : capture.handler().records()) {
    if (r.level == Level::INFO) infos.push_back(r.logger + ": " + r.message);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "credential_store: Added/updated user: " + u.user_id + " (1C user: anna)",
                       "user_store: Сохранено 1 пользователей для instance_id=acme",
                       "user_store: Добавлен пользователь: Анна (instance=acme, user_id: " + u.user_id.substr(0, 8) + "...)",
                   }));
  EXPECT_EQ(u.last_used_at, std::nullopt);
  EXPECT_EQ(u.is_active, true);
}

// Whether a log message could only ever be one line of valid UTF-8: no control character
// (C0, DEL, C1) and no byte outside a UTF-8 sequence.
bool one_clean_line(const std::string& message) {
  // Comes first because the check for C1 below relies on well-formed sequences.
  if (!common::is_valid_utf8(message)) return false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. U+0085 (C2 85) is refused, while
    // the no-break space U+00A0 (C2 A0) passes.
    if (b == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xA0) return false;
  }
  return true;
}

// Display name and 1C name are free text, so control characters in them have to be escaped before
// logging; a raw line feed would otherwise start what looks like a second log entry.
TEST_F(UserStoreTest, NamesTypedIntoTheConsoleStayInsideTheirLogLine) {
  struct Case {
    const char* what;
    std::string value;
    std::string shown;  // as the log line must show it
  };
  // LF and CR are shown as \n and \r, the others as \x and two hex digits. The C1 control appears
  // by its code point, one \x85 and not its two bytes. The NUL value passes its length of 8, since
  // a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"LF and a log-shaped text", "Анна\n2026-12-17 10:00:00,000 - main - ERROR - forged",
       "Анна\\n2026-12-17 10:00:00,000 - main - ERROR - forged"},
      {"CR", "a\rforged", "a\\rforged"},
      {"NUL", std::string("nul\0byte", 8), "nul\\x00byte"},
      {"ESC", "\x1b[31mred", "\\x1b[31mred"},
      {"C1 control", "next\xC2\x85line", "next\\x85line"},
  };
  auto s = make();
  s->load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::LogCapture capture;
    // The same text goes in as display name and as login, which takes it through the log lines of
    // both stores.
    const User u = s->add_user(c.value, "login-" + c.value, "pw");
    const std::string id = u.user_id;
    const std::string shown_id = id.substr(0, 8) + "...";
    s->update_user(id, c.value + "2", "login2-" + c.value);
    // Changes only the password, so the row is stored again under the login set just before, and
    // that log line is checked for escaping as well.
    s->update_user(id, std::nullopt, std::nullopt, "pw2");
    ASSERT_TRUE(s->delete_user(id));

    std::vector<std::string> messages;
    for (const auto& r : capture.handler().records()) {
      EXPECT_TRUE(one_clean_line(r.message)) << r.logger << ": " << r.message;
      messages.push_back(r.logger + ": " + r.message);
    }
    auto logged = [&](const std::string& line) {
      return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    EXPECT_TRUE(logged("user_store: Добавлен пользователь: " + c.shown + " (instance=acme, user_id: " + shown_id + ")"));
    EXPECT_TRUE(logged("credential_store: Added/updated user: " + id + " (1C user: login-" + c.shown + ")"));
    EXPECT_TRUE(logged("user_store: Обновлён пользователь: " + c.shown + "2 (instance=acme, user_id: " + shown_id + ")"));
    EXPECT_TRUE(logged("credential_store: Added/updated user: " + id + " (1C user: login2-" + c.shown + ")"));
    EXPECT_TRUE(logged("user_store: Удалён пользователь: " + c.shown + "2 (instance=acme, user_id: " + shown_id + ")"));
  }
}

TEST_F(UserStoreTest, LoadErrorOfADamagedFileIsOneLineOfValidUtf8) {
  make()->_init_credential_store();
  // Invalid bytes and control characters sit where parsing fails or inside a string, so an error
  // message that quotes the input would carry them into the log.
  const std::vector<std::string> damaged = {
      "{\"users\": [{\"display_name\": \"\xff\xfe\"}]}",
      "{\"users\": [\xff\xff\xff]}",
      "{\"users\": \x1b[2J\n2026-12-17 10:00:00,000 - main - ERROR - forged\n}",
      "{\"users\": [{\"display_name\": \"\xd0",  // ends inside a UTF-8 sequence
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    test::write_text(users_file(), text);
    auto s = make();
    common::LogCapture capture;
    EXPECT_FALSE(s->load());
    const auto errors = lines_at(capture, Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Ошибка загрузки пользователей: ")) << errors[0];
    EXPECT_TRUE(one_clean_line(errors[0])) << errors[0];
  }
}

// The registry works below HOME, here a temporary directory. home_ is declared before env_ because
// env_ is built from its path. Both exist before SetUp runs, so the reset there happens with the
// new HOME already in place.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { users::reset_config_base_dir_for_tests(); }
  void TearDown() override { users::reset_config_base_dir_for_tests(); }
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(RegistryTest, OneStorePerIdAsPassedAndNothingKeptAfterAFailure) {
  // The slash and the space each become an underscore. An empty id adds no directory of its own.
  EXPECT_EQ(get_instance_dir("a/b c"), home_.path() / ".mcp-client" / "a_b_c");
  EXPECT_EQ(get_instance_dir(""), home_.path() / ".mcp-client");
  EXPECT_EQ(get_user_config_file("x"), home_.path() / ".mcp-client" / "x" / "user_config.json");
  EXPECT_EQ(get_credentials_dir("x"), home_.path() / ".mcp-client" / "x" / "credentials");

  // The credential store cannot be set up while a file sits where its directory goes.
  const fs::path blocked = home_.path() / ".mcp-client" / "reg-blocked";
  test::write_text(blocked, "not a directory");
  // A store whose setup throws must not stay registered: once the blocking file is gone, the same
  // id gets a working store, already loaded.
  EXPECT_ANY_THROW(get_user_store("reg-blocked"));
  fs::remove(blocked);
  UserStore& fixed = get_user_store("reg-blocked");
  EXPECT_TRUE(fixed.loaded());

  // The registry goes by the id as passed, the directory by its cleaned form. Both ids map to
  // reg_a_b_c, so there are two separate stores over one file.
  UserStore& slash = get_user_store("reg a/b c");
  UserStore& safe = get_user_store("reg_a_b_c");
  EXPECT_EQ(&slash, &get_user_store("reg a/b c"));
  EXPECT_NE(&slash, &safe);
  EXPECT_EQ(slash.config_file(), safe.config_file());
  slash.add_user("Анна", "anna", "pw");
  // The file records the id of the store that wrote it, unchanged, not the directory name.
  EXPECT_EQ(Json::parse(test::read_text(slash.config_file()))["instance_id"], "reg a/b c");
  // The other store read the file before, and never reads it again.
  EXPECT_TRUE(safe.get_user_ids().empty());

  const auto instances = list_configured_instances();
  // Instances are listed by directory name, so the two ids appear once. "reg-blocked", whose store
  // never saved any users, is not listed.
  EXPECT_EQ(instances, std::vector<std::string>{"reg_a_b_c"});
}

}  // namespace
}  // namespace tavix::users
