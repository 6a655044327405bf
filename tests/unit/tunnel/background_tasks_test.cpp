// The keep-warm task (health checks of the 1C clients the tunnel client holds) and the
// secret-rotation task: their log lines, what they call, how they survive failures and
// how the tunnel client's stop ends them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "onec/onec_client.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/user_store_fixture.hpp"
#include "support/waits.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {
namespace {

using common::Awaitable;
using common::Level;
using test::HttpStandIn;
using test::json_answer;
using test::StandInAnswer;
using test::StandInRequest;

// The tunnel config and the user store are both made for this id, and the rotation tests expect it
// as the first half of each recorded call.
const std::string kInstance = "acme";
const std::string U1 = "0123456789abcdef0123456789abcdef";
const std::string U2 = "fedcba9876543210fedcba9876543210";

// What the stand-in control service does when asked for a new connection secret.
struct RotationScript {
  // Grows by one entry per request, so a test can both count the requests and see which secret the
  // client held at each of them.
  std::vector<std::pair<std::string, std::string>> calls;  // (instance id, current secret)
  // Run afresh for every call, so a test may return a value, return nothing or throw. The default
  // returns nothing, which leaves the client's secret as it is.
  std::function<std::optional<std::string>()> outcome = [] { return std::optional<std::string>(); };
};

// The parameters are taken by value because a coroutine keeps its own copies of them, while
// references could dangle once the caller's temporaries are gone. The call is recorded before the
// outcome runs, so a call whose outcome throws still counts.
Awaitable<std::optional<std::string>> scripted_rotation(std::shared_ptr<RotationScript> script, std::string instance_id,
                                                        std::string secret) {
  script->calls.emplace_back(std::move(instance_id), std::move(secret));
  co_return script->outcome();
}

class BackgroundTasksTest : public ::testing::Test {
 protected:
  // Both periods an hour unless given; 1C at `onec_url` (the stand-in's base by default).
  std::shared_ptr<TunnelClient> make_client(const std::string& mode, const std::string& secret,
                                            double keep_warm_interval = 3600, double secret_rotation_interval = 3600,
                                            std::optional<std::string> onec_url = std::nullopt) {
    // An interval left at its hour-long default cannot expire within a test, so shortening just
    // one of the two isolates that loop.
    TunnelClientDeps deps;
    deps.keep_warm_interval = keep_warm_interval;
    deps.secret_rotation_interval = secret_rotation_interval;
    deps.onec_timeout = 5.0;
    // The closure shares ownership of the script, so a call still in progress never sees a
    // destroyed one. Because it is shared and not copied, a test can change the outcome after the
    // client was made.
    deps.control.rotate_connection_secret_and_persist = [script = rotation_](std::string id, std::string current) {
      return scripted_rotation(script, std::move(id), std::move(current));
    };
    // A plain lambda, not a coroutine: it throws at the call itself, before there is anything to
    // await.
    deps.control.fetch_tunnel_list = [](std::string, std::vector<std::string>)
        -> Awaitable<std::optional<common::Json>> { throw std::logic_error("no /tunnel-list expected"); };
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, onec_url.value_or(onec_.url("/base")), mode);
    // Only a placeholder, since no test here runs the connection loop that would dial it.
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    args.connection_secret = secret;
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args), std::move(deps));
  }
  // The start-up check, which makes the shared 1C client (as "ivan" with the settings' password).
  void connect(TunnelClient& client) { ASSERT_TRUE(test::run_sync(io_, client.connect_to_1c())); }
  // Starts both tasks as the connection loop does once the 1C check succeeded.
  void start(TunnelClient& client) { client.start_background_tasks(); }
  // Scenarios are lambdas that capture by reference. The captures live in the closure and not in
  // the coroutine frame, so the closure has to stay alive until this returns; that is why the
  // tests keep it in a named variable.
  void run(Awaitable<void> scenario) { test::run_sync(io_, std::move(scenario)); }

  test::ScopedConfigDir config_dir_;
  boost::asio::io_context io_;
  // Counts the start-up check's requests as well as the keep-warm ones, so tests note the count
  // before start and look only at what was added.
  HttpStandIn onec_{[](const StandInRequest&) { return json_answer(R"({"status": "ok"})"); }};
  std::shared_ptr<RotationScript> rotation_ = std::make_shared<RotationScript>();
};

