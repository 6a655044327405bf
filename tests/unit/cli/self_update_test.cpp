#include "cli/self_update.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/screen.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"
#include "support/update_stand_in.hpp"

namespace tavix::cli {
namespace {

namespace fs = std::filesystem;
using test::UpdateFault;
using test::ZipMember;
using service::ServiceState;

// The Windows road: is-Windows true, everything else from the real system.
class WindowsRoad : public common::PosixPlatform {
 public:
  bool is_windows() const override { return true; }
};

// Service control stand-in: statuses per id, a record of every call, and how many
// status polls a stopped service keeps answering "running".
struct FakeServices : InstanceServices {
  FakeServices() = default;
  FakeServices(std::map<std::string, ServiceState> statuses, std::map<std::string, int> polls)
      : status(std::move(statuses)), polls_until_stopped(std::move(polls)) {}

  std::map<std::string, ServiceState> status;
  std::map<std::string, int> polls_until_stopped;
  std::set<std::string> stopping;  // stop asked for, not yet seen stopped
  std::vector<std::string> refuse_stop;
  std::vector<std::string> refuse_start;
  std::vector<std::string> calls;

  std::vector<std::string> ids = {"a", "b", "c", "d"};
  std::vector<std::string> instance_ids() override { return ids; }
  std::optional<common::Json> load_record(const std::string&) override { return std::nullopt; }
  bool restart_service(const std::string& id) override {
    calls.push_back("restart " + id);
    return false;
  }

  ServiceState service_status(const std::string& id) override {
    if (stopping.count(id) != 0) {
      auto& remaining = polls_until_stopped[id];
      if (remaining > 0) {
        --remaining;
        return ServiceState::running;
      }
      stopping.erase(id);
      status[id] = ServiceState::stopped;
    }
    return status.count(id) ? status[id] : ServiceState::not_installed;
  }
  bool stop_service(const std::string& id) override {
    calls.push_back("stop " + id);
    if (std::find(refuse_stop.begin(), refuse_stop.end(), id) != refuse_stop.end()) return false;
    stopping.insert(id);
    return true;
  }
  bool start_service(const std::string& id, const std::optional<std::string>&) override {
    calls.push_back("start " + id);
    if (std::find(refuse_start.begin(), refuse_start.end(), id) != refuse_start.end()) return false;
    stopping.erase(id);
    status[id] = ServiceState::running;
    return true;
  }
};

const std::string kNewExe = "#!/bin/sh\necho 'tavix-mcp v9.9.9'\n";

class SelfUpdateTest : public ::testing::Test {
 public:
  SelfUpdateTest() : server(dir.path()) {
    install_old_version();
    publish(good_archive());
  }

  // The installation every test starts from (whatever was there before is removed).
  void install_old_version() {
    fs::remove_all(install);
    fs::create_directories(install);
    test::write_text(install / "tavix-mcp.exe", "old exe");
    ::chmod((install / "tavix-mcp.exe").c_str(), 0755);
    test::write_text(install / "nssm.exe", "old nssm");
    test::write_text(install / "instances/default/logs/client.log", "service log");
  }

  static std::string good_archive() {
    return test::make_zip({{"tavix-mcp.exe", kNewExe, 0100755},
                           {"nssm.exe", "new nssm", 0100644},
                           {"README.txt", "read me", 0100644}});
  }
  void publish(const std::string& archive) { server.publish(archive, key.sign(archive)); }

  // Makes the child of a fork an update run from a terminal, with no service to stop and its
  // download in `temp_area`. Stop signals act as on a terminal even when the tests were started
  // with them ignored (a background job of a shell without job control, nohup), which the
  // update rightly leaves ignored.
  void become_forked_update(const test::TempDir& temp_area) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
    ::setenv("TMPDIR", temp_area.path().c_str(), 1);
    services.ids.clear();
  }

  UpdateDeps deps() { return deps_on(platform); }
  UpdateDeps deps_on(common::Platform& road) {
    UpdateDeps d(road, services, out);
    d.sleep = [this](double s) {
      pauses.push_back(s);
      now += s;
    };
    d.monotonic = [this] { return now; };
    d.install_dir = install;
    d.binary_path = install / "tavix-mcp.exe";
    d.url = server.archive_url();
    d.public_key = key.public_key_base64();
    d.transport.ca_file = server.ca_file().string();
    d.at_step = [this](std::string_view step) { return step_hook && step_hook(step); };
    return d;
  }

  // The printed text without the progress line's redrawn parts.
  std::string screen() const {
    return std::regex_replace(out.str(), std::regex("\r    Загрузка: [^\r\n]*"), "");
  }
  static std::string heading() {
    return logo_screen() + rule(56) + "\n  TAVIX MCP — Обновление\n" + rule(56) + "\n\n";
  }

