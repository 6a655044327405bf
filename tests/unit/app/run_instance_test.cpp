// Service-mode start up to the tunnel start-up: the instance log, the stored record and
// its completion from a legacy settings file, the refusals and the instance environment.
#include "app/run_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/instance_log.hpp"
#include "app/legacy_env.hpp"
#include "app/system_exit.hpp"
#include "build_config.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"
#include "users/user_store.hpp"

namespace tavix::app {
namespace {

namespace fs = std::filesystem;
using common::Json;

const char* const kExported[] = {"MCP_ONEC_URL",         "MCP_ERP_TYPE",   "MCP_INSTANCE_ID",
                                 "MCP_USER_MODE",        "MCP_ACTIVATION_URL", "MCP_ONEC_SERVICE_ROOT",
                                 "MCP_ADMIN_PORT",       "MCP_ONEC_USERNAME",  "MCP_ONEC_PASSWORD"};
const char* const kInherited = "inherited";

class HomePlatform : public common::PosixPlatform {
 public:
  explicit HomePlatform(fs::path home) : home_(std::move(home)) {}
  fs::path home_dir() const override { return home_; }

 private:
  fs::path home_;
};

Json connection_record(const std::string& instance_id = "main") {
  return Json{{"token", "tok"},           {"connection_id", "conn-1"},  {"display_name", "Склад"},
              {"activation_url", "https://control.example/tunnel"},     {"instance_id", instance_id},
              {"erp_type", "8dot3bukh"},  {"config_hash", ""},          {"connection_secret", ""},
              {"client_ip", ""},          {"client_port", 0},           {"whitelisted_ips", Json::array()},
              {"port", 0},                {"public_url", ""},           {"tunnel_pool", Json::array()},
              {"tunnel_psk", ""}};
}

class RunInstance : public ::testing::Test {
 protected:
  RunInstance()
      : machine_(test::machine_id_from_network_card(work_.path())), platform_(home_.path()), cwd_(fs::current_path()) {
    for (const char* name : kExported) env_.push_back(std::make_unique<test::ScopedEnv>(name, kInherited));
    fs::current_path(work_.path());
    common::reset_logging();
    release_instance_locks_for_tests();
  }
  ~RunInstance() override {
    release_instance_locks_for_tests();
    common::reset_logging();
    fs::current_path(cwd_);
  }

  fs::path config() const { return config_.path(); }
  fs::path log_file(const std::string& id = "main") const { return config() / id / "logs" / "client.log"; }
  std::string log_text(const std::string& id = "main") const { return test::read_text(log_file(id)); }

  // Runs the start; the exit status it asked for, or -1 when it went through.
  int start(const std::string& id = "main") {
    try {
      prepare_instance_start(id, platform_);
      return -1;
    } catch (const SystemExit& e) {
      return e.status;
    }
  }
  // A second start in the same test: the process would be a new one.
  int start_again(const std::string& id = "main") {
    common::reset_logging();
    return start(id);
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> values;
    for (const char* name : kExported) values[name] = common::get_env(name).value_or("<unset>");
    return values;
  }

