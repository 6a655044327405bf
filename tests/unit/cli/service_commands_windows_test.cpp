// The information and service commands on the injected Windows road: the real service
// control driving the NSSM stand-in, whose call log shows what was done and when.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/info_commands.hpp"
#include "cli/instance_services.hpp"
#include "cli/screen.hpp"
#include "cli/service_commands.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"
#include "standin_platform.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using service::ServiceState;
using Calls = std::vector<std::vector<std::string>>;

class WindowsCommands : public testing::Test {
 protected:
  // Members are built in declaration order, so `tools` must stand above `machine_id` and
  // `platform`, which take its path here, and `platform` above `services`.
  WindowsCommands()
      : machine_id(test::machine_id_from_network_card(tools.path())), platform(tools.path()), services(platform) {
    test::install_standin_tools(tools.path());
    // Without a value for this variable the executable that gets registered is the one in the tool
    // directory, as the install call in the restart-all test shows.
    platform.set_env("TAVIX_INSTALL_DIR", std::nullopt);
    platform.set_env("USERPROFILE", "/home/operator");
  }

  // A plain record for `id` with a display name and ERP type.
  void store(const std::string& id, const std::string& name, const std::string& erp = "8dot3bukh") {
    // The connection id is derived from the instance id, so "a" gets "conn-a". Saving leaves
    // config_<id>.json in the configuration directory and touches no service, so a stored instance
    // counts as not installed until service_in_state() is called for it.
    settings::ActivationData record("tok", "conn-" + id, name, "https://api.example");
    record.erp_type = erp;
    record.instance_id = id;
    settings::save_config(record, id);
  }
  // A registered service in an NSSM state, as outside means would leave it.
  void service_in_state(const std::string& id, const std::string& state) {
    test::set_standin_service_state(tools.path(), id, state);
  }
  // Opening the stream is what creates the file; nothing is written to it. The presence of a file
  // such as nssm_fail_start is the switch, and it stays on for the rest of the test.
  void control(const std::string& name) { std::ofstream(tools / name) << ""; }
  // Called after the setup so that later checks see only the calls of the command under test.
  // Removing a log that does not exist yet is no error.
  void forget_calls() { fs::remove(tools / "calls.log"); }
  // The stand-ins' calls without the tool's file name, e.g. {"start", "TavixMCP-a"}.
  Calls calls(bool with_status = false) {
    Calls out;
    // Each call is copied, not referenced, because its first element may be erased below.
    for (auto call : test::standin_calls(tools.path())) {
      // A pause written by sleeper() has no tool name in front: it arrives as {"pause", "3000 ms"}
      // and must keep its first element. A real call loses the file name and then starts with its
      // verb, which the status check below relies on.
      if (call.front() != "pause") call.erase(call.begin());  // the tool's file name
      // Status queries are hidden unless asked for, so that the expected lists hold just the calls
      // that change something.
      if (!with_status && call.front() == "status") continue;
      out.push_back(call);
    }
    return out;
  }
  // Instead of waiting, writes the pause into the stand-in's call log, where it falls
  // between the calls made before and after it.
  Sleeper sleeper() {
    // The returned function keeps a pointer to the fixture, so it must not outlive the test.
    return [this](std::chrono::milliseconds pause) {
      // Append mode keeps the calls logged so far. A pause of 3000 ms becomes the line `-`,
      // `pause`, `["3000 ms"]`, separated by tabs in the log's own layout, so standin_calls()
      // reads it back like any other call.
      std::ofstream(tools / "calls.log", std::ios::app)
          << "-\tpause\t" << Json::array({std::to_string(pause.count()) + " ms"}).dump() << "\n";
    };
  }

  // Declared first and therefore destroyed last, after everything that may still use the
  // configuration directory.
  test::ScopedConfigDir config;
  test::TempDir tools;
  settings::ScopedMachineIdSources machine_id;
  test::StandinWindowsPlatform platform;
  SystemInstanceServices services;
  common::LogCapture logs;  // the service control's lines stay off standard error
};