  test::TempDir dir;
  test::UpdateServer server;
  test::SigningKey key;
  fs::path install = dir / "install";
  WindowsRoad platform;
  std::ostringstream out;
  std::vector<double> pauses;
  double now = 1000;
  std::function<bool(std::string_view)> step_hook;  // told each named step of the install
  FakeServices services{
      {{"a", ServiceState::running}, {"b", ServiceState::paused}, {"c", ServiceState::stopped}}, {{"a", 2}}};
};


// An update run in a child process that holds at a named step of its install until the
// test releases it, so that another update can run meanwhile without any timing.
class HeldUpdate {
 public:
  // Forks the update of `t` (its install directory unless `deps` change it) with its
  // download in `temp_area`; it holds when it reaches `step`.
  HeldUpdate(SelfUpdateTest& t, const test::TempDir& temp_area, const std::string& step, bool windows) {
    if (::pipe(held_) != 0 || ::pipe(release_) != 0 || ::pipe(screen_) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      ::close(held_[0]);
      ::close(release_[1]);
      ::close(screen_[0]);
      t.become_forked_update(temp_area);
      t.out.str("");
      t.step_hook = [&](std::string_view at) {
        if (at == step) {
          char byte = 'h';
          (void)!::write(held_[1], &byte, 1);
          (void)!::read(release_[0], &byte, 1);
        }
        return false;
      };
      common::PosixPlatform posix;
      run_update(windows ? t.deps() : t.deps_on(posix));
      const std::string text = t.screen();
      (void)!::write(screen_[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(held_[1]);
    ::close(release_[0]);
    ::close(screen_[1]);
  }
  ~HeldUpdate() { finish(); }
  HeldUpdate(const HeldUpdate&) = delete;
  HeldUpdate& operator=(const HeldUpdate&) = delete;

  // Waits (up to test::kWaitLimit seconds) until the update holds at its step; false when
  // it ended before reaching it or has not reached it by then.
  bool reached() {
    char byte = 0;
    pollfd ready{held_[0], POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(test::kWaitLimit * 1000)) == 1 && ::read(held_[0], &byte, 1) == 1;
  }
  // Lets it go on and waits for its end (up to test::kWaitLimit seconds, then it is
  // killed); what it printed, with a last line saying so when it did not end.
  std::string finish() {
    if (child_ <= 0) return screen_text_;
    ::close(release_[1]);
    const test::ReadToEnd printed = test::read_to_end(screen_[0]);
    screen_text_ = printed.bytes;
    ::close(screen_[0]);
    ::close(held_[0]);
    const std::optional<int> status = test::wait_child(child_, printed.ended ? test::kWaitLimit : 0);
    if (!status) screen_text_ += "\n[the held update did not end within the wait bound and was killed]";
    child_ = 0;
    return screen_text_;
  }

 private:
  int held_[2] = {-1, -1};     // the child tells it holds
  int release_[2] = {-1, -1};  // closed by the test to let it go on
  int screen_[2] = {-1, -1};   // what the child printed
  pid_t child_ = 0;
  std::string screen_text_;
};

TEST_F(SelfUpdateTest, AGoodUpdateStopsReplacesRestartsAndShowsTheNewVersion) {
  run_update(deps());
  EXPECT_EQ(screen(), heading() +
                          "  Остановка служб...\n"
                          "    ✓ TavixMCP-a остановлена\n"
                          "    ✓ TavixMCP-b остановлена\n"
                          "\n"
                          "  Ожидание освобождения файлов...\n"
                          "    ✓ Службы остановлены\n"
                          "\n"
                          "  Загрузка последней версии...\n"
                          "\n"
                          "    ✓ Загружено\n"
                          "  Проверка целостности...\n"
                          "    ✓ Целостность подтверждена\n"
                          "  Распаковка...\n"
                          "    ✓ Распаковано\n"
                          "  Запуск служб...\n"
                          "    ✓ TavixMCP-a запущена\n"
                          "    ✓ TavixMCP-b запущена\n"
                          "\n"
                          "  ✓ Обновление завершено\n"
                          "  tavix-mcp v9.9.9\n"
                          "\n" +
                          rule(56) + "\n");
  EXPECT_EQ(services.calls, (std::vector<std::string>{"stop a", "stop b", "start a", "start b"}));
  // Two polls still see "a" running, the third sees both stopped; then the fixed pause.
  EXPECT_EQ(pauses, (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
  EXPECT_EQ(test::read_text(install / "nssm.exe"), "new nssm");
  EXPECT_EQ(test::read_text(install / "README.txt"), "read me");
  EXPECT_EQ(test::read_text(install / "instances/default/logs/client.log"), "service log");
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    EXPECT_FALSE(entry.path().string().ends_with(".old")) << entry.path();
  }

  // A second update in a row also succeeds.
  const std::string second = test::make_zip({{"tavix-mcp.exe", "#!/bin/sh\necho 'tavix-mcp v9.9.10'\n", 0100755}});
  publish(second);
  out.str("");
  run_update(deps());
  EXPECT_NE(out.str().find("  ✓ Обновление завершено\n  tavix-mcp v9.9.10\n"), std::string::npos) << out.str();
  EXPECT_FALSE(fs::exists(install / "tavix-mcp.exe.old"));
}

TEST_F(SelfUpdateTest, EveryFailureLeavesTheInstallationAsItWasAndRestartsTheStoppedServices) {
  struct Case {
    std::string name;
    std::function<void(SelfUpdateTest&)> arrange;
    std::string error;  // the text after "    ✗ Ошибка: " (a prefix)
    std::string planted = "";  // a directory the case made itself, removed before comparing
  };
  const auto corrupt = [] {
    std::string archive = test::make_zip({{"tavix-mcp.exe", "PAYLOAD-NEW-EXE", 0100755}});
    archive[archive.find("PAYLOAD-NEW-EXE") + 2] = 'X';
    return archive;
  };
  const std::vector<Case> cases = {
      {"bad CRC", [&](SelfUpdateTest& t) { t.publish(corrupt()); }, "Повреждён архив (CRC): tavix-mcp.exe"},
      {"bad signature",
       [](SelfUpdateTest& t) {
         t.server.publish(good_archive(), t.key.sign(good_archive() + "other"));
       },
       "Подпись обновления недействительна"},
      {"missing signature", [](SelfUpdateTest& t) { t.server.publish(good_archive(), std::nullopt); },
       "Подпись обновления недействительна"},
      {"signed with another key",
       [](SelfUpdateTest& t) {
         test::SigningKey other;
         t.server.publish(good_archive(), other.sign(good_archive()));
       },
       "Подпись обновления недействительна"},
      {"signature refused at every attempt",
       [](SelfUpdateTest& t) {
         for (int i = 0; i < 6; ++i) t.server.push_signature_fault(UpdateFault::answer(503));
       },
       "Подпись обновления недействительна"},
      {"signature cut short at every attempt",
       [](SelfUpdateTest& t) {
         for (int i = 0; i < 6; ++i) t.server.push_signature_fault(UpdateFault::drop(10));
       },
       "Подпись обновления недействительна"},
      {"a move into place fails after the first replaced file",
       [](SelfUpdateTest& t) {
         // The third member's target is taken by a directory just before it is moved in.
         t.publish(test::make_zip({{"tavix-mcp.exe", kNewExe, 0100755},
                                   {"nssm.exe", "new nssm", 0100644},
                                   {"blocked/new.txt", "x", 0100644}}));
         t.step_hook = [&t](std::string_view step) {
           if (step == "move blocked/new.txt") fs::create_directories(t.install / "blocked/new.txt/inside");
           return false;
         };
       },
       "",
       "blocked"},
      {"interrupted after the first replaced file",
       [](SelfUpdateTest& t) {
         t.step_hook = [](std::string_view step) { return step == "move nssm.exe"; };
       },
       "Прервано"},
      {"not an archive", [](SelfUpdateTest& t) { t.publish("this is not a zip archive"); }, "Not a zip archive"},
      {"download fails six times",
       [](SelfUpdateTest& t) {
         for (int i = 0; i < 6; ++i) t.server.push_fault(UpdateFault::answer(503));
       },
       "Не удалось загрузить обновление после 6 попыток: "},
      {"redirect to http",
       [](SelfUpdateTest& t) {
         for (int i = 0; i < 6; ++i) t.server.push_fault(UpdateFault::redirect_to("http://127.0.0.1:9/x.zip"));
       },
       "Не удалось загрузить обновление после 6 попыток: "},
      {"file longer than the announced size",
       [](SelfUpdateTest& t) {
         t.server.push_fault(UpdateFault::drop(100));
         t.server.push_fault(UpdateFault::naming_total(150));
       },
       "Размер не совпадает: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage starts each case with the good archive; the installation is the fixture's.
    SelfUpdateTest& t = *this;
    t.server.publish(good_archive(), key.sign(good_archive()));
    t.step_hook = nullptr;
    c.arrange(t);
    const auto before = test::snapshot_tree(install);
    services =
        FakeServices{{{"a", ServiceState::running}, {"b", ServiceState::paused}, {"c", ServiceState::stopped}}, {}};
    out.str("");
    run_update(deps());
    const std::string text = screen();
    if (!c.planted.empty()) fs::remove_all(install / c.planted);
    EXPECT_EQ(test::snapshot_tree(install), before);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stop a", "stop b", "start a", "start b"}));
    const auto at = text.find("\n    ✗ Ошибка: " + c.error);
    ASSERT_NE(at, std::string::npos) << text;
    // The failure line follows the line before it directly, on a line of its own.
    EXPECT_EQ(text.find("\n\n    ✗ Ошибка: "), std::string::npos) << text;
    EXPECT_NE(out.str().find("\n    ✗ Ошибка: "), std::string::npos) << out.str();
    // The error line is followed by an empty line and the restoring line only.
    EXPECT_EQ(text.substr(text.find('\n', at + 1)), "\n\n  Восстановление служб после ошибки...\n") << text;
  }
}

TEST_F(SelfUpdateTest, AServiceThatNeverStopsIsWaitedForThirtySecondsThenTheUpdateGoesOn) {
  services.polls_until_stopped["a"] = 1000;
  services.status["d"] = ServiceState::running;  // stops at once
  services.refuse_stop = {"b"};
  services.refuse_start = {"a"};
  run_update(deps());
  const std::string text = screen();
  std::vector<double> expected(30, 1.0);
  expected.push_back(2);
  EXPECT_EQ(pauses, expected);
  // The wait ran out: the line names what still runs instead of claiming all stopped.
  EXPECT_NE(text.find("    ✓ TavixMCP-a остановлена\n    ✗ TavixMCP-b — ошибка остановки\n"
                      "    ✓ TavixMCP-d остановлена\n\n"
                      "  Ожидание освобождения файлов...\n    ⚠ Службы ещё работают: TavixMCP-a\n\n"
                      "  Загрузка последней версии...\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Службы остановлены"), std::string::npos) << text;
  EXPECT_NE(text.find("  Запуск служб...\n    ✗ TavixMCP-a — ошибка запуска\n    ✓ TavixMCP-d запущена\n\n"
                      "  ✓ Обновление завершено\n"),
            std::string::npos)
      << text;
  // The service that refused to stop is not started again.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"stop a", "stop b", "stop d", "start a", "start d"}));
}

TEST_F(SelfUpdateTest, WithoutRunningServicesNothingIsStoppedOrWaitedFor) {
  struct Case {
    std::vector<std::string> ids;
    std::string between;  // what stands between the heading and the download line
  };
  const std::vector<Case> cases = {{{}, ""}, {{"c", "d"}, "  Остановка служб...\n\n"}};
  for (const auto& c : cases) {
    services.ids = c.ids;
    out.str("");
    pauses.clear();
    services.calls.clear();
    run_update(deps());
    EXPECT_TRUE(screen().starts_with(heading() + c.between + "  Загрузка последней версии...\n")) << screen();
    EXPECT_EQ(screen().find("Запуск служб"), std::string::npos);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(services.calls.empty());
  }
}

TEST_F(SelfUpdateTest, AVersionQueryThatGivesNothingShowsTheFixedLine) {
  services.ids.clear();
  struct Case {
    std::string name;
    std::string exe;  // "" leaves the executable out of the archive and the installation
  };
  const std::vector<Case> cases = {
      {"silent", "#!/bin/sh\nexit 3\n"},
      {"only standard error", "#!/bin/sh\necho '  tavix-mcp v2.0.0 ' >&2\n"},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exe.empty()) {
      fs::remove(install / "tavix-mcp.exe");
      publish(test::make_zip({{"README.txt", "x"}}));
    } else {
      publish(test::make_zip({{"tavix-mcp.exe", c.exe, 0100755}}));
    }
    out.str("");
    run_update(deps());
    const std::string expected = c.name == "only standard error" ? "  tavix-mcp v2.0.0\n" : "  Версия: (см. tavix-mcp --version)\n";
    EXPECT_NE(out.str().find("  ✓ Обновление завершено\n" + expected + "\n" + rule(56) + "\n"), std::string::npos)
        << out.str();
  }
}

TEST_F(SelfUpdateTest, OffWindowsFilesAreRenamedOverTheirTargetsKeepingTheirModes) {
  common::PosixPlatform posix;
  ::chmod((install / "nssm.exe").c_str(), 0700);
  run_update(deps_on(posix));
  EXPECT_EQ(test::read_text(install / "nssm.exe"), "new nssm");
  struct stat info {};
  ::stat((install / "nssm.exe").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(out.str().find("  tavix-mcp v9.9.9\n"), std::string::npos) << out.str();
}

TEST_F(SelfUpdateTest, CtrlCDuringTheDownloadEndsTheCommandAndRemovesTheTemporaryDirectory) {
  const test::TempDir temp_area;
  server.push_fault(UpdateFault::stall(100));  // the download hangs after 100 bytes
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    become_forked_update(temp_area);
    run_update(deps());
    ::_exit(0);
  }
  // Once the archive is being written into its temporary directory, press Ctrl+C.
  const auto archive_started = [&] {
    for (const auto& dir : fs::directory_iterator(temp_area.path())) {
      if (fs::exists(dir.path() / "tavix-mcp-latest.zip")) return true;
    }
    return false;
  };
  EXPECT_TRUE(server.wait_until([&] { return server.archive_requests().size() == 1 && archive_started(); }));
  ::kill(child, SIGINT);
  const std::optional<int> status = test::wait_child(child);
  ASSERT_TRUE(status) << "the update did not end within " << test::kWaitLimit << " s of Ctrl+C";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << test::wait_status_text(*status);
  EXPECT_TRUE(fs::is_empty(temp_area.path()));
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), "old exe");
}

TEST_F(SelfUpdateTest, TheSignatureIsFetchedWithTheArchivesAttemptsAndPauses) {
  server.push_signature_fault(UpdateFault::answer(503));
  server.push_signature_fault(UpdateFault::drop(20));
  run_update(deps());
  EXPECT_EQ(server.signature_requests(), 3u);
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
  // The stop wait's polls and pause, then the two pauses before the second and third try.
  EXPECT_EQ(pauses, (std::vector<double>{1, 1, 2, 2, 4}));
  EXPECT_NE(out.str().find("  ✓ Обновление завершено\n"), std::string::npos) << out.str();
}

TEST_F(SelfUpdateTest, EverySkippedMemberIsNamedOnItsOwnLine) {
  const test::TempDir elsewhere;
  test::write_text(elsewhere / "real-nssm", "the real nssm");
  fs::remove(install / "nssm.exe");
  fs::create_symlink(elsewhere / "real-nssm", install / "nssm.exe");
  publish(test::make_zip({{"tavix-mcp.exe", kNewExe, 0100755},
                          {"nssm.exe", "new nssm", 0100644},
                          {"../outside.txt", "x", 0100644},
                          {"link", "/etc/passwd", 0120777}}));
  run_update(deps());
  EXPECT_NE(screen().find("  Распаковка...\n"
                          "    ⚠ Пропущено: nssm.exe\n"
                          "    ⚠ Пропущено: ../outside.txt\n"
                          "    ⚠ Пропущено: link\n"
                          "    ✓ Распаковано\n"),
            std::string::npos)
      << screen();
  EXPECT_EQ(test::read_text(elsewhere / "real-nssm"), "the real nssm");
}

// Whether a path below `dir` carries one of the update's temporary names.
bool holds_update_temporaries(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(".update-") != std::string::npos) return true;
  }
  return false;
}

// A stop signal (Ctrl+C, a closed terminal, a kill) at each named step of the install: the
// command ends by that signal, the download's temporary directory is gone, and the
// install directory holds the old version whole (or, once extracted, the new one whole).
TEST_F(SelfUpdateTest, AStopSignalAtAnyStepRemovesTheDownloadAndLeavesOneWholeVersion) {
  struct Case {
    int signal_number;
    std::string step;
    bool new_version;
  };
  const std::vector<Case> cases = {
      {SIGINT, "downloaded", false},          {SIGINT, "checked", false},
      {SIGINT, "write nssm.exe", false},      {SIGINT, "move nssm.exe", false},
      {SIGTERM, "move nssm.exe", false},      {SIGHUP, "move nssm.exe", false},
      {SIGHUP, "move README.txt", false},     {SIGTERM, "write README.txt", false},
      {SIGINT, "extracted", true},            {SIGINT, "removing download", true},
  };
  for (const bool windows : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(::strsignal(c.signal_number)) + " at " + c.step + (windows ? " (windows road)" : ""));
      const test::TempDir temp_area;
      const auto before = test::snapshot_tree(install);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        become_forked_update(temp_area);
        step_hook = [&c](std::string_view step) {
          if (step == c.step) ::kill(::getpid(), c.signal_number);
          return false;
        };
        common::PosixPlatform posix;
        run_update(windows ? deps() : deps_on(posix));
        ::_exit(0);
      }
      const std::optional<int> status = test::wait_child(child);
      ASSERT_TRUE(status) << "the update did not end within " << test::kWaitLimit << " s";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << test::wait_status_text(*status);
      EXPECT_TRUE(fs::is_empty(temp_area.path()));
      if (c.new_version) {
        EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
        EXPECT_EQ(test::read_text(install / "nssm.exe"), "new nssm");
        EXPECT_FALSE(holds_update_temporaries(install));
        install_old_version();  // the next row starts from the old installation again
      } else {
        EXPECT_EQ(test::snapshot_tree(install), before);
      }
    }
  }
}