  test::ScopedConfigDir config_;
  test::TempDir work_;
  test::TempDir home_;
  settings::ScopedMachineIdSources machine_;
  HomePlatform platform_;
  fs::path cwd_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

struct ExportCase {
  const char* name;
  Json settings;  // appended to the connection record
  std::map<std::string, std::string> expected;  // variables whose value differs from "inherited"
};

TEST_F(RunInstance, ExportsTheInstanceEnvironment) {
  const std::vector<ExportCase> cases = {
      {"single with credentials",
       {{"onec_url", "http://1c/base"}, {"onec_username", "Админ"}, {"onec_password", "p w"},
        {"onec_service_root", "root"}, {"user_mode", "single"}, {"keep_warm", true}, {"admin_port", 8090}},
       {{"MCP_ONEC_URL", "http://1c/base"}, {"MCP_ERP_TYPE", "8dot3bukh"}, {"MCP_USER_MODE", "single"},
        {"MCP_ACTIVATION_URL", "https://control.example/tunnel"}, {"MCP_ONEC_SERVICE_ROOT", "root"},
        {"MCP_ADMIN_PORT", "8090"}, {"MCP_ONEC_USERNAME", "Админ"}, {"MCP_ONEC_PASSWORD", "p w"}}},
      {"multi without user name or port 0",
       {{"onec_url", "http://1c"}, {"onec_username", ""}, {"onec_password", ""}, {"user_mode", "multi"},
        {"admin_port", 0}},
       {{"MCP_ONEC_URL", "http://1c"}, {"MCP_ERP_TYPE", "8dot3bukh"}, {"MCP_USER_MODE", "multi"},
        {"MCP_ACTIVATION_URL", "https://control.example/tunnel"}, {"MCP_ONEC_SERVICE_ROOT", "mcp"}}},
      {"noauth",
       {{"onec_url", "http://1c"}, {"user_mode", "noauth"}},
       {{"MCP_ONEC_URL", "http://1c"}, {"MCP_ERP_TYPE", "8dot3bukh"}, {"MCP_USER_MODE", "noauth"},
        {"MCP_ACTIVATION_URL", "https://control.example/tunnel"}, {"MCP_ONEC_SERVICE_ROOT", "mcp"}}},
      {"another case of Single is no single mode",
       {{"onec_url", "http://1c"}, {"user_mode", "Single"}, {"admin_port", 9001}},
       {{"MCP_ONEC_URL", "http://1c"}, {"MCP_ERP_TYPE", "8dot3bukh"}, {"MCP_USER_MODE", "Single"},
        {"MCP_ACTIVATION_URL", "https://control.example/tunnel"}, {"MCP_ONEC_SERVICE_ROOT", "mcp"},
        {"MCP_ADMIN_PORT", "9001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = connection_record("another-id");
    for (const auto& [key, value] : c.settings.items()) record[key] = value;
    settings::save_encrypted_config(record, "main");
    for (const char* name : kExported) ::setenv(name, kInherited, 1);
    ASSERT_EQ(start_again(), -1);
    auto expected = c.expected;
    expected["MCP_INSTANCE_ID"] = "main";  // the command line's id, not the record's
    for (const char* name : kExported) expected.emplace(name, kInherited);
    EXPECT_EQ(environment(), expected);
  }
}

TEST_F(RunInstance, DefaultsForKeysTheRecordLacks) {
  Json record = connection_record();
  record.erase("activation_url");
  record.erase("erp_type");
  record["onec_url"] = "http://1c";
  record["onec_username"] = "u";
  settings::save_encrypted_config(record, "main");
  ASSERT_EQ(start(), -1);
  auto env = environment();
  EXPECT_EQ(env["MCP_ACTIVATION_URL"], build::kControlServiceUrl);
  EXPECT_EQ(env["MCP_ERP_TYPE"], "");
  EXPECT_EQ(env["MCP_USER_MODE"], "single");
  EXPECT_EQ(env["MCP_ONEC_SERVICE_ROOT"], "mcp");
  EXPECT_EQ(env["MCP_ONEC_PASSWORD"], kInherited);
}

struct RefusalCase {
  const char* name;
  std::function<void(const fs::path& config)> arrange;
  std::string error_line;
};

TEST_F(RunInstance, RefusalsEndWithStatusOneAndAnErrorLine) {
  const std::string reconfigure = "Выполните: tavix-mcp --reconfigure main";
  const std::vector<RefusalCase> cases = {
      {"no record", [](const fs::path&) {}, "ERROR - Конфигурация не найдена для экземпляра: main"},
      {"encrypted record that does not open, plain record beside it",
       [](const fs::path& config) {
         settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
         test::write_text(config / "config_main.enc", "gAAAAAbroken");
       },
       "ERROR - Конфигурация не найдена для экземпляра: main"},
      {"empty encrypted record",
       [](const fs::path&) { settings::save_encrypted_config(Json::object(), "main"); },
       "ERROR - Конфигурация не найдена для экземпляра: main"},
      {"no 1C URL and no legacy settings file",
       [](const fs::path&) { settings::save_config(settings::ActivationData::from_dict(connection_record()), "main"); },
       "ERROR - Отсутствует URL 1С в конфигурации и не найден .env файл. " + reconfigure},
      {"single mode without a user name",
       [](const fs::path&) {
         Json r = connection_record();
         r["onec_url"] = "http://1c";
         r["onec_username"] = "";
         r["onec_password"] = "secret";
         settings::save_encrypted_config(r, "main");
       },
       "ERROR - Отсутствуют учётные данные 1С (onec_username/onec_password). " + reconfigure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(config())) fs::remove_all(entry.path());
    c.arrange(config());
    EXPECT_EQ(start_again(), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find(" - __main__ - " + c.error_line + "\n"), std::string::npos) << log;
    EXPECT_EQ(environment()["MCP_INSTANCE_ID"], kInherited) << "nothing is exported";
  }
}

// Every file under `dir` (but the instance logs) with its content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "logs") continue;
    files[fs::relative(entry.path(), dir).string()] = test::read_text(entry.path());
  }
  return files;
}

TEST_F(RunInstance, AStartOfAnInstanceAnotherProcessRunsTouchesNothingAndEndsWithOneErrorLine) {
  // A record the legacy file would complete and save: a start that went on would change it.
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  test::write_text(work_.path() / ".env", "MCP_ONEC_URL=http://legacy/base\nMCP_ONEC_USERNAME=u\nMCP_ONEC_PASSWORD=p\n");
  EXPECT_EQ(instance_lock_path("main"), config() / "main" / "instance.lock");
  struct Case {
    const char* what;
    std::string holder_text;
    std::string line;
  };
  const std::string refused = "ERROR - Экземпляр 'main' уже запущен другим процессом";
  const std::vector<Case> cases = {
      {"the holder's id", "4242\n", refused + " (PID 4242)"},
      {"no id written yet", "", refused},
      {"text that is no id", "12ab\n", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(config() / "main");
    auto holder = common::FileLock::try_lock(instance_lock_path("main"));  // another holder, as another process
    ASSERT_TRUE(holder.has_value());
    holder->write_text(c.holder_text);
    test::write_text(log_file(), "");  // the running process's log: the refused start's lines go there
    const auto before = files_under(config());
    EXPECT_EQ(start_again(), 1);
    EXPECT_EQ(files_under(config()), before) << "nothing of the instance was written";
    EXPECT_EQ(environment()["MCP_INSTANCE_ID"], kInherited) << "nothing is exported";
    const std::string log = log_text();
    EXPECT_NE(log.find(" - main - " + c.line + "\n"), std::string::npos) << log;
    std::size_t errors = 0;
    for (std::size_t at = 0; (at = log.find(" - ERROR - ", at)) != std::string::npos; ++at) ++errors;
    EXPECT_EQ(errors, 1u) << log;
  }
  // Once the other holder is gone the start goes on, holding the lock with this process's id.
  EXPECT_EQ(start_again(), -1);
  EXPECT_EQ(test::read_text(instance_lock_path("main")), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(common::FileLock::try_lock(instance_lock_path("main")).has_value());
  EXPECT_EQ(start_again(), -1) << "a lock this process holds is kept, not refused";
}

// A lock path that is no regular file, or that cannot be opened: the start ends with one
// ERROR line naming the instance and the file, and nothing is written through a link.
TEST_F(RunInstance, ALockFileThatIsNoPlainFileEndsTheStartWithOneErrorLineNamingIt) {
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  const fs::path lock = instance_lock_path("main");
  const fs::path target = work_.path() / "target.txt";
  const std::string prefix = "ERROR - Не удалось запустить экземпляр 'main': файл блокировки " + lock.string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a link to another file", [&] { fs::create_symlink(target, lock); },
       prefix + " не является обычным файлом (ссылка, каталог или другое)"},
      {"a second name of another file", [&] { fs::create_hard_link(target, lock); },
       prefix + " не является обычным файлом (ссылка, каталог или другое)"},
      {"a dangling link", [&] { fs::create_symlink(work_.path() / "missing.txt", lock); },
       prefix + " не является обычным файлом (ссылка, каталог или другое)"},
      {"a directory", [&] { fs::create_directory(lock); },
       prefix + " не является обычным файлом (ссылка, каталог или другое)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config() / "main");
    fs::create_directories(config() / "main");
    test::write_text(log_file(), "");  // an earlier run's log: the refused start's lines go there
    test::write_text(target, "12345\n");
    c.arrange();
    EXPECT_EQ(start_again(), 1);
    const std::string log = log_text();
    EXPECT_NE(log.find(" - main - " + c.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "the start line and the error line: " << log;
    EXPECT_EQ(test::read_text(target), "12345\n") << "nothing written through the link";
    EXPECT_FALSE(fs::exists(work_.path() / "missing.txt"));
    EXPECT_EQ(environment()["MCP_INSTANCE_ID"], kInherited) << "nothing is exported";
  }
}

// The users' store of a multi-user instance has a lock of its own in the users' folder,
// which every id of one safe form shares under any configuration folder.
TEST_F(RunInstance, TheUsersStoreLockRefusesASecondHolderOfTheSameFolder) {
  test::ScopedEnv home("HOME", home_.path().string());
  users::reset_config_base_dir_for_tests();
  common::LogCapture capture;
  EXPECT_EQ(store_lock_path("shop.1"), home_.path() / ".mcp-client" / "shop_1" / "store.lock");
  EXPECT_EQ(store_lock_path("shop_1"), store_lock_path("shop.1"));
  fs::create_directories(store_lock_path("shop_1").parent_path());
  {
    auto holder = common::FileLock::try_lock(store_lock_path("shop_1"));  // another process's
    ASSERT_TRUE(holder.has_value());
    holder->write_text("4242\n");
    try {
      hold_store_lock("shop.1");
      ADD_FAILURE() << "not refused";
    } catch (const SystemExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    std::vector<std::string> errors;
    for (const auto& r : capture.handler().records()) {
      if (r.level == common::Level::ERROR) errors.push_back(r.logger + ": " + r.message);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"main: Хранилище пользователей экземпляра 'shop.1' (" +
                                               store_lock_path("shop_1").parent_path().string() +
                                               ") уже используется другим процессом (PID 4242)"});
  }
  hold_store_lock("shop.1");
  EXPECT_EQ(test::read_text(store_lock_path("shop_1")), std::to_string(::getpid()) + "\n");
  users::reset_config_base_dir_for_tests();
}

// The locks of the folder at `folder`, taken through the folder opened there.
std::variant<FolderLocks, FolderLocks::Refusal> take_folder_locks(const fs::path& folder, bool users_folder) {
  auto open = common::OpenFolder::open(folder);
  if (!open) throw std::runtime_error("no folder at " + folder.string());
  return FolderLocks::take(*open, users_folder);
}

// The locks of a folder about to be removed: instance.lock, and store.lock where the folder
// is also a users' folder, made owner-only where missing and held until they are removed;
// a store.lock elsewhere only where it is there. Another holder refuses them with its id
// where its lock file gives one; after a refusal nothing stays held and nothing made stays.
TEST_F(RunInstance, TheLocksOfAFolderAreMadeWhereMissingAndHeldUntilRemoved) {
  using Kind = FolderLocks::Refusal::Kind;
  const fs::path folder = config() / "main";
  fs::create_directories(folder);
  for (const bool users_folder : {false, true}) {
    SCOPED_TRACE(users_folder ? "a users' folder" : "an instance folder");
    auto taken = take_folder_locks(folder, users_folder);
    auto* locks = std::get_if<FolderLocks>(&taken);
    ASSERT_NE(locks, nullptr);
    for (const char* name : {"instance.lock", "store.lock"}) {
      const bool made = std::string(name) == "instance.lock" || users_folder;
      EXPECT_EQ(locks->names().count(name), made ? 1u : 0u) << name;
      EXPECT_EQ(fs::exists(folder / name), made) << name;
      if (!made) continue;
      EXPECT_EQ(fs::status(folder / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none)
          << name;
      EXPECT_FALSE(common::FileLock::try_lock(folder / name).has_value()) << name << ": held, a start is refused";
    }
    auto open = common::OpenFolder::open(folder);
    ASSERT_TRUE(open.has_value());
    EXPECT_FALSE(locks->remove_files_and_release(*open).has_value());
    EXPECT_TRUE(fs::is_empty(folder)) << "the lock files removed";
  }
  {
    // Refused by the store's holder: the instance lock made for the removal goes again.
    auto holder = common::FileLock::try_lock(folder / "store.lock");
    ASSERT_TRUE(holder.has_value());
    auto taken = take_folder_locks(folder, true);
    const auto* refusal = std::get_if<FolderLocks::Refusal>(&taken);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, Kind::store_in_use);
    EXPECT_FALSE(fs::exists(folder / "instance.lock"));
    fs::remove(folder / "store.lock");
  }

  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::optional<std::string> pid;
  };
  const std::vector<Case> cases = {
      {"instance.lock", "4242\n", Kind::instance_running, "4242"},
      {"instance.lock", "", Kind::instance_running, std::nullopt},
      {"instance.lock", "x1\n", Kind::instance_running, std::nullopt},
      {"store.lock", "4242\n", Kind::store_in_use, "4242"},
  };
  test::write_text(folder / "instance.lock", "");
  test::write_text(folder / "store.lock", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    auto holder = common::FileLock::try_lock(folder / c.name);  // a running process's
    ASSERT_TRUE(holder.has_value());
    holder->write_text(c.text);
    auto taken = take_folder_locks(folder, false);
    const auto* refusal = std::get_if<FolderLocks::Refusal>(&taken);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, c.kind);
    EXPECT_EQ(refusal->file, folder / c.name);
    EXPECT_EQ(refusal->pid, c.pid);
    holder.reset();
    for (const char* name : {"instance.lock", "store.lock"}) {
      EXPECT_TRUE(common::FileLock::try_lock(folder / name).has_value()) << name << ": kept after the refusal";
    }
  }

  auto taken = take_folder_locks(folder, false);
  auto* locks = std::get_if<FolderLocks>(&taken);
  ASSERT_NE(locks, nullptr) << "free once the holders are gone";
  for (const char* name : {"instance.lock", "store.lock"}) {
    EXPECT_EQ(locks->names().count(name), 1u) << name;
    EXPECT_FALSE(common::FileLock::try_lock(folder / name).has_value()) << name << ": held";
  }
  EXPECT_EQ(locks->names().count("audit.log"), 0u);
  auto open = common::OpenFolder::open(folder);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(locks->remove_files_and_release(*open).has_value());
  EXPECT_TRUE(fs::is_empty(folder)) << "the lock files removed";
}

// A start racing a removal of its folder: while the removal holds the folder's locks a
// start is refused before it touches anything of the instance or its users' store, and
// while a start holds them the removal is refused.
TEST_F(RunInstance, AStartWhileItsFolderIsBeingRemovedIsRefusedAndTouchesNothing) {
  test::ScopedEnv home("HOME", home_.path().string());
  users::reset_config_base_dir_for_tests();
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  test::write_text(work_.path() / ".env",
                   "MCP_ONEC_URL=http://legacy/base\nMCP_ONEC_USERNAME=u\nMCP_ONEC_PASSWORD=p\n");
  ASSERT_EQ(start(), -1);  // an earlier run, stopped: its lock files stay
  hold_store_lock("main");
  release_instance_locks_for_tests();
  const fs::path store_folder = store_lock_path("main").parent_path();
  {
    auto instance_locks = take_folder_locks(config() / "main", false);
    auto store_locks = take_folder_locks(store_folder, true);
    ASSERT_TRUE(std::holds_alternative<FolderLocks>(instance_locks));
    ASSERT_TRUE(std::holds_alternative<FolderLocks>(store_locks));
    const auto before = files_under(config());
    const auto store_before = files_under(store_folder);
    test::write_text(log_file(), "");  // the earlier run's log: the refused start's lines go there
    test::ScopedEnv exported("MCP_INSTANCE_ID", kInherited);  // as the earlier run found it
    EXPECT_EQ(start_again(), 1);
    EXPECT_EQ(files_under(config()), before) << "nothing of the instance was written";
    EXPECT_EQ(environment()["MCP_INSTANCE_ID"], kInherited) << "nothing is exported";
    EXPECT_NE(log_text().find(" - ERROR - Экземпляр 'main' уже запущен другим процессом"), std::string::npos)
        << log_text();
    common::LogCapture capture;
    EXPECT_THROW(hold_store_lock("main"), SystemExit);
    EXPECT_TRUE(capture.contains("уже используется другим процессом")) << "the store's refusal";
    EXPECT_EQ(files_under(store_folder), store_before) << "nothing of the store was written";
  }
  // Started, the instance holds its lock and its store's: a removal is refused.
  ASSERT_EQ(start_again(), -1);
  hold_store_lock("main");
  for (const auto& [folder, kind] : {std::pair{config() / "main", FolderLocks::Refusal::Kind::instance_running},
                                     std::pair{store_folder, FolderLocks::Refusal::Kind::store_in_use}}) {
    auto taken = take_folder_locks(folder, folder == store_folder);
    const auto* refusal = std::get_if<FolderLocks::Refusal>(&taken);
    ASSERT_NE(refusal, nullptr) << folder;
    EXPECT_EQ(refusal->kind, kind);
    EXPECT_EQ(refusal->pid, std::to_string(::getpid()));
  }
  users::reset_config_base_dir_for_tests();
}

// Every entry below `dir` (links not followed): its type, and for a file its content,
// but for `unread`, whose content is checked apart.
std::map<std::string, std::string> listing(const fs::path& dir, const fs::path& unread = {}) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      entries[name] = "link";
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = entry.path() == unread ? "file" : "file: " + test::read_text(entry.path());
    }
  }
  return entries;
}

// A start refused because its folder's lock is held (by a removal of the folder, as
// --deactivate takes it, or by another start) makes nothing: no folder, no logs/, no log
// file, no key, no lock file. Its lines reach standard output, and an instance log only
// where one is there already.
TEST_F(RunInstance, ARefusedStartMakesNothingAndLogsOnlyIntoAnExistingInstanceLog) {
  test::ScopedEnv home("HOME", home_.path().string());
  users::reset_config_base_dir_for_tests();
  enum class Holder { removal, another_start };
  enum class Logs { none, folder, file };  // what an earlier run left of the instance log
  struct Case {
    const char* what;
    bool users_folder;  // the users' folder of a multi-user start (its store lock), not the instance folder
    bool folder_there;  // an earlier run's folder: the records' key and the audit log
    Logs logs;
    Holder holder;
    std::string line;
  };
  const std::string running = "ERROR - Экземпляр 'main' уже запущен другим процессом";
  const std::string store_in_use = "ERROR - Хранилище пользователей экземпляра 'main' (" +
                                   store_lock_path("main").parent_path().string() +
                                   ") уже используется другим процессом";
  const std::vector<Case> cases = {
      {"removal, the instance log there", false, true, Logs::file, Holder::removal, running},
      {"removal, logs/ without a log file", false, true, Logs::folder, Holder::removal, running},
      {"removal, no logs/", false, true, Logs::none, Holder::removal, running},
      {"removal of a folder that was not there", false, false, Logs::none, Holder::removal, running},
      {"another start, the instance log there", false, true, Logs::file, Holder::another_start,
       running + " (PID 4242)"},
      {"another start, no logs/", false, true, Logs::none, Holder::another_start, running + " (PID 4242)"},
      {"removal of the users' folder", true, true, Logs::none, Holder::removal, store_in_use},
      {"removal of a users' folder that was not there", true, false, Logs::none, Holder::removal, store_in_use},
  };
  const std::string earlier_log = "\xEF\xBB\xBF" "2020-01-01 00:00:00,000 - __main__ - INFO - earlier\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config());
    fs::create_directories(config());
    fs::remove_all(home_.path() / ".mcp-client");
    fs::create_directories(home_.path() / ".mcp-client");
    const fs::path folder = c.users_folder ? store_lock_path("main").parent_path() : config() / "main";
    settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
    if (c.folder_there) {
      fs::create_directories(folder);
      test::write_text(folder / "key.secret", "key");
      test::write_text(folder / "audit.log", "audit");
    }
    if (c.logs == Logs::folder) fs::create_directories(log_file().parent_path());
    if (c.logs == Logs::file) test::write_text(log_file(), earlier_log);

    std::optional<std::variant<FolderLocks, FolderLocks::Refusal>> removal;
    std::optional<common::FileLock> other;
    if (c.holder == Holder::removal) {
      fs::create_directory(folder);  // as --deactivate makes a folder that is not there
      removal.emplace(take_folder_locks(folder, c.users_folder));
      ASSERT_TRUE(std::holds_alternative<FolderLocks>(*removal));
    } else {
      fs::create_directories(folder);
      other = common::FileLock::try_lock(folder / "instance.lock");
      ASSERT_TRUE(other.has_value());
      other->write_text("4242\n");
    }
    const auto config_before = listing(config(), log_file());
    const auto home_before = listing(home_.path(), log_file());

    common::reset_logging();
    testing::internal::CaptureStdout();
    int status = -1;
    try {
      if (c.users_folder) {
        // A multi-user start takes its users' store lock once it holds the instance lock.
        setup_logging_for_instance("main");
        hold_store_lock("main");
      } else {
        prepare_instance_start("main", platform_);
      }
    } catch (const SystemExit& e) {
      status = e.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(" - " + c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(environment()["MCP_INSTANCE_ID"], kInherited) << "nothing is exported";

    if (c.users_folder) {
      EXPECT_EQ(listing(home_.path(), log_file()), home_before) << "nothing made in the users' folder";
      release_instance_locks_for_tests();
      continue;
    }
    EXPECT_EQ(listing(config(), log_file()), config_before) << "nothing made in the configuration folder";
    EXPECT_EQ(listing(home_.path()), home_before) << "nothing made in the users' folder";
    if (c.logs == Logs::file) {
      const std::string log = log_text();
      ASSERT_EQ(log.substr(0, earlier_log.size()), earlier_log) << log;
      const std::string added = log.substr(earlier_log.size());
      EXPECT_NE(added.find(" - __main__ - INFO - Запуск экземпляра: main\n"), std::string::npos) << log;
      EXPECT_NE(added.find(" - main - " + c.line + "\n"), std::string::npos) << log;
      EXPECT_EQ(added.find("\xEF\xBB\xBF"), std::string::npos) << "no second byte-order mark";
    }
  }
  users::reset_config_base_dir_for_tests();
}

// Runs `run` while a guard waits for it to end. Should it still run after a bound no start
// comes near (a start held in the open of a FIFO nobody reads), the guard opens each of
// `fifos` for reading, which lets such an open go on, and the call says so.
bool held_by_a_fifo(const std::vector<fs::path>& fifos, const std::function<void()>& run) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool rescued = false;
  std::vector<int> readers;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
    rescued = true;
    for (const auto& fifo : fifos) readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  });
  run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  guard.join();
  for (const int fd : readers) {
    if (fd >= 0) ::close(fd);
  }
  return rescued;
}

