// The tunnel client's dial-failure memory, its decision to ask the control service for
// a fresh relay pool, the outcomes of that call, and how a new pool is applied and stored.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "settings/activation.hpp"
#include "settings/control_service.hpp"
#include "settings/encrypted_config.hpp"
#include "settings/pool_cache.hpp"
#include "support/http_stand_in.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {
namespace {

namespace fs = std::filesystem;
using common::Awaitable;
using common::Json;
using common::Level;

const std::string kInstance = "acme";
const std::string kActivation = "https://api.tavix.example/tunnel";
// A to D are four distinct relay URLs. Tests compare them as plain strings, and a refresh that
// brings C or D is therefore easy to tell from a pool that stayed at A and B.
const std::string A = "wss://a.relay.example/ws/tunnel";
const std::string B = "wss://b.relay.example/ws/tunnel";
const std::string C = "wss://c.relay.example/ws/tunnel";
const std::string D = "wss://d.relay.example/ws/tunnel";

// Builds one pool entry. The weight is a Json and not an int so that a caller can pass nullptr to
// get an entry without the member: entry(A) carries weight 1, entry(A, nullptr) carries no weight
// at all.
Json entry(const std::string& url, Json weight = 1, const std::string& kind = "primary") {
  Json e = Json::object();
  e["url"] = url;
  e["kind"] = kind;
  if (!weight.is_null()) e["weight"] = std::move(weight);
  return e;
}

// What the stand-in control service does at each /tunnel-list call, and what it was asked.
struct ListScript {
  enum class Kind { answer, nothing, unauthorized, rate_limited };
  // One scripted outcome. `body` is read for an answer and `retry_after_s` for a rate limit; the
  // other kinds ignore both.
  struct Step {
    Kind kind = Kind::nothing;
    Json body;
    std::int64_t retry_after_s = 0;
  };
  // Taken from the front, one step per call, so a test must queue a step before the refresh that
  // uses it. A step left over would be served to the next client of the same test.
  std::deque<Step> steps;
  // Pairs the activation URL with the failed URLs, in the order the client passed them.
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;

  // Wraps the pool as the service does, in an object with a `tunnel_pool` member. An empty array
  // here is still an answer, unlike nothing(), which yields no value; the client is expected to
  // treat the two differently.
  void answer(Json pool) { steps.push_back({Kind::answer, Json{{"tunnel_pool", std::move(pool)}}, 0}); }
  void nothing() { steps.push_back({Kind::nothing, {}, 0}); }
  void unauthorized() { steps.push_back({Kind::unauthorized, {}, 0}); }
  void rate_limited(std::int64_t s) { steps.push_back({Kind::rate_limited, {}, s}); }
};

// Plays the next step of the script in place of the network call. The parameters are taken by
// value because a coroutine keeps its own copies of them, so neither the script nor the strings
// depend on the caller's variables staying alive.
Awaitable<std::optional<Json>> scripted_fetch(std::shared_ptr<ListScript> script, std::string activation_url,
                                              std::vector<std::string> failed_urls) {
  // Recorded before the script is consulted, so even a call that no step was queued for shows up
  // in `calls`.
  script->calls.emplace_back(std::move(activation_url), std::move(failed_urls));
  if (script->steps.empty()) throw std::logic_error("unexpected /tunnel-list call");
  // Copied out first: pop_front destroys the element that a reference would point to.
  ListScript::Step step = script->steps.front();
  script->steps.pop_front();
  switch (step.kind) {
    case ListScript::Kind::unauthorized: throw settings::TunnelListUnauthorized();
    case ListScript::Kind::rate_limited: throw settings::TunnelListRateLimited(step.retry_after_s);
    case ListScript::Kind::nothing: co_return std::nullopt;
    case ListScript::Kind::answer: co_return step.body;
  }
  // Each Kind above has already thrown or returned; this return covers the path where the switch
  // matches no case.
  co_return std::nullopt;
}

// Holds what the clients of one test share: the clock, the random source, the failure marks and
// the script. The counts of dial failures and empty answers live in each client instead, so a test
// that makes several clients starts each with fresh counts but with the marks the earlier ones
// left.
class PoolRefreshTest : public ::testing::Test {
 protected:
  // Gives the encrypted store a fixed machine identity from a file in a temporary directory. The
  // second path is not created and the network card lookup returns nothing, so the result does not
  // hang on the host that runs the tests.
  common::MachineIdSources machine_sources() {
    test::write_text(machine_dir_ / "machine-id", "pool-refresh-fixture-machine\n");
    common::MachineIdSources s;
    s.etc_machine_id = machine_dir_ / "machine-id";
    s.dbus_machine_id = machine_dir_ / "absent";
    s.node_number = [] { return std::optional<std::uint64_t>(); };
    return s;
  }

