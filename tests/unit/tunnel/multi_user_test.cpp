// The tunnel client of a multi-user instance on the real user store: each user's
// requests under that user's 1C credentials, and changes made in the store (as the
// admin console makes them) taking effect at the user's next request.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/user_store_fixture.hpp"
#include "support/waits.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {
namespace {

using common::Json;
using test::json_answer;
using test::StandInRequest;

const std::string kInstance = "acme";

// A healthy 1C service that answers every RPC call with an empty result.
test::StandInAnswer service(const StandInRequest& r) {
  if (r.method == "GET") return json_answer(R"({"status": "ok"})");
  return json_answer(R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
}

class MultiUserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anna_ = store_->add_user("Анна", "anna", "пароль-1").user_id;
    boris_ = store_->add_user("Борис", "boris", "pw-2").user_id;
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, onec_.url("/base"), "multi");
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    client_ = std::make_shared<TunnelClient>(io_.get_executor(), std::move(args));
  }
  void TearDown() override { test::run_sync(io_, client_->stop()); }

  Json call(const std::string& user_id, int id) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    return test::run_sync(io_, client_->handle_request(request, user_id));
  }
  // Authorization headers of the RPC calls 1C received, in order.
  std::vector<std::string> rpc_auth() const {
    std::vector<std::string> out;
    for (const auto& r : onec_.requests()) {
      if (r.method == "POST") out.push_back(r.header("Authorization").value_or("<none>"));
    }
    return out;
  }
  static std::string basic(const std::string& user, const std::string& password) {
    return common::basic_authorization({user, password});
  }
  static Json not_found(int id, const std::string& user_id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32001}, {"message", "Пользователь не найден или недоступен: " + user_id.substr(0, 8) + "..."}}}};
  }

  test::ScopedConfigDir config_dir_;
  test::TempDir dir_;
  std::unique_ptr<users::UserStore> store_ = test::make_user_store(dir_.path(), kInstance);
  test::ScopedStoreProvider provider_{*store_};
  boost::asio::io_context io_;
  test::HttpStandIn onec_{service};
  std::shared_ptr<TunnelClient> client_;
  std::string anna_, boris_;
};

TEST_F(MultiUserStoreTest, EachUserRunsUnderOwnCredentials) {
  EXPECT_TRUE(call(anna_, 1).contains("result"));
  EXPECT_TRUE(call(boris_, 2).contains("result"));
  EXPECT_TRUE(call(anna_, 3).contains("result"));
  EXPECT_EQ(rpc_auth(), (std::vector<std::string>{basic("anna", "пароль-1"), basic("boris", "pw-2"),
                                                  basic("anna", "пароль-1")}));
  // The first request of a user stamped its use in the users file.
  const Json file = Json::parse(test::read_text(store_->config_file()));
  EXPECT_TRUE(file["users"][0]["last_used_at"].is_string());
  EXPECT_TRUE(file["users"][1]["last_used_at"].is_string());
}

TEST_F(MultiUserStoreTest, DisabledOrRemovedUserGetsNoClientAtTheNextRequest) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  ASSERT_TRUE(call(boris_, 2).contains("result"));
  store_->update_user(anna_, std::nullopt, std::nullopt, std::nullopt, false);
  store_->delete_user(boris_);
  EXPECT_EQ(call(anna_, 3), not_found(3, anna_));
  EXPECT_EQ(call(boris_, 4), not_found(4, boris_));
  EXPECT_EQ(rpc_auth().size(), 2u);
  EXPECT_TRUE(client_->user_clients().empty());

  // Enabled again: served again, under the stored credentials.
  store_->update_user(anna_, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(call(anna_, 5).contains("result"));
  EXPECT_EQ(rpc_auth().back(), basic("anna", "пароль-1"));
}

