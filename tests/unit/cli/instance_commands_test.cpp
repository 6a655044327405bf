// The service steps of the instance commands, with the records in a temporary
// configuration directory and the service control standing in through a call log.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/instance_record.hpp"
#include "app/system_exit.hpp"
#include "cli/console_input.hpp"
#include "cli/instance_admin.hpp"
#include "cli/wizards.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "support/machine_id_fixtures.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"
#include "settings/pool_cache.hpp"
#include "users/user_store.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"

// What this test binary's removals, folder creations and opens meet, staged by a test: the
// system's calls, after the failure or the step staged for a path.
namespace {

std::map<std::string, int>& refused_removals() {  // path -> the error its removal gets
  static std::map<std::string, int> refused;
  return refused;
}
std::map<std::string, std::function<void()>>& before_removal() {  // path -> runs once before it is removed
  static std::map<std::string, std::function<void()>> steps;
  return steps;
}
std::map<std::string, std::function<void()>>& before_mkdir() {  // path -> runs once before it is made
  static std::map<std::string, std::function<void()>> steps;
  return steps;
}
std::map<std::string, std::function<void()>>& before_open() {  // path -> runs once before it is opened
  static std::map<std::string, std::function<void()>> steps;
  return steps;
}
std::map<std::string, int>& failed_looks() {  // path -> the error a look at it as a folder gets
  static std::map<std::string, int> failed;
  return failed;
}
// While a command runs: the rule of Windows that a folder held open cannot be removed.
bool g_open_folders_stay = false;

std::string path_at(int dirfd, const char* name) {
  if (dirfd == AT_FDCWD || name[0] == '/') return name;
  char folder[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), folder, sizeof folder);
  return n < 0 ? name : std::string(folder, static_cast<std::size_t>(n)) + "/" + name;
}

// Whether `path` is a folder that a descriptor of this process holds open.
bool folder_held_open(const std::string& path) {
  struct stat target {};
  if (::fstatat(AT_FDCWD, path.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(target.st_mode)) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat held {};
    const int fd = std::atoi(entry.path().filename().c_str());
    if (::fstat(fd, &held) == 0 && held.st_dev == target.st_dev && held.st_ino == target.st_ino) return true;
  }
  return false;
}

bool refuse_removal(const std::string& path) {
  if (auto step = before_removal().extract(path)) step.mapped()();
  const auto it = refused_removals().find(path);
  if (it != refused_removals().end()) {
    errno = it->second;
    return true;
  }
  if (g_open_folders_stay && folder_held_open(path)) {
    errno = EACCES;
    return true;
  }
  return false;
}

bool fail_look(const std::string& path) {
  const auto it = failed_looks().find(path);
  if (it == failed_looks().end()) return false;
  errno = it->second;
  return true;
}