  // The client gets pointers to rng_ and failures_, so it must not be used after the fixture is
  // gone. The activation URL is a parameter because an empty one is a case of its own: such a
  // client must not ask for a pool.
  std::shared_ptr<TunnelClient> make_client(Pool pool, std::string activation_url = kActivation) {
    TunnelClientDeps deps;
    deps.clock = clock_.clock();
    deps.rng = &rng_;
    deps.failures = &failures_;
    // The lambda is no coroutine itself: it moves its arguments straight into scripted_fetch,
    // whose frame then owns them together with a share of the script.
    deps.control.fetch_tunnel_list = [script = script_](std::string url, std::vector<std::string> failed) {
      return scripted_fetch(script, std::move(url), std::move(failed));
    };
    // Fails loudly if a pool refresh should ever touch the connection secret. There is no
    // co_return here, so the exception leaves at the call and not at the await.
    deps.control.rotate_connection_secret_and_persist = [](std::string, std::string)
        -> Awaitable<std::optional<std::string>> { throw std::logic_error("no rotation expected"); };
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, "http://localhost:8080/base");
    args.tunnel_url = "wss://fallback.relay.example/ws/tunnel";
    args.pool = std::move(pool);
    args.activation_url = std::move(activation_url);
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args), std::move(deps));
  }

  // A counted dial failure as the connection loop reports it: mark, then record.
  void fail(TunnelClient& client, const std::string& url) {
    // Two memories are fed here. The mark in failures_ runs out after a minute and says whether a
    // URL is worth trying; the client's record counts failures and lists the distinct URLs. The
    // decision to ask for a pool needs both.
    failures_.mark_failed(url);
    client._record_dial_failure(url);
  }
  // Runs one refresh to its end without asking _should_call_tunnel_list first, so a test can also
  // drive calls that the client itself would hold back.
  void refresh(TunnelClient& client) { test::run_sync(io_, client._refresh_pool_via_tunnel_list()); }
  // Seconds until the next call is allowed on the manual clock; zero or negative once the pause is
  // over.
  double pause_left(const TunnelClient& client) const {
    return client.dial_failure_memory().next_tunnel_list_allowed_at - clock_.now;
  }

  static settings::ActivationData plain_record(Json pool) {
    settings::ActivationData record("relay-token-1", "conn-1", "Магазин «Юг»", kActivation);
    record.instance_id = kInstance;
    record.erp_type = "8dot3bukh";
    record.connection_secret = "secret-1";
    record.tunnel_pool = std::move(pool);
    return record;
  }
  // Goes through the plain form and then adds a member, so that a save which rebuilt the record
  // from ActivationData would lose it and be noticed.
  static Json encrypted_record(Json pool) {
    Json record = plain_record(std::move(pool)).to_dict();
    record["keep_warm"] = true;  // a member the plain record form does not know
    return record;
  }
  fs::path plain_file() const { return settings::get_config_file(kInstance); }
  fs::path enc_file() const { return settings::_enc_config_path(kInstance); }
  fs::path cache_file() const { return settings::get_pool_cache_file(kInstance); }

  // The order of these members matters. machine_ is initialised by machine_sources(), which writes
  // into machine_dir_, and failures_ takes clock_ and rng_; each must be declared after what it
  // uses.
  test::ScopedConfigDir config_dir_;
  test::TempDir machine_dir_;
  settings::ScopedMachineIdSources machine_{machine_sources()};
  // Time moves when a test sets `now`, so pauses of an hour are checked without waiting.
  common::ManualClock clock_;
  // A fixed seed makes the drawn pauses repeat from run to run.
  std::mt19937_64 rng_{20261217};
  FailureMemory failures_{clock_.clock(), rng_};
  boost::asio::io_context io_;
  std::shared_ptr<ListScript> script_ = std::make_shared<ListScript>();
};

