#include "service/instance_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "standin_platform.hpp"
#include "support/test_env.hpp"

namespace tavix::service {
namespace {

using common::ProcessInfo;

TEST(InstanceProcess, WhichProcessesBelongToAnInstance) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"tavix-mcp", {"/opt/t/tavix-mcp", "--instance", "shop"}, true},
      {"tavix-mcp.exe", {"C:\\T\\tavix-mcp.exe", "--instance", "shop"}, true},
      {"TAVIX-MCP.EXE", {"x", "--instance", "shop"}, true},
      {"C:\\T\\Tavix-Mcp.exe", {"x", "--instance", "shop"}, true},
      {"tavix-mcp", {"x", "-v", "--instance", "shop", "--more"}, true},
      {"tavix-mcp", {"x", "--instance", "shop2"}, false},  // another id that begins with this one
      {"tavix-mcp", {"x", "--instance", "sho"}, false},
      {"tavix-mcp", {"x", "--instance", "SHOP"}, false},
      {"tavix-mcp", {"x", "--instance=shop"}, true},  // the joined form the parser also takes
      {"tavix-mcp.exe", {"x", "-v", "--instance=shop"}, true},
      {"tavix-mcp", {"x", "--instance=shop2"}, false},
      {"tavix-mcp", {"x", "--instance=", "shop"}, false},
      {"tavix-mcp", {"--instance=shop"}, false},  // the program's own name is no argument
      {"python3", {"x", "--instance=shop"}, false},
      {"tavix-mcp", {"x", "--instance"}, false},
      {"tavix-mcp", {"x", "shop", "--instance"}, false},
      {"tavix-mcp", {"--instance", "shop"}, false},  // the program's own name is no argument
      {"tavix-mcp-old", {"x", "--instance", "shop"}, false},
      {"python3", {"x", "--instance", "shop"}, false},  // another program with the same arguments
      {"tavix-mcp.exe.bak", {"x", "--instance", "shop"}, false},
  };
  for (const auto& c : cases) {
    ProcessInfo p{42, c.name, c.args};
    EXPECT_EQ(is_instance_process(p, "shop"), c.matches) << c.name << " " << testing::PrintToString(c.args);
  }
  // Every character of the id counts literally.
  EXPECT_FALSE(is_instance_process({1, "tavix-mcp", {"x", "--instance", "aXb"}}, "a_b"));
  EXPECT_FALSE(is_instance_process({1, "tavix-mcp", {"x", "--instance", "aXb"}}, "a.b"));
  EXPECT_FALSE(is_instance_process({1, "tavix-mcp", {"x", "--instance", "ab"}}, "a*b"));
  EXPECT_TRUE(is_instance_process({1, "tavix-mcp", {"x", "--instance", "мой склад"}}, "мой склад"));
  // An id starting with "-" runs as "--instance=-x"; both forms are found.
  EXPECT_TRUE(is_instance_process({1, "tavix-mcp.exe", {"x", "--instance=-x"}}, "-x"));
  EXPECT_TRUE(is_instance_process({1, "tavix-mcp.exe", {"x", "--instance", "-x"}}, "-x"));
  EXPECT_FALSE(is_instance_process({1, "tavix-mcp.exe", {"x", "--instance=-x"}}, "x"));
}

// A process list given by the test; confirmation and ending recorded.
class ListedPlatform : public common::PosixPlatform {
 public:
  std::vector<ProcessInfo> list;
  std::map<std::int64_t, bool> alive;  // absent: running
  bool list_fails = false;
  bool list_times_out = false;
  bool list_unreadable = false;
  bool confirm_fails = false;
  bool kill_fails = false;
  std::vector<std::int64_t> confirmed, killed;

