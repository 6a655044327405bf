// The user store under faults: what a start-up finds after a crash (an empty database
// file, rows of nobody, users without a row, temporary files), a crash between the two
// writes of an add or a delete, and a credential database locked by another process.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "support/test_env.hpp"
#include "users/user_store.hpp"

namespace tavix::users {
namespace {

namespace fs = std::filesystem;
using common::Level;

std::vector<std::string> lines_at(common::LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.handler().records()) {
    if (r.logger == "user_store" && r.level == level) out.push_back(r.message);
  }
  return out;
}

class UserStoreFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_text(dir_ / "machine-id", "fixture-machine\n"); }

  UserStoreDeps deps() {
    UserStoreDeps d;
    common::MachineIdSources sources;
    sources.etc_machine_id = dir_ / "machine-id";
    sources.dbus_machine_id = dir_ / "none";
    d.credentials.machine_id_sources = sources;
    d.credentials.get_env = [](const char*) -> std::optional<std::string> { return "operator"; };
    return d;
  }
  std::unique_ptr<UserStore> make(UserStoreDeps d) {
    return std::make_unique<UserStore>("acme", users_dir() / "user_config.json", creds_dir(), std::move(d));
  }
  std::unique_ptr<UserStore> make() { return make(deps()); }
  // A store as a fresh process opens it: loaded.
  std::unique_ptr<UserStore> restart() {
    auto s = make();
    s->load();
    return s;
  }
  fs::path users_dir() const { return dir_ / "inst"; }
  fs::path creds_dir() const { return dir_ / "inst" / "credentials"; }

  // No row without a user and (unless `user_without_row` is allowed) no user without a row.
  static void expect_consistent(UserStore& s, bool user_without_row = false) {
    std::vector<std::string> users = s.get_user_ids(false);
    std::vector<std::string> rows = s.credential_store().stored_emails();
    std::sort(users.begin(), users.end());
    for (const auto& row : rows) EXPECT_TRUE(std::binary_search(users.begin(), users.end(), row)) << row;
    if (!user_without_row) {
      EXPECT_EQ(users, rows);
    }
  }

  test::TempDir dir_;
};