// ---- dial-failure memory ----

TEST_F(PoolRefreshTest, FailureMemoryCountsEveryFailureAndKeepsFiveDistinctUrls) {
  struct Case {
    std::vector<std::string> failures;
    std::int64_t count;
    std::vector<std::string> remembered;
  };
  // The count and the list part ways on purpose: six different URLs count 6 but push out u1, the
  // oldest, to keep five. An empty URL is counted and not remembered, so {"", A, ""} gives a count
  // of 3 and the list {A}.
  const std::vector<Case> cases = {
      {{A, A, A}, 3, {A}},
      {{A, B, A}, 3, {A, B}},
      {{"u1", "u2", "u3", "u4", "u5", "u6"}, 6, {"u2", "u3", "u4", "u5", "u6"}},
      // A URL already remembered keeps its place, so it is the first to go.
      {{"u1", "u2", "u3", "u4", "u5", "u1", "u6"}, 7, {"u2", "u3", "u4", "u5", "u6"}},
      {{"", A, ""}, 3, {A}},
      {{""}, 1, {}},
  };
  for (const auto& c : cases) {
    auto client = make_client({entry(A), entry(B)});
    // Records without marking, because the marks play no part in what is checked here.
    for (const auto& url : c.failures) client->_record_dial_failure(url);
    EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, c.count) << ::testing::PrintToString(c.failures);
    EXPECT_EQ(client->dial_failure_memory().last_failed_urls, c.remembered) << ::testing::PrintToString(c.failures);
  }
}

TEST_F(PoolRefreshTest, SuccessfulOpenForgetsFailuresAndEmptyAnswers) {
  auto client = make_client({entry(A), entry(B)});
  fail(*client, A);
  fail(*client, B);
  // An empty list raises the empty-answer count to 1 and sets a pause, which gives the successful
  // open below something to reset and something to leave alone.
  script_->answer(Json::array());
  refresh(*client);
  ASSERT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, 1);
  const double pause_until = client->dial_failure_memory().next_tunnel_list_allowed_at;
  ASSERT_GT(pause_until, clock_.now);

  client->_record_dial_success();
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 0);
  EXPECT_TRUE(client->dial_failure_memory().last_failed_urls.empty());
  EXPECT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, 0);
  // A successful open clears the counts but must not shorten a pause; otherwise a link that opens
  // and drops could ask the service again at once.
  EXPECT_EQ(client->dial_failure_memory().next_tunnel_list_allowed_at, pause_until);
  EXPECT_TRUE(failures_.has_mark(A));  // the pick's failure marks are not the client's to clear
}

// ---- when to call /tunnel-list ----

TEST_F(PoolRefreshTest, OneDistinctUrlNeverCalls) {
  auto client = make_client({entry(A), entry(B)});
  // B is marked but not recorded as a dial failure. Every URL of the pool is thus marked from the
  // first failure of A on, and what still blocks the call is that the client has seen just one
  // distinct URL fail.
  failures_.mark_failed(B);
  for (int i = 0; i < 3; ++i) {
    fail(*client, A);
    EXPECT_FALSE(client->_should_call_tunnel_list()) << "after failure " << i + 1;
  }
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 3);
}