TEST_F(BackgroundTasksTest, StopWhileBothTasksWaitEndsThemWithTheirLines) {
  // Neither interval can expire during the 0.01 s scenario, so both loops are in their first sleep
  // when the stop arrives.
  auto client = make_client("single", "s-1", 120, SECRET_ROTATION_INTERVAL);
  connect(*client);
  const std::size_t checks_before_start = onec_.request_count();
  common::LogCapture capture;
  start(*client);
  auto scenario = [&client]() -> Awaitable<void> {
    co_await common::sleep_for(0.01);
    co_await client->stop();
  };
  run(scenario());
  // The whole list is compared, which also fixes the order: keep-warm closes before rotation, and
  // the client's own line comes last. Rotation contributes no starting line, and the 120 s
  // interval is printed without decimals.
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            (std::vector<std::string>{"Keep-warm задача запущена (интервал: 120с)", "Keep-warm задача остановлена",
                                      "Задача ротации connection_secret остановлена", "Туннель-клиент остановлен"}));
  EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
  EXPECT_TRUE(client->keep_warm_task().done());
  EXPECT_TRUE(client->secret_rotation_task().done());
  EXPECT_EQ(onec_.request_count(), checks_before_start);  // the first check waits one full interval
  EXPECT_TRUE(rotation_->calls.empty());
}

// Both loops' sleeps expire together while the thread is held, and the stop comes before either
// loop has resumed: each loop still ends with its closing line, whichever of the two the stop
// reaches first.
TEST_F(BackgroundTasksTest, AStopBetweenAnExpiredSleepAndTheLoopsNextTurnStillWritesBothClosingLines) {
  // The two 0.02 s sleeps start in the same turn of the loop, and the 80 ms hold below is four
  // times as long, so both timers are due before the stop is called.
  auto client = make_client("single", "s-1", 0.02, 0.02);
  connect(*client);
  common::LogCapture capture;
  start(*client);
  auto scenario = [&client]() -> Awaitable<void> {
    co_await common::sleep_for(0);  // both loops are asleep
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // both sleeps expire meanwhile
    co_await client->stop();
  };
  run(scenario());
  const auto infos = test::lines_at(capture, Level::INFO);
  for (const char* closing : {"Keep-warm задача остановлена", "Задача ротации connection_secret остановлена"}) {
    // Exactly one: a missing line means the stop cut a loop off silently, and a second one means
    // the loop and the stop both reported the end.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), closing), 1) << closing;
  }
  EXPECT_TRUE(client->keep_warm_task().done());
  EXPECT_TRUE(client->secret_rotation_task().done());
  // An empty list confirms that the rotation loop had not resumed before the stop, since with
  // secret "s-1" its next step would have been a call.
  EXPECT_TRUE(rotation_->calls.empty());
}