TEST_F(MultiUserStoreTest, ChangedCredentialsAreUsedFromTheNextRequest) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  store_->update_user(anna_, std::nullopt, std::nullopt, "новый-пароль");
  EXPECT_TRUE(call(anna_, 2).contains("result"));
  store_->update_user(anna_, std::nullopt, "anna.k");
  EXPECT_TRUE(call(anna_, 3).contains("result"));
  // Any change of the user (a display name too) counts: the client is built afresh.
  store_->update_user(anna_, "Анна К.");
  EXPECT_TRUE(call(anna_, 4).contains("result"));
  // Use alone (the last-used stamp) changes nothing: the client is kept.
  EXPECT_TRUE(call(anna_, 5).contains("result"));
  EXPECT_EQ(rpc_auth(), (std::vector<std::string>{basic("anna", "пароль-1"), basic("anna", "новый-пароль"),
                                                  basic("anna.k", "новый-пароль"), basic("anna.k", "новый-пароль"),
                                                  basic("anna.k", "новый-пароль")}));
  std::size_t health_checks = 0;
  for (const auto& r : onec_.requests()) health_checks += r.method == "GET";
  EXPECT_EQ(health_checks, 4u);  // one per change of the user
}

// Another process holds the credential database locked: a user whose client is cached is
// served from memory at once, while a user whose client must be built waits for the
// database off the event loop and then fails alone.
TEST_F(MultiUserStoreTest, LockedDatabaseHoldsUpOnlyTheUserWhoseClientIsBuilt) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_->credential_store().db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<std::string> finished;
  bool both_done = false;
  Json boris_answer, anna_answer;
  auto ask = [&](std::string user, int id, Json& answer) -> boost::asio::awaitable<void> {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    answer = co_await client_->handle_request(request, user);
    finished.push_back(user);
    both_done = finished.size() == 2;
  };
  boost::asio::co_spawn(io_, ask(boris_, 2, boris_answer), boost::asio::detached);
  boost::asio::co_spawn(io_, ask(anna_, 3, anna_answer), boost::asio::detached);
  test::run_until(io_, both_done);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(both_done) << "the two requests did not both end within " << test::kRunLimit << " s";

  EXPECT_EQ(finished, (std::vector<std::string>{anna_, boris_}));
  EXPECT_TRUE(anna_answer.contains("result")) << anna_answer.dump();
  EXPECT_EQ(boris_answer["error"]["code"], -32603) << boris_answer.dump();
  // With the lock gone the same user is served.
  EXPECT_TRUE(call(boris_, 4).contains("result"));
}

// A 1C service for console changes made while requests wait: a call whose params carry
// "hold" is answered after `hold_seconds` (or after the seconds "hold" gives), health
// checks are held while `hold_health` is set (those of one Authorization for the seconds
// `delay_health` gave it), and calls sent with a refused Authorization are answered 401.
// Each call carries a tag in its params, so what 1C received can be counted per request.
class ChangingOneC {
 public:
  double hold_seconds = 1.0;

  void refuse(const std::string& authorization) {
    std::lock_guard lock(mutex_);
    refused_.insert(authorization);
  }
  void hold_health(bool hold) {
    std::lock_guard lock(mutex_);
    hold_health_ = hold;
  }
  void delay_health(const std::string& authorization, double seconds) {
    std::lock_guard lock(mutex_);
    health_delays_[authorization] = seconds;
  }
  std::size_t health_checks() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "GET";
    return n;
  }
  std::string url() const { return server_.url("/base"); }
  // The Authorization of every call 1C received with `tag`, in order.
  std::vector<std::string> calls_tagged(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && Json::parse(r.body)["params"].value("tag", "") == tag) {
        out.push_back(r.header("Authorization").value_or("<none>"));
      }
    }
    return out;
  }

 private:
  test::StandInAnswer answer(const StandInRequest& r) {
    std::lock_guard lock(mutex_);
    if (refused_.contains(r.header("Authorization").value_or(""))) return json_answer(R"({"detail": "no"})", 401);
    if (r.method == "GET") {
      auto healthy = json_answer(R"({"status": "ok"})");
      if (hold_health_) healthy.delay = 60;
      if (const auto delay = health_delays_.find(r.header("Authorization").value_or("")); delay != health_delays_.end()) {
        healthy.delay = delay->second;
      }
      return healthy;
    }
    auto result = json_answer(R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
    const Json hold = Json::parse(r.body)["params"].value("hold", Json(false));
    if (hold.is_number()) {
      result.delay = hold.get<double>();
    } else if (hold.is_boolean() && hold.get<bool>()) {
      result.delay = hold_seconds;
    }
    return result;
  }

  std::mutex mutex_;
  std::set<std::string> refused_;
  bool hold_health_ = false;
  std::map<std::string, double> health_delays_;
  test::HttpStandIn server_{[this](const StandInRequest& r) { return answer(r); }};
};