TEST_F(PoolRefreshTest, TwoDistinctMarkedUrlsCallRightAfterTheSecond) {
  auto client = make_client({entry(A), entry(B)});
  fail(*client, A);
  EXPECT_FALSE(client->_should_call_tunnel_list());
  // Half a minute later A's mark still holds, so the failure of B leaves no untried URL in the
  // pool.
  clock_.now += 30;
  fail(*client, B);
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, FailuresMoreThanSixtySecondsApartDoNotExhaustThePool) {
  auto client = make_client({entry(A), entry(B)});
  fail(*client, A);
  clock_.now += 61;  // A's mark has run out: A is worth trying again
  fail(*client, B);
  EXPECT_FALSE(client->_should_call_tunnel_list());
  // The client has listed both A and B since the previous failure; what was lacking is a live mark
  // on A, and this failure renews it.
  fail(*client, A);
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, UnmarkedUrlInPoolBlocksTheCall) {
  auto client = make_client({entry(A), entry(B), entry(C)});
  for (int i = 0; i < 6; ++i) {
    // Alternates A, B, A, B, so two distinct URLs have failed from the second round on and C alone
    // decides.
    fail(*client, i % 2 ? B : A);
    EXPECT_FALSE(client->_should_call_tunnel_list()) << "after failure " << i + 1;
  }
  // Marking is enough: C need not be among the client's own recorded failures.
  failures_.mark_failed(C);  // only C stood in the way
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, EmptyPoolOrEmptyActivationUrlNeverCalls) {
  auto without_pool = make_client({});
  auto without_service = make_client({entry(A), entry(B)}, "");
  // The clients share the marks but count for themselves, so each must reach 4. Failures are still
  // counted where no call can follow from them.
  for (const auto& client : {without_pool, without_service}) {
    for (int i = 0; i < 4; ++i) {
      fail(*client, i % 2 ? B : A);
      EXPECT_FALSE(client->_should_call_tunnel_list());
    }
    EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 4);
  }
  EXPECT_TRUE(script_->calls.empty());
}

// ---- outcomes of /tunnel-list ----

TEST_F(PoolRefreshTest, UnauthorizedPausesOneHourAcrossSuccessfulOpens) {
  const double t0 = clock_.now;
  const Pool pool = {entry(A), entry(B)};
  auto client = make_client(pool);
  fail(*client, A);
  fail(*client, B);
  ASSERT_TRUE(client->_should_call_tunnel_list());
  script_->unauthorized();
  common::LogCapture capture;
  refresh(*client);

  ASSERT_EQ(script_->calls.size(), 1u);
  EXPECT_EQ(script_->calls[0].first, kActivation);
  // The failed URLs go to the service oldest first, as the client remembers them.
  EXPECT_EQ(script_->calls[0].second, (std::vector<std::string>{A, B}));
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Pool исчерпан (2 distinct URLs failed). Запрос /tunnel-list к Activation..."});
  EXPECT_EQ(test::lines_at(capture, Level::ERROR), std::vector<std::string>{"/tunnel-list unauthorized; пауза 1ч"});
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 2);
  EXPECT_EQ(client->dial_failure_memory().last_failed_urls, (std::vector<std::string>{A, B}));
  // A refusal is not an empty answer and must not push the client towards the longer pause for
  // repeated empty lists.
  EXPECT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, 0);
  EXPECT_EQ(client->pool(), pool);
  EXPECT_FALSE(client->_should_call_tunnel_list());

  // A connection that opens and fails again does not get past the pause.
  clock_.now = t0 + 3599;
  client->_record_dial_success();
  // The marks from t0 ran out long ago. Failing both URLs afresh leaves the pause as the one thing
  // that can hold the call back.
  fail(*client, A);
  fail(*client, B);
  EXPECT_FALSE(client->_should_call_tunnel_list());
  // The limit is inclusive: at 3599 s the call is refused, at exactly 3600 s it is allowed.
  clock_.now = t0 + 3600;
  fail(*client, A);
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, RateLimitPausesForTheLargerOfItsDelayAndThirtySeconds) {
  struct Case {
    std::int64_t retry_after_s;
    double pause;
  };
  // Thirty seconds is a floor: a delay of 10 or 0 still pauses for 30, while 120 is taken as it
  // is.
  for (const Case c : {Case{10, 30}, Case{0, 30}, Case{30, 30}, Case{120, 120}}) {
    SCOPED_TRACE(c.retry_after_s);
    const double t0 = clock_.now;
    auto client = make_client({entry(A), entry(B)});
    fail(*client, A);
    fail(*client, B);
    script_->rate_limited(c.retry_after_s);
    common::LogCapture capture;
    refresh(*client);
    // The log line gives the delay the service asked for, not the pause applied: for 10 it says
    // 10s though the client waits 30.
    EXPECT_EQ(test::lines_at(capture, Level::WARNING),
              std::vector<std::string>{"/tunnel-list rate-limited; retry in " + std::to_string(c.retry_after_s) + "s"});
    EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 2);
    EXPECT_EQ(client->dial_failure_memory().last_failed_urls, (std::vector<std::string>{A, B}));
    EXPECT_DOUBLE_EQ(pause_left(*client), c.pause);

    // A successful open in between resets the counters and keeps the pause.
    clock_.now = t0 + c.pause - 1;
    client->_record_dial_success();
    EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 0);
    fail(*client, A);
    fail(*client, B);
    EXPECT_FALSE(client->_should_call_tunnel_list());
    // No new failure is needed: the marks set one second earlier still hold, so the end of the
    // pause alone allows the call.
    clock_.now = t0 + c.pause;
    EXPECT_TRUE(client->_should_call_tunnel_list());
    // Lets the marks and the pause run out, so the next case does not start from what this one
    // left in the shared failures_.
    clock_.now += 1000;
  }
}