// A refused start writes into client.log only where it is a regular file with one name,
// reached through no link, itself or its folder; anything else (a link to a file outside,
// a second name of one, a FIFO, a linked logs/) gets none of its lines and does not hold
// it: they go to standard output alone. An empty log file gets the byte-order mark first,
// the same mark the instance's own log writes into it.
TEST_F(RunInstance, ARefusedStartWritesOnlyIntoARegularLogFileOfOneName) {
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  const fs::path logs = log_file().parent_path();
  const fs::path outside = work_.path() / "outside";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string earlier_log = bom + "2020-01-01 00:00:00,000 - __main__ - INFO - earlier\n";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> before;  // the log's text, where the lines go into it
  };
  const std::vector<Case> cases = {
      {"an earlier run's log", [&] { test::write_text(log_file(), earlier_log); }, earlier_log},
      {"an empty log", [&] { test::write_text(log_file(), ""); }, ""},
      {"a link to a file outside", [&] { fs::create_symlink(outside / "client.log", log_file()); }, std::nullopt},
      {"a link to a missing file", [&] { fs::create_symlink(outside / "missing.log", log_file()); }, std::nullopt},
      {"a second name of a file outside", [&] { fs::create_hard_link(outside / "client.log", log_file()); },
       std::nullopt},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0); }, std::nullopt},
      {"a link to a FIFO outside",
       [&] {
         ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
         fs::create_symlink(outside / "fifo", log_file());
       },
       std::nullopt},
      {"logs/ a link to a folder outside",
       [&] {
         fs::remove(logs);
         fs::create_directory_symlink(outside, logs);
       },
       std::nullopt},
  };
  const std::string started = " - __main__ - INFO - Запуск экземпляра: main\n";
  const std::string refused = " - main - ERROR - Экземпляр 'main' уже запущен другим процессом (PID 4242)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config() / "main");
    fs::remove_all(outside);
    fs::create_directories(logs);
    fs::create_directories(outside);
    test::write_text(outside / "client.log", "keep\n");
    c.arrange();
    auto holder = common::FileLock::try_lock(instance_lock_path("main"));  // another process's
    ASSERT_TRUE(holder.has_value());
    holder->write_text("4242\n");
    const fs::file_type kind = fs::symlink_status(log_file()).type();

    common::reset_logging();
    testing::internal::CaptureStdout();
    int status = -2;
    const bool held = held_by_a_fifo({log_file(), outside / "fifo"}, [&] { status = start(); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(held) << "the start waited in the open of a FIFO";
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(started), std::string::npos) << out;
    EXPECT_NE(out.find(refused), std::string::npos) << out;
    EXPECT_EQ(test::read_text(outside / "client.log"), "keep\n") << "nothing written outside";
    EXPECT_FALSE(fs::exists(outside / "missing.log"));
    EXPECT_EQ(fs::symlink_status(log_file()).type(), kind);
    if (c.before) {
      const std::string log = log_text();
      const std::string opening = c.before->empty() ? bom : *c.before;
      ASSERT_EQ(log.substr(0, opening.size()), opening) << log;
      const std::string added = log.substr(opening.size());
      EXPECT_EQ(added.find(bom), std::string::npos) << "one byte-order mark: " << log;
      EXPECT_NE(added.find(started), std::string::npos) << log;
      EXPECT_NE(added.find(refused), std::string::npos) << log;
    } else if (kind == fs::file_type::regular) {
      EXPECT_EQ(log_text(), "keep\n") << "nothing written through the second name";
    }
  }
  // The mark is the one the instance's own log writes into an empty log file.
  fs::remove_all(config() / "main");
  Json record = connection_record();
  record["onec_url"] = "http://1c";
  record["onec_username"] = "u";
  settings::save_encrypted_config(record, "main");
  test::write_text(log_file(), "");
  EXPECT_EQ(start_again(), -1);
  EXPECT_EQ(log_text().substr(0, bom.size()), bom) << log_text();
}