TEST_F(UserStoreFaultsTest, StartUpTidiesWhatACrashLeft) {
  struct Case {
    std::string name;
    std::function<void()> arrange;                       // before the store is opened again
    std::function<void(UserStore&, common::LogCapture&)> check;  // after
  };
  std::string kept_id;
  const std::string ghost = "feedfacefeedfacefeedfacefeedface";
  const std::vector<Case> cases = {
      {"0-byte database",
       [&] {
         fs::create_directories(creds_dir());
         test::write_text(creds_dir() / "credentials.db", "");
       },
       [&](UserStore& s, common::LogCapture&) {
         const User added = s.add_user("Анна", "anna", "pw");
         EXPECT_EQ(s.credential_store().stored_emails(), std::vector<std::string>{added.user_id});
         EXPECT_EQ(s.get_credentials(added.user_id), std::make_pair(std::string("anna"), std::string("pw")));
       }},
      {"row of no user",
       [&] {
         auto s = restart();
         kept_id = s->add_user("Анна", "anna", "pw").user_id;
         s->credential_store().add_user(ghost, "ghost", "secret");
       },
       [&](UserStore& s, common::LogCapture& capture) {
         EXPECT_EQ(s.credential_store().stored_emails(), std::vector<std::string>{kept_id});
         EXPECT_EQ(lines_at(capture, Level::INFO).size(), 2u);
         EXPECT_EQ(lines_at(capture, Level::INFO).back(), "Удалены учётные данные без пользователя: feedface...");
       }},
      {"user without a row",
       [&] {
         auto s = restart();
         kept_id = s->add_user("Анна", "anna", "pw").user_id;
         s->credential_store().remove_user(kept_id);
       },
       [&](UserStore& s, common::LogCapture& capture) {
         EXPECT_EQ(lines_at(capture, Level::WARNING),
                   std::vector<std::string>{"Нет сохранённого пароля для пользователя Анна (user_id: " +
                                            kept_id.substr(0, 8) + "...): его запросы не будут обслужены"});
         EXPECT_EQ(s.get_credentials(kept_id), std::nullopt);
         EXPECT_TRUE(s.get_user(kept_id));  // still listed, as the users file says
       }},
      {"temporary files of atomic writes",
       [&] {
         restart()->add_user("Анна", "anna", "pw");
         test::write_text(users_dir() / ".user_config.json.tmpAb12Cd", "{\"users\": []}");
         test::write_text(users_dir() / ".user_config.json.broken-20261217T041500Z.tmpQq11Ww", "x");
         test::write_text(creds_dir() / ".key.secret.tmpZZ99zz", "0123456789abcdef0123456789abcdef");
         test::write_text(users_dir() / ".other.json.tmpAb12Cd", "not ours");
         test::write_text(users_dir() / "user_config.json.tmp", "not a temporary name");
       },
       [&](UserStore& s, common::LogCapture& capture) {
         std::vector<std::string> left;
         for (const auto& dir : {users_dir(), creds_dir()}) {
           for (const auto& entry : fs::directory_iterator(dir)) {
             if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
           }
         }
         std::sort(left.begin(), left.end());
         EXPECT_EQ(left, (std::vector<std::string>{".other.json.tmpAb12Cd", "credentials.db", "key.secret",
                                                   "user_config.json", "user_config.json.tmp"}));
         std::size_t removed_lines = 0;
         for (const auto& line : lines_at(capture, Level::INFO)) {
           removed_lines += line.starts_with("Удалён временный файл, оставшийся после сбоя: ");
         }
         EXPECT_EQ(removed_lines, 3u);
         EXPECT_EQ(s.get_user_ids().size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(users_dir());
    c.arrange();
    common::LogCapture capture;
    auto s = restart();
    c.check(*s, capture);
    expect_consistent(*s, c.name == "user without a row");
  }
}

// Whether a log message is one line of printable, valid UTF-8 text.
bool one_clean_line(const std::string& message) {
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return common::log_safe(message) == message;
}

// What a start finds when its users file was not read whole (missing, or damaged and
// kept aside), and when it was: which rows stay and which lines say so.
TEST_F(UserStoreFaultsTest, StartUpKeepsEveryRowAFileNotReadWholeMayNeed) {
  const std::vector<std::string> names = {"Анна\n2026-12-17 10:00:00,000 - main - ERROR - forged", "\x1b[31mБорис",
                                          std::string("Вера") + std::string("\0\xC2\x85", 3)};
  const std::vector<std::string> shown = {"Анна\\n2026-12-17 10:00:00,000 - main - ERROR - forged", "\\x1b[31mБорис",
                                          "Вера\\x00\\x85"};
  const std::string ghost = "feedfacefeedfacefeedfacefeedface";
  std::vector<std::string> ids;     // the three users'
  std::string added_id;             // a user added after the damaged file was kept aside
  std::string file_before;          // the users file naming the three
  auto three_users = [&] {
    auto s = restart();
    ids.clear();
    for (std::size_t i = 0; i < names.size(); ++i) ids.push_back(s->add_user(names[i], "u" + std::to_string(i), "pw").user_id);
    file_before = test::read_text(users_dir() / "user_config.json");
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string kept3 = "Файл пользователей не прочитан целиком: сохранено записей паролей без пользователя: 3";
  auto kept_for_copies = [](int rows) {
    return "Есть сохранённые копии повреждённого файла пользователей (user_config.json.broken-*): сохранено записей "
           "паролей без пользователя: " + std::to_string(rows) + " (они могут принадлежать пользователям из этих копий)";
  };
  // The users file torn (to what `torn` keeps of it), one user added through the store
  // (the torn file is kept aside at that save), and a row of nobody.
  auto add_beside_torn_copy = [&](std::function<std::string(const std::string&)> torn) {
    three_users();
    test::write_text(users_dir() / "user_config.json", torn(file_before));
    auto s = restart();
    added_id = s->add_user("Галина", "g", "pw").user_id;
    s->credential_store().add_user(ghost, "ghost", "secret");  // named nowhere
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::vector<std::string>()> rows;  // the rows that must remain
    std::vector<std::string> warnings;               // every WARNING of the store, in order
    std::size_t removed;                             // "Удалены учётные данные без пользователя" lines
  };
  const std::vector<Case> cases = {
      {"missing users file",
       [&] {
         three_users();
         fs::remove(users_dir() / "user_config.json");
       },
       [&] { return ids; }, {kept3}, 0},
      {"damaged users file",
       [&] {
         three_users();
         test::write_text(users_dir() / "user_config.json", file_before.substr(0, file_before.size() / 2));
       },
       [&] { return ids; }, {kept3}, 0},
      // Torn at the end: every user is still in the copy, the list is not closed. The row
      // of nobody stays too: while a copy is kept, no row goes.
      {"a user added beside a kept damaged copy",
       [&] { add_beside_torn_copy([](const std::string& file) { return file.substr(0, file.rfind(']')); }); },
       [&] { return sorted({ids[0], ids[1], ids[2], added_id, ghost}); }, {kept_for_copies(4)}, 0},
      // Torn before the users' names: the copy names nobody, yet their rows stay.
      {"a user added beside a copy torn before the users",
       [&] { add_beside_torn_copy([](const std::string&) { return R"({"version": "2.0", "users": [)"; }); },
       [&] { return sorted({ids[0], ids[1], ids[2], added_id, ghost}); }, {kept_for_copies(4)}, 0},
      {"users without a row, named with hostile text",
       [&] {
         three_users();
         for (const auto& id : ids) restart()->credential_store().remove_user(id);
       },
       [&] { return std::vector<std::string>{}; },
       {"Нет сохранённого пароля для пользователя " + shown[0] + " (user_id: ", "Нет сохранённого пароля для пользователя " +
        shown[1] + " (user_id: ", "Нет сохранённого пароля для пользователя " + shown[2] + " (user_id: "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(users_dir());
    c.arrange();
    common::LogCapture capture;
    auto s = restart();
    EXPECT_EQ(sorted(s->credential_store().stored_emails()), sorted(c.rows()));
    const auto warnings = lines_at(capture, Level::WARNING);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << (warnings.empty() ? "" : warnings[0]);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
      EXPECT_TRUE(one_clean_line(warnings[i])) << warnings[i];
    }
    std::size_t removed = 0;
    for (const auto& line : lines_at(capture, Level::INFO)) removed += line.starts_with("Удалены учётные данные без пользователя: ");
    EXPECT_EQ(removed, c.removed);
  }

  // The copies removed, the next start tidies: only the added user keeps a row.
  fs::remove_all(users_dir());
  add_beside_torn_copy([](const std::string&) { return R"({"version": "2.0", "users": [)"; });
  for (const auto& entry : fs::directory_iterator(users_dir())) {
    if (entry.path().filename().string().starts_with("user_config.json.broken-")) fs::remove(entry.path());
  }
  {
    common::LogCapture capture;
    auto s = restart();
    EXPECT_EQ(s->credential_store().stored_emails(), std::vector<std::string>{added_id});
    EXPECT_EQ(lines_at(capture, Level::WARNING), std::vector<std::string>{});
  }

  // The missing file restored: every user has its password again.
  fs::remove_all(users_dir());
  three_users();
  fs::rename(users_dir() / "user_config.json", dir_ / "moved.json");
  restart();
  fs::rename(dir_ / "moved.json", users_dir() / "user_config.json");
  auto s = restart();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(s->get_credentials(ids[i]), std::make_pair("u" + std::to_string(i), std::string("pw"))) << i;
  }
}

// A crash (the process ends at once) right before or right after the users file is
// replaced, in an add and in a delete: the next start finds every user with its row
// and no row of nobody.
TEST_F(UserStoreFaultsTest, CrashBetweenTheTwoWritesLeavesUsersAndRowsInStep) {
  enum class When { before_file, after_file };
  struct Case {
    std::string name;
    bool add;
    When when;
  };
  for (const Case& c : {Case{"add, before the file", true, When::before_file},
                        Case{"add, after the file", true, When::after_file},
                        Case{"delete, before the file", false, When::before_file},
                        Case{"delete, after the file", false, When::after_file}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(users_dir());
    const std::string kept = restart()->add_user("Анна", "anna", "pw").user_id;
    const std::string victim = c.add ? "" : restart()->add_user("Борис", "boris", "pw2").user_id;
    const fs::path users_file = users_dir() / "user_config.json";
    EXPECT_EXIT(
        {
          UserStoreDeps d = deps();
          d.write_file = [&](const fs::path& path, std::string_view data) {
            if (path == users_file && c.when == When::before_file) ::_exit(7);
            common::write_private_file(path, data);
            if (path == users_file) ::_exit(7);
          };
          auto s = make(d);
          s->load();
          if (c.add) {
            s->add_user("Борис", "boris", "pw2");
          } else {
            s->delete_user(victim);
          }
          ::_exit(0);  // not reached: the write above ends the process
        },
        ::testing::ExitedWithCode(7), "");
    auto s = restart();
    expect_consistent(*s);
    EXPECT_EQ(s->get_credentials(kept), std::make_pair(std::string("anna"), std::string("pw")));
    if (!c.add && c.when == When::after_file) {
      EXPECT_FALSE(s->get_user(victim));
    }
    for (const std::string& id : s->get_user_ids()) EXPECT_TRUE(s->get_credentials(id)) << id;
  }
}

// Another process holds the credential database locked (a backup, an sqlite3 shell):
// reads from memory go on while an add waits for the lock, and the add then fails as a
// whole, leaving memory, users file and database as they were.
TEST_F(UserStoreFaultsTest, LockedDatabaseHoldsUpOnlyTheChangeThatNeedsIt) {
  std::promise<void> add_reached_store;
  std::atomic<bool> add_thread_running = false;
  std::thread::id add_thread;
  UserStoreDeps d = deps();
  common::ManualClock clock;
  d.clock.wall = [&] {
    if (add_thread_running && std::this_thread::get_id() == add_thread) {
      add_thread_running = false;
      add_reached_store.set_value();
    }
    return clock.now;
  };
  d.clock.monotonic = d.clock.wall;
  auto s = make(d);
  s->load();
  const std::string anna = s->add_user("Анна", "anna", "pw").user_id;
  const std::string file_before = test::read_text(s->config_file());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(s->credential_store().db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::atomic<bool> add_finished = false;
  std::exception_ptr add_error;
  std::promise<void> go;
  std::thread adder([&, started = go.get_future()]() mutable {
    started.wait();
    try {
      s->add_user("Борис", "boris", "pw2");
    } catch (...) {
      add_error = std::current_exception();
    }
    add_finished = true;
  });
  add_thread = adder.get_id();
  add_thread_running = true;
  go.set_value();
  ASSERT_EQ(add_reached_store.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The add holds the store's write turn and waits for the database; memory answers.
  EXPECT_EQ(s->get_stats()["total_users"], 1);
  EXPECT_EQ(s->list_users().size(), 1u);
  EXPECT_TRUE(s->active_revision(anna));
  EXPECT_TRUE(s->user_exists("anna"));
  EXPECT_FALSE(add_finished) << "reads waited for the locked database";

  adder.join();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(add_error);
  EXPECT_THROW(std::rethrow_exception(add_error), StoreWriteError);
  EXPECT_EQ(s->get_user_ids(false), std::vector<std::string>{anna});
  EXPECT_EQ(test::read_text(s->config_file()), file_before);
  EXPECT_EQ(s->credential_store().stored_emails(), std::vector<std::string>{anna});
}

// A change queued behind another waits for it within the change bound, and the time it
// already waited before it reached the store counts within that bound. The bound is far
// above what the right behaviour takes (half a second, or a fifth) and what a wrong one
// takes is the whole bound, so a busy machine's delays cannot pass for either.
TEST_F(UserStoreFaultsTest, AChangeBehindAnotherWaitsForItOnlyWithinTheBound) {
  constexpr double kBound = 10.0;
  constexpr double kHeldFor = 0.5;  // how long the first change is held
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool holding = false;   // the hook holds the users file's write
  int held_writes = 0;    // writes the hook has held so far
  UserStoreDeps d = deps();
  d.change_wait_seconds = kBound;
  d.write_file = [&](const fs::path& path, std::string_view data) {
    std::unique_lock lock(hold_mutex);
    if (holding) {
      ++held_writes;
      hold_changed.notify_all();
      hold_changed.wait(lock, [&] { return !holding; });
    }
    lock.unlock();
    common::write_private_file(path, data);
  };
  auto s = make(d);
  s->load();
  const std::string anna = s->add_user("Анна", "anna", "pw").user_id;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  auto hold_next_write = [&] {
    std::unique_lock lock(hold_mutex);
    holding = true;
    return held_writes;
  };
  auto wait_held = [&](int before) {
    std::unique_lock lock(hold_mutex);
    return hold_changed.wait_for(lock, std::chrono::seconds(60), [&] { return held_writes > before; });
  };
  auto release = [&] {
    std::lock_guard lock(hold_mutex);
    holding = false;
    hold_changed.notify_all();
  };

  // Two changes at once: the second waits for the first, held for a while, and both pass.
  int before = hold_next_write();
  auto first = std::async(std::launch::async, [&] { return s->add_user("Борис", "boris", "pw").user_id; });
  ASSERT_TRUE(wait_held(before));
  const auto second_sent = Clock::now();
  auto second = std::async(std::launch::async, [&] {
    auto renamed = s->update_user(anna, std::string("Анна Петровна"));
    return std::make_pair(renamed.has_value(), seconds_since(second_sent));
  });
  EXPECT_EQ(second.wait_for(std::chrono::duration<double>(kHeldFor)), std::future_status::timeout)
      << "the second change waits for the first";
  release();
  const std::string boris = first.get();
  const auto [renamed, second_took] = second.get();
  EXPECT_TRUE(renamed);
  EXPECT_LT(second_took, kBound) << "answered within the bound";
  EXPECT_EQ(s->get_user_ids(false), (std::vector<std::string>{anna, boris}));

  // A change that already waited most of the bound before it reached the store gets only
  // what is left: it fails long before the change ahead of it ends.
  before = hold_next_write();
  auto blocking = std::async(std::launch::async, [&] { return s->delete_user(boris); });
  ASSERT_TRUE(wait_held(before));
  const auto late_sent = Clock::now();
  EXPECT_THROW(s->update_user(anna, std::string("Анна"), std::nullopt, std::nullopt, std::nullopt, kBound - 0.2),
               StoreWriteError);
  EXPECT_LT(seconds_since(late_sent), kBound / 2) << "its wait counted what it had waited before";
  release();
  EXPECT_TRUE(blocking.get());
  EXPECT_EQ(s->get_user(anna)->display_name, "Анна Петровна") << "the late change changed nothing";
}

TEST_F(UserStoreFaultsTest, RevisionChangesWithEveryChangeButNotWithUse) {
  auto s = restart();
  const std::string id = s->add_user("Анна", "anna", "pw").user_id;
  std::vector<std::uint64_t> seen{*s->active_revision(id)};
  auto expect_new = [&](const char* what) {
    auto r = s->active_revision(id);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), *r), 0) << what;
    seen.push_back(*r);
  };
  s->get_credentials(id);
  EXPECT_EQ(s->active_revision(id), seen.back()) << "the last-used stamp is no change";
  s->update_user(id, "Анна К.");
  expect_new("display name");
  s->update_user(id, std::nullopt, "anna.k");
  expect_new("1C user");
  s->update_user(id, std::nullopt, std::nullopt, "pw2");
  expect_new("password");
  s->update_user(id, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(s->active_revision(id), std::nullopt) << "inactive";
  s->update_user(id, std::nullopt, std::nullopt, std::nullopt, true);
  expect_new("active again");
  s->delete_user(id);
  EXPECT_EQ(s->active_revision(id), std::nullopt) << "deleted";
  EXPECT_EQ(s->active_revision("unknown"), std::nullopt);
}

// A last-used stamp that cannot be written costs the stamp, never the credentials.
TEST_F(UserStoreFaultsTest, UnwritableStampNeverFailsTheCredentials) {
  bool fail = false;
  UserStoreDeps d = deps();
  d.write_file = [&](const fs::path& path, std::string_view data) {
    if (fail) throw fs::filesystem_error("disk full", path, std::make_error_code(std::errc::no_space_on_device));
    common::write_private_file(path, data);
  };
  auto s = make(d);
  s->load();
  const std::string id = s->add_user("Анна", "anna", "pw").user_id;
  fail = true;
  EXPECT_EQ(s->get_credentials(id), std::make_pair(std::string("anna"), std::string("pw")));
}

}  // namespace
}  // namespace tavix::users
