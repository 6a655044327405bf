#include "service/service_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.hpp"
#include "common/logging.hpp"
#include "service/instance_processes.hpp"
#include "standin_platform.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"

namespace tavix::service {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// A Windows road whose install directory holds the NSSM and sc stand-ins.
class WindowsRoad : public testing::Test {
 protected:
  // With TAVIX_INSTALL_DIR unset the install directory falls back to the platform's default, which
  // has to be the temporary directory for the expected paths to hold. USERPROFILE is fixed because
  // registration derives TAVIX_CONFIG_DIR from it.
  WindowsRoad() : platform(dir.path()) {
    test::install_standin_tools(dir.path());
    platform.set_env("TAVIX_INSTALL_DIR", std::nullopt);
    platform.set_env("USERPROFILE", "/home/operator");
  }

  void control(const std::string& name, const std::string& text = "") { std::ofstream(dir / name) << text; }
  void encoding(const std::string& mode) { control("nssm_encoding", mode); }
  // Puts a registered service into a state, as outside means would.
  void service_in_state(const std::string& id, const std::string& state) {
    test::set_standin_service_state(dir.path(), id, state);
  }
  Calls calls() { return test::standin_calls(dir.path()); }
  // Removing a file that does not exist is no error, so this may come before the first call of a
  // test.
  void forget_calls() { fs::remove(dir / "calls.log"); }
  // Limited to the service manager's own logger, so that messages of other parts do not upset the
  // exact comparisons.
  Lines lines(common::Level level = common::Level::NOTSET) { return logs.messages("service_manager", level); }
  std::string bin() { return (dir / "tavix-mcp.exe").string(); }