// A run killed outright (SIGKILL, power loss) in the middle of moving files into place
// leaves temporary files and copies set aside in the install directory and its download in
// the temporary area; the next update removes them, and nothing else that merely looks alike.
TEST_F(SelfUpdateTest, TheLeftoversOfAKilledRunAreRemovedByTheNextUpdate) {
  const test::TempDir temp_area;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    become_forked_update(temp_area);
    step_hook = [](std::string_view step) {
      if (step == "move README.txt") ::kill(::getpid(), SIGKILL);
      return false;
    };
    common::PosixPlatform posix;
    run_update(deps_on(posix));
    ::_exit(0);
  }
  const std::optional<int> status = test::wait_child(child);
  ASSERT_TRUE(status) << "the update did not end within " << test::kWaitLimit << " s";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << test::wait_status_text(*status);
  ASSERT_TRUE(holds_update_temporaries(install));
  ASSERT_FALSE(fs::is_empty(temp_area.path()));

  // Look-alikes that are not this program's leftovers stay.
  const std::vector<std::string> kept_in_install = {".notes.txt.update", "update-keep-ABC123",
                                                    ".x.update-ABC12", "sub/.y.update-keep-ABC12345"};
  for (const auto& name : kept_in_install) test::write_text(install / name, "the operator's");
  fs::create_directories(install / ".d.update-ABC123");
  fs::create_symlink("/nonexistent", install / ".l.update-ABC123");
  const test::TempDir outside;
  test::write_text(outside / "target", "not below the install directory");
  fs::create_symlink(outside.path(), install / "linked");
  test::write_text(outside / ".z.update-ABC123", "reached only through a link");
  // In the temporary area: a stale download like the killed run's (removed), and what only
  // looks like one (kept): an open mode mkdtemp never gives, content the update never
  // writes, a plain file, a longer name, a download that a running update holds locked, and an
  // empty one (a running update's made a moment ago and not locked yet).
  const auto download_dir = [&](const std::string& name, unsigned mode, const std::string& file) {
    fs::create_directories(temp_area / name);
    ::chmod((temp_area / name).c_str(), mode);
    test::write_text(temp_area / name / file, "partial");
  };
  download_dir("tavix-update-St4le9", 0700, "tavix-mcp-latest.zip");
  download_dir("tavix-update-Ab3dE6", 0755, "tavix-mcp-latest.zip");
  download_dir("tavix-update-Zz9yY8", 0700, "notes.txt");
  download_dir("tavix-update-Lk4mN5", 0700, "tavix-mcp-latest.zip");
  download_dir("tavix-update-long-name", 0700, "tavix-mcp-latest.zip");
  test::write_text(temp_area / "tavix-update-Qq1wW2", "a file, not a directory");
  fs::create_directories(temp_area / "tavix-update-Mt7pY0");
  ::chmod((temp_area / "tavix-update-Mt7pY0").c_str(), 0700);
  const int live = ::open((temp_area / "tavix-update-Lk4mN5").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  const auto temp_entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(temp_area.path())) {
      names.push_back(fs::relative(entry.path(), temp_area.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  const test::ScopedEnv tmpdir("TMPDIR", temp_area.path().string());
  services.ids.clear();
  out.str("");
  common::PosixPlatform posix;
  run_update(deps_on(posix));
  EXPECT_NE(out.str().find("  ✓ Обновление завершено\n"), std::string::npos) << out.str();
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
  EXPECT_EQ(test::read_text(install / "nssm.exe"), "new nssm");
  EXPECT_EQ(test::read_text(install / "README.txt"), "read me");
  for (const auto& name : kept_in_install) EXPECT_EQ(test::read_text(install / name), "the operator's") << name;
  EXPECT_TRUE(fs::is_directory(install / ".d.update-ABC123"));
  EXPECT_TRUE(fs::is_symlink(install / ".l.update-ABC123"));
  EXPECT_TRUE(fs::exists(outside / ".z.update-ABC123"));
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(\..+\.update-(keep-)?[A-Za-z0-9]{6})")) && entry.is_regular_file() &&
        !entry.is_symlink()) {
      leftovers.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{});
  EXPECT_EQ(temp_entries(), (std::vector<std::string>{
                                "tavix-update-Ab3dE6", "tavix-update-Ab3dE6/tavix-mcp-latest.zip",
                                "tavix-update-Lk4mN5", "tavix-update-Lk4mN5/tavix-mcp-latest.zip",
                                "tavix-update-Mt7pY0", "tavix-update-Qq1wW2", "tavix-update-Zz9yY8", "tavix-update-Zz9yY8/notes.txt",
                                "tavix-update-long-name", "tavix-update-long-name/tavix-mcp-latest.zip"}));
  ::close(live);
}

// Two updates of one install directory started together: the second one says so in one
// line and touches nothing (no service, no download, none of the first one's temporary files
// or copies set aside, wherever the first one is), and the first one ends well.
TEST_F(SelfUpdateTest, ASecondUpdateOfTheSameDirectoryIsRefusedAndTouchesNothing) {
  struct Case {
    std::string held_at;
    bool windows;
  };
  const std::vector<Case> cases = {
      {"downloaded", false}, {"move README.txt", false}, {"move README.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_at + (c.windows ? " (windows road)" : ""));
    const test::TempDir temp_area;
    HeldUpdate first(*this, temp_area, c.held_at, c.windows);
    ASSERT_TRUE(first.reached());
    const auto install_before = test::snapshot_tree(install);
    const auto temp_before = test::snapshot_tree(temp_area.path());
    const std::size_t downloads = server.archive_requests().size();

    const test::ScopedEnv tmpdir("TMPDIR", temp_area.path().string());
    services = FakeServices{{{"a", ServiceState::running}, {"b", ServiceState::paused}}, {}};
    out.str("");
    run_update(deps());
    EXPECT_EQ(screen(), heading() + "    ✗ Ошибка: каталог установки уже обновляется другим процессом\n\n");
    EXPECT_EQ(services.calls, std::vector<std::string>{});
    EXPECT_EQ(server.archive_requests().size(), downloads);
    EXPECT_EQ(test::snapshot_tree(install), install_before);
    EXPECT_EQ(test::snapshot_tree(temp_area.path()), temp_before);

    const std::string first_screen = first.finish();
    EXPECT_NE(first_screen.find("    ✓ Распаковано\n"), std::string::npos) << first_screen;
    EXPECT_NE(first_screen.find("  ✓ Обновление завершено\n"), std::string::npos) << first_screen;
    EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
    EXPECT_EQ(test::read_text(install / "README.txt"), "read me");
    EXPECT_FALSE(holds_update_temporaries(install));
    EXPECT_TRUE(fs::is_empty(temp_area.path()));

    // Once the first one has ended, the next update runs as usual.
    out.str("");
    run_update(deps());
    EXPECT_NE(screen().find("  ✓ Обновление завершено\n"), std::string::npos) << screen();
    install_old_version();
  }
}

// An install directory that cannot be locked (missing, or a file) fails the update before
// any service is stopped or anything fetched.
TEST_F(SelfUpdateTest, AnInstallDirectoryThatCannotBeLockedFailsBeforeAnythingIsDone) {
  test::write_text(dir / "a-file", "not a directory");
  const std::vector<std::pair<fs::path, std::string>> cases = {{dir / "missing", "No such file or directory"},
                                                               {dir / "a-file", "Not a directory"}};
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path.string());
    out.str("");
    UpdateDeps d = deps();
    d.install_dir = path;
    run_update(d);
    EXPECT_EQ(screen(), heading() + "    ✗ Ошибка: " + error + ": " + path.string() + "\n\n");
    EXPECT_EQ(services.calls, std::vector<std::string>{});
    EXPECT_EQ(server.archive_requests().size(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// An update held after its download while an update of another install directory, sharing
// the temporary area, tidies the downloads it takes for stale: the first one's is locked,
// so both end well.
TEST_F(SelfUpdateTest, AnUpdateKeepsItsDownloadWhileAnotherDirectorysUpdateTidiesTheTemporaryArea) {
  const test::TempDir temp_area;
  HeldUpdate first(*this, temp_area, "downloaded", false);
  ASSERT_TRUE(first.reached());
  ASSERT_FALSE(fs::is_empty(temp_area.path()));  // its download, holding the archive alone

  const fs::path other = dir / "other";
  fs::create_directories(other);
  test::write_text(other / "tavix-mcp.exe", "old exe");
  const test::ScopedEnv tmpdir("TMPDIR", temp_area.path().string());
  services.ids.clear();
  common::PosixPlatform posix;
  UpdateDeps second = deps_on(posix);
  second.install_dir = other;
  second.binary_path = other / "tavix-mcp.exe";
  run_update(second);
  EXPECT_NE(screen().find("  ✓ Обновление завершено\n"), std::string::npos) << screen();
  EXPECT_EQ(test::read_text(other / "tavix-mcp.exe"), kNewExe);

  const std::string first_screen = first.finish();
  EXPECT_NE(first_screen.find("  ✓ Обновление завершено\n"), std::string::npos) << first_screen;
  EXPECT_EQ(first_screen.find("✗"), std::string::npos) << first_screen;
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), kNewExe);
  EXPECT_TRUE(fs::is_empty(temp_area.path()));
}

// A file the update cannot replace (immutable) fails it; that file was never written over,
// so it is not named as not put back and its copy set aside goes; a file replaced before it
// is put back. On the Windows road it cannot be moved aside nor written in place either.
TEST_F(SelfUpdateTest, AFileThatCannotBeReplacedIsNotReportedAsNotPutBack) {
  publish(test::make_zip({{"tavix-mcp.exe", kNewExe, 0100755}, {"lib/helper.DLL", "new dll", 0100644}}));
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows road" : "rename road");
    const fs::path helper = install / "lib/helper.DLL";
    test::write_text(helper, "old dll");
    if (const std::error_code ec = test::set_immutable(helper, true)) {
      GTEST_SKIP() << "chattr +i is not permitted on " << helper.parent_path() << " (" << ec.message()
                   << "): no file the update cannot replace can be made here";
    }
    const test::MutableAtEnd made_mutable_at_the_end(helper);
    const auto before = test::snapshot_tree(install);
    services.calls.clear();
    out.str("");
    common::PosixPlatform posix;
    run_update(windows ? deps() : deps_on(posix));
    const std::string text = screen();
    const std::string failure = "\n    ✗ Ошибка: Operation not permitted: " + helper.string() + "\n";
    const auto at = text.find(failure);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + failure.size()), "\n  Восстановление служб после ошибки...\n") << text;
    EXPECT_EQ(text.find("Не восстановлен"), std::string::npos) << text;
    EXPECT_EQ(text.find("файлы разных версий"), std::string::npos) << text;
    test::set_immutable(helper, false);
    EXPECT_EQ(test::snapshot_tree(install), before);  // the replaced executable is back; no copy set aside is left
    install_old_version();
  }
}