template <class Function>
Function* system_call(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// An open of `path` (as `dirfd` and `name` give it): the step staged for it, a failed look
// at it as a folder, or the system's open.
template <class Open>
int staged_open(Open open, int dirfd, const char* name, int flags, mode_t mode) {
  const std::string path = path_at(dirfd, name);
  if (auto step = before_open().extract(path)) step.mapped()();
  if ((flags & O_DIRECTORY) && fail_look(path)) return -1;
  return open(mode);
}

mode_t mode_of(int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int unlinkat(int dirfd, const char* name, int flags) noexcept {
  static auto* system_unlinkat = system_call<int(int, const char*, int)>("unlinkat");
  if (refuse_removal(path_at(dirfd, name))) return -1;
  return system_unlinkat(dirfd, name, flags);
}

extern "C" int remove(const char* path) noexcept {
  static auto* system_remove = system_call<int(const char*)>("remove");
  if (refuse_removal(path)) return -1;
  return system_remove(path);
}

extern "C" int rmdir(const char* path) noexcept {
  static auto* system_rmdir = system_call<int(const char*)>("rmdir");
  if (refuse_removal(path)) return -1;
  return system_rmdir(path);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  static auto* system_mkdir = system_call<int(const char*, mode_t)>("mkdir");
  if (auto step = before_mkdir().extract(path)) step.mapped()();
  return system_mkdir(path, mode);
}

extern "C" int openat(int dirfd, const char* name, int flags, ...) {
  static auto* system_openat = system_call<int(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return staged_open([&](mode_t m) { return system_openat(dirfd, name, flags, m); }, dirfd, name, flags, mode);
}

extern "C" int open(const char* name, int flags, ...) {
  static auto* system_open = system_call<int(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return staged_open([&](mode_t m) { return system_open(name, flags, m); }, AT_FDCWD, name, flags, mode);
}

extern "C" int lstat(const char* path, struct stat* found) noexcept {
  static auto* system_lstat = system_call<int(const char*, struct stat*)>("lstat");
  if (fail_look(path)) return -1;
  return system_lstat(path, found);
}

namespace tavix::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using Calls = std::vector<std::string>;
using service::ServiceState;

// Records from the real store; services in memory, every call logged.
class FakeAdmin : public InstanceAdmin {
 public:
  bool windows = true;
  std::map<std::string, ServiceState> statuses;  // id -> status; absent: not_installed
  std::deque<bool> results;                      // answers of the control requests, in order
  Calls calls;

  std::vector<std::string> instance_ids() override { return settings::list_instances(); }
  std::optional<Json> load_record(const std::string& id) override { return app::_load_instance_config(id); }
  ServiceState service_status(const std::string& id) override {
    calls.push_back("status " + id);
    return statuses.count(id) ? statuses.at(id) : ServiceState::not_installed;
  }
  bool service_exists(const std::string& id) override {
    calls.push_back("exists " + id);
    return statuses.count(id) != 0;
  }
  bool start_service(const std::string& id, const std::optional<std::string>&) override {
    return answer("start " + id);
  }
  bool stop_service(const std::string& id) override { return answer("stop " + id); }
  bool restart_service(const std::string& id) override { return answer("restart " + id); }
  bool register_service(const std::string& id, const std::string& name) override {
    return answer("register " + id + " [" + name + "]");
  }
  bool remove_service(const std::string& id) override { return answer("remove " + id); }
  // Runs while the removal holds the folder's locks, just before the records go.
  std::function<void()> on_remove_records;
  void remove_records(const std::string& id) override {
    calls.push_back("remove records " + id);
    if (on_remove_records) on_remove_records();
    settings::clear_config(id);
    settings::delete_encrypted_config(id);
  }
  bool end_stray_process(const std::string& id) override {
    calls.push_back("end stray " + id);
    return false;
  }
  bool service_control_available() override { return windows; }

 private:
  bool answer(const std::string& call) {
    calls.push_back(call);
    if (results.empty()) {
      ADD_FAILURE() << "no answer prepared for " << call;
      return false;
    }
    bool ok = results.front();
    results.pop_front();
    return ok;
  }
};

class InstanceCommandsTest : public ::testing::Test {
 protected:
  InstanceCommandsTest() : machine_(test::machine_id_from_network_card(config_.path())) {}

  // Runs one command with `answers` on its input; returns what it printed after the logo.
  template <class Command>
  std::string run(const std::string& answers, Command command) {
    std::istringstream in(answers);
    std::ostringstream out;
    ConsoleInput input(in, out);
    Console console{input, out, admin};
    // Every command runs under the rule of Windows: a folder held open cannot be removed.
    struct Rule {
      Rule() { g_open_folders_stay = true; }
      ~Rule() { g_open_folders_stay = false; }
    } rule;
    command(console);
    std::string text = out.str();
    auto logo_end = text.find("v1.6.7\n\n");
    return logo_end == std::string::npos ? text : text.substr(logo_end + 8);
  }

  // Runs --deactivate ID, confirmed, expecting a refusal: its exit status (none when it
  // ended without one) and what it printed after the question.
  std::pair<std::optional<int>, std::string> refused_deactivate(const std::string& id) {
    std::optional<int> status;
    std::string text = run("д\n", [&](Console& con) {
      try {
        cmd_deactivate(con, id);
      } catch (const app::SystemExit& e) {
        status = e.status;
      }
    });
    const std::string question = "  Продолжить? [Д/н]: ";
    const auto asked = text.find(question);
    return {status, asked == std::string::npos ? "(not asked) " + text : text.substr(asked + question.size())};
  }

  void store(const std::string& id, Json extra = Json::object()) {
    Json record = settings::ActivationData("t", "conn-1234567890", "Склад", "").to_dict();
    record["instance_id"] = id;
    record["onec_url"] = "http://127.0.0.1:9";
    record["user_mode"] = "noauth";
    record.update(extra);
    settings::save_encrypted_config(record, id);
  }

  test::ScopedConfigDir config_;
  settings::ScopedMachineIdSources machine_;
  FakeAdmin admin;
};

std::string token() {
  Json record{{"token", "tok"},
              {"connection_id", "conn-abcdef123"},
              {"connection_secret", "sec"},
              {"tunnel_pool", Json::array({Json{{"url", "wss://r.example/ws"}}})}};
  return common::base64url_encode_nopad(common::json_one_line(record));
}

std::string activate_answers(const std::string& id) {
  return "http://127.0.0.1:9\n8dot3bukh\n1\n" + id + "\nСклад №2\n\n\n" + token() + "\n";
}

TEST_F(InstanceCommandsTest, ActivateRegistersAndStartsTheServiceWithTheTypedName) {
  struct Case {
    const char* id;
    std::deque<bool> results;
    Calls calls;
    const char* lines;
  } cases[] = {
      {"a", {true, true}, {"exists a", "register a [Склад №2]", "start a"},
       "  ✓ Служба TavixMCP-a зарегистрирована (автозапуск при старте ОС)\n  ✓ Подключено\n"},
      {"b", {true, false}, {"exists b", "register b [Склад №2]", "start b"},
       "  ✓ Служба TavixMCP-b зарегистрирована (автозапуск при старте ОС)\n"},
      {"c", {false}, {"exists c", "register c [Склад №2]"}, ""},
  };
  for (auto& c : cases) {
    admin.calls.clear();
    admin.results = c.results;
    std::string text = run(activate_answers(c.id), [](Console& con) { cmd_activate(con); });
    const std::string saved = "  ✓ Конфигурация зашифрована\n";
    ASSERT_NE(text.find(saved), std::string::npos) << text;
    std::string after_save = text.substr(text.find(saved) + saved.size());
    EXPECT_EQ(after_save.substr(0, after_save.find("\n═")), std::string(c.lines));
    Calls control;  // the instance list asks each stored instance's status first
    for (const auto& call : admin.calls) {
      if (call.rfind("status ", 0) != 0) control.push_back(call);
    }
    EXPECT_EQ(control, c.calls);
    EXPECT_TRUE(settings::has_encrypted_config(c.id));
  }
}

// Activating a stored id again (after "д"): the service that exists is not registered
// anew (that would fail); a running one is restarted so that it runs the new record, one
// the operator stopped or paused is left so, with a line that says it.
TEST_F(InstanceCommandsTest, ActivatingAStoredIdAgainBringsItsServiceOntoTheNewRecord) {
  struct Case {
    ServiceState status;
    std::deque<bool> results;
    Calls calls;
    const char* lines;
  } cases[] = {
      {ServiceState::running, {true}, {"exists r", "status r", "restart r"}, "  ✓ Служба TavixMCP-r перезапущена\n"},
      {ServiceState::stopped, {true}, {"exists r", "status r"}, "  ⊘ Служба TavixMCP-r остановлена: не запускается\n"},
      {ServiceState::paused, {true}, {"exists r", "status r"},
       "  ⊘ Служба TavixMCP-r приостановлена: не запускается\n"},
      {ServiceState::running, {false}, {"exists r", "status r", "restart r"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(service::service_state_text(c.status));
    store("r");
    admin.statuses = {{"r", c.status}};
    admin.results = c.results;
    const std::string answers = "http://127.0.0.1:9\n8dot3bukh\n1\nr\nд\nСклад №2\n\n\n" + token() + "\n";
    std::string text = run(answers, [&](Console& con) {
      admin.calls.clear();  // after the list of stored instances
      cmd_activate(con);
    });
    const std::string saved = "  ✓ Конфигурация зашифрована\n";
    ASSERT_NE(text.find(saved), std::string::npos) << text;
    std::string after_save = text.substr(text.find(saved) + saved.size());
    EXPECT_EQ(after_save.substr(0, after_save.find("\n═")), std::string(c.lines));
    Calls control(std::find(admin.calls.begin(), admin.calls.end(), "exists r"), admin.calls.end());
    EXPECT_EQ(control, c.calls);
  }
}

TEST_F(InstanceCommandsTest, WithoutServiceControlTheSummaryFollowsTheSave) {
  admin.windows = false;
  std::string text = run(activate_answers("b"), [](Console& con) { cmd_activate(con); });
  EXPECT_NE(text.find("  ✓ Конфигурация зашифрована\n\n═"), std::string::npos) << text;
  EXPECT_EQ(admin.calls, Calls{});
}

TEST_F(InstanceCommandsTest, ReconfigureBringsTheServiceInLine) {
  struct Case {
    std::optional<ServiceState> status;  // nothing: no service
    std::deque<bool> results;
    Calls calls;
    const char* lines;
  } cases[] = {
      {std::nullopt, {true, true}, {"status s", "register s [Новое]", "start s"},
       "  ✓ Служба TavixMCP-s зарегистрирована\n  ✓ Служба TavixMCP-s запущена\n"},
      {std::nullopt, {true, false}, {"status s", "register s [Новое]", "start s"},
       "  ✓ Служба TavixMCP-s зарегистрирована\n"
       "  ✗ Не удалось запустить службу — запустите вручную: tavix-mcp --start s\n"},
      {std::nullopt, {false}, {"status s", "register s [Новое]"}, "  ✗ Не удалось зарегистрировать службу\n"},
      {ServiceState::running, {true}, {"status s", "restart s"}, "  ✓ Служба TavixMCP-s перезапущена\n"},
      {ServiceState::running, {false}, {"status s", "restart s"}, ""},
      {ServiceState::stopped, {true}, {"status s", "start s"}, "  ✓ Служба TavixMCP-s запущена\n"},
      {ServiceState::paused, {true}, {"status s", "start s"}, "  ✓ Служба TavixMCP-s запущена\n"},
      {ServiceState::stopped, {false}, {"status s", "start s"}, ""},
  };
  store("s");
  for (auto& c : cases) {
    SCOPED_TRACE(c.status ? service::service_state_text(*c.status) : "no service");
    admin.statuses.clear();
    if (c.status) admin.statuses["s"] = *c.status;
    admin.calls.clear();
    admin.results = c.results;
    std::string text = run("\n\n\n\nНовое\n", [](Console& con) { cmd_reconfigure(con, "s"); });
    const std::string saved = "  ✓ Конфигурация обновлена (зашифрована)\n";
    ASSERT_NE(text.find(saved), std::string::npos) << text;
    std::string after_save = text.substr(text.find(saved) + saved.size());
    EXPECT_EQ(after_save.substr(0, after_save.find("\n═")), c.lines);
    EXPECT_EQ(admin.calls, c.calls);
  }
}

TEST_F(InstanceCommandsTest, DeactivateRemovesTheServiceFirstAndKeepsRecordsWhenThatFails) {
  struct Case {
    bool windows;
    std::optional<ServiceState> status;  // nothing: no service
    std::deque<bool> results;
    Calls calls;
    const char* tail;
    bool removed;
  } cases[] = {
      {true, ServiceState::running, {true}, {"exists d", "remove d", "end stray d", "remove records d"},
       "  ✓ Служба удалена\n  ✓ Данные экземпляра удалены\n", true},
      {true, ServiceState::stopped, {false}, {"exists d", "remove d"}, "  ✗ Не удалось удалить службу TavixMCP-d\n", false},
      {true, std::nullopt, {}, {"exists d", "end stray d", "remove records d"}, "  ✓ Данные экземпляра удалены\n", true},
      {false, ServiceState::running, {}, {"remove records d"}, "  ✓ Данные экземпляра удалены\n", true},
  };
  for (auto& c : cases) {
    store("d");
    fs::create_directories(config_.path() / "d" / "logs");
    test::write_text(config_.path() / "d" / "audit.log", "x");
    test::write_text(config_.path() / "d" / "instance.lock", "4242\n");  // left by stopped processes
    test::write_text(config_.path() / "d" / "store.lock", "4242\n");
    admin.windows = c.windows;
    admin.statuses.clear();
    if (c.status) admin.statuses["d"] = *c.status;
    admin.calls.clear();
    admin.results = c.results;
    std::string text = run("д\n", [](Console& con) { cmd_deactivate(con, "d"); });
    const std::string question = "  Продолжить? [Д/н]: ";
    ASSERT_NE(text.find(question), std::string::npos) << text;
    std::string after = text.substr(text.find(question) + question.size());
    EXPECT_EQ(after.substr(0, after.find("═")), c.tail);
    EXPECT_EQ(admin.calls, c.calls);
    EXPECT_EQ(settings::has_encrypted_config("d"), !c.removed);
    EXPECT_EQ(fs::exists(config_.path() / "d" / "audit.log"), !c.removed);
    EXPECT_EQ(fs::exists(config_.path() / "d"), !c.removed) << "the lock files go with the folder";
  }
}

// A process that holds the instance's lock runs it: after the confirmation and the
// service step, the removal stops with one line and status 1, and nothing is removed.
TEST_F(InstanceCommandsTest, DeactivateRemovesNothingUnderARunningProcess) {
  struct Case {
    bool windows;
    std::string holder_text;
    Calls calls;
    std::string tail;
  } cases[] = {
      {false, "4242\n", {}, "  ✗ Экземпляр 'd' запущен (PID 4242): остановите его и повторите\n"},
      {false, "", {}, "  ✗ Экземпляр 'd' запущен: остановите его и повторите\n"},
      {true, "4242\n", {"exists d", "remove d", "end stray d"},
       "  ✓ Служба удалена\n  ✗ Экземпляр 'd' запущен (PID 4242): остановите его и повторите\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tail);
    store("d");
    fs::create_directories(config_.path() / "d" / "logs");
    test::write_text(config_.path() / "d" / "audit.log", "x");
    auto holder = common::FileLock::try_lock(app::instance_lock_path("d"));  // the running process's
    ASSERT_TRUE(holder.has_value());
    holder->write_text(c.holder_text);
    admin.windows = c.windows;
    admin.statuses = {{"d", ServiceState::running}};
    admin.calls.clear();
    admin.results = {true};
    const auto [status, tail] = refused_deactivate("d");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(admin.calls, c.calls);
    EXPECT_TRUE(settings::has_encrypted_config("d"));
    EXPECT_EQ(test::read_text(config_.path() / "d" / "audit.log"), "x");
    EXPECT_EQ(test::read_text(app::instance_lock_path("d")), c.holder_text);
  }
}

// Every file below `dir` as the removal would find it: a regular file with its text, any
// other kind (a link, a folder, a FIFO) by its type, nothing followed or opened.
std::map<std::string, std::string> entries_under(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto type = entry.symlink_status().type();
    found[fs::relative(entry.path(), dir).string()] =
        type == fs::file_type::regular ? test::read_text(entry.path()) : "type " + std::to_string(int(type));
  }
  return found;
}

// The lock files in the folder being removed (instance.lock and store.lock, the one a
// multi-user process holds where the folder is also its users' folder) are locked before
// anything goes: one another process holds, or one that is not the program's own, stops
// the removal with one line and status 1, and nothing is removed, the record included.
TEST_F(InstanceCommandsTest, DeactivateRemovesNothingWhileALockFileOfTheFolderIsHeldOrNotItsOwn) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  const fs::path other = config_.path() / "other.txt";
  const std::string in_use = "  ✗ Папка " + folder.string() + " используется запущенным процессом";
  const std::string unchecked = "  ✗ Не удалось проверить, запущен ли экземпляр 'd': ";
  const std::string not_own = ": не является обычным файлом (ссылка, каталог или другое)\n";
  std::optional<common::FileLock> holder;  // another process's lock
  const auto hold = [&](const char* name, const char* text) {
    holder = common::FileLock::try_lock(folder / name);
    ASSERT_TRUE(holder.has_value());
    holder->write_text(text);
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"the store's lock held", [&] { hold("store.lock", "4242\n"); },
       in_use + " (PID 4242): остановите его и повторите\n"},
      {"the store's lock held, no id in it", [&] { hold("store.lock", "12ab\n"); },
       in_use + ": остановите его и повторите\n"},
      {"the store's lock held beside a free instance lock",
       [&] {
         test::write_text(folder / "instance.lock", "1\n");
         hold("store.lock", "4242\n");
       },
       in_use + " (PID 4242): остановите его и повторите\n"},
      {"the instance lock a link", [&] { fs::create_symlink(other, folder / "instance.lock"); },
       unchecked + (folder / "instance.lock").string() + not_own},
      {"the store's lock a dangling link", [&] { fs::create_symlink(folder / "missing", folder / "store.lock"); },
       unchecked + (folder / "store.lock").string() + not_own},
      {"the instance lock a folder", [&] { fs::create_directory(folder / "instance.lock"); },
       unchecked + (folder / "instance.lock").string() + not_own},
      {"the store's lock a FIFO", [&] { ASSERT_EQ(::mkfifo((folder / "store.lock").c_str(), 0600), 0); },
       unchecked + (folder / "store.lock").string() + not_own},
      {"the instance lock a second name of the audit log",
       [&] { fs::create_hard_link(folder / "audit.log", folder / "instance.lock"); },
       unchecked + (folder / "instance.lock").string() + not_own},
      {"the store's lock a second name of the users file",
       [&] { fs::create_hard_link(folder / "user_config.json", folder / "store.lock"); },
       unchecked + (folder / "store.lock").string() + not_own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    holder.reset();
    fs::remove_all(folder);
    store("d");
    fs::create_directories(folder / "credentials");
    test::write_text(folder / "audit.log", "x\n");
    test::write_text(folder / "user_config.json", "{}");
    test::write_text(folder / "credentials" / "credentials.db", "db");
    test::write_text(other, "keep me");
    c.arrange();
    const auto before = entries_under(folder);
    const auto [status, tail] = refused_deactivate("d");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tail, c.tail);
    EXPECT_TRUE(settings::has_encrypted_config("d"));
    EXPECT_EQ(entries_under(folder), before);
    EXPECT_EQ(test::read_text(other), "keep me");
    EXPECT_FALSE(fs::exists(folder / "missing")) << "no file made at a link's target";
  }
}

// The removal holds every lock file of the folder, a missing one made for it, until the
// rest of the folder is gone and the records go: a start coming in meanwhile (here: just
// before the records go) finds each held and is refused; the lock files go last.
TEST_F(InstanceCommandsTest, DeactivateHoldsEveryLockFileOfTheFolderUntilTheRecordsAreGone) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  // The default configuration folder of a home, where the instance's folder is also its
  // users' folder.
  test::TempDir home;
  fs::create_directory_symlink(config_.path(), home.path() / ".mcp-client");
  struct Case {
    const char* what;
    bool users_folder;
    std::vector<std::string> there;  // lock files an earlier run left
    std::vector<std::string> held;   // what a start finds held
  };
  const std::vector<Case> cases = {
      {"both lock files there", true, {"instance.lock", "store.lock"}, {"instance.lock", "store.lock"}},
      {"no store lock in a users' folder", true, {"instance.lock"}, {"instance.lock", "store.lock"}},
      {"no lock file at all", false, {}, {"instance.lock"}},
      {"a store lock outside a users' folder", false, {"store.lock"}, {"instance.lock", "store.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv home_env("HOME", c.users_folder ? home.path().string() : config_.path().string());
    users::reset_config_base_dir_for_tests();
    fs::remove_all(folder);
    store("d");
    fs::create_directories(folder / "logs");
    test::write_text(folder / "audit.log", "x\n");
    test::write_text(folder / "logs" / "client.log", "x\n");
    for (const auto& name : c.there) test::write_text(folder / name, "4242\n");
    std::vector<std::string> seen;
    admin.on_remove_records = [&] {
      for (const auto& entry : fs::directory_iterator(folder)) seen.push_back(entry.path().filename().string());
      std::sort(seen.begin(), seen.end());
      for (const auto& name : c.held) {
        EXPECT_FALSE(common::FileLock::try_lock(folder / name).has_value()) << name << ": a start got it";
      }
    };
    admin.calls.clear();
    const std::string text = run("д\n", [](Console& con) { cmd_deactivate(con, "d"); });
    admin.on_remove_records = nullptr;
    std::vector<std::string> left_for_last = c.held;
    left_for_last.push_back("key.secret");
    std::sort(left_for_last.begin(), left_for_last.end());
    EXPECT_EQ(seen, left_for_last) << "only the lock files and the records' key are left when the records go";
    EXPECT_EQ(admin.calls, Calls{"remove records d"});
    EXPECT_NE(text.find("  ✓ Данные экземпляра удалены\n"), std::string::npos) << text;
    EXPECT_FALSE(settings::has_encrypted_config("d"));
    EXPECT_FALSE(fs::exists(folder)) << "the lock files went with the folder";
  }
  users::reset_config_base_dir_for_tests();
}

// A removal stops at the first thing it cannot remove, with one line and status 1. Up to the
// records it leaves them as they were, still opening (their key goes only after them), and
// the same command finishes the job; past them only what the line names and the lock files
// are left, and a rerun finds no instance.
TEST_F(InstanceCommandsTest, DeactivateStoppedAnywhereLeavesRecordsThatOpenOrOnlyWhatItNames) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  const std::string refused = ": Operation not permitted";
  struct Case {
    const char* what;
    fs::path refused;            // the path whose removal fails; empty: the run is ended instead
    std::string line;            // what the stopped run prints after the question
    std::set<std::string> left;  // past the records: what is left in the folder
  };
  const std::vector<Case> cases = {
      {"a file before the key", folder / "audit.log",
       "  ✗ Не удалось удалить " + (folder / "audit.log").string() + refused + " (осталось ещё: 6)\n", {}},
      {"a file after the key", folder / "logs" / "client.log",
       "  ✗ Не удалось удалить " + (folder / "logs" / "client.log").string() + refused + " (осталось ещё: 2)\n", {}},
      {"a folder after the key", folder / "logs",
       "  ✗ Не удалось удалить " + (folder / "logs").string() + refused + " (осталось ещё: 1)\n", {}},
      {"the last entry", folder / "user_config.json",
       "  ✗ Не удалось удалить " + (folder / "user_config.json").string() + refused + "\n", {}},
      {"the record file", config_.path() / "config_d.enc",
       "  ✗ Не удалось удалить " + (config_.path() / "config_d.enc").string() + refused + "\n", {}},
      {"ended just before the records go", {}, "", {}},
      {"the records' key", folder / "key.secret",
       "  ✗ Не удалось удалить " + (folder / "key.secret").string() + refused + "\n",
       {"instance.lock", "key.secret"}},
      {"a lock file", folder / "instance.lock",
       "  ✗ Не удалось удалить " + (folder / "instance.lock").string() + refused + "\n", {"instance.lock"}},
      {"the folder itself", folder, "  ✗ Не удалось удалить " + folder.string() + refused + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    store("d");  // the encrypted record, with its key in the folder
    fs::create_directories(folder / "logs");
    fs::create_directories(folder / "credentials");
    for (const char* name : {"audit.log", "logs/client.log", "logs/client.log.1", "credentials/credentials.db",
                             "user_config.json"}) {
      test::write_text(folder / name, "x\n");
    }
    const bool records_left = c.left.empty() && c.refused != folder;
    if (c.refused.empty()) {
      admin.on_remove_records = [] { throw std::runtime_error("ended"); };
      EXPECT_THROW(run("д\n", [](Console& con) { cmd_deactivate(con, "d"); }), std::runtime_error);
      admin.on_remove_records = nullptr;
    } else {
      refused_removals() = {{c.refused.string(), EPERM}};
      const auto [status, tail] = refused_deactivate("d");
      refused_removals().clear();
      EXPECT_EQ(status, 1);
      EXPECT_EQ(tail, c.line);
    }
    if (records_left) {
      EXPECT_TRUE(admin.load_record("d").has_value()) << "the records left open";
      const std::string text = run("д\n", [](Console& con) { cmd_deactivate(con, "d"); });
      EXPECT_NE(text.find("  ✓ Данные экземпляра удалены\n"), std::string::npos) << text;
    } else {
      std::set<std::string> left;
      if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
      }
      EXPECT_EQ(left, c.left);
      EXPECT_EQ(fs::exists(folder), c.refused == folder || !c.left.empty());
      const std::string text = run("д\n", [](Console& con) { cmd_deactivate(con, "d"); });
      EXPECT_EQ(text, "  ✗ Экземпляр 'd' не найден\n");
      fs::remove_all(folder);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(config_.path() / "config_d.enc"));
  }
}

// A folder that a start makes between the removal's look and its own creation of it is
// taken like one that was there: the start's lock refuses the removal, and the record stays.
TEST_F(InstanceCommandsTest, DeactivateTakesAFolderMadeMeanwhileLikeOneThatWasThere) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  settings::save_config(settings::ActivationData("t", "conn-1234567890", "Склад", ""), "d");  // no folder
  ASSERT_FALSE(fs::exists(folder));
  std::optional<common::FileLock> start;
  before_mkdir()[folder.string()] = [&] {
    fs::create_directory(folder);
    start = common::FileLock::try_lock(folder / "instance.lock");
    ASSERT_TRUE(start.has_value());
    start->write_text("4242\n");
  };
  const auto [status, tail] = refused_deactivate("d");
  before_mkdir().clear();
  EXPECT_TRUE(start.has_value()) << "the folder was made meanwhile";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(tail, "  ✗ Экземпляр 'd' запущен (PID 4242): остановите его и повторите\n");
  EXPECT_TRUE(fs::exists(settings::get_config_file("d")));
  EXPECT_EQ(test::read_text(folder / "instance.lock"), "4242\n");
}

// A look at the folder that fails for any other reason than its absence is not taken for
// "no folder": the removal stops with its line and status 1, and nothing goes, the records
// included.
TEST_F(InstanceCommandsTest, DeactivateRemovesNothingWhenTheLookAtTheFolderFails) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  for (const int error : {EIO, ESTALE, ENOMEM}) {
    SCOPED_TRACE(error);
    fs::remove_all(folder);
    store("d");
    fs::create_directories(folder / "logs");
    test::write_text(folder / "audit.log", "x\n");
    test::write_text(folder / "logs" / "client.log", "x\n");
    const auto before = entries_under(folder);
    failed_looks() = {{folder.string(), error}};
    const auto [status, tail] = refused_deactivate("d");
    failed_looks().clear();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tail, "  ✗ Не удалось удалить " + folder.string() + ": " + std::strerror(error) + "\n");
    EXPECT_TRUE(settings::has_encrypted_config("d"));
    EXPECT_TRUE(admin.load_record("d").has_value()) << "the records open";
    EXPECT_EQ(entries_under(folder), before);
  }
}

// The removal walks only the folder whose locks it took: a folder renamed into its place
// once it was opened (here: as its lock file is about to be opened), another instance's
// folder or a link to a folder outside, is never locked through, walked or emptied. The
// folder it opened is emptied wherever it went, and its records stay with their key: the
// records belong to the folder at the id's place, which is no longer it.
TEST_F(InstanceCommandsTest, DeactivateWalksOnlyTheFolderItLocked) {
  admin.windows = false;
  const fs::path folder = config_.path() / "d";
  const fs::path moved = config_.path() / "d.moved";
  test::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside";
  struct Case {
    const char* what;
    std::function<fs::path()> arrange;  // what is renamed into the folder's place
    fs::path untouched;                 // what must stay as it was
  };
  const std::vector<Case> cases = {
      {"a stopped instance's folder",
       [&] {
         const fs::path other = config_.path() / "other";
         fs::create_directories(other / "logs");
         for (const char* name : {"audit.log", "instance.lock", "key.secret", "logs/client.log"}) {
           test::write_text(other / name, name);
         }
         return other;
       },
       folder},
      {"a link to a folder outside",
       [&] {
         fs::create_directories(outside / "logs");
         test::write_text(outside / "precious.txt", "precious");
         test::write_text(outside / "logs" / "client.log", "client");
         fs::create_directory_symlink(outside, config_.path() / "link");
         return config_.path() / "link";
       },
       outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& path : {folder, moved, outside}) fs::remove_all(path);
    store("d");
    fs::create_directories(folder / "logs");
    test::write_text(folder / "audit.log", "x\n");
    test::write_text(folder / "logs" / "client.log", "x\n");
    const fs::path swapped_in = c.arrange();
    std::map<std::string, std::string> untouched_before;
    bool swapped = false;
    before_open()[(folder / "instance.lock").string()] = [&] {
      fs::rename(folder, moved);
      fs::rename(swapped_in, folder);
      untouched_before = entries_under(c.untouched);
      swapped = true;
    };
    const auto [status, tail] = refused_deactivate("d");
    before_open().clear();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tail, "  ✗ Не удалось удалить " + folder.string() + ": папка перемещена во время удаления\n");
    EXPECT_EQ(entries_under(c.untouched), untouched_before) << "what was swapped in is whole";
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(moved)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"instance.lock", "key.secret"})) << "the folder it locked was emptied";
    // The folder put back, the records open with their key.
    fs::remove_all(folder);  // a link itself, not followed
    fs::rename(moved, folder);
    EXPECT_TRUE(admin.load_record("d").has_value()) << "the records stay with their key";
  }
}