// The records are stored out of order on purpose: the expected list is sorted by id. "gone" never
// gets a service state and must show as not installed.
TEST_F(WindowsCommands, ListAndStatusShowEachKindOfService) {
  store("paus", "Пауза");
  store("run", "Работает");
  store("gone", "Нет службы");
  store("stop", "Стоп", "8dot3upravlavto2");
  store("stray", "Вне службы");
  service_in_state("run", "SERVICE_RUNNING");
  service_in_state("paus", "SERVICE_PAUSED");
  service_in_state("stop", "SERVICE_STOPPED");
  // This process runs for the instance without any registered service, and both commands must
  // still report it as running.
  test::StrayProcess process(tools.path(), "tavix-mcp", {"--instance", "stray"});

  std::ostringstream list;
  cmd_list(services, list);
  EXPECT_EQ(list.str(), list_screen({{"gone", "Нет службы", "8dot3bukh", ServiceState::not_installed},
                                     {"paus", "Пауза", "8dot3bukh", ServiceState::paused},
                                     {"run", "Работает", "8dot3bukh", ServiceState::running},
                                     {"stop", "Стоп", "8dot3upravlavto2", ServiceState::stopped},
                                     {"stray", "Вне службы", "8dot3bukh", ServiceState::running}}));

  struct Case {
    const char* id;
    const char* status_line;
  };
  // The paused state appears as the plain English word, while the other states have Russian texts.
  for (const Case& c : {Case{"run", "  Статус: ✓ работает"}, Case{"paus", "  Статус: paused"},
                        Case{"stop", "  Статус: ✗ остановлен"}, Case{"gone", "  Статус: не установлен"},
                        Case{"stray", "  Статус: ✓ работает"}}) {
    std::ostringstream out;
    cmd_status(services, out, c.id);
    // The line breaks on both sides make this a match of the whole status line, so extra text
    // before or after the state would fail.
    EXPECT_NE(out.str().find(std::string("\n") + c.status_line + "\n"), std::string::npos) << out.str();
    // rfind() with position 0 can match only at the very start, so the instance line has to be the
    // first one.
    EXPECT_EQ(out.str().rfind("  Экземпляр: " + std::string(c.id) + "\n", 0), 0u);
  }
  // Only status queries were made; nothing was started or stopped, and the stray process runs.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(process.running());

  std::ostringstream unknown;
  // The log is emptied so that the last check covers the unknown id alone: it is refused before
  // even a status query is made.
  forget_calls();
  cmd_status(services, unknown, "nobody");
  EXPECT_EQ(unknown.str(), "  ✗ Экземпляр 'nobody' не найден\n");
  EXPECT_TRUE(calls(true).empty());
}

// Both records carry the same id but differ in name and ERP type, so the one expected row shows
// which record was read as well as that the duplicate was dropped.
TEST_F(WindowsCommands, AnInstanceStoredPlainAndEncryptedIsListedOnceFromItsEncryptedRecord) {
  store("dual", "Старое имя");
  Json record = settings::ActivationData("tok", "conn", "Новое имя", "https://api.example").to_dict();
  record["erp_type"] = "8dot3bukhbitappetitresto3";
  record["onec_url"] = "http://1c.local/base";
  settings::save_encrypted_config(record, "dual");
  // Both files have to be there, otherwise a single row in the list would prove nothing about
  // choosing between them.
  ASSERT_TRUE(fs::exists(config.path() / "config_dual.json"));
  ASSERT_TRUE(fs::exists(config.path() / "config_dual.enc"));
  std::ostringstream out;
  cmd_list(services, out);
  EXPECT_EQ(out.str(),
            list_screen({{"dual", "Новое имя", "8dot3bukhbitappetitresto3", ServiceState::not_installed}}));
}