  // Must stay declared before platform: members are built in declaration order, and the
  // constructor hands this directory's path to platform.
  test::TempDir dir;
  test::StandinWindowsPlatform platform;
  common::LogCapture logs;
};

// The expected calls in the order they must be made. The install comes first because each set
// needs a registered service, and a test of a failed call takes a prefix of this list. Both output
// streams go to one capture file, rotated at 10485760 bytes (10 * 1024 * 1024). The last entry
// relies on USERPROFILE being /home/operator.
Calls registration_calls(const std::string& name, const std::string& binary, const std::string& parameters,
                         const std::string& display, const std::string& capture) {
  return {{"nssm.exe", "install", name, binary, parameters},
          {"nssm.exe", "set", name, "DisplayName", display},
          {"nssm.exe", "set", name, "Start", "SERVICE_AUTO_START"},
          {"nssm.exe", "set", name, "AppStdout", capture},
          {"nssm.exe", "set", name, "AppStderr", capture},
          {"nssm.exe", "set", name, "AppRotateFiles", "1"},
          {"nssm.exe", "set", name, "AppRotateBytes", "10485760"},
          {"nssm.exe", "set", name, "AppRotateOnline", "1"},
          {"nssm.exe", "set", name, "AppEnvironmentExtra", "TAVIX_CONFIG_DIR=/home/operator/.mcp-client"}};
}

// Runs one registration per id and compares the whole call list, so a missing, extra or reordered
// call fails the test.
TEST_F(WindowsRoad, RegistrationMakesTheNineCallsInOrder) {
  struct Case {
    std::string id, display, parameters, shown;
  };
  // The parameters are one argument of the install call that itself holds a command line, hence
  // the quotes inside it. An empty display name is kept as it is here, leaving nothing after the
  // dash; the fallback to the id belongs to the start, which shows "TAVIX MCP — shop" when no name
  // is given.
  const std::vector<Case> cases = {
      {"shop", "Склад", "--instance shop", "TAVIX MCP — Склад"},
      {"my shop", "", "--instance \"my shop\"", "TAVIX MCP — "},       // stays one argument
      {"мой \"1\"", "x", "--instance \"мой \\\"1\\\"\"", "TAVIX MCP — x"},  // the quote is escaped
      {"-x", "x", "--instance=-x", "TAVIX MCP — x"},                 // joined: not read as an option
      {"-my shop", "x", "\"--instance=-my shop\"", "TAVIX MCP — x"},
  };
  for (const auto& c : cases) {
    forget_calls();
    logs.handler().clear();
    // The number 8090 appears in none of the expected calls: it must not change what is
    // registered.
    EXPECT_TRUE(register_service(platform, c.id, c.display, 8090)) << c.id;
    const std::string capture = (dir / "instances" / c.id / "logs" / "client.log").string();
    EXPECT_EQ(calls(), registration_calls("TavixMCP-" + c.id, bin(), c.parameters, c.shown, capture)) << c.id;
    // The directory of the capture file has to exist once registration returns, before any service
    // writes to it.
    EXPECT_TRUE(fs::is_directory(dir / "instances" / c.id / "logs"));
    EXPECT_EQ(lines(), Lines{"Служба TavixMCP-" + c.id + " зарегистрирована"});
  }
}

// What the service manager will run: the parameters registered for the service, split by
// the Windows rules and read by this program's own parser, must name the instance.
TEST(ServiceParameters, TheProgramsParserReadsTheIdBack) {
  // The last but one id ends in a backslash: by the Windows rules a backslash right before a
  // closing quote escapes that quote, so it has to be doubled when the id is quoted. Unquoted,
  // quoted and joined forms are all covered.
  for (const std::string id : {"shop", "-x", "--x", "-", "my shop", "-a \"b\" c\\", "мой склад"}) {
    SCOPED_TRACE(id);
    // The split expects a full command line, so a program path is put in front and then erased, as
    // the parser takes the arguments alone. For "my shop" the parser is left with two arguments,
    // --instance and my shop.
    auto argv = common::split_windows_command_line("C:\\T\\tavix-mcp.exe " + service_parameters(id));
    argv.erase(argv.begin());
    const cli::ParseResult parsed = cli::parse_command_line(argv);
    // Fatal, because the options of a failed parse say nothing about the command chosen from them.
    ASSERT_EQ(parsed.kind, cli::ParseResult::Kind::options) << parsed.error;
    const cli::CommandChoice choice = cli::choose_command(parsed.options);
    EXPECT_EQ(choice.command, cli::Command::instance);
    EXPECT_EQ(choice.id, id);
  }
  // The separate form that an id starting with "-" must not take: the parser refuses it.
  EXPECT_EQ(cli::parse_command_line({"--instance", "-x"}).kind, cli::ParseResult::Kind::usage_error);
}

TEST_F(WindowsRoad, AStrayProcessRunWithTheJoinedFormIsFoundAndEnded) {
  // The search goes through the real processes of the machine, so the test's own process id keeps
  // the instance id apart from those of other runs. The leading dash is what calls for the joined
  // form.
  const std::string id = "-t" + std::to_string(::getpid());
  test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance=" + id});
  // No service is registered under this id, so the running state can come from the found process
  // alone.
  EXPECT_EQ(service_status(platform, id), ServiceState::running);
  EXPECT_TRUE(stop_service(platform, id));
  EXPECT_TRUE(stray.wait_killed());
}

// The stand-in stray is ready once /proc shows its program and arguments: a search made at
// once finds it, every time (its exec reports itself done before the kernel has put the
// new arguments in place).
TEST_F(WindowsRoad, AStandInStrayIsFoundByASearchMadeAtOnce) {
  // Many rounds, because a race between the start and the search would show up only now and then.
  // Each round has an id of its own, so a process of an earlier round cannot be taken for the new
  // one.
  for (int round = 0; round < 100; ++round) {
    const std::string id = "t" + std::to_string(::getpid()) + "-r" + std::to_string(round);
    test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance", id});
    // Emptied each round so that a failure prints what this round's search logged.
    logs.handler().clear();
    ASSERT_EQ(get_orphan_pids(platform, id), std::vector<std::int64_t>{stray.pid()})
        << "round " << round << "; the search logged: " << testing::PrintToString(logs.messages());
  }
}

// A stand-in stray that nobody ends fails the wait for its end, naming it, instead of
// holding the test until its run is stopped from outside.
TEST_F(WindowsRoad, TheWaitForAStandInStraysEndIsBounded) {
  const std::string id = "t" + std::to_string(::getpid()) + "-left";
  test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance", id});
  // The wait has to throw. Coming back normally reaches ADD_FAILURE, which records the failure,
  // and the message must name both the instance and the process id so that the leftover process
  // can be identified.
  try {
    stray.wait_killed(0.2);
    ADD_FAILURE() << "the wait for a process nobody ends came back";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("--instance " + id + " (pid " + std::to_string(stray.pid()) + ") did not end"),
              std::string::npos)
        << e.what();
  }
  // Running out of time must not end the process: the wait only observes it.
  EXPECT_TRUE(stray.running());
}