// An activation's record written for the id while the removal takes the records and then
// their key away: it waits until the removal is over and is then written whole under a new
// key, so both commands' "✓" stay true and the record opens.
TEST_F(InstanceCommandsTest, ARecordWrittenForTheIdDuringTheRemovalOpensAfterIt) {
  store("shop");
  const Json fresh{{"token", "t-2"},         {"connection_id", "conn-2"},    {"display_name", "Новая"},
                   {"activation_url", ""},   {"instance_id", "shop"},        {"onec_url", "http://127.0.0.1:9"},
                   {"user_mode", "noauth"}};
  std::future<void> writer;
  // Between the records and their key: a write that did not wait would go under the key
  // about to be removed.
  before_removal()[(config_.path() / "shop" / settings::kKeySecretName).string()] = [&] {
    writer = std::async(std::launch::async, [&fresh] { settings::save_encrypted_config(fresh, "shop"); });
    (void)writer.wait_for(std::chrono::milliseconds(200));  // a window for such a write
  };
  const auto [status, text] = refused_deactivate("shop");
  before_removal().clear();
  EXPECT_EQ(status, std::nullopt) << text;
  EXPECT_NE(text.find("  ✓ Данные экземпляра удалены\n"), std::string::npos) << text;
  ASSERT_TRUE(writer.valid()) << "the key was never removed: " << text;
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the write never ended";
  writer.get();
  EXPECT_EQ(settings::load_encrypted_config("shop"), fresh);
}

TEST_F(InstanceCommandsTest, TheAdminPortProposalComparesStoredPortsAsIntegers) {
  EXPECT_EQ(_next_admin_port(admin), 8088);
  store("p1", Json{{"admin_port", 8088}});
  store("p2", Json{{"admin_port", 8089.0}});
  store("p3", Json{{"admin_port", "8090"}});
  store("p4", Json{{"admin_port", 8091}});
  store("p5", Json{{"admin_port", nullptr}});
  EXPECT_EQ(_next_admin_port(admin), 8090);
}

}  // namespace
}  // namespace tavix::cli