// The steps build on each other: the service registered by the first start is the one later
// stopped twice and then restarted.
TEST_F(WindowsCommands, SingleCommandsRegisterOnlyStoredInstances) {
  std::ostringstream out;
  cmd_start(services, out, "ghost");
  cmd_restart(services, out, "ghost");
  EXPECT_EQ(out.str(), "  ✗ Экземпляр 'ghost' не найден\n  ✗ Экземпляр 'ghost' не найден\n");
  // An unknown id ends the command before the service control is asked anything, so there is no
  // status query and no state directory either.
  EXPECT_TRUE(calls(true).empty());
  EXPECT_FALSE(fs::exists(tools / "nssm_state"));

  store("shop", "Склад");
  std::ostringstream started;
  // The instance is stored but not registered, so starting it has to register the service first.
  cmd_start(services, started, "shop");
  EXPECT_EQ(started.str(), "  ✓ Служба TavixMCP-shop запущена\n");
  const Calls made = calls();
  // An ASSERT, since the indexes up to 9 below are valid only with exactly ten calls.
  ASSERT_EQ(made.size(), 10u);  // install, eight settings, start
  EXPECT_EQ(made[0][0], "install");
  // The display name is a fixed prefix plus the name from the stored record, here "Склад".
  EXPECT_EQ(made[1], (std::vector<std::string>{"set", "TavixMCP-shop", "DisplayName", "TAVIX MCP — Склад"}));
  EXPECT_EQ(made[9], (std::vector<std::string>{"start", "TavixMCP-shop"}));

  forget_calls();
  std::ostringstream stopped;
  cmd_stop(services, stopped, "shop");
  cmd_stop(services, stopped, "shop");  // already stopped: NSSM refuses
  EXPECT_EQ(stopped.str(), "  ✓ Служба TavixMCP-shop остановлена\n  ✗ Не удалось остановить\n");

  // From here each start call fails, so the restart cannot succeed and must report one failure
  // line.
  control("nssm_fail_start");
  std::ostringstream restarted;
  cmd_restart(services, restarted, "shop");
  EXPECT_EQ(restarted.str(), "  ✗ Не удалось перезапустить\n");
}

// Of the five instances a, b and e count as active. c is stopped and d was never registered, so
// neither is counted or mentioned in the output.
TEST_F(WindowsCommands, StopAllStopsRunningPausedAndStrayProcesses) {
  for (const char* id : {"a", "b", "c", "d", "e"}) store(id, id);
  service_in_state("a", "SERVICE_RUNNING");
  service_in_state("b", "SERVICE_PAUSED");
  service_in_state("c", "SERVICE_STOPPED");
  test::StrayProcess process(tools.path(), "tavix-mcp", {"--instance", "e"});
  forget_calls();

  std::ostringstream out;
  cmd_stop_all(services, out);
  EXPECT_EQ(out.str(), logo_screen() +
                           "  Остановка 3 служб...\n\n"
                           "  ✓ TavixMCP-a остановлена\n"
                           "  ✓ TavixMCP-b остановлена\n"
                           "  ✓ TavixMCP-e остановлена\n\n");
  // A paused service has to be continued before it can be stopped, hence two calls for b. e has no
  // service to stop: its process is ended directly and leaves no NSSM call.
  const Calls expected{{"stop", "TavixMCP-a"}, {"continue", "TavixMCP-b"}, {"stop", "TavixMCP-b"}};
  EXPECT_EQ(calls(), expected);
  EXPECT_TRUE(process.wait_killed());

  // The list's query and the fresh one of every instance came before the first stop.
  const Calls all = calls(true);
  // At least ten, because stopping may query the status again after these two rounds.
  ASSERT_GE(all.size(), 10u);
  // Two rounds over the five ids: indexes 0 to 4 belong to the list's query and 5 to 9 to the
  // fresh one, so index 5 is "a" again.
  const char* ids = "abcdeabcde";
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(all[i], (std::vector<std::string>{"status", std::string("TavixMCP-") + ids[i]})) << i;
  }
}