  bool is_windows() const override { return true; }
  std::vector<ProcessInfo> processes() override {
    if (list_fails) throw common::StartError("wmic: cannot start");
    if (list_times_out) throw common::PlatformError("wmic: no answer in time");
    if (list_unreadable) throw std::runtime_error("output is no text");
    return list;
  }
  bool process_running(std::int64_t pid) override {
    if (confirm_fails) throw common::StartError("tasklist: cannot start");
    confirmed.push_back(pid);
    auto it = alive.find(pid);
    return it == alive.end() || it->second;
  }
  bool kill_process(std::int64_t pid) override {
    if (kill_fails) throw common::StartError("taskkill: cannot start");
    killed.push_back(pid);
    return false;  // whether it ended is not looked at
  }
};

// Ends with a delay, as a process given a forced end on Windows does: still running for
// `checks_running[pid]` more checks after it was killed, then gone. Each check takes
// `check_takes` on `clock` (as a tasklist run does), and the end of `kill_fails_for` fails.
// The clock's time as each check of an ended process begins is kept in `asked_at`.
class SlowToEndPlatform : public ListedPlatform {
 public:
  std::map<std::int64_t, int> checks_running;
  bool query_fails_after_kill = false;
  common::ManualClock* clock = nullptr;
  std::chrono::milliseconds check_takes{0};
  std::int64_t kill_fails_for = 0;
  std::vector<double> asked_at;
  bool process_running(std::int64_t pid) override {
    const bool ended = std::find(killed.begin(), killed.end(), pid) != killed.end();
    if (clock != nullptr) {
      if (ended) asked_at.push_back(clock->now);
      clock->now += std::chrono::duration<double>(check_takes).count();
    }
    if (!ended) return ListedPlatform::process_running(pid);
    if (query_fails_after_kill) throw common::StartError("tasklist: cannot start");
    confirmed.push_back(pid);
    return checks_running[pid]-- > 0;
  }
  bool kill_process(std::int64_t pid) override {
    if (pid == kill_fails_for) throw common::StartError("taskkill: cannot start");
    return ListedPlatform::kill_process(pid);
  }
};

ProcessInfo instance(std::int64_t pid, const std::string& id) { return {pid, "tavix-mcp.exe", {"t.exe", "--instance", id}}; }

TEST(OrphanSearch, CandidatesAreConfirmedInListOrderAndThisProcessIsLeftOut) {
  ListedPlatform p;
  p.list = {instance(30, "shop"), instance(10, "shop2"), instance(p.own_pid(), "shop"), instance(20, "shop"),
            {40, "other.exe", {"o", "--instance", "shop"}}, instance(50, "shop")};
  p.alive[20] = false;  // ended since the list was made
  EXPECT_EQ(get_orphan_pids(p, "shop"), (std::vector<std::int64_t>{30, 50}));
  EXPECT_EQ(p.confirmed, (std::vector<std::int64_t>{30, 20, 50}));  // only candidates are confirmed
  EXPECT_TRUE(orphan_process_running(p, "shop"));
  EXPECT_FALSE(orphan_process_running(p, "sho"));
}