TEST_F(PoolRefreshTest, NoAnswerKeepsCountersAndSetsNoPause) {
  const Pool pool = {entry(A), entry(B)};
  auto client = make_client(pool);
  fail(*client, A);
  fail(*client, B);
  script_->nothing();
  common::LogCapture capture;
  refresh(*client);
  EXPECT_EQ(test::lines_at(capture, Level::WARNING),
            std::vector<std::string>{"/tunnel-list call failed; using cached pool"});
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 2);
  EXPECT_EQ(client->dial_failure_memory().last_failed_urls, (std::vector<std::string>{A, B}));
  // Zero means no pause has been set; the client may ask again as soon as its other conditions
  // hold.
  EXPECT_EQ(client->dial_failure_memory().next_tunnel_list_allowed_at, 0.0);
  EXPECT_EQ(client->pool(), pool);
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, EmptyAnswersPauseWithJitterAndLongerFromTheTwentyFirst) {
  const Pool pool = {entry(A), entry(B)};
  auto client = make_client(pool);
  fail(*client, A);
  fail(*client, B);
  const std::string prefix_of = "/tunnel-list returned empty (attempt ";

  // The pause the line reports, in whole seconds, next to the pause actually set.
  auto check_line = [&](const std::vector<std::string>& warnings, int attempt, double pause) {
    // An ASSERT ends just this lambda, not the test, so the loop goes on with the next attempt
    // after a failure here.
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head = prefix_of + std::to_string(attempt) + "); next call in ";
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    ASSERT_EQ(warnings[0].rfind(head, 0), 0u) << warnings[0];
    std::string seconds = warnings[0].substr(head.size());
    ASSERT_FALSE(seconds.empty());
    ASSERT_EQ(seconds.back(), 's') << warnings[0];
    seconds.pop_back();
    // Checked before stod, which would otherwise accept a fraction or stop quietly at a stray
    // character.
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << warnings[0];
    // Half a second is the most that rounding to the nearest second can add: a pause of 95.4 may
    // be logged as 95, but 95.7 cut down to 95 would fail.
    EXPECT_LE(std::abs(std::stod(seconds) - pause), 0.5) << warnings[0];
  };

  std::vector<double> pauses;
  // Attempts 1 to 20 must fall in 72 to 108 s, which is 90 s give or take a fifth; attempt 21 in
  // 240 to 360 s, which is 300 s with the same spread.
  for (int attempt = 1; attempt <= 21; ++attempt) {
    SCOPED_TRACE(attempt);
    script_->answer(Json::array());
    common::LogCapture capture;
    refresh(*client);
    const double pause = pause_left(*client);
    if (attempt <= 20) {
      EXPECT_GE(pause, 72.0);
      EXPECT_LE(pause, 108.0);
      // The longer pause of attempt 21 is left out, since it would make the spread checked below
      // large even if nothing were drawn.
      pauses.push_back(pause);
    } else {
      EXPECT_GE(pause, 240.0);
      EXPECT_LE(pause, 360.0);
    }
    check_line(test::lines_at(capture, Level::WARNING), attempt, pause);
    EXPECT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, attempt);
    EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 2);
    EXPECT_EQ(client->dial_failure_memory().last_failed_urls, (std::vector<std::string>{A, B}));
    EXPECT_EQ(client->pool(), pool);
    EXPECT_FALSE(client->_should_call_tunnel_list());
    // Moves to the end of this pause, so the next one is measured from its own start.
    clock_.now += pause;
  }
  // The pause is drawn, not fixed.
  EXPECT_GT(*std::max_element(pauses.begin(), pauses.end()) - *std::min_element(pauses.begin(), pauses.end()), 1.0);

  // The open resets the run of empty answers, so the next one is logged as attempt 1 and gets the
  // short range again instead of the long one.
  client->_record_dial_success();
  fail(*client, A);
  fail(*client, B);
  script_->answer(Json::array());
  common::LogCapture capture;
  refresh(*client);
  const double pause = pause_left(*client);
  EXPECT_GE(pause, 72.0);
  EXPECT_LE(pause, 108.0);
  check_line(test::lines_at(capture, Level::WARNING), 1, pause);
}

