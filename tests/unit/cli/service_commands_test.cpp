#include "cli/service_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/info_commands.hpp"
#include "cli/screen.hpp"
#include "common/logging.hpp"
#include "support/service_state_printer.hpp"

namespace tavix::cli {
namespace {

using common::Json;
using service::ServiceState;

// Stored instances and services in memory; every call is written to `calls`.
class FakeServices : public InstanceServices {
 public:
  std::map<std::string, std::optional<Json>> records;  // id -> what the loader gives
  std::map<std::string, ServiceState> statuses;        // id -> status; absent: not_installed
  std::set<std::string> status_throws;                 // ids whose status query throws
  std::deque<bool> results;                            // answers of start/stop/restart, in order
  std::string fail_on;                                  // a call text that throws instead
  std::vector<std::string> calls;

  // The map yields its keys in sorted order, and the expected rows and call sequences below rely
  // on that. Neither this method nor load_record adds to the call log, so a test can demand an
  // empty log even though records were read.
  std::vector<std::string> instance_ids() override {
    std::vector<std::string> ids;
    for (const auto& [id, record] : records) ids.push_back(id);
    return ids;
  }
  // An unknown id and an id stored with an empty optional both give nullopt, but the second one
  // still appears in instance_ids.
  std::optional<Json> load_record(const std::string& id) override {
    const auto it = records.find(id);
    return it == records.end() ? std::nullopt : it->second;
  }
  // The call is logged before either way of failing takes effect, so a query that throws still
  // leaves its entry.
  ServiceState service_status(const std::string& id) override {
    record("status " + id);
    if (status_throws.count(id) != 0) throw std::runtime_error("nssm gone");
    return statuses.count(id) ? statuses.at(id) : ServiceState::not_installed;
  }
  // The text keeps an empty name apart from a missing one: an empty string gives "start a []",
  // nullopt gives "start a (no name)".
  bool start_service(const std::string& id, const std::optional<std::string>& name) override {
    return answer("start " + id + (name ? " [" + *name + "]" : " (no name)"));
  }
  bool stop_service(const std::string& id) override { return answer("stop " + id); }
  bool restart_service(const std::string& id) override { return answer("restart " + id); }

  // The returned function keeps a pointer to this object, so the fake has to stay alive and in
  // place while the command runs.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds pause) { calls.push_back("sleep " + std::to_string(pause.count())); };
  }