TEST_F(WindowsRoad, RegistrationStopsAtTheFirstFailedCall) {
  struct Case {
    std::string fail_control;
    std::size_t calls_made;
  };
  // The failing call is itself made and counted. AppStderr is the fifth: install, DisplayName,
  // Start, AppStdout, AppStderr; the four calls after it must not happen.
  for (const Case& c : {Case{"nssm_fail_install", 1}, Case{"nssm_fail_set_AppStderr", 5}}) {
    // Each case gets its own directory, since the control file, the call log and the half-made
    // registration of one case would otherwise carry over into the next.
    test::TempDir other;
    test::install_standin_tools(other.path());
    test::StandinWindowsPlatform p(other.path());
    p.set_env("TAVIX_INSTALL_DIR", std::nullopt);
    p.set_env("USERPROFILE", "/home/operator");
    // Wrapper messages start with the service name (so UTF-16 without a mark is recognised).
    std::ofstream(other / c.fail_control) << "TavixMCP-shop: Отказано в доступе.\r\n";
    logs.handler().clear();

    EXPECT_FALSE(register_service(p, "shop", "Склад"));
    // Read before service_exists is asked below, because that query would add a call to the log.
    const Calls made = test::standin_calls(other.path());
    const std::string capture = (other / "instances/shop/logs/client.log").string();
    Calls expected = registration_calls("TavixMCP-shop", (other / "tavix-mcp.exe").string(), "--instance shop",
                                        "TAVIX MCP — Склад", capture);
    expected.resize(c.calls_made);
    EXPECT_EQ(made, expected) << c.fail_control;
    // The service name stands twice: once from the manager's own message and once from the
    // wrapper's text, which is passed on unchanged, line ending included.
    EXPECT_EQ(logs.messages("service_manager"),
              Lines{"Ошибка регистрации службы TavixMCP-shop: TavixMCP-shop: Отказано в доступе.\r\n"});
    // What was done stays done: after a failed 5th call the service is registered.
    EXPECT_EQ(service_exists(p, "shop"), c.calls_made > 1) << c.fail_control;
  }
}

TEST_F(WindowsRoad, StatusTableInEveryOutputEncoding) {
  // A starting service already counts as running, while the other pending states count as stopped,
  // even SERVICE_PAUSE_PENDING with "pause" in its name. An empty answer is stopped too, not
  // unknown.
  const std::vector<std::pair<std::string, ServiceState>> states = {
      {"SERVICE_RUNNING", ServiceState::running},          {"SERVICE_START_PENDING", ServiceState::running},
      {"SERVICE_PAUSED", ServiceState::paused},            {"SERVICE_STOP_PENDING", ServiceState::stopped},
      {"SERVICE_PAUSE_PENDING", ServiceState::stopped},    {"SERVICE_CONTINUE_PENDING", ServiceState::stopped},
      {"SERVICE_STOPPED", ServiceState::stopped},          {"", ServiceState::stopped},
  };
  // The whole table is repeated for each encoding, 5 * 8 checks, so a wrong decoding shows up as a
  // wrong state.
  for (const char* mode : {"utf-16le", "utf-16le-bom", "utf-16be-bom", "utf-8", "cp1251"}) {
    encoding(mode);
    for (const auto& [state, status] : states) {
      service_in_state("shop", state);
      EXPECT_EQ(service_status(platform, "shop"), status) << mode << " " << state;
    }
  }
  // Still answered in cp1251, the last encoding set: telling a missing service from a registered
  // one must also work on decoded text.
  EXPECT_TRUE(service_exists(platform, "shop"));
  EXPECT_FALSE(service_exists(platform, "nothing"));
  // A status query that fails with another exit code counts as a registered, stopped service.
  control("nssm_fail_status", "Ошибка\r\n");
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::stopped);
  EXPECT_TRUE(service_exists(platform, "shop"));
}