TEST_F(PoolRefreshTest, NonEmptyAnswerReplacesPoolResetsCountersAndClearsPause) {
  auto client = make_client({entry(A), entry(B)});
  fail(*client, A);
  fail(*client, B);
  // Sets a pause first, so that the full answer below has one to clear.
  script_->answer(Json::array());
  refresh(*client);
  ASSERT_GT(pause_left(*client), 0.0);

  const Json fresh = Json::array({entry(C), entry(D, 3, "reserve")});
  script_->answer(fresh);
  common::LogCapture capture;
  refresh(*client);
  EXPECT_EQ(Json(client->pool()), fresh);
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 0);
  EXPECT_TRUE(client->dial_failure_memory().last_failed_urls.empty());
  EXPECT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, 0);
  // Unlike a successful open, a full answer does lift the pause.
  EXPECT_EQ(client->dial_failure_memory().next_tunnel_list_allowed_at, 0.0);
  const auto infos = test::lines_at(capture, Level::INFO);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "Pool обновлён через /tunnel-list (2 туннелей)");
  // The pool was new, but no record is stored: the cache got it, nothing else was said.
  EXPECT_EQ(settings::load_tunnel_pool_cache(kInstance), fresh);
  EXPECT_TRUE(test::lines_at(capture, Level::ERROR).empty());

  // The next call needs two new counted failures on two distinct URLs.
  fail(*client, C);
  EXPECT_FALSE(client->_should_call_tunnel_list());
  fail(*client, D);
  EXPECT_TRUE(client->_should_call_tunnel_list());
}

TEST_F(PoolRefreshTest, NonEmptyAnswerWithTheSameEntriesWritesNothingButStillResets) {
  const Pool pool = {entry(A), entry(B)};
  settings::save_config(plain_record(Json(pool)), kInstance);
  const std::string plain_before = test::read_text(plain_file());
  auto client = make_client(pool);
  fail(*client, A);
  fail(*client, B);
  // The same two entries in the other order. The pool must stay as it was, in its old order,
  // because order does not count as a change.
  script_->answer(Json::array({entry(B), entry(A)}));
  common::LogCapture capture;
  refresh(*client);
  EXPECT_EQ(client->pool(), pool);
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 0);
  EXPECT_TRUE(client->dial_failure_memory().last_failed_urls.empty());
  EXPECT_EQ(client->dial_failure_memory().next_tunnel_list_allowed_at, 0.0);
  // The refresh reports success even when the pool is the same. The line about saving to the
  // config is missing from this exact list, which shows that nothing was written.
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            (std::vector<std::string>{"Pool исчерпан (2 distinct URLs failed). Запрос /tunnel-list к Activation...",
                                      "Pool обновлён через /tunnel-list (2 туннелей)"}));
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
  EXPECT_FALSE(fs::exists(cache_file()));
}

// ---- applying a pool ----