 private:
  // The push comes before the throw, so the call that fails is the last entry in the log.
  void record(const std::string& call) {
    calls.push_back(call);
    if (call == fail_on) throw std::runtime_error("control failed: " + call);
  }
  // Takes one queued result per action. When record throws, nothing is taken from the queue, so a
  // failing call needs no prepared answer.
  bool answer(const std::string& call) {
    record(call);
    // Running out of answers marks the test as failed but does not stop it; the action then counts
    // as successful and the command runs on.
    if (results.empty()) ADD_FAILURE() << "no answer prepared for " << call;
    const bool ok = results.empty() || results.front();
    if (!results.empty()) results.pop_front();
    return ok;
  }
};

// The record has no erp_type, which is why list rows built from it are expected to show "?" there.
Json named(const std::string& name) { return Json{{"token", "t"}, {"display_name", name}}; }

// Each item gets its own newline, so an empty item becomes a blank line and the text always ends
// with a line break when there are items.
std::string lines(std::initializer_list<const char*> items) {
  std::string text;
  for (const char* item : items) text += std::string(item) + "\n";
  return text;
}

using Calls = std::vector<std::string>;

TEST(ServiceCommandsTest, SingleServiceCommandsPrintOneLine) {
  struct Case {
    const char* command;
    bool ok;
    const char* expected_line;
    const char* expected_call;
  };
  const std::vector<Case> cases{
      {"start", true, "  ✓ Служба TavixMCP-склад 1 запущена", "start склад 1 [Склад №1]"},
      {"start", false, "  ✗ Не удалось запустить", "start склад 1 [Склад №1]"},
      {"stop", true, "  ✓ Служба TavixMCP-склад 1 остановлена", "stop склад 1"},
      {"stop", false, "  ✗ Не удалось остановить", "stop склад 1"},
      {"restart", true, "  ✓ Служба TavixMCP-склад 1 перезапущена", "restart склад 1"},
      {"restart", false, "  ✗ Не удалось перезапустить", "restart склад 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.ok ? " ok" : " failed"));
    // A new fake for each case keeps answers and logged calls from leaking into the next one.
    FakeServices services;
    services.records["склад 1"] = named("Склад №1");
    services.results = {c.ok};
    std::ostringstream out;
    const std::string command = c.command;
    if (command == "start") cmd_start(services, out, "склад 1");
    if (command == "stop") cmd_stop(services, out, "склад 1");
    if (command == "restart") cmd_restart(services, out, "склад 1");
    EXPECT_EQ(out.str(), std::string(c.expected_line) + "\n");
    // Comparing the whole log also proves that a single-service command asks for no status before
    // it acts.
    EXPECT_EQ(services.calls, Calls{c.expected_call});
  }
}

// Three forms of record lead to three names: an empty display_name is passed on as it is, a
// missing key falls back to the id, and an explicit null passes no name.
TEST(ServiceCommandsTest, StartPassesTheStoredDisplayNameOrTheId) {
  struct Case {
    Json record;
    const char* expected_call;
  };
  const std::vector<Case> cases{
      {named(""), "start a []"},
      {Json{{"token", "t"}}, "start a [a]"},
      {Json{{"display_name", nullptr}}, "start a (no name)"},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.records["a"] = c.record;
    services.results = {true};
    std::ostringstream out;
    cmd_start(services, out, "a");
    EXPECT_EQ(services.calls, Calls{c.expected_call}) << c.record.dump();
  }
}

TEST(ServiceCommandsTest, StartAndRestartOfAnIdWithoutRecordTouchNoService) {
  // A missing record and an empty JSON object must be treated alike, as not found.
  for (const std::optional<Json>& record : {std::optional<Json>(), std::optional<Json>(Json::object())}) {
    FakeServices services;
    if (record) services.records["ghost"] = record;
    std::ostringstream out;
    cmd_start(services, out, "ghost");
    cmd_restart(services, out, "ghost");
    EXPECT_EQ(out.str(), "  ✗ Экземпляр 'ghost' не найден\n  ✗ Экземпляр 'ghost' не найден\n");
    EXPECT_TRUE(services.calls.empty());
  }
  // --stop goes to the service control without a record (it also ends a stray process).
  FakeServices services;
  services.results = {true};
  std::ostringstream out;
  cmd_stop(services, out, "ghost");
  EXPECT_EQ(out.str(), "  ✓ Служба TavixMCP-ghost остановлена\n");
  EXPECT_EQ(services.calls, Calls{"stop ghost"});
}

TEST(ServiceCommandsTest, BulkCommandsWithoutInstancesPrintOneLine) {
  for (int command = 0; command < 3; ++command) {
    FakeServices services;
    std::ostringstream out;
    if (command == 0) cmd_stop_all(services, out);
    if (command == 1) cmd_start_all(services, out, services.sleeper());
    if (command == 2) cmd_restart_all(services, out, services.sleeper());
    // The message stands alone here, without the logo that the bulk commands print once there are
    // instances.
    EXPECT_EQ(out.str(), "  Нет настроенных подключений.\n") << command;
    EXPECT_TRUE(services.calls.empty());
  }
}

// Four instances: a running, b paused, c stopped, d not installed.
FakeServices four_instances() {
  FakeServices services;
  for (const char* id : {"a", "b", "c", "d"}) services.records[id] = named(id);
  services.statuses = {{"a", ServiceState::running},
                       {"b", ServiceState::paused},
                       {"c", ServiceState::stopped},
                       {"d", ServiceState::not_installed}};
  return services;
}

// A bulk command asks for each state twice: one round builds the list, a second round picks the
// targets. The second round is complete before the first action, so for four ids eight status
// entries precede any start, stop or restart.
const Calls kListAndFreshStatuses{"status a", "status b", "status c", "status d",
                                  "status a", "status b", "status c", "status d"};

// Takes the first list by value, so the shared constant stays unchanged while the copy grows.
Calls then(Calls calls, std::initializer_list<const char*> more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

TEST(ServiceCommandsTest, StopAllStopsRunningAndPausedWithoutPause) {
  FakeServices services = four_instances();
  // The failure for a must not keep b from being stopped, and the announced count of 2 covers both
  // attempts.
  services.results = {false, true};
  std::ostringstream out;
  cmd_stop_all(services, out);
  EXPECT_EQ(out.str(), logo_screen() + lines({"  Остановка 2 служб...", "", "  ✗ TavixMCP-a — ошибка остановки",
                                              "  ✓ TavixMCP-b остановлена", ""}));
  EXPECT_EQ(services.calls, then(kListAndFreshStatuses, {"stop a", "stop b"}));
}

// The paused b is neither started nor counted. The pause depends on position, not on success: a
// fails, yet "sleep 3000" still comes before c. Starts are logged without a name although each
// record has a display_name.
TEST(ServiceCommandsTest, StartAllStartsStoppedOnlyPausingBeforeEachButTheFirst) {
  FakeServices services;
  for (const char* id : {"a", "b", "c", "d"}) services.records[id] = named(id);
  services.statuses = {{"a", ServiceState::stopped},
                       {"b", ServiceState::paused},
                       {"c", ServiceState::stopped},
                       {"d", ServiceState::stopped}};
  services.results = {false, true, true};
  std::ostringstream out;
  cmd_start_all(services, out, services.sleeper());
  EXPECT_EQ(out.str(), logo_screen() + lines({"  Запуск 3 служб...", "", "  ✗ TavixMCP-a — ошибка запуска",
                                              "  ✓ TavixMCP-c запущена", "  ✓ TavixMCP-d запущена", ""}));
  EXPECT_EQ(services.calls, then(kListAndFreshStatuses, {"start a (no name)", "sleep 3000", "start c (no name)",
                                                         "sleep 3000", "start d (no name)"}));
}

// Unlike starting, a pause here needs an earlier success. With answers false, true, true, a fails
// and c follows at once; c succeeds, so d waits 3000 ms. The skipped b and e are left out of the
// count of 3 and are listed after the restarts.
TEST(ServiceCommandsTest, RestartAllPausesOnlyAfterTheFirstSuccessAndListsSkips) {
  FakeServices services;
  for (const char* id : {"a", "b", "c", "d", "e"}) services.records[id] = named(id);
  services.statuses = {{"a", ServiceState::running},
                       {"b", ServiceState::stopped},
                       {"c", ServiceState::running},
                       {"d", ServiceState::paused},
                       {"e", ServiceState::not_installed}};
  services.results = {false, true, true};
  std::ostringstream out;
  cmd_restart_all(services, out, services.sleeper());
  EXPECT_EQ(out.str(), logo_screen() + lines({"  Перезапуск 3 служб...", "", "  ✗ TavixMCP-a — ошибка перезапуска",
                                              "  ✓ TavixMCP-c перезапущена", "  ✓ TavixMCP-d перезапущена",
                                              "  ⊘ TavixMCP-b — не запущена, пропуск",
                                              "  ⊘ TavixMCP-e — не запущена, пропуск", ""}));
  const Calls expected{"status a", "status b", "status c", "status d", "status e",
                       "status a", "status b", "status c", "status d", "status e",
                       "restart a", "restart c", "sleep 3000", "restart d"};
  EXPECT_EQ(services.calls, expected);
}

// No answers are queued, so any action would be reported by the fake itself. Stopping and starting
// print one sentence when there are no targets, while restarting still prints its heading with 0
// and the skipped services.
TEST(ServiceCommandsTest, NothingToDo) {
  FakeServices services;
  for (const char* id : {"b", "c"}) services.records[id] = named(id);
  services.statuses = {{"b", ServiceState::stopped}, {"c", ServiceState::not_installed}};
  std::ostringstream stop_out;
  cmd_stop_all(services, stop_out);
  EXPECT_EQ(stop_out.str(), logo_screen() + "  Все службы уже остановлены.\n");
  std::ostringstream restart_out;
  cmd_restart_all(services, restart_out, services.sleeper());
  EXPECT_EQ(restart_out.str(), logo_screen() + lines({"  Перезапуск 0 служб...", "",
                                                      "  ⊘ TavixMCP-b — не запущена, пропуск",
                                                      "  ⊘ TavixMCP-c — не запущена, пропуск", ""}));
  // The states are replaced on the same fake, so its log goes on growing over the three commands.
  // A paused service counts as already started.
  services.statuses = {{"b", ServiceState::running}, {"c", ServiceState::paused}};
  std::ostringstream start_out;
  cmd_start_all(services, start_out, services.sleeper());
  EXPECT_EQ(start_out.str(), logo_screen() + "  Все установленные службы уже запущены.\n");
  // rfind with position 0 tests for a prefix; a start, stop, restart or sleep entry would fail
  // here.
  for (const std::string& call : services.calls) EXPECT_EQ(call.rfind("status ", 0), 0u) << call;
}

TEST(ServiceCommandsTest, AFreshStatusDecidesNotTheListedOne) {
  // The list's query fails (not_installed in the row), the fresh one says running.
  class Flaky : public FakeServices {
   public:
    // The counter is shared by all ids, so the first query is the list's and the second the fresh
    // one only because the test stores a single instance.
    int queries = 0;
    ServiceState service_status(const std::string& id) override {
      // Called for its log entry; the returned state is ignored.
      FakeServices::service_status(id);
      if (++queries == 1) throw std::runtime_error("busy");
      return ServiceState::running;
    }
  } services;
  services.records["a"] = named("a");
  services.results = {true};
  std::ostringstream out;
  cmd_stop_all(services, out);
  // Had the listed not_installed decided, no service would have been chosen and the text would say
  // that everything is stopped already.
  EXPECT_EQ(out.str(), logo_screen() + lines({"  Остановка 1 служб...", "", "  ✓ TavixMCP-a остановлена", ""}));
}

TEST(ServiceCommandsTest, AnErrorOfTheServiceControlEndsTheCommandKeepingItsLines) {
  FakeServices services = four_instances();
  // One answer is enough: a uses it, and the stop of b throws before the queue is read.
  services.fail_on = "stop b";
  services.results = {true};
  std::ostringstream out;
  EXPECT_THROW(cmd_stop_all(services, out), std::runtime_error);
  // The closing blank line of a finished run is absent, since the exception leaves the command
  // before that is printed.
  EXPECT_EQ(out.str(), logo_screen() + lines({"  Остановка 2 служб...", "", "  ✓ TavixMCP-a остановлена"}));

  // A fresh status query that fails is not absorbed either; nothing was touched.
  FakeServices failing = four_instances();
  failing.fail_on = "status c";
  std::ostringstream out2;
  // The list's own query of c already throws there and counts as not_installed; the
  // fresh query throws again and ends the command.
  EXPECT_THROW(cmd_restart_all(failing, out2, failing.sleeper()), std::runtime_error);
  // The logo is printed before the fresh queries, the heading with the count after them, so just
  // the logo remains.
  EXPECT_EQ(out2.str(), logo_screen());
}

TEST(ServiceCommandsTest, ListRowsAbsorbAFailedStatusQuery) {
  FakeServices services = four_instances();
  // An id with an empty optional still gets a row, with "?" as its display name.
  services.records["e"] = std::nullopt;
  services.status_throws.insert("e");
  // The capture has to exist before the list is built, or the message would be missed.
  common::LogCapture capture;
  const std::vector<InstanceRow> rows = _list_instances(services);
  // An assertion that ends the test is needed here because the lines below index up to rows[4].
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].status, ServiceState::running);
  EXPECT_EQ(rows[1].status, ServiceState::paused);
  EXPECT_EQ(rows[4].instance_id, "e");
  EXPECT_EQ(rows[4].display_name, "?");
  EXPECT_EQ(rows[4].status, ServiceState::not_installed);
  // The swallowed error leaves exactly one debug message, with the id and the exception text.
  EXPECT_EQ(capture.messages("__main__", common::Level::DEBUG),
            std::vector<std::string>{"service_status(e) failed: nssm gone"});
}

// The expected text comes from list_screen and status_screen themselves, so this checks which data
// the commands hand over, not the layout.
TEST(ServiceCommandsTest, ListAndStatusCommandsReadTheServices) {
  FakeServices services = four_instances();
  services.records["c"] = Json{{"display_name", "Склад"}, {"erp_type", "8dot3bukh"}, {"connection_id", "abc"}};
  std::ostringstream list_out;
  cmd_list(services, list_out);
  std::vector<InstanceRow> rows{{"a", "a", "?", ServiceState::running},
                                {"b", "b", "?", ServiceState::paused},
                                {"c", "Склад", "8dot3bukh", ServiceState::stopped},
                                {"d", "d", "?", ServiceState::not_installed}};
  EXPECT_EQ(list_out.str(), list_screen(rows));

  // Clearing drops the list's queries, so the next check sees what cmd_status alone asks for.
  services.calls.clear();
  std::ostringstream status_out;
  cmd_status(services, status_out, "c");
  EXPECT_EQ(status_out.str(), status_screen("c", services.records["c"].value(), ServiceState::stopped));
  EXPECT_EQ(services.calls, Calls{"status c"});

  services.calls.clear();
  std::ostringstream missing_out;
  cmd_status(services, missing_out, "zz");
  EXPECT_EQ(missing_out.str(), "  ✗ Экземпляр 'zz' не найден\n");
  // The record is looked up first, so an unknown id never leads to a status query.
  EXPECT_TRUE(services.calls.empty());

  // The same failure that the list turns into not_installed must leave cmd_status as an exception.
  services.status_throws.insert("c");
  std::ostringstream failing_out;
  EXPECT_THROW(cmd_status(services, failing_out, "c"), std::runtime_error);
}

}  // namespace
}  // namespace tavix::cli