// The states' texts, as the screens show the ones they have no word of their own for.
TEST(ServiceStateTest, EveryStateHasItsOwnText) {
  // These strings are fixed values: changing one changes what the screens show for that state.
  const std::pair<ServiceState, const char*> cases[] = {
      {ServiceState::running, "running"},
      {ServiceState::stopped, "stopped"},
      {ServiceState::paused, "paused"},
      {ServiceState::not_installed, "not_installed"},
      {ServiceState::unknown, "unknown"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(service_state_text(state), text);
}

TEST_F(WindowsRoad, StatusRulesOnAnswerTexts) {
  // Matching ignores letter case, surrounding blanks and a missing SERVICE_ prefix. A text with no
  // known word, such as a refusal of access, falls through to stopped.
  const std::vector<std::tuple<std::string, std::string, ServiceState>> cases = {
      {"  SERVICE_RUNNING\r\n", "", ServiceState::running},
      {"", "Running\n", ServiceState::running},              // error text counts too
      {"running but stopping", "", ServiceState::stopped},  // "running" with "stop" is no running
      {"SERVICE_PAUSED", "", ServiceState::paused},
      {"START_PENDING", "", ServiceState::running},
      {"Отказано в доступе", "", ServiceState::stopped},
  };
  for (const auto& [out, err, status] : cases) EXPECT_EQ(status_from_answer(out, err), status) << out << err;
}

// With the wrapper present but no service registered, the state depends on whether a process with
// this instance id is found.
TEST_F(WindowsRoad, UnregisteredInstanceIsRunningOnlyWithAStrayProcess) {
  const std::string id = "t" + std::to_string(::getpid()) + "-shop";
  EXPECT_EQ(service_status(platform, id), ServiceState::not_installed);
  {
    test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance", id});
    EXPECT_EQ(service_status(platform, id), ServiceState::running);
    // The id must match as a whole: a search for "t12-shop2" may not accept a process started for
    // "t12-shop".
    EXPECT_EQ(service_status(platform, id + "2"), ServiceState::not_installed);

    forget_calls();
    EXPECT_TRUE(stop_service(platform, id));
    EXPECT_TRUE(stray.wait_killed());
    // Ending the process goes past the wrapper: after the status query there is neither a stop
    // call nor an sc call.
    EXPECT_EQ(calls(), (Calls{{"nssm.exe", "status", "TavixMCP-" + id}}));
  }
  // The stray has left its scope, so the next stop finds neither a service nor a process and must
  // report failure.
  logs.handler().clear();
  EXPECT_FALSE(stop_service(platform, id));
  EXPECT_EQ(lines(), Lines{"Служба TavixMCP-" + id + " не зарегистрирована, ищем процесс..."});
}

TEST_F(WindowsRoad, StartOfAMissingServiceRegistersItFirst) {
  EXPECT_TRUE(start_service(platform, "shop"));
  // Eleven calls in all: one status query, the nine registration calls and the start.
  Calls expected{{"nssm.exe", "status", "TavixMCP-shop"}};
  // No display name was passed, so the id takes its place in the shown name.
  for (auto& call : registration_calls("TavixMCP-shop", bin(), "--instance shop", "TAVIX MCP — shop",
                                       (dir / "instances/shop/logs/client.log").string()))
    expected.push_back(call);
  expected.push_back({"nssm.exe", "start", "TavixMCP-shop"});
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(lines(), (Lines{"Служба TavixMCP-shop не найдена — авторегистрация...",
                            "Служба TavixMCP-shop зарегистрирована", "Служба TavixMCP-shop запущена"}));
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::running);

  // Registered now: only the start is made; a display name is used only for a registration.
  forget_calls();
  service_in_state("shop", "SERVICE_STOPPED");
  EXPECT_TRUE(start_service(platform, "shop", "Склад"));
  EXPECT_EQ(calls(), (Calls{{"nssm.exe", "status", "TavixMCP-shop"}, {"nssm.exe", "start", "TavixMCP-shop"}}));

  forget_calls();
  EXPECT_TRUE(start_service(platform, "sklad", "Склад"));
  // Index 2 is the first set call, after the status query and the install.
  EXPECT_EQ(calls()[2], (std::vector<std::string>{"nssm.exe", "set", "TavixMCP-sklad", "DisplayName",
                                                   "TAVIX MCP — Склад"}));
}

// Two separate failures: a registered service that does not start, and a missing one that cannot
// be registered. Each must give false and log the wrapper's own text.
TEST_F(WindowsRoad, FailedStartAndFailedAutoRegistration) {
  service_in_state("shop", "SERVICE_STOPPED");
  control("nssm_fail_start", "TavixMCP-shop: Служба отключена.\r\n");
  EXPECT_FALSE(start_service(platform, "shop"));
  EXPECT_EQ(lines(common::Level::ERROR), Lines{"Ошибка запуска службы TavixMCP-shop: TavixMCP-shop: Служба отключена.\r\n"});

  logs.handler().clear();
  forget_calls();
  // The control file for a failed start is still there, but it has no effect on this part, as the
  // start is not reached.
  control("nssm_fail_install", "TavixMCP-new: нет прав\r\n");
  EXPECT_FALSE(start_service(platform, "new"));
  // The failure is logged twice on purpose of the two levels involved: first by the registration
  // with the cause, then by the start that needed it.
  EXPECT_EQ(lines(), (Lines{"Служба TavixMCP-new не найдена — авторегистрация...",
                            "Ошибка регистрации службы TavixMCP-new: TavixMCP-new: нет прав\r\n",
                            "Не удалось зарегистрировать службу TavixMCP-new"}));
  EXPECT_EQ(calls().size(), 2u);  // the status query and the install, no start
}

// The order matters: the continue goes through sc and has to come before the stop, and the state
// read by the single status query decides whether it is made.
TEST_F(WindowsRoad, PausedServiceIsContinuedBeforeTheStop) {
  service_in_state("shop", "SERVICE_PAUSED");
  EXPECT_TRUE(stop_service(platform, "shop"));
  EXPECT_EQ(calls(), (Calls{{"nssm.exe", "status", "TavixMCP-shop"},
                            {"sc", "continue", "TavixMCP-shop"},
                            {"nssm.exe", "stop", "TavixMCP-shop"}}));
  EXPECT_EQ(lines(), (Lines{"Служба TavixMCP-shop приостановлена, возобновляем перед остановкой...",
                            "Служба TavixMCP-shop остановлена"}));
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::stopped);

  // A running service is stopped without sc.
  forget_calls();
  service_in_state("shop", "SERVICE_RUNNING");
  EXPECT_TRUE(stop_service(platform, "shop"));
  EXPECT_EQ(calls(), (Calls{{"nssm.exe", "status", "TavixMCP-shop"}, {"nssm.exe", "stop", "TavixMCP-shop"}}));
}