TEST_F(PoolRefreshTest, ApplyDecidesChangeBySortedUrlKindWeightTriples) {
  struct Case {
    const char* name;
    Json current;
    Json offered;
    bool changed;
  };
  Json a_with_extras = entry(A);
  a_with_extras["region"] = "eu";
  // Entries are compared as sorted lists, not as sets: one A against two is a change. Weight 0 is
  // a real value and differs from 1, whereas a missing weight equals 1.
  const std::vector<Case> cases = {
      {"same order", Json::array({entry(A), entry(B)}), Json::array({entry(A), entry(B)}), false},
      {"other order", Json::array({entry(A), entry(B)}), Json::array({entry(B), entry(A)}), false},
      {"other members do not count", Json::array({a_with_extras}), Json::array({entry(A)}), false},
      {"absent weight is 1", Json::array({entry(A, 1)}), Json::array({entry(A, nullptr)}), false},
      {"both empty", Json::array(), Json::array(), false},
      {"weight 0 to 1", Json::array({entry(A, 0)}), Json::array({entry(A, 1)}), true},
      {"weight 2 to 3", Json::array({entry(A, 2)}), Json::array({entry(A, 3)}), true},
      {"kind", Json::array({entry(A, 1, "primary")}), Json::array({entry(A, 1, "reserve")}), true},
      {"url", Json::array({entry(A)}), Json::array({entry(C)}), true},
      {"repeated entry", Json::array({entry(A)}), Json::array({entry(A), entry(A)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored record starts with the current pool, so a write that should not happen would show
    // in the file.
    settings::save_config(plain_record(c.current), kInstance);
    const std::string plain_before = test::read_text(plain_file());
    std::error_code ignored;
    // An earlier case may have written the cache, and its absence is checked below. The error_code
    // overload keeps a failed removal from throwing.
    fs::remove(cache_file(), ignored);
    auto client = make_client(Pool(c.current.begin(), c.current.end()));
    common::LogCapture capture;
    const bool written = client->_apply_pool_refresh(c.offered);
    EXPECT_EQ(written, c.changed);
    if (c.changed) {
      EXPECT_EQ(Json(client->pool()), c.offered);
      EXPECT_EQ(settings::load_saved_config(kInstance)->tunnel_pool, c.offered);
      EXPECT_EQ(test::lines_at(capture, Level::INFO),
                std::vector<std::string>{"Pool обновлён (" + std::to_string(c.offered.size()) +
                                         " туннелей), сохранён в config"});
    } else {
      EXPECT_EQ(Json(client->pool()), c.current);  // the old entries, extra members and all
      EXPECT_EQ(test::read_text(plain_file()), plain_before);
      EXPECT_FALSE(fs::exists(cache_file()));
      EXPECT_TRUE(capture.messages("tunnel_client").empty());
    }
  }
}

TEST_F(PoolRefreshTest, ApplyWithNothingChangesNothing) {
  const Pool pool = {entry(A)};
  settings::save_config(plain_record(Json(pool)), kInstance);
  const std::string plain_before = test::read_text(plain_file());
  auto client = make_client(pool);
  common::LogCapture capture;
  // No value means there is nothing to apply, which is not the same as an empty list: that one
  // empties the pool.
  EXPECT_FALSE(client->_apply_pool_refresh(std::nullopt));
  EXPECT_EQ(client->pool(), pool);
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PoolRefreshTest, EmptyListEmptiesPoolKeepsCacheAndStoresEmptyList) {
  settings::save_config(plain_record(Json::array({entry(A), entry(B)})), kInstance);
  auto client = make_client({entry(A), entry(B)});
  // A real change first, so that a cache file holding A and C exists before the empty list
  // arrives.
  ASSERT_TRUE(client->_apply_pool_refresh(Json::array({entry(A), entry(C)})));
  const std::string cache_before = test::read_text(cache_file());

  common::LogCapture capture;
  EXPECT_TRUE(client->_apply_pool_refresh(Json::array()));
  EXPECT_TRUE(client->pool().empty());
  // The cache keeps the last pool that had entries, though both the client and the stored record
  // now hold an empty one.
  EXPECT_EQ(test::read_text(cache_file()), cache_before);
  EXPECT_EQ(settings::load_saved_config(kInstance)->tunnel_pool, Json::array());
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Pool обновлён (0 туннелей), сохранён в config"});
}

TEST_F(PoolRefreshTest, WithoutStoredRecordPoolIsReplacedAndCachedSilently) {
  auto client = make_client({entry(A)});
  const Json fresh = Json::array({entry(B), entry(C, 2, "reserve")});
  common::LogCapture capture;
  // False although the pool is replaced: the result tells whether a stored record was updated, not
  // whether the pool changed.
  EXPECT_FALSE(client->_apply_pool_refresh(fresh));
  EXPECT_EQ(Json(client->pool()), fresh);
  EXPECT_EQ(common::parse_json(test::read_text(cache_file())), (Json{{"tunnel_pool", fresh}}));
  EXPECT_FALSE(fs::exists(plain_file()));
  EXPECT_FALSE(fs::exists(enc_file()));
  EXPECT_TRUE(capture.messages("tunnel_client").empty());
}

TEST_F(PoolRefreshTest, PlainRecordGetsTheNewPoolAndKeepsEverythingElse) {
  const auto record = plain_record(Json::array({entry(A)}));
  settings::save_config(record, kInstance);
  auto client = make_client({entry(A)});
  const Json fresh = Json::array({entry(B), entry(C)});
  common::LogCapture capture;
  EXPECT_TRUE(client->_apply_pool_refresh(fresh));
  // Starting from the whole record makes a loss or change of any other member show up in the
  // comparison.
  Json expected = record.to_dict();
  expected["tunnel_pool"] = fresh;
  EXPECT_EQ(common::parse_json(test::read_text(plain_file())), expected);
  EXPECT_FALSE(fs::exists(enc_file()));
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Pool обновлён (2 туннелей), сохранён в config"});
}

TEST_F(PoolRefreshTest, EncryptedRecordGetsTheNewPoolAndThePlainFileIsLeftAlone) {
  const Json stored = encrypted_record(Json::array({entry(A)}));
  settings::save_encrypted_config(stored, kInstance);
  // Both kinds of record exist for the instance and both hold the old pool. The encrypted one must
  // take the update, so the plain text is compared byte for byte afterwards.
  settings::save_config(plain_record(Json::array({entry(A)})), kInstance);
  const std::string plain_before = test::read_text(plain_file());
  auto client = make_client({entry(A)});
  const Json fresh = Json::array({entry(B), entry(C), entry(D)});
  common::LogCapture capture;
  EXPECT_TRUE(client->_apply_pool_refresh(fresh));
  Json expected = stored;
  expected["tunnel_pool"] = fresh;
  const auto loaded = settings::load_encrypted_config(kInstance);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->dump(), expected.dump());  // member order kept
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Pool обновлён (3 туннелей), сохранён в encrypted config"});
}

TEST_F(PoolRefreshTest, FailedEncryptedSaveLogsOneErrorAndKeepsTheNewPool) {
  // The record is written under a machine id from the network card; after the load the
  // machine stops offering one, so the save of the updated record fails.
  const auto flaky = test::machine_id_lost_after_first_lookup(machine_dir_.path());
  {
    // The steady source is in force for this save alone; the block closes before the flaky one is
    // installed for the load and the save under test.
    const auto steady = test::machine_id_from_network_card(machine_dir_.path());
    settings::ScopedMachineIdSources scoped(steady);
    settings::save_encrypted_config(encrypted_record(Json::array({entry(A)})), kInstance);
  }
  // A plain record is there as well, to show that a failed encrypted save does not fall back to
  // writing the plain file.
  settings::save_config(plain_record(Json::array({entry(A)})), kInstance);
  const std::string enc_before = test::read_text(enc_file());
  const std::string plain_before = test::read_text(plain_file());

  settings::ScopedMachineIdSources scoped(flaky);
  auto client = make_client({entry(A)});
  const Json fresh = Json::array({entry(B), entry(C)});
  common::LogCapture capture;
  EXPECT_FALSE(client->_apply_pool_refresh(fresh));
  const auto errors = capture.messages("", Level::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  // Just the start is compared, since the rest of the line carries the cause of the failure.
  EXPECT_EQ(errors[0].rfind("Не удалось сохранить обновлённый pool: ", 0), 0u) << errors[0];
  EXPECT_TRUE(test::lines_at(capture, Level::INFO).empty());
  EXPECT_EQ(test::read_text(enc_file()), enc_before);
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
  EXPECT_EQ(Json(client->pool()), fresh);
  // A failed save costs the stored record its update and nothing more: the client goes on with the
  // new pool and the cache holds it too.
  EXPECT_EQ(settings::load_tunnel_pool_cache(kInstance), fresh);
}

}  // namespace
}  // namespace tavix::tunnel