// A multi-user start refused at its users' store (the store's folder held by another
// process, or its lock file no plain file) lets its instance lock go and removes what it
// made for that lock: the lock file and the instance folder. What was there before stays.
TEST_F(RunInstance, AStartRefusedAtTheUsersStoreRemovesTheInstanceLockItMade) {
  test::ScopedEnv home("HOME", home_.path().string());
  users::reset_config_base_dir_for_tests();
  const fs::path folder = config() / "main";
  const fs::path store_lock = store_lock_path("main");
  const std::string in_use = "Хранилище пользователей экземпляра 'main' (" + store_lock.parent_path().string() +
                             ") уже используется другим процессом (PID 4242)";
  const std::string not_own = "Не удалось запустить экземпляр 'main': файл блокировки " + store_lock.string() +
                              " не является обычным файлом (ссылка, каталог или другое)";
  struct Case {
    const char* what;
    bool folder_there;
    bool lock_file_there;
    bool store_lock_a_folder;  // else held by another process
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing there", false, false, false, in_use},
      {"the folder there", true, false, false, in_use},
      {"the folder and its lock file there", true, true, false, in_use},
      {"nothing there, the store's lock file a folder", false, false, true, not_own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove_all(store_lock.parent_path());
    fs::create_directories(store_lock.parent_path());
    if (c.folder_there) {
      fs::create_directories(folder);
      test::write_text(folder / "key.secret", "key");
    }
    if (c.lock_file_there) test::write_text(folder / "instance.lock", "");
    std::optional<common::FileLock> other;
    if (c.store_lock_a_folder) {
      fs::create_directory(store_lock);
    } else {
      other = common::FileLock::try_lock(store_lock);
      ASSERT_TRUE(other.has_value());
      other->write_text("4242\n");
    }
    const auto before = listing(config(), folder / "instance.lock");

    common::LogCapture capture;
    hold_instance_lock("main");
    EXPECT_THROW(hold_store_lock("main"), SystemExit);
    EXPECT_EQ(capture.messages("", common::Level::ERROR), std::vector<std::string>{c.line});
    EXPECT_EQ(listing(config(), folder / "instance.lock"), before) << "only what was there before stays";
    if (c.lock_file_there) {
      EXPECT_TRUE(common::FileLock::try_lock(instance_lock_path("main")).has_value()) << "the instance lock let go";
    }
    // A later start of this process takes the instance lock anew.
    other.reset();
    fs::remove_all(store_lock);
    hold_instance_lock("main");
    EXPECT_FALSE(common::FileLock::try_lock(instance_lock_path("main")).has_value()) << "held again";
    release_instance_locks_for_tests();
  }
  users::reset_config_base_dir_for_tests();
}

// The records of a start are kept in memory only until its log is settled: once the log
// is set up (or the start refused), a record goes straight to the handlers, none is kept.
TEST_F(RunInstance, NoRecordIsKeptInMemoryOnceTheLogIsSettled) {
  test::write_text(log_file(), "");
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "the log set up" : "the start refused");
    common::reset_logging();
    std::vector<std::size_t> kept;  // before the log is settled, once it is, after three more records
    testing::internal::CaptureStdout();
    {
      PendingInstanceLog log("main");
      common::get_logger("__main__").info("early");
      kept.push_back(PendingInstanceLog::records_kept());
      if (opened) {
        log.open();
      } else {
        log.refused();
      }
      kept.push_back(PendingInstanceLog::records_kept());
      for (int i = 0; i < 3; ++i) common::get_logger("__main__").info("later " + std::to_string(i));
      kept.push_back(PendingInstanceLog::records_kept());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept, (std::vector<std::size_t>{1, 0, 0})) << "records kept after the log was settled";
    EXPECT_NE(out.find(" - INFO - early\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" - INFO - later 2\n"), std::string::npos) << out;
    EXPECT_NE(log_text().rfind(" - INFO - later 2\n"), std::string::npos) << log_text();
  }
}

TEST_F(RunInstance, PlainRecordIsCompletedFromTheLegacyFileIntoAnEncryptedRecord) {
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  const std::string plain_before = test::read_text(config() / "config_main.json");
  test::write_text(work_.path() / ".env",
                   "MCP_ONEC_URL=\"http://legacy/base\"\nMCP_ONEC_USERNAME=\nMCP_ONEC_PASSWORD='pw'\n"
                   "MCP_ERP_TYPE=other\nMCP_USER_MODE=single\nMCP_LOG_LEVEL=DEBUG\n");
  // The legacy file fills an empty user name; single mode then refuses, after the save.
  EXPECT_EQ(start(), 1);
  auto stored = settings::load_encrypted_config("main");
  ASSERT_TRUE(stored);
  Json expected = connection_record();  // erp_type "8dot3bukh" is held, so it stays
  expected["onec_url"] = "http://legacy/base";
  expected["onec_username"] = "";
  expected["onec_password"] = "pw";
  expected["user_mode"] = "single";
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(test::read_text(config() / "config_main.json"), plain_before) << "the plain record stays";
  const std::string log = log_text();
  const std::vector<std::string> order = {
      "INFO - Запуск экземпляра: main",
      "INFO - URL 1С отсутствует в конфигурации — поиск .env файла для миграции...",
      "INFO - Найден .env файл: " + (work_.path() / ".env").string(),
      "INFO - Найдена конфигурация 1С в " + (work_.path() / ".env").string(),
      "INFO - Конфигурация обновлена (миграция из .env)",
      "ERROR - Отсутствуют учётные данные 1С (onec_username/onec_password). Выполните: tavix-mcp --reconfigure main",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    at = log.find(" - __main__ - " + line + "\n", at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

TEST_F(RunInstance, CompletionFillsOnlyWhatIsMissingAndHappensOnce) {
  Json record = connection_record();
  record["onec_url"] = "";  // present but empty counts as missing
  record["onec_service_root"] = "kept";
  record["user_mode"] = "noauth";
  settings::save_encrypted_config(record, "main");
  test::write_text(work_.path() / ".env",
                   "MCP_ONEC_URL=http://legacy\nMCP_ONEC_SERVICE_ROOT=legacy-root\nMCP_USER_MODE=multi\n");
  ASSERT_EQ(start(), -1);
  EXPECT_EQ(environment()["MCP_ONEC_URL"], "http://legacy");
  EXPECT_EQ(environment()["MCP_ONEC_SERVICE_ROOT"], "kept");
  EXPECT_EQ(environment()["MCP_USER_MODE"], "noauth");
  auto stored = settings::load_encrypted_config("main");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["onec_url"], "http://legacy");

  // The next start finds the URL in the record and searches no more.
  test::write_text(work_.path() / ".env", "MCP_ONEC_URL=http://changed\n");
  ASSERT_EQ(start_again(), -1);
  EXPECT_EQ(environment()["MCP_ONEC_URL"], "http://legacy");
  const std::string log = log_text();
  EXPECT_EQ(log.find("Найден .env файл"), log.rfind("Найден .env файл")) << "searched once:\n" << log;
}

TEST_F(RunInstance, FailedSaveOfTheCompletedRecordEndsTheStart) {
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  test::write_text(work_.path() / ".env", "MCP_ONEC_URL=http://legacy\nMCP_USER_MODE=noauth\n");
  // A directory where the record key file would be: the encrypted record cannot be written.
  fs::create_directories(config() / "main" / "key.secret");
  EXPECT_ANY_THROW(start());
  EXPECT_EQ(environment()["MCP_ONEC_URL"], kInherited);
}

TEST_F(RunInstance, InstanceLogFormatAndByteOrderMark) {
  EXPECT_EQ(start(), 1);
  std::string log = log_text();
  ASSERT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - __main__ - (INFO|ERROR) - .*)");
  std::size_t start_of_line = 3, count = 0;
  while (start_of_line < log.size()) {
    std::size_t end = log.find('\n', start_of_line);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(log.substr(start_of_line, end - start_of_line), line))
        << log.substr(start_of_line, end - start_of_line);
    start_of_line = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // A later start appends to the file: no second byte-order mark.
  EXPECT_EQ(start_again(), 1);
  log = log_text();
  EXPECT_EQ(log.rfind("\xEF\xBB\xBF"), 0u);
  EXPECT_NE(log.find("Запуск экземпляра: main", log.find("Запуск экземпляра: main") + 1), std::string::npos);
}

TEST_F(RunInstance, InstanceLogLevelRotationAndSetUpOnce) {
  const std::string id = "rot";
  setup_logging_for_instance(id, "warning", 300);
  auto& log = common::get_logger("__main__");
  log.info("dropped below the level");
  for (int i = 0; i < 16; ++i) log.warning("record " + std::to_string(i) + std::string(60, 'x'));
  // Logging is set up once per process: a second call changes nothing.
  setup_logging_for_instance(id, "debug", 300);
  log.info("still dropped");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(log_file(id).parent_path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"client.log", "client.log.1", "client.log.2", "client.log.3",
                                             "client.log.4", "client.log.5"}));
  for (const auto& name : files) {
    const std::string text = test::read_text(log_file(id).parent_path() / name);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF") << name;
    EXPECT_LT(text.size(), 300u) << name;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
  }
  // Two records a file: the newest two in client.log, the oldest kept ones in .5.
  EXPECT_NE(log_text(id).find("record 15x"), std::string::npos);
  EXPECT_NE(test::read_text(log_file(id).string() + ".1").find("record 13x"), std::string::npos);
  EXPECT_NE(test::read_text(log_file(id).string() + ".5").find("record 5x"), std::string::npos);
  for (const auto& name : files) {
    const std::string text = test::read_text(log_file(id).parent_path() / name);
    EXPECT_EQ(text.find("record 3x"), std::string::npos) << "the oldest records are gone: " << name;
  }
}