TEST_F(WindowsRoad, ServiceThatWillNotStop) {
  service_in_state("shop", "SERVICE_RUNNING");
  control("nssm_wont_stop");
  EXPECT_FALSE(stop_service(platform, "shop"));
  EXPECT_EQ(lines(common::Level::ERROR),
            Lines{"Ошибка остановки службы TavixMCP-shop: TavixMCP-shop: Unexpected status SERVICE_STOP_PENDING "
                  "in response to STOP control.\r\n"});
  // The status table maps a pending stop to stopped, so after a failed stop the state alone does
  // not show that the service is still ending; the false returned by the stop does.
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::stopped);  // stop pending
}

// The stop finds nothing to stop, and the restart must go on to the start regardless, which then
// registers the service.
TEST_F(WindowsRoad, RestartOfARemovedServiceRegistersAndStartsIt) {
  EXPECT_TRUE(restart_service(platform, "shop"));
  const Calls made = calls();
  // Twelve calls: the stop's query, the start's query, nine for the registration (indexes 2 to 10)
  // and the start at index 11. Fatal, as the checks below index into the list.
  ASSERT_EQ(made.size(), 12u);
  EXPECT_EQ(made[0], (std::vector<std::string>{"nssm.exe", "status", "TavixMCP-shop"}));  // the stop's query
  EXPECT_EQ(made[1], (std::vector<std::string>{"nssm.exe", "status", "TavixMCP-shop"}));  // the start's query
  EXPECT_EQ(made[2][1], "install");
  EXPECT_EQ(made[3], (std::vector<std::string>{"nssm.exe", "set", "TavixMCP-shop", "DisplayName", "TAVIX MCP — shop"}));
  EXPECT_EQ(made[11], (std::vector<std::string>{"nssm.exe", "start", "TavixMCP-shop"}));
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::running);

  // Running: stopped, then started again.
  forget_calls();
  EXPECT_TRUE(restart_service(platform, "shop"));
  // The stop and the start each ask for the status themselves, so a restart makes two queries even
  // when the service is registered.
  EXPECT_EQ(calls(), (Calls{{"nssm.exe", "status", "TavixMCP-shop"},
                            {"nssm.exe", "stop", "TavixMCP-shop"},
                            {"nssm.exe", "status", "TavixMCP-shop"},
                            {"nssm.exe", "start", "TavixMCP-shop"}}));
}