TEST(OrphanSearch, AnyFailingStepGivesNothing) {
  // A tool that cannot be started, does not answer in time, or an unexpected failure of the
  // search is named in a warning.
  struct Case {
    bool ListedPlatform::*failure;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {&ListedPlatform::list_fails, {"Поиск процессов экземпляра shop не выполнен: wmic: cannot start"}},
      {&ListedPlatform::list_times_out, {"Поиск процессов экземпляра shop не выполнен: wmic: no answer in time"}},
      {&ListedPlatform::confirm_fails, {"Поиск процессов экземпляра shop не выполнен: tasklist: cannot start"}},
      {&ListedPlatform::list_unreadable, {"Поиск процессов экземпляра shop не выполнен: output is no text"}},
  };
  for (const Case& c : cases) {
    common::LogCapture logs;
    ListedPlatform p;
    p.list = {instance(30, "shop"), instance(31, "shop")};
    p.*c.failure = true;
    EXPECT_TRUE(get_orphan_pids(p, "shop").empty()) << testing::PrintToString(c.warnings);
    EXPECT_FALSE(orphan_process_running(p, "shop"));
    EXPECT_FALSE(kill_orphan_process(p, "shop"));
    EXPECT_TRUE(p.killed.empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(logs.messages("service_manager"), expected);
  }
}

TEST(OrphanKill, EndsEachFoundProcessWithALineAndTellsWhetherAnyWasFound) {
  common::LogCapture logs;
  ListedPlatform p;
  p.list = {instance(7, "shop"), instance(8, "other"), instance(9, "shop")};
  EXPECT_TRUE(kill_orphan_process(p, "shop"));
  EXPECT_EQ(p.killed, (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(logs.messages("service_manager"),
            (std::vector<std::string>{"Завершён процесс PID 7 (--instance shop)",
                                      "Завершён процесс PID 9 (--instance shop)"}));

  logs.handler().clear();
  EXPECT_FALSE(kill_orphan_process(p, "nothing-here"));
  EXPECT_TRUE(logs.messages().empty());

  p.kill_fails = true;
  EXPECT_FALSE(kill_orphan_process(p, "shop"));
  EXPECT_EQ(logs.messages("service_manager", common::Level::ERROR),
            (std::vector<std::string>{"Ошибка при поиске процесса для shop: taskkill: cannot start"}));
}

// After the forced ends, the wait lasts until every ended process is gone, and no longer
// than its limit, counted on the clock with the checks' own time; a process whose state
// cannot be asked is not waited for, and one ended before a later end failed is.
TEST(OrphanKill, TheWaitAfterTheEndLastsUntilEveryEndedProcessIsGone) {
  using std::chrono::milliseconds;
  // `n` pauses of 100 ms, then one of `last` where it is not zero.
  const auto polls = [](int n, milliseconds last = milliseconds(0)) {
    std::vector<milliseconds> pauses(n, milliseconds(100));
    if (last.count() != 0) pauses.push_back(last);
    return pauses;
  };
  struct Case {
    const char* what;
    std::map<std::int64_t, int> checks_running;
    std::vector<milliseconds> pauses;
    milliseconds elapsed;  // on the clock, the two confirmations before the ends included
    milliseconds check_takes{0};
    bool query_fails = false;
    std::int64_t kill_fails_for = 0;
    std::vector<std::int64_t> killed{7, 9};
    bool result = true;
  };
  const std::vector<Case> cases = {
      {"gone at once", {{7, 0}, {9, 0}}, polls(0), milliseconds(0)},
      {"one still there for three checks", {{7, 0}, {9, 3}}, polls(3), milliseconds(300)},
      {"never gone: the limit of one second", {{7, 1000}, {9, 0}}, polls(10), milliseconds(1000)},
      {"its state cannot be asked", {{7, 1000}, {9, 1000}}, polls(0), milliseconds(0), milliseconds(0), true},
      // 140 ms of confirmations, then the wait: 140 ms of checks, five rounds of a pause
      // and a check (850 ms), the last pause cut to the 10 ms left and the check that
      // begins at the limit.
      {"checks of 70 ms count: never gone", {{7, 1000}, {9, 0}}, polls(5, milliseconds(10)),
       milliseconds(140 + 1070), milliseconds(70)},
      {"checks alone outlast the limit: no pause", {{7, 1000}, {9, 0}}, polls(0), milliseconds(1200 + 1200),
       milliseconds(600)},
      // Checks of 320 ms: a round (0-640 ms), a pause, then a round begun at 740 ms whose
      // first check ends past the limit: the second is not made.
      {"a round begun just before the limit stops at it", {{7, 1000}, {9, 1000}}, polls(1),
       milliseconds(640 + 1060), milliseconds(320)},
      {"the second end fails: the first still waited for", {{7, 3}}, polls(3), milliseconds(300), milliseconds(0),
       false, 9, {7}, false},
      {"the first end fails: nothing ended, nothing waited for", {{7, 1000}, {9, 1000}}, polls(0), milliseconds(0),
       milliseconds(0), false, 7, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::LogCapture logs;
    common::ManualClock clock;
    const double start = clock.now;
    SlowToEndPlatform p;
    p.list = {instance(7, "shop"), instance(9, "shop")};
    p.checks_running = c.checks_running;
    p.query_fails_after_kill = c.query_fails;
    p.clock = &clock;
    p.check_takes = c.check_takes;
    p.kill_fails_for = c.kill_fails_for;
    std::vector<milliseconds> pauses;
    const auto sleep = [&](milliseconds pause) {
      pauses.push_back(pause);
      clock.now += std::chrono::duration<double>(pause).count();
    };
    EXPECT_EQ(kill_orphan_process_and_wait(p, "shop", sleep, clock.clock(), std::chrono::seconds(1)), c.result);
    EXPECT_EQ(p.killed, c.killed);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(std::llround((clock.now - start) * 1000), c.elapsed.count());
    // The wait begins with the first check; none begins once the limit has passed.
    for (const double at : p.asked_at) {
      EXPECT_LE(std::llround((at - p.asked_at.front()) * 1000), 1000) << "a check begun past the limit";
    }
    EXPECT_EQ(logs.messages("service_manager", common::Level::ERROR),
              c.result ? std::vector<std::string>{}
                       : std::vector<std::string>{"Ошибка при поиске процесса для shop: taskkill: cannot start"});
    // Every ended process that can be asked is asked until it is gone or the time is up.
    if (!c.query_fails && c.elapsed < std::chrono::seconds(1)) {
      for (std::int64_t pid : c.killed) EXPECT_LT(p.checks_running[pid], 0) << pid << " not seen gone";
    }
  }
  SlowToEndPlatform none;
  common::ManualClock clock;
  int pauses = 0;
  EXPECT_FALSE(kill_orphan_process_and_wait(none, "shop", [&](std::chrono::milliseconds) { ++pauses; }, clock.clock()));
  EXPECT_EQ(pauses, 0) << "nothing found, nothing waited for";
}

TEST(OrphanKill, RealStrayProcessOfTheInstanceIsEndedAndOthersSurvive) {
  test::TempDir dir;
  const std::string u = "t" + std::to_string(::getpid()) + "-";  // ids no other test run uses
  test::StrayProcess stray(dir.path(), "tavix-mcp", {"--instance", u + "shop"});
  test::StrayProcess longer_id(dir.path(), "tavix-mcp", {"--instance", u + "shop2"});
  test::StrayProcess x_for_underscore(dir.path(), "tavix-mcp", {"--instance", u + "aXb"});
  test::StrayProcess other_program(dir.path(), "other-tool", {"--instance", u + "shop"});

  common::PosixPlatform linux_platform;
  EXPECT_EQ(get_orphan_pids(linux_platform, u + "shop"), (std::vector<std::int64_t>{stray.pid()}));
  EXPECT_TRUE(get_orphan_pids(linux_platform, u + "a_b").empty());

  common::LogCapture logs;
  EXPECT_TRUE(kill_orphan_process(linux_platform, u + "shop"));
  EXPECT_TRUE(stray.wait_killed());
  EXPECT_TRUE(longer_id.running());
  EXPECT_TRUE(x_for_underscore.running());
  EXPECT_TRUE(other_program.running());
  EXPECT_EQ(logs.messages("service_manager"),
            (std::vector<std::string>{"Завершён процесс PID " + std::to_string(stray.pid()) + " (--instance " + u +
                                      "shop)"}));
  // Ended (and reaped) now: nothing is left to find.
  EXPECT_FALSE(kill_orphan_process(linux_platform, u + "shop"));
  EXPECT_FALSE(kill_orphan_process(linux_platform, u + "a_b"));
  EXPECT_TRUE(x_for_underscore.running());
}

}  // namespace
}  // namespace tavix::service
