// The system's instance administration on the injected Windows road: --deactivate ends an
// instance process running outside its service and waits until it is gone before the
// removal goes on.

#include "cli/instance_admin.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/console_input.hpp"
#include "cli/wizards.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "settings/activation.hpp"
#include "settings/encrypted_config.hpp"
#include "standin_platform.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

// The Windows road whose stray process, once ended, is still found running by the next
// `running_after_end` checks (as a process given a forced end on Windows may be), then
// gone: its end returns once the process has exited (not yet reaped), so the count of
// checks does not hang on how soon the system delivers the signal.
class SlowToEndStandin : public test::StandinWindowsPlatform {
 public:
  using StandinWindowsPlatform::StandinWindowsPlatform;
  std::int64_t stray = -1;
  int running_after_end = 0;
  bool ended = false;
  int checks_after_end = 0;

  bool kill_process(std::int64_t pid) override {
    if (pid != stray) return StandinWindowsPlatform::kill_process(pid);
    ended = true;
    const bool sent = StandinWindowsPlatform::kill_process(pid);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return sent;
  }
  bool process_running(std::int64_t pid) override {
    if (pid == stray && ended) {
      ++checks_after_end;
      if (running_after_end-- > 0) return true;
    }
    return StandinWindowsPlatform::process_running(pid);
  }
};

// The system's administration on that road, with a record for an id of this run alone
// (the stand-in sees the processes of test runs beside it) and a stray process of it.
// The pauses do not wait: each is noted and moves the clock on.
class SystemInstanceAdminTest : public testing::Test {
 protected:
  SystemInstanceAdminTest()
      : machine_id_(test::machine_id_from_network_card(tools_.path())),
        platform(tools_.path()),
        id("stray-" + std::to_string(::getpid())) {
    test::install_standin_tools(tools_.path());
    platform.set_env("TAVIX_INSTALL_DIR", std::nullopt);
    settings::ActivationData record("tok", "conn-" + id, "Вне службы", "https://api.example");
    record.instance_id = id;
    settings::save_config(record, id);
    stray.emplace(tools_.path(), "tavix-mcp", std::vector<std::string>{"--instance", id});
    platform.stray = stray->pid();
    admin = system_instance_admin(
        platform,
        [this](std::chrono::milliseconds pause) {
          pauses.push_back(pause);
          record_kept.push_back(admin->load_record(id).has_value());
          clock.now += std::chrono::duration<double>(pause).count();
        },
        clock.clock());
  }

  test::ScopedConfigDir config_;
  test::TempDir tools_;
  settings::ScopedMachineIdSources machine_id_;
  common::LogCapture logs_;  // the service control's lines stay off standard error
  SlowToEndStandin platform;
  const std::string id;
  std::optional<test::StrayProcess> stray;
  common::ManualClock clock;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<bool> record_kept;  // at each pause: the removal has not gone on yet
  std::unique_ptr<InstanceAdmin> admin;
};

TEST_F(SystemInstanceAdminTest, DeactivateWaitsUntilTheEndedStrayProcessIsGoneBeforeTheRemoval) {
  platform.running_after_end = 3;
  std::istringstream in("д\n");
  std::ostringstream out;
  ConsoleInput input(in, out);
  Console console{input, out, *admin};
  cmd_deactivate(console, id);

  EXPECT_TRUE(stray->wait_killed());
  EXPECT_EQ(platform.checks_after_end, 4) << "asked until it was seen gone";
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
  EXPECT_EQ(record_kept, std::vector<bool>(3, true));
  EXPECT_FALSE(admin->load_record(id).has_value());
  EXPECT_NE(out.str().find("  ✓ Данные экземпляра удалены\n"), std::string::npos) << out.str();
}

// A process still seen after its end is waited for five seconds on the clock given.
TEST_F(SystemInstanceAdminTest, TheWaitForAnEndedStrayProcessIsBoundedOnTheGivenClock) {
  platform.running_after_end = 1'000'000;
  const double start = clock.now;
  EXPECT_TRUE(admin->end_stray_process(id));
  EXPECT_TRUE(stray->wait_killed());
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(50, std::chrono::milliseconds(100)));
  EXPECT_EQ(platform.checks_after_end, 51);
  EXPECT_EQ(std::llround(clock.now - start), 5);
}

}  // namespace
}  // namespace tavix::cli