// Removal makes no status query: it tries the stop, disregards the result and lets the remove call
// decide what is returned.
TEST_F(WindowsRoad, RemovalGoesOnAfterAFailedStop) {
  service_in_state("shop", "SERVICE_STOPPED");  // the stand-in refuses to stop a stopped service
  EXPECT_TRUE(remove_service(platform, "shop"));
  EXPECT_EQ(calls(), (Calls{{"nssm.exe", "stop", "TavixMCP-shop"}, {"nssm.exe", "remove", "TavixMCP-shop", "confirm"}}));
  // The refused stop leaves no message, so a successful removal logs this one line.
  EXPECT_EQ(lines(), Lines{"Служба TavixMCP-shop удалена"});
  EXPECT_FALSE(service_exists(platform, "shop"));

  logs.handler().clear();
  EXPECT_FALSE(remove_service(platform, "shop"));  // nothing left: the wrapper's answer decides
  const Lines errors = lines(common::Level::ERROR);
  // A single error although both the stop and the remove fail, for the same reason. Only the
  // beginning of the text is compared, which leaves the rest of the wrapper's message open.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Ошибка удаления службы TavixMCP-shop: TavixMCP-shop: Can't open service!", 0), 0u)
      << errors[0];
}

TEST_F(WindowsRoad, WithoutTheWrapper) {
  // From here on the missing file itself is the condition under test; each function has its own
  // answer to it.
  fs::remove(dir / "nssm.exe");
  const std::string id = "t" + std::to_string(::getpid()) + "-nw";
  test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance", id});
  EXPECT_EQ(service_status(platform, id), ServiceState::not_installed);  // no stray process is looked for
  EXPECT_FALSE(service_exists(platform, id));
  EXPECT_FALSE(remove_service(platform, id));
  // Status, existence and removal stay silent without the wrapper, while registering, starting and
  // stopping report it or go on.
  EXPECT_TRUE(lines().empty());

  const std::string nssm = (dir / "nssm.exe").string();
  EXPECT_FALSE(register_service(platform, id, "x"));
  EXPECT_EQ(lines(), Lines{"NSSM не найден: " + nssm});

  logs.handler().clear();
  EXPECT_FALSE(start_service(platform, id));
  EXPECT_EQ(lines(), (Lines{"Служба TavixMCP-" + id + " не найдена — авторегистрация...", "NSSM не найден: " + nssm,
                            "Не удалось зарегистрировать службу TavixMCP-" + id}));

  logs.handler().clear();
  // Unlike the status query, the stop does look for a process when there is no wrapper.
  EXPECT_TRUE(stop_service(platform, id));  // the stray process is ended
  EXPECT_TRUE(stray.wait_killed());
  EXPECT_EQ(lines()[0], "Служба TavixMCP-" + id + " не зарегистрирована, ищем процесс...");
  EXPECT_TRUE(calls().empty());
}

TEST_F(WindowsRoad, AWrapperThatCannotStartIsAFailedCallWithAWarning) {
  // The replacement file exists but has no execute permission, so a check for its presence passes
  // and the failure comes from launching it.
  fs::remove(dir / "nssm.exe");
  std::ofstream(dir / "nssm.exe") << "not a program";
  ::chmod((dir / "nssm.exe").c_str(), 0644);
  EXPECT_FALSE(register_service(platform, "shop", "x"));
  const Lines warnings = lines(common::Level::WARNING);
  // The first warning comes from the launch, the second from the registration, which repeats the
  // first one's text as its cause. Prefixes are compared because the system's own error text
  // follows.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Не удалось запустить NSSM: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Ошибка регистрации службы TavixMCP-shop: Не удалось запустить NSSM: ", 0), 0u);
  // The status query's failure counts as a registered, stopped service.
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::stopped);
}