// One user's share of 1C connections (4) is full of held calls and more of the user's
// requests wait for a connection when the console changes the user.
class ChangeWhileRequestsWaitTest : public ::testing::Test {
 protected:
  static constexpr int kHeld = 4;
  static constexpr int kWaiting = 3;

  std::shared_ptr<TunnelClient> make_client(double onec_timeout = 30.0) {
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, onec_.url(), "multi");
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    TunnelClientDeps deps;
    deps.max_onec_connections = 16;  // a quarter of it, 4, for each user
    deps.onec_timeout = onec_timeout;
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args), std::move(deps));
  }
  // Starts the request tagged `tag` of `user`; its answer lands in answers_[tag]. 1C holds
  // it when `hold` is true (for hold_seconds) or a number of seconds.
  common::Task ask(const std::shared_ptr<TunnelClient>& client, const std::string& user, const std::string& tag,
                   Json hold = false) {
    Json params = {{"tag", round_ + tag}};
    if (!hold.is_boolean() || hold.get<bool>()) params["hold"] = std::move(hold);
    Json request = {{"jsonrpc", "2.0"}, {"id", tag}, {"method", "tools/call"}, {"params", params}};
    return common::Task::spawn(io_.get_executor(), [](std::shared_ptr<TunnelClient> c, Json r, std::string u,
                                                     Json* out) -> common::Awaitable<void> {
      *out = co_await c->handle_request(std::move(r), u);
    }(client, std::move(request), user, &answers_[tag]));
  }
  // The user's client is built and its share is full: kHeld calls held at 1C, kWaiting
  // more ("w0"...) waiting for a connection. `change` runs `change_after` seconds after
  // they started; the test waits for every request. 1C holds the waiting ones as
  // `waiting_hold` says (see ask).
  void fill_share_then(const std::shared_ptr<TunnelClient>& client, const std::string& user,
                       const std::function<void()>& change, double change_after = 0.05,
                       const Json& waiting_hold = false) {
    test::run_sync(io_, [&]() -> common::Awaitable<void> {
      co_await ask(client, user, "warm").wait();
      std::vector<common::Task> held, waiting;
      for (int i = 0; i < kHeld; ++i) held.push_back(ask(client, user, "h" + std::to_string(i), true));
      co_await test::wait_until([&] { return held_at_1c() >= kHeld; }, "every held call reaching 1C");
      for (int i = 0; i < kWaiting; ++i) waiting.push_back(ask(client, user, "w" + std::to_string(i), waiting_hold));
      co_await common::sleep_for(change_after);  // they now wait for a connection
      change();
      for (auto& t : waiting) co_await t.wait();
      for (auto& t : held) co_await t.wait();
    }());
  }
  int held_at_1c() const {
    int n = 0;
    for (int i = 0; i < kHeld; ++i) n += static_cast<int>(at_1c("h" + std::to_string(i)).size());
    return n;
  }
  // The Authorization of each call 1C received for the request tagged `tag` in this round.
  std::vector<std::string> at_1c(const std::string& tag) const { return onec_.calls_tagged(round_ + tag); }
  // Starts a new round of requests: answers and tags of earlier rounds are left behind.
  void next_round(const std::string& name) {
    round_ = name + ":";
    answers_.clear();
  }
  static std::string basic(const std::string& user, const std::string& password) {
    return common::basic_authorization({user, password});
  }
  static bool timed_out(const Json& answer) {
    return answer.contains("error") && answer["error"]["code"] == -32603 &&
           answer["error"]["message"] == "Превышено время ожидания 1С";
  }

  test::ScopedConfigDir config_dir_;
  test::TempDir dir_;
  std::unique_ptr<users::UserStore> store_ = test::make_user_store(dir_.path(), kInstance);
  test::ScopedStoreProvider provider_{*store_};
  boost::asio::io_context io_;
  ChangingOneC onec_;
  std::map<std::string, Json> answers_;
  std::string round_;
};