TEST_F(BackgroundTasksTest, StopDuringAHealthCheckAbandonsIt) {
  auto client = make_client("single", "", 0.01);
  connect(*client);
  const std::size_t checks_before_start = onec_.request_count();
  // Installed after connect, so the start-up check is answered at once and only the keep-warm
  // check hangs. The 10 s delay is longer than the 5 s onec_timeout, so no answer can complete the
  // check before the stop.
  onec_.set_handler([](const StandInRequest&) {
    StandInAnswer a = json_answer(R"({"status": "ok"})");
    a.delay = 10.0;
    return a;
  });
  common::LogCapture capture;
  start(*client);
  auto scenario = [&]() -> Awaitable<void> {
    co_await test::wait_until([&] { return onec_.request_count() > checks_before_start; },
                              "a health check reached 1C");
    co_await client->stop();
  };
  run(scenario());
  const auto infos = test::lines_at(capture, Level::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Keep-warm задача остановлена"), infos.end());
  // A check ended by the stop must not be reported as a failed one.
  EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
  EXPECT_TRUE(client->keep_warm_task().done());
}

// A multi-user client whose users are in a real store; the clients are cached by
// their users' first requests.
class MultiKeepWarmTest : public BackgroundTasksTest {
 protected:
  // The store assigns the ids, so they are kept for the lookups and for the id prefixes expected
  // in the log lines.
  void SetUp() override {
    u1_ = store_->add_user("Петров", "petrov", "pw-1").user_id;
    u2_ = store_->add_user("Сидорова", "sidorova", "old").user_id;
  }
  // Users are requested in the order u1_, u2_, which is the cache order the tests rely on. The
  // check is EXPECT_TRUE because the ASSERT macros need a function returning void.
  std::shared_ptr<TunnelClient> cached_client() {
    auto client = make_client("multi", "", 0.01);
    for (const auto& id : {u1_, u2_}) EXPECT_TRUE(test::run_sync(io_, client->get_client_for_user(id)));
    return client;
  }
  std::size_t requests_before_start() const { return onec_.request_count(); }

  // Declaration order matters: the store is built from the directory and the provider from the
  // store, and destruction runs the other way round, so neither outlives what it uses.
  test::TempDir dir_;
  std::unique_ptr<users::UserStore> store_ = test::make_user_store(dir_.path(), kInstance);
  test::ScopedStoreProvider provider_{*store_};
  std::string u1_, u2_;
};

TEST_F(MultiKeepWarmTest, MultiModeChecksEveryCachedClientAndKeepsTheFailingOne) {
  auto client = cached_client();
  const std::size_t first_checks = requests_before_start();
  // The Authorization header is what tells the two users apart here: sidorova gets 401 while
  // petrov keeps succeeding.
  onec_.set_handler([](const StandInRequest& r) {
    if (r.header("Authorization") == common::basic_authorization({"sidorova", "old"})) return json_answer("{}", 401);
    return json_answer(R"({"status": "ok"})");
  });
  common::LogCapture capture;
  start(*client);
  const std::string ok_line = "Keep-warm: пользователь " + u1_.substr(0, 8) + "... OK";
  const std::string failed_prefix = "Keep-warm failed for " + u2_.substr(0, 8) + "...: ";
  std::size_t cached_after_cycle = 0;
  auto scenario = [&]() -> Awaitable<void> {
    co_await test::wait_until([&] {
      return test::has_line_starting(test::lines_at(capture, Level::DEBUG), ok_line) &&
             test::has_line_starting(test::lines_at(capture, Level::WARNING), failed_prefix);
    }, "a keep-warm cycle checked both users");
    // Read before the stop, so it shows the cache as the cycle left it: a 401 must not evict the
    // client.
    cached_after_cycle = client->user_clients().size();
    co_await client->stop();
  };
  run(scenario());
  EXPECT_EQ(cached_after_cycle, 2u);
  EXPECT_TRUE(test::has_line_starting(test::lines_at(capture, Level::DEBUG), ok_line));
  const auto warnings = test::lines_at(capture, Level::WARNING);
  ASSERT_FALSE(warnings.empty());
  // Several cycles may pass before the stop, so the number of warnings is open, but each has to
  // name the second user and carry the status.
  for (const auto& w : warnings) {
    EXPECT_EQ(w.rfind(failed_prefix, 0), 0u) << w;
    EXPECT_NE(w.find("401"), std::string::npos) << w;
  }
  EXPECT_TRUE(test::lines_at(capture, Level::ERROR, "tunnel_client").empty());
  // One client after the other, in the cache's order.
  const auto requests = onec_.requests();
  ASSERT_GE(requests.size(), first_checks + 2);
  EXPECT_EQ(requests[first_checks].header("Authorization"), common::basic_authorization({"petrov", "pw-1"}));
  EXPECT_EQ(requests[first_checks + 1].header("Authorization"), common::basic_authorization({"sidorova", "old"}));
}

TEST_F(MultiKeepWarmTest, OnlyClientsOfCurrentUsersAreKeptWarmAndCounted) {
  struct Case {
    // The changes capture the fixture and read u2_ when they run, so they act on the current id
    // even after the user was added again.
    std::string name;
    std::function<void()> change;  // done to the second user
  };
  const std::vector<Case> cases = {
      {"disabled", [&] { store_->update_user(u2_, std::nullopt, std::nullopt, std::nullopt, false); }},
      {"new password", [&] { store_->update_user(u2_, std::nullopt, std::nullopt, "new"); }},
      {"removed", [&] { store_->delete_user(u2_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!store_->get_user(u2_)) u2_ = store_->add_user("Сидорова", "sidorova", "old").user_id;
    // Puts login, password and active flag back, so each case starts from a usable second user
    // whatever the previous one changed.
    store_->update_user(u2_, std::nullopt, "sidorova", "old", true);
    auto client = cached_client();
    EXPECT_EQ(test::run_sync(io_, client->handle_health_check())["cached_clients"], 2);
    c.change();
    // The count falls from 2 to 1 with no request from the second user in between, so a store
    // change alone is enough to make a cached client stop counting.
    EXPECT_EQ(test::run_sync(io_, client->handle_health_check())["cached_clients"], 1);
    ASSERT_EQ(client->user_clients().size(), 1u);
    EXPECT_EQ(client->user_clients()[0].first, u1_);
    test::run_sync(io_, client->stop());
  }

  // The keep-warm cycle checks only the first user's client.
  u2_ = store_->add_user("Сидорова", "sidorova", "old").user_id;
  auto client = cached_client();
  // Done after caching, so the loop starts with a cached client whose user is no longer active.
  store_->update_user(u2_, std::nullopt, std::nullopt, std::nullopt, false);
  const std::size_t first_checks = onec_.request_count();
  common::LogCapture capture;
  start(*client);
  const std::string ok_line = "Keep-warm: пользователь " + u1_.substr(0, 8) + "... OK";
  auto scenario = [&]() -> Awaitable<void> {
    co_await test::wait_until([&] {
      const auto debug = test::lines_at(capture, Level::DEBUG);
      // One line would not be enough: u1_ is checked first, so the scenario could end before the
      // second client's turn. A second line means that a whole cycle has gone by.
      return std::count(debug.begin(), debug.end(), ok_line) >= 2;
    }, "two keep-warm checks of the active user");
    co_await client->stop();
  };
  run(scenario());
  const auto requests = onec_.requests();
  ASSERT_GE(requests.size(), first_checks + 2);
  for (std::size_t i = first_checks; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Authorization"), common::basic_authorization({"petrov", "pw-1"}));
  }
}

TEST_F(BackgroundTasksTest, SingleModeWarnsEveryCycleWhileOneCIsDown) {
  auto onec = std::make_unique<HttpStandIn>([](const StandInRequest&) { return json_answer(R"({"status": "ok"})"); });
  auto client = make_client("single", "", 0.01, 3600, onec->url("/base"));
  connect(*client);
  common::LogCapture capture;
  start(*client);
  bool still_running = false;
  auto scenario = [&]() -> Awaitable<void> {
    // Waiting for a successful check first shows that the later warnings come from the shutdown
    // and not from a client that never worked.
    co_await test::wait_until([&] {
      const auto debug = test::lines_at(capture, Level::DEBUG);
      return std::find(debug.begin(), debug.end(), "Keep-warm: 1C сессия активна") != debug.end();
    }, "a keep-warm check of the 1C session");
    onec.reset();  // 1C goes down before the next cycle: its port refuses connections from now on
    co_await test::wait_until([&] { return test::lines_at(capture, Level::WARNING).size() >= 2; },
                              "two keep-warm warnings");
    // Taken before the stop, which would finish the task in either case.
    still_running = !client->keep_warm_task().done();
    co_await client->stop();
  };
  run(scenario());
  EXPECT_TRUE(still_running);
  const auto warnings = test::lines_at(capture, Level::WARNING);
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.rfind("Keep-warm failed: ", 0), 0u) << w;
    EXPECT_NE(w.find("refused"), std::string::npos) << w;
  }
  EXPECT_TRUE(test::lines_at(capture, Level::ERROR, "tunnel_client").empty());
}

TEST_F(BackgroundTasksTest, ClearedRunFlagEndsTheKeepWarmLoopWithoutAStopLine) {
  auto client = make_client("single", "", 0.01);
  common::LogCapture capture;
  start(*client);
  auto scenario = [&]() -> Awaitable<void> {
    // Clears the run flag without cancelling the sleep, so the loop notices it only when its 0.01
    // s wait is over; the wait below returns then.
    client->stop_dialing();
    co_await client->keep_warm_task().wait();
  };
  run(scenario());
  EXPECT_TRUE(client->keep_warm_task().done());
  // Compared before the stop at the end, which would add INFO lines of its own to the capture.
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Keep-warm задача запущена (интервал: 0.01с)"});
  test::run_sync(io_, client->stop());  // the rotation task still waits out its period
}

TEST_F(BackgroundTasksTest, WithoutSecretTheControlServiceIsNeverAsked) {
  auto client = make_client("single", "", 3600, 0.002);
  common::LogCapture capture;
  start(*client);
  // Starts at a value the check rejects, so the test cannot pass if the scenario never assigns it.
  std::size_t calls_without_secret = 99;
  bool loop_still_running = false;
  auto scenario = [&]() -> Awaitable<void> {
    co_await common::sleep_for(0.05);  // a good number of rotation cycles
    calls_without_secret = rotation_->calls.size();
    // Shows that the zero comes from skipped cycles and not from a loop that gave up.
    loop_still_running = !client->secret_rotation_task().done();
    co_await client->stop();
  };
  run(scenario());
  EXPECT_EQ(calls_without_secret, 0u);
  EXPECT_TRUE(loop_still_running);
  // The same loop of a client that has a secret asks at once.
  auto with_secret = make_client("single", "s-1", 3600, 0.002);
  start(*with_secret);
  // The unnamed closure lives until the end of the full expression, which includes the whole of
  // run, so its captures stay valid.
  run([&]() -> Awaitable<void> {
    co_await test::wait_until([&] { return !rotation_->calls.empty(); }, "a rotation call");
    co_await with_secret->stop();
  }());
  ASSERT_FALSE(rotation_->calls.empty());
  EXPECT_EQ(rotation_->calls[0], std::make_pair(kInstance, std::string("s-1")));
}

TEST_F(BackgroundTasksTest, RotatedSecretReplacesTheCurrentOne) {
  rotation_->outcome = [] { return std::optional<std::string>("s-2"); };
  auto client = make_client("single", "s-1", 3600, 0.005);
  common::LogCapture capture;
  start(*client);
  auto scenario = [&]() -> Awaitable<void> {
    // The second call is the one that matters: the first carries "s-1", and only the next shows
    // whether "s-2" was taken over.
    co_await test::wait_until([&] { return rotation_->calls.size() >= 2; }, "two rotation calls");
    co_await client->stop();
  };
  run(scenario());
  EXPECT_EQ(client->connection_secret(), "s-2");
  ASSERT_GE(rotation_->calls.size(), 2u);
  EXPECT_EQ(rotation_->calls[0], std::make_pair(kInstance, std::string("s-1")));
  EXPECT_EQ(rotation_->calls[1], std::make_pair(kInstance, std::string("s-2")));
  const auto infos = test::lines_at(capture, Level::INFO);
  // Every call has its line, including the later ones where "s-2" is replaced by an equal "s-2".
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Туннель: connection_secret проактивно обновлён"),
            static_cast<std::ptrdiff_t>(rotation_->calls.size()));
}