TEST_F(WindowsRoad, AWrapperThatDoesNotEndInTimeIsAFailedCall) {
  // Replaces the runner, so the timeout is tested without waiting for one, and keeps the options
  // of each call for the checks at the end.
  struct Hanging : test::StandinWindowsPlatform {
    using StandinWindowsPlatform::StandinWindowsPlatform;
    std::vector<common::RunOptions> options_seen;
    common::RunResult run(const std::vector<std::string>&, const common::RunOptions& options) override {
      options_seen.push_back(options);
      common::RunResult ended;
      ended.timed_out = true;  // what the runner reports after ending the child
      return ended;
    }
  } hanging(dir.path());
  hanging.set_env("TAVIX_INSTALL_DIR", std::nullopt);
  EXPECT_FALSE(start_service(hanging, "shop"));  // the status query counts as registered
  const std::string nssm = (dir / "nssm.exe").string();
  // One line for the timed-out query, one for the timed-out start, and the start's error that
  // carries the second text again. No registration shows up, since a timed-out query does not
  // count as a missing service.
  EXPECT_EQ(lines(), (Lines{"NSSM не завершился вовремя и был остановлен: " + nssm + " status TavixMCP-shop",
                            "NSSM не завершился вовремя и был остановлен: " + nssm + " start TavixMCP-shop",
                            "Ошибка запуска службы TavixMCP-shop: NSSM не завершился вовремя и был остановлен: " +
                                nssm + " start TavixMCP-shop"}));
  EXPECT_EQ(service_status(hanging, "shop"), ServiceState::stopped);
  ASSERT_FALSE(hanging.options_seen.empty());
  // Covers the query and the start made above and the later status query. Capture has to be on,
  // because the state is read from the wrapper's output.
  for (const auto& options : hanging.options_seen) {
    EXPECT_EQ(options.timeout, std::chrono::seconds(120));
    EXPECT_TRUE(options.capture);
  }
}

TEST_F(WindowsRoad, TheTextOfACallThatDidNotRunIsNoServiceState) {
  // What a failed call reports names the wrapper's path and the service: neither may pass
  // for a state, whatever words the install directory or the instance id hold.
  struct Failing : test::StandinWindowsPlatform {
    using StandinWindowsPlatform::StandinWindowsPlatform;
    bool times_out = false;
    Calls runs;
    common::RunResult run(const std::vector<std::string>& argv, const common::RunOptions&) override {
      runs.push_back(argv);
      if (!times_out) throw common::StartError("C:\\Running Paused\\nssm.exe: cannot start (error 5)");
      common::RunResult ended;
      ended.timed_out = true;
      return ended;
    }
  };
  for (bool times_out : {false, true}) {
    // Taken as an answer, a message naming "TavixMCP-paused" would read as paused and one naming
    // "TavixMCP-running" as running. For "paused" the stop would then make a third call, the sc
    // continue.
    for (const std::string id : {"running", "paused", "start_pending"}) {
      Failing failing(dir.path());
      failing.times_out = times_out;
      failing.set_env("TAVIX_INSTALL_DIR", std::nullopt);
      EXPECT_EQ(service_status(failing, id), ServiceState::stopped) << id << " " << times_out;
      // Drops the call of the status check, so that the count below covers the stop alone.
      failing.runs.clear();
      EXPECT_FALSE(stop_service(failing, id));
      ASSERT_EQ(failing.runs.size(), 2u) << id;  // the status query and the stop, no resume with sc
      EXPECT_EQ(failing.runs[1][1], "stop");
    }
  }
}

TEST(OffWindows, NothingIsRunAndEveryAnswerIsNegative) {
  test::TempDir dir;
  test::install_standin_tools(dir.path());
  struct NotWindows : test::StandinWindowsPlatform {
    using StandinWindowsPlatform::StandinWindowsPlatform;
    bool is_windows() const override { return false; }
  } platform(dir.path());
  platform.set_env("TAVIX_INSTALL_DIR", std::nullopt);
  common::LogCapture logs;
  EXPECT_FALSE(register_service(platform, "shop", "x"));
  EXPECT_EQ(logs.messages("service_manager"), Lines{"Не Windows — пропуск регистрации службы"});
  logs.handler().clear();
  EXPECT_FALSE(start_service(platform, "shop"));
  EXPECT_FALSE(stop_service(platform, "shop"));
  EXPECT_FALSE(restart_service(platform, "shop"));
  EXPECT_FALSE(remove_service(platform, "shop"));
  EXPECT_FALSE(service_exists(platform, "shop"));
  EXPECT_EQ(service_status(platform, "shop"), ServiceState::not_installed);
  // Checked over all loggers: of these functions, the registration is the one that says why it did
  // nothing.
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_FALSE(fs::exists(dir / "calls.log"));
  // Holds because these tests run on a POSIX system, as their use of /proc and getpid requires.
  EXPECT_FALSE(is_windows(common::real_platform()));
}