// Only the stopped services a, b and c are started. The paused p and the unregistered x are left
// alone and not counted.
TEST_F(WindowsCommands, StartAllPausesBeforeEveryStartButTheFirstAlsoAfterAFailure) {
  for (const char* id : {"a", "b", "c", "p", "x"}) store(id, id);
  for (const char* id : {"a", "b", "c"}) service_in_state(id, "SERVICE_STOPPED");
  service_in_state("p", "SERVICE_PAUSED");
  control("nssm_fail_start");
  forget_calls();

  std::ostringstream out;
  cmd_start_all(services, out, sleeper());
  EXPECT_EQ(out.str(), logo_screen() +
                           "  Запуск 3 служб...\n\n"
                           "  ✗ TavixMCP-a — ошибка запуска\n"
                           "  ✗ TavixMCP-b — ошибка запуска\n"
                           "  ✗ TavixMCP-c — ошибка запуска\n\n");
  // Three starts have two pauses between them and none after the last. Each start fails here, so
  // the pause does not depend on the result of the start before it.
  const Calls expected{{"start", "TavixMCP-a"}, {"pause", "3000 ms"}, {"start", "TavixMCP-b"},
                       {"pause", "3000 ms"}, {"start", "TavixMCP-c"}};
  EXPECT_EQ(calls(), expected);
}

// The bulk restart handles what is active, in id order: a fails, b and c succeed, s is skipped.
// The heading counts 3, yet s still gets a line of its own.
TEST_F(WindowsCommands, RestartAllPausesOnlyOnceARestartSucceeded) {
  for (const char* id : {"a", "b", "c", "s"}) store(id, id);
  // a runs outside any service: its restart ends the process and fails to register.
  test::StrayProcess process(tools.path(), "tavix-mcp", {"--instance", "a"});
  service_in_state("b", "SERVICE_RUNNING");
  service_in_state("c", "SERVICE_PAUSED");
  service_in_state("s", "SERVICE_STOPPED");
  // Affects a alone, because b and c are already registered and need no install call.
  control("nssm_fail_install");
  forget_calls();

  std::ostringstream out;
  cmd_restart_all(services, out, sleeper());
  EXPECT_EQ(out.str(), logo_screen() +
                           "  Перезапуск 3 служб...\n\n"
                           "  ✗ TavixMCP-a — ошибка перезапуска\n"
                           "  ✓ TavixMCP-b перезапущена\n"
                           "  ✓ TavixMCP-c перезапущена\n"
                           "  ⊘ TavixMCP-s — не запущена, пропуск\n\n");
  // No pause precedes b, because the restart of a failed; one precedes c, because b succeeded.
  // Nothing follows c, as the stopped s is skipped without a pause. c is paused and so needs
  // "continue" before "stop".
  const Calls expected{{"install", "TavixMCP-a", (tools / "tavix-mcp.exe").string(), "--instance a"},
                       {"stop", "TavixMCP-b"},
                       {"start", "TavixMCP-b"},
                       {"pause", "3000 ms"},
                       {"continue", "TavixMCP-c"},
                       {"stop", "TavixMCP-c"},
                       {"start", "TavixMCP-c"}};
  EXPECT_EQ(calls(), expected);
  // The process of a is gone although registering its service failed, so the instance is left not
  // running.
  EXPECT_TRUE(process.wait_killed());
}

// With no records each bulk command prints just this line, without the logo or a heading, and
// neither queries a service nor pauses.
TEST_F(WindowsCommands, BulkCommandsWithoutInstances) {
  std::ostringstream out;
  cmd_stop_all(services, out);
  cmd_start_all(services, out, sleeper());
  cmd_restart_all(services, out, sleeper());
  EXPECT_EQ(out.str(), "  Нет настроенных подключений.\n  Нет настроенных подключений.\n  Нет настроенных подключений.\n");
  EXPECT_TRUE(calls(true).empty());
}