TEST_F(BackgroundTasksTest, RotationWithoutANewSecretKeepsTheCurrentOneQuietly) {
  for (const std::optional<std::string>& outcome : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(outcome ? "empty text" : "nothing");
    // The script is shared by both rounds; without clearing it, the calls of the first would
    // satisfy the wait of the second at once.
    rotation_->calls.clear();
    rotation_->outcome = [outcome] { return outcome; };
    auto client = make_client("single", "s-1", 3600, 0.005);
    common::LogCapture capture;
    start(*client);
    auto scenario = [&]() -> Awaitable<void> {
      co_await test::wait_until([&] { return rotation_->calls.size() >= 2; }, "two rotation calls");
      co_await client->stop();
    };
    run(scenario());
    EXPECT_EQ(client->connection_secret(), "s-1");
    for (const auto& call : rotation_->calls) EXPECT_EQ(call.second, "s-1");
    EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
    const auto infos = test::lines_at(capture, Level::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Туннель: connection_secret проактивно обновлён"), 0);
  }
}

TEST_F(BackgroundTasksTest, FailedRotationIsAWarningAndTheLoopGoesOn) {
  // The exception leaves through the awaited call, after the call was recorded, so two recorded
  // calls mean that the loop survived the first failure.
  rotation_->outcome = []() -> std::optional<std::string> { throw std::runtime_error("запись повреждена"); };
  auto client = make_client("single", "s-1", 3600, 0.005);
  common::LogCapture capture;
  start(*client);
  auto scenario = [&]() -> Awaitable<void> {
    co_await test::wait_until([&] { return rotation_->calls.size() >= 2; }, "two rotation calls");
    co_await client->stop();
  };
  run(scenario());
  EXPECT_EQ(client->connection_secret(), "s-1");
  const auto warnings = test::lines_at(capture, Level::WARNING);
  ASSERT_GE(warnings.size(), 2u);
  // The exception's own text follows the fixed prefix unchanged, with nothing else on the line.
  for (const auto& w : warnings) EXPECT_EQ(w, "Проактивная ротация connection_secret не удалась: запись повреждена");
  const auto infos = test::lines_at(capture, Level::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Задача ротации connection_secret остановлена"), infos.end());
}

}  // namespace
}  // namespace tavix::tunnel