TEST(InstallPaths, FromTheEnvironmentOrTheSystemDefault) {
  struct WindowsPaths : test::StandinWindowsPlatform {
    using StandinWindowsPlatform::StandinWindowsPlatform;
    char path_separator() const override { return '\\'; }
    fs::path default_install_dir() const override { return common::Platform::default_install_dir(); }
  } windows(fs::path("/unused"));
  windows.set_env("TAVIX_INSTALL_DIR", "D:\\Svc");
  EXPECT_EQ(nssm_path(windows), "D:\\Svc\\nssm.exe");
  EXPECT_EQ(binary_path(windows), "D:\\Svc\\tavix-mcp.exe");
  EXPECT_EQ(capture_log_path(windows, "sklad"), "D:\\Svc\\instances\\sklad\\logs\\client.log");
  windows.set_env("TAVIX_INSTALL_DIR", std::nullopt);
  EXPECT_EQ(install_dir(windows), "C:\\Tavix\\MCP");
  EXPECT_EQ(nssm_path(windows), "C:\\Tavix\\MCP\\nssm.exe");
  EXPECT_EQ(binary_path(windows), "C:\\Tavix\\MCP\\tavix-mcp.exe");
  // Spaces and Cyrillic letters pass into the path unchanged and unquoted; quoting belongs to the
  // command line.
  EXPECT_EQ(capture_log_path(windows, "мой склад"), "C:\\Tavix\\MCP\\instances\\мой склад\\logs\\client.log");
  EXPECT_EQ(service_name("default"), "TavixMCP-default");
  EXPECT_EQ(service_name("мой склад"), "TavixMCP-мой склад");

  // Elsewhere: the running program's directory, and no ".exe".
  common::PosixPlatform linux_platform;
  // The real platform reads the process's environment, so the variable is changed there and not
  // through set_env.
  test::ScopedEnv unset("TAVIX_INSTALL_DIR", std::nullopt);
  const fs::path self_dir = linux_platform.executable_path().parent_path();
  EXPECT_EQ(install_dir(linux_platform), self_dir.string());
  EXPECT_EQ(binary_path(linux_platform), (self_dir / "tavix-mcp").string());
  test::ScopedEnv set("TAVIX_INSTALL_DIR", "/opt/tavix");
  EXPECT_EQ(binary_path(linux_platform), "/opt/tavix/tavix-mcp");
}

TEST(DecodeNssm, ByteRulesInOrder) {
  test::StandinWindowsPlatform platform(fs::path("/unused"));
  // Texts with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero. SERVICE_RUNNING has 15 characters, so its UTF-16 form takes 30 bytes. The 8-bit
  // page must be tried after UTF-8: the last but one text is not valid UTF-8 and so falls through
  // to it, while the euro sign is valid and must not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("S\0E\0R\0V\0I\0C\0E\0_\0R\0U\0N\0N\0I\0N\0G\0", 30), "SERVICE_RUNNING"},  // UTF-16LE, no mark
      {std::string("\xFF\xFEO\0K\0\x1F\x04", 8), "OKП"},                                       // UTF-16LE with mark
      {std::string("\xFE\xFF\0O\0K\x04\x1F", 8), "OKП"},                                       // UTF-16BE with mark
      {std::string("A\0B", 3), std::string("A\0B", 3)},  // 3 bytes: no UTF-16 without a mark
      {"\xE2\x82\xAC", "€"},                             // 3-byte UTF-8
      {"\xD1\xEB\xF3\xE6\xE1\xE0 \xE7\xE0\xEF\xF3\xF9\xE5\xED\xE0", "Служба запущена"},  // 8-bit page
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_nssm(platform, bytes), text) << bytes;
}

}  // namespace
}  // namespace tavix::service