// The whole command line on the Windows road: options reach these commands, and the
// bulk pauses go through the context's sleeper.
TEST_F(WindowsCommands, CommandLineRunsTheCommandsOnTheGivenPlatform) {
  store("a", "Альфа");
  store("b", "Бета");
  service_in_state("a", "SERVICE_STOPPED");
  service_in_state("b", "SERVICE_STOPPED");
  forget_calls();
  // Runs one command line with fresh streams and returns its standard output. Exit code 0 and an
  // empty error stream are expected of each call, including the one for an unknown instance.
  // Service states persist in the tool directory, so the order of the calls below matters.
  const auto run = [&](const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    CommandContext ctx{platform, in, out, err, sleeper()};
    EXPECT_EQ(dispatch(args, ctx), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  };
  EXPECT_EQ(run({"--start-all"}), logo_screen() +
                                      "  Запуск 2 служб...\n\n"
                                      "  ✓ TavixMCP-a запущена\n"
                                      "  ✓ TavixMCP-b запущена\n\n");
  const Calls expected{{"start", "TavixMCP-a"}, {"pause", "3000 ms"}, {"start", "TavixMCP-b"}};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(run({"--list"}), list_screen({{"a", "Альфа", "8dot3bukh", ServiceState::running},
                                          {"b", "Бета", "8dot3bukh", ServiceState::running}}));
  EXPECT_NE(run({"--status", "b"}).find("  Статус: ✓ работает\n"), std::string::npos);
  EXPECT_EQ(run({"--stop", "b"}), "  ✓ Служба TavixMCP-b остановлена\n");
  // b was stopped by the command before. A single restart starts a stopped service, whereas the
  // bulk restart skips one.
  EXPECT_EQ(run({"--restart", "b"}), "  ✓ Служба TavixMCP-b перезапущена\n");
  EXPECT_EQ(run({"--start", "zz"}), "  ✗ Экземпляр 'zz' не найден\n");
  EXPECT_EQ(run({"--version"}), "tavix-mcp v1.6.7\n");
  EXPECT_EQ(run({"--commands"}), commands_screen());
}

// Record files put into the configuration directory by hand whose names give ids that
// cannot name an instance: every command lists and works on the others, and each such
// file is named in one warning per command, escaped so that a line break in a file name
// cannot start a forged log line.
TEST_F(WindowsCommands, AStrayRecordFileWithARefusedIdIsSkippedWithOneWarning) {
  store("a", "Альфа");
  service_in_state("a", "SERVICE_STOPPED");
  // The id is the part between "config_" and ".json". These names need a file system that permits
  // backslashes and line breaks in file names.
  test::write_text(config.path() / "config_a\\b.json", "{}");
  test::write_text(config.path() / "config_..json", "{}");
  test::write_text(config.path() / "config_c\n2026-12-17 10:00:00,000 - __main__ - ERROR - forged.json", "{}");
  const auto run = [&](const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    CommandContext ctx{platform, in, out, err, sleeper()};
    EXPECT_EQ(dispatch(args, ctx), 0) << err.str();
    return out.str();
  };
  // Collects the matching warnings since the start of the test. The captured records are not
  // cleared between commands, so the count grows with each one.
  const auto warnings = [&] {
    std::vector<std::string> lines;
    for (const auto& record : logs.handler().records()) {
      // Filters by level and by a fragment of the message, so that unrelated log records do not
      // disturb the counts.
      if (record.level == common::Level::WARNING && record.message.find("ID экземпляра") != std::string::npos)
        lines.push_back(record.message);
    }
    return lines;
  };
  EXPECT_EQ(run({"--list"}), list_screen({{"a", "Альфа", "8dot3bukh", ServiceState::stopped}}));
  const std::vector<std::string> once = warnings();
  // An ASSERT, because the three elements are indexed next. They follow the order of the ids: "."
  // sorts before "a" and "a" before "c".
  ASSERT_EQ(once.size(), 3u);
  EXPECT_TRUE(once[0].ends_with(": .")) << once[0];  // "config_..json" is the id ".", listed first
  EXPECT_TRUE(once[1].ends_with(": a\\b")) << once[1];
  EXPECT_TRUE(once[2].ends_with(": c\\n2026-12-17 10:00:00,000 - __main__ - ERROR - forged")) << once[2];
  // The line break in the file name must appear as a backslash and an "n", keeping the warning on
  // one line.
  EXPECT_EQ(once[2].find('\n'), std::string::npos) << once[2];
  EXPECT_NE(run({"--start-all"}).find("  ✓ TavixMCP-a запущена\n"), std::string::npos);
  EXPECT_NE(run({"--stop-all"}).find("TavixMCP-a"), std::string::npos);
  // Three refused files times three commands, list, start and stop, gives nine.
  EXPECT_EQ(warnings().size(), 9u);  // one per refused file and command
}

}  // namespace
}  // namespace tavix::cli