TEST_F(ChangeWhileRequestsWaitTest, NewCredentialsReachTheRequestsAlreadyWaitingWithoutAFurtherRequest) {
  struct Case {
    std::string what;
    std::optional<std::string> login, password;
    std::string new_authorization;
  };
  const std::vector<Case> cases = {
      {"a new password", std::nullopt, "pw-2", basic("u0", "pw-2")},
      {"a new 1C login", "u1.new", std::nullopt, basic("u1.new", "pw-1")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    next_round(c.what);
    const std::string login = "u" + std::to_string(i);
    const std::string user = store_->add_user("U" + std::to_string(i), login, "pw-1").user_id;
    auto client = make_client();
    fill_share_then(client, user, [&] {
      // From now on 1C refuses the replaced credentials.
      onec_.refuse(basic(login, "pw-1"));
      ASSERT_TRUE(store_->update_user(user, std::nullopt, c.login, c.password));
    });
    for (const auto& [tag, answer] : answers_) EXPECT_TRUE(answer.contains("result")) << tag << " " << answer.dump();
    for (int w = 0; w < kWaiting; ++w) {
      EXPECT_EQ(at_1c("w" + std::to_string(w)), std::vector<std::string>{c.new_authorization}) << w;
    }
    for (int h = 0; h < kHeld; ++h) EXPECT_EQ(at_1c("h" + std::to_string(h)).size(), 1u) << h;
    test::run_sync(io_, client->stop());
  }
}

TEST_F(ChangeWhileRequestsWaitTest, AfterADisableOrADeleteTheWaitingRequestsAreRefusedWithoutReachingOneC) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"disabled", [&](const std::string& user) {
         ASSERT_TRUE(store_->update_user(user, std::nullopt, std::nullopt, std::nullopt, false));
       }},
      {"deleted", [&](const std::string& user) { ASSERT_TRUE(store_->delete_user(user)); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    next_round(cases[i].what);
    const std::string user = store_->add_user("U" + std::to_string(i), "u" + std::to_string(i), "pw-1").user_id;
    auto client = make_client();
    fill_share_then(client, user, [&] { cases[i].change(user); });
    for (int w = 0; w < kWaiting; ++w) {
      const std::string tag = "w" + std::to_string(w);
      EXPECT_EQ(answers_[tag]["error"]["code"], -32001) << answers_[tag].dump();
      EXPECT_TRUE(at_1c(tag).empty()) << tag;
    }
    // The calls already at 1C finish.
    for (int h = 0; h < kHeld; ++h) EXPECT_TRUE(answers_["h" + std::to_string(h)].contains("result"));
    test::run_sync(io_, client->stop());
  }
}

TEST_F(ChangeWhileRequestsWaitTest, ABuildStartedBeforeAChangeServesNoRequestOfTheNewRevision) {
  const std::string user = store_->add_user("Анна", "anna", "pw-1").user_id;
  auto client = make_client(/*onec_timeout=*/5.0);
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    // The first change, and a request that starts building the client for it.
    store_->update_user(user, std::nullopt, std::nullopt, "pw-2");
    onec_.refuse(basic("anna", "pw-1"));
    onec_.hold_health(true);
    auto first = ask(client, user, "first");
    co_await test::wait_until([&] { return onec_.health_checks() >= 1; }, "the first health check reaching 1C");
    // The second change while that build is under way, and a request that arrives after it.
    onec_.refuse(basic("anna", "pw-2"));
    onec_.hold_health(false);
    store_->update_user(user, std::nullopt, std::nullopt, "pw-3");
    auto second = ask(client, user, "second");
    co_await first.wait();
    co_await second.wait();
  }());
  for (const auto& [tag, answer] : answers_) EXPECT_TRUE(answer.contains("result")) << tag << " " << answer.dump();
  EXPECT_EQ(at_1c("first"), std::vector<std::string>{basic("anna", "pw-3")});
  EXPECT_EQ(at_1c("second"), std::vector<std::string>{basic("anna", "pw-3")});
  test::run_sync(io_, client->stop());
}