// A file that cannot be replaced fails the update; when a file already replaced cannot be
// put back either, one line names it and where its old copy is, and one says that the
// directory now mixes versions. Every copy set aside for a file that is back is gone.
TEST_F(SelfUpdateTest, AFileThatCannotBePutBackIsNamedWithItsOldCopy) {
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows road" : "rename road");
    services.ids.clear();
    out.str("");
    step_hook = [this](std::string_view step) {
      if (step != "move nssm.exe") return false;
      // The new nssm.exe cannot be moved in, and the replaced tavix-mcp.exe cannot be put back.
      for (const auto& entry : fs::directory_iterator(install)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".nssm.exe.update-") && !name.starts_with(".nssm.exe.update-keep-")) {
          fs::remove(entry.path());
        }
      }
      fs::remove(install / "tavix-mcp.exe");
      test::write_text(install / "tavix-mcp.exe/blocker", "x");
      return false;
    };
    common::PosixPlatform posix;
    run_update(windows ? deps() : deps_on(posix));
    const std::string text = screen();
    const std::regex lines(
        "\n    ✗ Ошибка: [^\n]*nssm\\.exe\n"
        "    ✗ Не восстановлен: " + (install / "tavix-mcp.exe").string() + " \\(прежняя версия: ([^\n]+)\\)\n"
        "    ⚠ Каталог установки содержит файлы разных версий\n\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, lines)) << text;
    const fs::path old_copy = found[1].str();
    EXPECT_EQ(old_copy.parent_path(), install);
    EXPECT_EQ(test::read_text(old_copy), "old exe");
    EXPECT_EQ(test::read_text(install / "nssm.exe"), "old nssm");
    // Nothing else of the update is left: only the old copy that could not go back.
    std::vector<std::string> temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      const fs::path& path = entry.path();
      if (path != old_copy && (path.string().find(".update-") != std::string::npos || path.extension() == ".old")) {
        temporaries.push_back(path.string());
      }
    }
    EXPECT_EQ(temporaries, std::vector<std::string>{});
    install_old_version();  // the next road starts from the old installation again
  }
}

}  // namespace
}  // namespace tavix::cli