TEST_F(RunInstance, UnknownLevelNameGivesInfo) {
  setup_logging_for_instance("lvl", "LOUD");
  common::get_logger("__main__").info("kept at INFO");
  common::get_logger("__main__").debug("not kept");
  const std::string log = log_text("lvl");
  EXPECT_NE(log.find("kept at INFO"), std::string::npos);
  EXPECT_EQ(log.find("not kept"), std::string::npos);
}

// The instance log is set up once the start holds the instance's lock; where it cannot be
// the start ends with the error, nothing logged.
TEST_F(RunInstance, InstanceLogThatCannotBeSetUpThrows) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a file where the log directory would be",
       [&] { test::write_text(config() / "main" / "logs", "a file where the log directory would be"); }},
      {"a directory where the log file would be", [&] { fs::create_directories(log_file()); }},
  };
  for (const auto& [what, arrange] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(config() / "main");
    fs::create_directories(config() / "main");
    arrange();
    common::reset_logging();
    release_instance_locks_for_tests();
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(start());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(common::logging_configured());
  }
}

}  // namespace
}  // namespace tavix::app

namespace tavix::app {
namespace {

TEST_F(RunInstance, TheWorkingDirectoryWinsOverTheInstanceDirectory) {
  settings::save_config(settings::ActivationData::from_dict(connection_record()), "main");
  test::write_text(config() / "main" / ".env", "MCP_ONEC_URL=http://instance-dir\nMCP_USER_MODE=noauth\n");
  test::write_text(config() / ".env", "MCP_ONEC_URL=http://config-dir\nMCP_USER_MODE=noauth\n");
  test::write_text(home_.path() / kLegacyHomeFolders[0] / ".env", "MCP_ONEC_URL=http://home\nMCP_USER_MODE=noauth\n");
  test::write_text(work_.path() / ".env", "MCP_ONEC_URL=http://work\nMCP_USER_MODE=noauth\n");
  ASSERT_EQ(start(), -1);
  EXPECT_EQ(environment()["MCP_ONEC_URL"], "http://work");

  // Without it the instance directory is next, then CONFIG_DIR, and the home folders come last.
  const std::vector<std::pair<fs::path, std::string>> next = {
      {work_.path() / ".env", "http://instance-dir"},
      {config() / "main" / ".env", "http://config-dir"},
      {config() / ".env", "http://home"},
  };
  for (const auto& [removed, expected] : next) {
    fs::remove(removed);
    fs::remove(config() / "config_main.enc");
    ASSERT_EQ(start_again(), -1);
    EXPECT_EQ(environment()["MCP_ONEC_URL"], expected);
  }
}

}  // namespace
}  // namespace tavix::app