// A console change gives up a build under the old credentials at once, though no further
// request of the user comes: the request waiting for that build does not wait for 1C to
// answer its check, which 1C holds far beyond the request's deadline.
TEST_F(ChangeWhileRequestsWaitTest, AChangeGivesUpAnOutdatedBuildWithoutAFurtherRequest) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    bool served;  // through a client of the new password; else refused without reaching 1C
  };
  const std::vector<Case> cases = {
      {"a new password",
       [&](const std::string& user) { ASSERT_TRUE(store_->update_user(user, std::nullopt, std::nullopt, "pw-2")); },
       true},
      {"disabled",
       [&](const std::string& user) {
         ASSERT_TRUE(store_->update_user(user, std::nullopt, std::nullopt, std::nullopt, false));
       },
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    next_round(c.what);
    const std::string login = "b" + std::to_string(i);
    const std::string user = store_->add_user("B" + std::to_string(i), login, "pw-1").user_id;
    onec_.delay_health(basic(login, "pw-1"), 60);
    auto client = make_client(/*onec_timeout=*/3.0);
    const auto checks = onec_.health_checks();
    test::run_sync(io_, [&]() -> common::Awaitable<void> {
      auto first = ask(client, user, "first");
      // The check is at 1C.
      co_await test::wait_until([&] { return onec_.health_checks() != checks; }, "the next health check reaching 1C");
      c.change(user);
      co_await first.wait();
    }());
    const Json& answer = answers_["first"];
    if (c.served) {
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(at_1c("first"), std::vector<std::string>{basic(login, "pw-2")});
    } else {
      EXPECT_EQ(answer["error"]["code"], -32001) << answer.dump();
      EXPECT_TRUE(at_1c("first").empty());
    }
    test::run_sync(io_, client->stop());
  }
}

// A request moved to a new client late in its life has only what remains of the deadline
// it got at its arrival, for the wait for the new client's build and for the call through
// it. Each request has 2.5 s; the held calls are answered after 1.5 s, so the waiting ones
// still wait for a connection when the password changes 1 s after they started. 1C then
// answers the new client's check, or the moved call, 1.5 s later: about 3 s after the
// request started, past its deadline but within one renewed at the move.
TEST_F(ChangeWhileRequestsWaitTest, ARequestMovedLateKeepsOnlyWhatRemainsOfItsDeadline) {
  struct Case {
    std::string what;
    double check_delay;  // seconds 1C takes to answer the new client's check
    Json call_hold;      // how 1C holds each moved call (see ask)
    bool sent;           // whether the moved calls reach 1C (before their deadline)
  };
  const std::vector<Case> cases = {
      {"the new client's check outlasts the deadline", 1.5, false, false},
      {"the call through the new client outlasts the deadline", 0, 1.5, true},
  };
  onec_.hold_seconds = 1.5;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    next_round(c.what);
    const std::string login = "m" + std::to_string(i);
    const std::string user = store_->add_user("M" + std::to_string(i), login, "pw-1").user_id;
    onec_.delay_health(basic(login, "pw-2"), c.check_delay);
    auto client = make_client(/*onec_timeout=*/2.5);
    fill_share_then(
        client, user, [&] { ASSERT_TRUE(store_->update_user(user, std::nullopt, std::nullopt, "pw-2")); },
        /*change_after=*/1.0, c.call_hold);
    for (int w = 0; w < kWaiting; ++w) {
      const std::string tag = "w" + std::to_string(w);
      EXPECT_TRUE(timed_out(answers_[tag])) << answers_[tag].dump();
      EXPECT_EQ(at_1c(tag), c.sent ? std::vector<std::string>{basic(login, "pw-2")} : std::vector<std::string>{})
          << tag;
    }
    test::run_sync(io_, client->stop());
  }
}

TEST_F(ChangeWhileRequestsWaitTest, ARequestMovedToANewClientKeepsItsDeadlineAndIsNeverSentAfterIt) {
  const std::string user = store_->add_user("Анна", "anna", "pw-1").user_id;
  onec_.hold_seconds = 60;  // 1C keeps hanging: the held calls end by their own deadline
  auto client = make_client(/*onec_timeout=*/1.0);
  fill_share_then(client, user, [&] {
    onec_.hold_health(true);  // the new client's check hangs too
    ASSERT_TRUE(store_->update_user(user, std::nullopt, std::nullopt, "pw-2"));
  });
  for (int h = 0; h < kHeld; ++h) EXPECT_TRUE(timed_out(answers_["h" + std::to_string(h)])) << h;
  for (int w = 0; w < kWaiting; ++w) {
    const std::string tag = "w" + std::to_string(w);
    EXPECT_TRUE(timed_out(answers_[tag])) << answers_[tag].dump();
    EXPECT_TRUE(at_1c(tag).empty()) << tag;
  }
  test::run_sync(io_, client->stop());
}

}  // namespace
}  // namespace tavix::tunnel
