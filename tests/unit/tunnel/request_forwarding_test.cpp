// The road of a relayed request through the tunnel client to an in-process 1C stand-in:
// the answer's id, what 1C receives, the error categories the relay sees, the audit
// record, the per-user clients of multi mode, the start-up check and the health answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "onec/onec_client.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/waits.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {
namespace {

using common::Json;
using common::Level;
using test::HttpStandIn;
using test::json_answer;
using test::StandInAnswer;
using test::StandInRequest;

const std::string kInstance = "acme";
// sha256 of the canonical JSON texts "{}", "null" and {"a": 1}, computed outside the program.
const std::string kHashEmptyObject = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
const std::string kHashNull = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";
const std::string kHashA1 = "f9d86028c6e0d64e225186f96acb69338b2c59764df79162107f5c4bb34d1310";
const std::string U1 = "0123456789abcdef0123456789abcdef";
const std::string U2 = "fedcba9876543210fedcba9876543210";

bool is_health(const StandInRequest& r) { return r.method == "GET" && r.target.ends_with("/health"); }
bool is_rpc(const StandInRequest& r) { return r.method == "POST" && r.target.ends_with("/rpc"); }

// A healthy 1C service whose RPC answer echoes the method and params it received.
StandInAnswer echo_service(const StandInRequest& r) {
  if (is_health(r)) return json_answer(R"({"status": "ok"})");
  if (is_rpc(r)) {
    const Json body = Json::parse(r.body);
    Json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"method", body["method"]}, {"params", body["params"]}}}};
    return json_answer(answer.dump());
  }
  return json_answer("{}", 404);
}

std::string basic(const std::string& user, const std::string& password) {
  return common::basic_authorization({user, password});
}

// One relayed request whose answer lands in `out`.
common::Awaitable<void> forward_into(std::shared_ptr<TunnelClient> client, Json request, Json user_id, Json* out) {
  *out = co_await client->handle_request(std::move(request), std::move(user_id));
}

Json error_answer(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The users of a multi-user instance as the tunnel sees them.
class FakeUserStore : public users::UserStore {
 public:
  struct User {
    std::string login;
    std::string password;
    bool active = true;
    bool undecryptable = false;
  };
  std::map<std::string, User> users;
  Json stats = Json{{"instance_id", kInstance}, {"total_users", 4}, {"active_users", 3}, {"inactive_users", 1},
                    {"config_file", "/x/users.json"}, {"credential_store", "/x/credentials.db"}};
  int get_credentials_calls = 0;
  std::function<void()> on_get_credentials;
  std::function<void()> on_active_revision;  // the tunnel looks at a revision (on the event loop)

  std::vector<std::string> get_user_ids(bool only_active) override {
    std::vector<std::string> ids;
    for (const auto& [id, user] : users) {
      if (user.active || !only_active) ids.push_back(id);
    }
    return ids;
  }
  std::optional<users::RevisedCredentials> get_revised_credentials(const std::string& user_id) override {
    ++get_credentials_calls;
    if (on_get_credentials) on_get_credentials();
    auto found = lookup(user_id);
    if (!found) return std::nullopt;
    return users::RevisedCredentials{found->first, found->second, *revision_of(user_id)};
  }
  // Changes whenever the user's login, password or decryptability changes, as the real
  // store's revision changes with every update.
  std::optional<std::uint64_t> active_revision(const std::string& user_id) override {
    if (on_active_revision) on_active_revision();
    return revision_of(user_id);
  }
  Json get_stats() override { return stats; }

 private:
  std::optional<std::uint64_t> revision_of(const std::string& user_id) const {
    auto it = users.find(user_id);
    if (it == users.end() || !it->second.active) return std::nullopt;
    return std::hash<std::string>{}(it->second.login + '\n' + it->second.password +
                                    (it->second.undecryptable ? "!" : ""));
  }
  std::optional<std::pair<std::string, std::string>> lookup(const std::string& user_id) {
    auto it = users.find(user_id);
    if (it == users.end() || !it->second.active) return std::nullopt;
    if (it->second.undecryptable) throw std::runtime_error("Decryption failed - wrong key or corrupted data");
    return std::make_pair(it->second.login, it->second.password);
  }
};

// Makes the process hand out `store` (or the error of `failure`) as every instance's user store.
class ScopedUserStore {
 public:
  explicit ScopedUserStore(FakeUserStore& store, std::vector<std::string>* asked = nullptr) {
    saved_ = users::set_user_store_provider([&store, asked](const std::string& id) -> users::UserStore& {
      if (asked) asked->push_back(id);
      return store;
    });
  }
  explicit ScopedUserStore(std::string failure) {
    saved_ = users::set_user_store_provider([failure](const std::string&) -> users::UserStore& {
      throw std::runtime_error(failure);
    });
  }
  ~ScopedUserStore() { users::set_user_store_provider(std::move(saved_)); }

 private:
  users::UserStoreProvider saved_;
};

class RequestForwardingTest : public ::testing::Test {
 protected:
  std::shared_ptr<TunnelClient> make_client(const std::string& mode, const std::string& onec_url,
                                            const std::function<void(TunnelClientDeps&)>& tweak = {}) {
    TunnelClientDeps deps;
    if (tweak) tweak(deps);
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, onec_url, mode);
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args), std::move(deps));
  }
  Json call(TunnelClient& client, Json request, Json user_id = nullptr) {
    return test::run_sync(io_, client.handle_request(std::move(request), std::move(user_id)));
  }
  bool connect(TunnelClient& client) { return test::run_sync(io_, client.connect_to_1c()); }
  Json health(TunnelClient& client) { return test::run_sync(io_, client.handle_health_check()); }

  static std::vector<Json> audit_records(const TunnelClient& client) {
    std::vector<Json> records;
    const std::string text = test::read_text(client.audit_log().log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      records.push_back(Json::parse(text.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return records;
  }
  std::vector<StandInRequest> requests_where(bool (*pred)(const StandInRequest&)) const {
    std::vector<StandInRequest> out;
    for (auto& r : onec_.requests()) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  }

  test::ScopedConfigDir config_dir_;
  boost::asio::io_context io_;
  HttpStandIn onec_{echo_service};
};

// ---- the request and its answer ----

TEST_F(RequestForwardingTest, AnswerEchoesTheIdOrOneWhenAbsent) {
  auto client = make_client("single", onec_.url("/base"));
  ASSERT_TRUE(connect(*client));
  struct Case {
    Json request;
    Json id;
  };
  const std::vector<Case> cases = {
      {Json{{"jsonrpc", "2.0"}, {"method", "tools/list"}}, 1},
      {Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "tools/list"}}, nullptr},
      {Json{{"id", "req-7"}, {"method", "tools/list"}}, "req-7"},
      {Json{{"id", 42}, {"method", "tools/list"}}, 42},
  };
  for (const auto& c : cases) {
    const Json answer = call(*client, c.request);
    const Json expected = {{"jsonrpc", "2.0"}, {"id", c.id}, {"result", {{"method", "tools/list"}, {"params", Json::object()}}}};
    EXPECT_EQ(answer.dump(), expected.dump()) << c.request.dump();
  }
}

TEST_F(RequestForwardingTest, MethodAndParamsReachOneCAndTheAuditAsTaken) {
  auto client = make_client("single", onec_.url("/base"));
  ASSERT_TRUE(connect(*client));
  struct Case {
    Json request;
    Json user_id;
    std::string sent_method;
    Json sent_params;
    std::string audited_tool;
    std::string audited_hash;
    Json audited_user;
  };
  const std::vector<Case> cases = {
      {Json{{"id", 1}}, nullptr, "", Json::object(), "", kHashEmptyObject, nullptr},
      {Json{{"id", 2}, {"method", "tools/call"}, {"params", nullptr}}, nullptr, "tools/call", Json::object(),
       "tools/call", kHashNull, nullptr},
      {Json{{"id", 3}, {"method", "tools/call"}, {"params", {{"a", 1}}}, {"extra", true}}, "op-1", "tools/call",
       Json{{"a", 1}}, "tools/call", kHashA1, "op-1"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    common::LogCapture capture;
    const Json answer = call(*client, c.request, c.user_id);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto rpcs = requests_where(is_rpc);
    ASSERT_EQ(rpcs.size(), ++n);
    const Json sent = Json::parse(rpcs.back().body);
    EXPECT_EQ(sent["method"], c.sent_method);
    EXPECT_EQ(sent["params"], c.sent_params);
    // Single mode runs every request under the settings' credentials, whatever the user id.
    EXPECT_EQ(rpcs.back().header("Authorization"), basic("ivan", "secret"));

    const auto records = audit_records(*client);
    ASSERT_EQ(records.size(), n);
    EXPECT_EQ(records.back()["tool"], c.audited_tool);
    EXPECT_EQ(records.back()["args_hash"], c.audited_hash);
    EXPECT_EQ(records.back()["user_id"], c.audited_user);
    EXPECT_EQ(records.back()["success"], true);
    EXPECT_EQ(records.back()["error"], nullptr);
    const std::string who = c.user_id.is_null() ? "single" : c.user_id.get<std::string>();
    EXPECT_EQ(test::lines_at(capture, Level::DEBUG).front(),
              "Получен запрос: method=" + c.sent_method + ", user_id=" + who + "...");
  }
  EXPECT_EQ(client->audit_log().entry_count(), 3);
}

TEST_F(RequestForwardingTest, MethodThatIsNoTextReachesOneCAsTheSameJsonValue) {
  auto client = make_client("single", onec_.url("/base"));
  ASSERT_TRUE(connect(*client));
  const std::vector<Json> methods = {5, nullptr, true, 1.5, Json{{"a", 1}}, Json::array({"x", 2}), "tools/list"};
  std::size_t n = 0;
  for (const auto& method : methods) {
    SCOPED_TRACE(method.dump());
    const Json answer = call(*client, Json{{"id", 1}, {"method", method}});
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto rpcs = requests_where(is_rpc);
    ASSERT_EQ(rpcs.size(), ++n);
    EXPECT_NE(rpcs.back().body.find("\"method\":" + common::json_compact(method) + ","), std::string::npos)
        << rpcs.back().body;
    EXPECT_EQ(Json::parse(rpcs.back().body)["method"], method);
  }
}

TEST_F(RequestForwardingTest, RequestThatIsNoObjectThrowsBeforeAnythingIsSent) {
  auto client = make_client("single", onec_.url("/base"));
  ASSERT_TRUE(connect(*client));
  EXPECT_ANY_THROW(call(*client, Json::array({1, 2})));
  EXPECT_TRUE(requests_where(is_rpc).empty());
  EXPECT_EQ(client->audit_log().entry_count(), 0);
}

// ---- failed calls: the category goes to the relay, the full text to the log ----

TEST_F(RequestForwardingTest, FailedCallsAnswerOnlyTheirCategory) {
  struct Case {
    const char* name;
    std::function<StandInAnswer()> rpc;  // empty: 1C cannot be reached at `unreachable`
    std::string category;
    std::string marker;  // a piece of the full error text
    std::string unreachable = {};  // the 1C URL (without a path) when `rpc` is empty
  };
  // Nothing listens at the first; a full accept queue holds every connect and a silent peer
  // the TLS handshake: those end by the request's deadline, a time-out of the request that
  // says nothing about whether 1C can be reached.
  const test::ClosedPort closed;
  const std::string refusing = "http://" + closed.address();
  test::FullListener full;
  test::SilentListener silent;
  auto status = [](int code) {
    return [code] {
      StandInAnswer a;
      a.status = code;
      a.body = "{}";
      return a;
    };
  };
  auto rpc_error = [](int code, std::string message) {
    return [code, message] {
      return json_answer(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", message}}}}.dump());
    };
  };
  const std::vector<Case> cases = {
      {"401", status(401), "Ошибка аутентификации 1С", "401 Unauthorized"},
      {"404", status(404), "Метод не найден в 1С", "404 Not Found"},
      {"500", status(500), "Внутренняя ошибка 1С", "500 Internal Server Error"},
      {"503", status(503), "Ошибка выполнения запроса", "503 Service Unavailable"},
      {"json-rpc not found", rpc_error(-32601, "Method not found"), "Метод не найден в 1С",
       "JSON-RPC ошибка -32601: Method not found"},
      {"json-rpc auth in capitals", rpc_error(-32000, "ОШИБКА АУТЕНТИФИКАЦИИ ПОЛЬЗОВАТЕЛЯ"),
       "Ошибка аутентификации 1С", "ОШИБКА АУТЕНТИФИКАЦИИ ПОЛЬЗОВАТЕЛЯ"},
      {"read time-out",
       [] {
         StandInAnswer a = json_answer("{}");
         a.delay = 10.0;
         return a;
       },
       "Превышено время ожидания 1С", "timeout"},
      {"refused", {}, "Нет подключения к 1С", "refused", refusing},
      {"connect cut by the deadline", {}, "Превышено время ожидания 1С", "timeout",
       "http://127.0.0.1:" + std::to_string(full.port())},
      {"TLS handshake cut by the deadline", {}, "Превышено время ожидания 1С", "timeout",
       "https://127.0.0.1:" + std::to_string(silent.port())},
  };
  // A publication path holding "connect" and "500" must not decide the category.
  for (const std::string path : {"/base", "/connect500/"}) {
    for (const auto& c : cases) {
      if (!c.rpc && path != "/base") continue;
      SCOPED_TRACE(std::string(c.name) + " at " + path);
      const auto rpc = c.rpc;
      onec_.set_handler([rpc](const StandInRequest& r) { return is_rpc(r) ? rpc() : echo_service(r); });
      const std::string url = c.rpc ? onec_.url(path) : c.unreachable + path;
      auto client = make_client("single", url, [](TunnelClientDeps& d) { d.onec_timeout = 0.3; });
      const bool connected = connect(*client);
      EXPECT_EQ(connected, static_cast<bool>(c.rpc));

      common::LogCapture capture;
      const Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"a", 1}}}};
      const Json answer = call(*client, request, "op-1");
      EXPECT_EQ(answer.dump(), error_answer(7, -32603, c.category).dump());

      const auto errors = test::lines_at(capture, Level::ERROR);
      ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      const std::string head = "Ошибка выполнения tools/call: ";
      ASSERT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
      const std::string full_text = errors[0].substr(head.size());
      EXPECT_NE(full_text.find(c.marker), std::string::npos) << full_text;
      EXPECT_NE(full_text, c.category);
      EXPECT_EQ(answer.dump().find(c.marker), std::string::npos);

      const auto records = audit_records(*client);
      ASSERT_FALSE(records.empty());
      const Json& record = records.back();
      EXPECT_EQ(record["tool"], "tools/call");
      EXPECT_EQ(record["user_id"], "op-1");
      EXPECT_EQ(record["args_hash"], kHashA1);
      EXPECT_EQ(record["success"], false);
      EXPECT_EQ(record["error"], c.category);
    }
  }
}

// ---- multi mode ----

class MultiUserTest : public RequestForwardingTest {
 protected:
  void SetUp() override {
    store_.users[U1] = {"petrov", "pw-1"};
    store_.users[U2] = {"sidorova", "pw-2"};
  }
  Json request(int id) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"a", 1}}}}; }
  std::shared_ptr<TunnelClient> multi_client(const std::function<void(TunnelClientDeps&)>& tweak = {}) {
    auto client = make_client("multi", onec_.url("/base"), tweak);
    EXPECT_TRUE(connect(*client));
    return client;
  }

  FakeUserStore store_;
  std::vector<std::string> asked_;
  ScopedUserStore scoped_{store_, &asked_};
};

TEST_F(MultiUserTest, RequestWithoutUserIdIsInvalidParamsAndNotAudited) {
  auto client = multi_client();
  for (const Json& user_id : {Json(nullptr), Json("")}) {
    common::LogCapture capture;
    const Json answer = call(*client, request(5), user_id);
    EXPECT_EQ(answer.dump(), error_answer(5, -32602, "user_id обязателен в multi-user режиме").dump());
    EXPECT_EQ(test::lines_at(capture, Level::DEBUG),
              std::vector<std::string>{"Получен запрос: method=tools/call, user_id=single..."});
    EXPECT_TRUE(capture.messages("tunnel_client", Level::INFO).empty());
  }
  EXPECT_EQ(client->audit_log().entry_count(), 0);
  EXPECT_EQ(test::read_text(client->audit_log().log_path()), "");
  EXPECT_EQ(onec_.request_count(), 0u);
  EXPECT_EQ(store_.get_credentials_calls, 0);
}

TEST_F(MultiUserTest, UnknownOrInactiveUserIsNotFoundAndNotAudited) {
  store_.users["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"] = {"x", "y", /*active=*/false};
  auto client = multi_client();
  struct Case {
    std::string user_id;
    std::string shown;
  };
  for (const Case& c : {Case{"u1", "u1..."}, Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaa..."},
                        Case{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "bbbbbbbb..."}}) {
    common::LogCapture capture;
    const Json answer = call(*client, request(9), c.user_id);
    EXPECT_EQ(answer.dump(), error_answer(9, -32001, "Пользователь не найден или недоступен: " + c.shown).dump());
    EXPECT_EQ(test::lines_at(capture, Level::WARNING), std::vector<std::string>{"Пользователь не найден: " + c.shown});
  }
  EXPECT_EQ(client->audit_log().entry_count(), 0);
  EXPECT_EQ(onec_.request_count(), 0u);
  EXPECT_EQ(asked_, std::vector<std::string>{kInstance});  // fetched once, for the settings' instance
}

TEST_F(MultiUserTest, SecondRequestOfAUserReusesItsCheckedClient) {
  auto client = multi_client();
  common::LogCapture capture;
  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  EXPECT_TRUE(call(*client, request(2), U1).contains("result"));
  EXPECT_EQ(requests_where(is_health).size(), 1u);
  const auto rpcs = requests_where(is_rpc);
  ASSERT_EQ(rpcs.size(), 2u);
  for (const auto& r : rpcs) EXPECT_EQ(r.header("Authorization"), basic("petrov", "pw-1"));
  EXPECT_EQ(store_.get_credentials_calls, 1);
  EXPECT_EQ(test::lines_at(capture, Level::INFO), std::vector<std::string>{"Создан клиент 1С для пользователя: 01234567..."});

  // Another user gets a client of their own.
  EXPECT_TRUE(call(*client, request(3), U2).contains("result"));
  EXPECT_EQ(requests_where(is_rpc).back().header("Authorization"), basic("sidorova", "pw-2"));
  EXPECT_EQ(client->user_clients().size(), 2u);

  const auto records = audit_records(*client);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["user_id"], U1);
  EXPECT_EQ(records[2]["user_id"], U2);
}

TEST_F(MultiUserTest, DisabledUserLosesTheCachedClientAtTheNextRequest) {
  auto client = multi_client();
  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  store_.users[U1].active = false;
  common::LogCapture capture;
  const Json answer = call(*client, request(2), U1);
  EXPECT_EQ(answer.dump(), error_answer(2, -32001, "Пользователь не найден или недоступен: 01234567...").dump());
  EXPECT_EQ(test::lines_at(capture, Level::WARNING), std::vector<std::string>{"Пользователь не найден: 01234567..."});
  EXPECT_EQ(requests_where(is_rpc).size(), 1u);
  EXPECT_EQ(client->audit_log().entry_count(), 1);
  EXPECT_TRUE(client->user_clients().empty());

  // Enabled again: a fresh client is built and checked.
  store_.users[U1].active = true;
  EXPECT_TRUE(call(*client, request(3), U1).contains("result"));
  EXPECT_EQ(requests_where(is_health).size(), 2u);
}

TEST_F(MultiUserTest, ChangedPasswordBuildsANewClient) {
  auto client = multi_client();
  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  store_.users[U1].password = "pw-new";
  EXPECT_TRUE(call(*client, request(2), U1).contains("result"));
  const auto health = requests_where(is_health);
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[1].header("Authorization"), basic("petrov", "pw-new"));
  EXPECT_EQ(requests_where(is_rpc).back().header("Authorization"), basic("petrov", "pw-new"));
  EXPECT_EQ(client->user_clients().size(), 1u);
  EXPECT_EQ(client->audit_log().entry_count(), 2);
}

TEST_F(MultiUserTest, FailedFirstHealthCheckIsNotFoundAndNotCached) {
  auto health_seen = std::make_shared<std::atomic<int>>(0);
  onec_.set_handler([health_seen](const StandInRequest& r) {
    if (is_health(r) && ++*health_seen == 1) return json_answer("{}", 503);
    return echo_service(r);
  });
  auto client = multi_client();
  common::LogCapture capture;
  const Json answer = call(*client, request(4), U1);
  EXPECT_EQ(answer.dump(), error_answer(4, -32001, "Пользователь не найден или недоступен: 01234567...").dump());
  const auto errors = test::lines_at(capture, Level::ERROR);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Ошибка подключения к 1С для пользователя 01234567...: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("503"), std::string::npos);
  EXPECT_TRUE(client->user_clients().empty());
  EXPECT_EQ(client->audit_log().entry_count(), 0);

  EXPECT_TRUE(call(*client, request(5), U1).contains("result"));
  EXPECT_EQ(requests_where(is_health).size(), 2u);
  EXPECT_EQ(store_.get_credentials_calls, 2);
  EXPECT_EQ(client->user_clients().size(), 1u);
}

TEST_F(MultiUserTest, UndecryptablePasswordIsAnAuditedFailureEveryTime) {
  store_.users[U1].undecryptable = true;
  auto client = multi_client();
  for (int id : {1, 2}) {
    common::LogCapture capture;
    const Json answer = call(*client, request(id), U1);
    EXPECT_EQ(answer.dump(), error_answer(id, -32603, "Ошибка выполнения запроса").dump());
    EXPECT_EQ(test::lines_at(capture, Level::ERROR),
              std::vector<std::string>{"Ошибка выполнения tools/call: Decryption failed - wrong key or corrupted data"});
  }
  EXPECT_EQ(store_.get_credentials_calls, 2);
  EXPECT_TRUE(client->user_clients().empty());
  EXPECT_EQ(onec_.request_count(), 0u);
  const auto records = audit_records(*client);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["error"], "Ошибка выполнения запроса");
    EXPECT_EQ(record["user_id"], U1);
  }
}

TEST_F(MultiUserTest, LatencyCountsFetchingTheClientInWholeMilliseconds) {
  common::ManualClock clock;
  store_.on_get_credentials = [&clock] { clock.now += 0.0129; };
  auto client = multi_client([&clock](TunnelClientDeps& d) { d.clock = clock.clock(); });
  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  const auto records = audit_records(*client);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["latency_ms"], 12);  // 12.9 ms, truncated
}

TEST_F(MultiUserTest, ConcurrentFirstRequestsOfOneUserBothGetAnswered) {
  // The second request arrives while the first builds the client: it waits for that build.
  auto health_seen = std::make_shared<std::atomic<int>>(0);
  auto rpc_seen = std::make_shared<std::atomic<int>>(0);
  onec_.set_handler([health_seen, rpc_seen](const StandInRequest& r) {
    StandInAnswer answer = echo_service(r);
    if (is_health(r) && ++*health_seen == 2) answer.delay = 0.3;
    if (is_rpc(r) && ++*rpc_seen == 1) answer.delay = 1.0;
    return answer;
  });
  auto client = multi_client();
  Json first, second;
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto one = common::Task::spawn(ex, forward_into(client, request(1), U1, &first));
    auto two = common::Task::spawn(ex, forward_into(client, request(2), U1, &second));
    co_await one.wait();
    co_await two.wait();
  }());
  EXPECT_TRUE(first.contains("result")) << first.dump();
  EXPECT_TRUE(second.contains("result")) << second.dump();
  EXPECT_EQ(client->user_clients().size(), 1u);
  // One client was built and checked, and both calls went through it.
  EXPECT_EQ(health_seen->load(), 1);
  EXPECT_EQ(store_.get_credentials_calls, 1);
  EXPECT_EQ(rpc_seen->load(), 2);
}

TEST_F(MultiUserTest, ChangedPasswordDoesNotCutACallStillRunningOnTheOldClient) {
  auto rpc_seen = std::make_shared<std::atomic<int>>(0);
  onec_.set_handler([rpc_seen](const StandInRequest& r) {
    StandInAnswer answer = echo_service(r);
    if (is_rpc(r) && ++*rpc_seen == 1) answer.delay = 1.0;
    return answer;
  });
  auto client = multi_client();
  Json first, second;
  auto scenario = [&]() -> common::Awaitable<void> {
    auto running = common::Task::spawn(co_await boost::asio::this_coro::executor,
                                       forward_into(client, request(1), U1, &first));
    co_await test::wait_until([&] { return rpc_seen->load() >= 1; }, "the RPC call reaching 1C");
    store_.users[U1].password = "pw-new";
    second = co_await client->handle_request(request(2), U1);
    co_await running.wait();
  };
  test::run_sync(io_, scenario());
  EXPECT_TRUE(first.contains("result")) << first.dump();
  EXPECT_TRUE(second.contains("result")) << second.dump();
  const auto rpcs = requests_where(is_rpc);
  ASSERT_EQ(rpcs.size(), 2u);
  EXPECT_EQ(rpcs[0].header("Authorization"), basic("petrov", "pw-1"));
  EXPECT_EQ(rpcs[1].header("Authorization"), basic("petrov", "pw-new"));
  // The old client's connection is closed once its call has ended.
  EXPECT_TRUE(onec_.wait_until([&] { return onec_.connections_closed() >= 1; }, 5.0));
}

// A change can reach a build after 1C has answered its check, too late for the change's
// cancel to stop it. This store announces no change at all, so the build's own look at the
// user's revision once the check is answered is all that keeps the old client out.
TEST_F(MultiUserTest, ClientCheckedWhileItsUserChangedIsNeverCached) {
  auto changed = std::make_shared<std::atomic<bool>>(false);
  onec_.set_handler([changed](const StandInRequest& r) {
    // The check of the old credentials is answered only once the password has changed.
    if (is_health(r) && r.header("Authorization") == basic("petrov", "pw-1")) {
      for (int i = 0; i < 10000 && !changed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return echo_service(r);
  });
  auto client = multi_client();
  // The passwords of the cached clients whenever the tunnel looks at the user's revision.
  std::vector<std::string> cached;
  store_.on_active_revision = [&] {
    for (const auto& entry : client->user_clients()) cached.push_back(entry.second->auth()->password);
  };
  common::LogCapture capture;
  Json answer;
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    auto running = common::Task::spawn(co_await boost::asio::this_coro::executor,
                                       forward_into(client, request(1), U1, &answer));
    co_await test::wait_until([&] { return !requests_where(is_health).empty(); }, "the health check reaching 1C");
    store_.users[U1].password = "pw-new";
    changed->store(true);
    co_await running.wait();
  }());
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  const auto checks = requests_where(is_health);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].header("Authorization"), basic("petrov", "pw-1"));
  EXPECT_EQ(checks[1].header("Authorization"), basic("petrov", "pw-new"));
  const auto rpcs = requests_where(is_rpc);
  ASSERT_EQ(rpcs.size(), 1u);
  EXPECT_EQ(rpcs[0].header("Authorization"), basic("petrov", "pw-new"));
  // Only the client of the new password was created and cached; the old one was closed.
  store_.on_active_revision = nullptr;
  EXPECT_EQ(std::count(cached.begin(), cached.end(), "pw-1"), 0) << ::testing::PrintToString(cached);
  EXPECT_EQ(test::lines_at(capture, Level::INFO), std::vector<std::string>{"Создан клиент 1С для пользователя: 01234567..."});
  ASSERT_EQ(client->user_clients().size(), 1u);
  EXPECT_EQ(client->user_clients()[0].second->auth(), (common::BasicAuth{"petrov", "pw-new"}));
}

// Relays `count` requests of `user` (ids from `first_id`) at once; each answer lands in
// `answers` (whose earlier items stay where they are) and its user in `finished`, in the
// order the answers came.
common::Awaitable<void> burst(std::shared_ptr<TunnelClient> client, const std::string& user, int first_id, int count,
                              std::deque<Json>* answers, std::vector<std::string>* finished,
                              std::vector<common::Task>* tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t base = answers->size();
  answers->resize(base + static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Json* out = &(*answers)[base + static_cast<std::size_t>(i)];
    Json request = {{"jsonrpc", "2.0"}, {"id", first_id + i}, {"method", "tools/call"}, {"params", {{"a", 1}}}};
    tasks->push_back(common::Task::spawn(
        ex, [](std::shared_ptr<TunnelClient> c, Json r, std::string u, Json* o,
               std::vector<std::string>* f) -> common::Awaitable<void> {
          *o = co_await c->handle_request(std::move(r), u);
          f->push_back(u);
        }(client, std::move(request), user, out, finished)));
  }
}

bool answered_or_timed_out(const Json& answer) {
  if (answer.contains("result")) return true;
  return answer.contains("error") && answer["error"]["code"] == -32603 &&
         answer["error"]["message"] == "Превышено время ожидания 1С";
}

TEST_F(MultiUserTest, OneUsersHungOneCLeavesConnectionsForTheOthers) {
  // Sixteen connections in all; every call of the first user hangs for a while.
  std::vector<std::string> others;
  for (int i = 0; i < 8; ++i) {
    const std::string id = std::string(31, 'a') + static_cast<char>('0' + i);
    store_.users[id] = {"user" + std::to_string(i), "pw"};
    others.push_back(id);
  }
  onec_.set_handler([](const StandInRequest& r) {
    StandInAnswer answer = echo_service(r);
    if (is_rpc(r) && r.header("Authorization") == basic("petrov", "pw-1")) answer.delay = 2.0;
    return answer;
  });
  auto client = multi_client([](TunnelClientDeps& d) {
    d.max_onec_connections = 16;
    d.onec_timeout = 3.0;
  });
  std::deque<Json> hung_answers, other_answers;
  std::vector<std::string> finished;
  std::vector<common::Task> tasks;
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    co_await burst(client, U1, 1, 24, &hung_answers, &finished, &tasks);
    // The hung user's calls have reached 1C (or wait for a connection) before the others ask.
    co_await test::wait_until([&] { return requests_where(is_rpc).size() >= 4; }, "4 RPC calls reaching 1C");
    for (std::size_t i = 0; i < others.size(); ++i) {
      co_await burst(client, others[i], 100 + static_cast<int>(i), 1, &other_answers, &finished, &tasks);
    }
    for (auto& t : tasks) co_await t.wait();
  }());
  for (const auto& answer : other_answers) EXPECT_TRUE(answer.contains("result")) << answer.dump();
  // Every other user was answered before the hung user's first call came back.
  ASSERT_EQ(finished.size(), 32u);
  const auto first_hung = std::find(finished.begin(), finished.end(), U1) - finished.begin();
  EXPECT_EQ(first_hung, 8) << ::testing::PrintToString(finished);
  // After the hang every request has its answer or the time-out text.
  int answered = 0;
  for (const auto& answer : hung_answers) {
    EXPECT_TRUE(answered_or_timed_out(answer)) << answer.dump();
    answered += answer.contains("result") ? 1 : 0;
  }
  EXPECT_GE(answered, 4);
}

TEST_F(MultiUserTest, BurstOfFirstRequestsOfOneUserBuildsOneClientAndAnswersAll) {
  onec_.set_handler([](const StandInRequest& r) {
    StandInAnswer answer = echo_service(r);
    if (is_health(r)) answer.delay = 0.2;  // the build is slow: the burst arrives meanwhile
    return answer;
  });
  auto client = multi_client([](TunnelClientDeps& d) { d.max_onec_connections = 8; });
  common::LogCapture capture;
  std::deque<Json> answers;
  std::vector<std::string> finished;
  std::vector<common::Task> tasks;
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    co_await burst(client, U1, 1, 40, &answers, &finished, &tasks);
    for (auto& t : tasks) co_await t.wait();
  }());
  for (const auto& answer : answers) EXPECT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(test::lines_at(capture, Level::INFO), std::vector<std::string>{"Создан клиент 1С для пользователя: 01234567..."});
  EXPECT_EQ(requests_where(is_health).size(), 1u);
  EXPECT_EQ(store_.get_credentials_calls, 1);
  EXPECT_EQ(requests_where(is_rpc).size(), 40u);
}

TEST_F(MultiUserTest, RequestWaitingOnAReplacedClientIsAnsweredThroughTheNewOne) {
  // Four connections for the user, all held by slow calls; one more request waits for one
  // of them when the password changes and a new request replaces the client.
  onec_.set_handler([](const StandInRequest& r) {
    StandInAnswer answer = echo_service(r);
    if (is_rpc(r) && Json::parse(r.body)["params"].value("slow", false)) answer.delay = 1.0;
    return answer;
  });
  auto client = multi_client([](TunnelClientDeps& d) {
    d.max_onec_connections = 4;
    d.onec_timeout = 3.0;
  });
  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  Json waiting, replacing;
  std::vector<Json> slow(4);
  test::run_sync(io_, [&]() -> common::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<common::Task> tasks;
    for (int i = 0; i < 4; ++i) {
      Json r = {{"id", 10 + i}, {"method", "tools/call"}, {"params", {{"slow", true}}}};
      tasks.push_back(common::Task::spawn(ex, forward_into(client, std::move(r), U1, &slow[i])));
    }
    co_await test::wait_until([&] { return requests_where(is_rpc).size() >= 5; }, "5 RPC calls reaching 1C");
    tasks.push_back(common::Task::spawn(ex, forward_into(client, request(20), U1, &waiting)));
    for (int i = 0; i < 5; ++i) co_await common::sleep_for(0);  // it now waits for a connection
    store_.users[U1].password = "pw-new";
    tasks.push_back(common::Task::spawn(ex, forward_into(client, request(21), U1, &replacing)));
    for (auto& t : tasks) co_await t.wait();
  }());
  for (const auto& answer : slow) EXPECT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_TRUE(waiting.contains("result")) << waiting.dump();
  EXPECT_TRUE(replacing.contains("result")) << replacing.dump();
  const auto rpcs = requests_where(is_rpc);
  ASSERT_EQ(rpcs.size(), 7u);
  for (std::size_t i = 5; i < rpcs.size(); ++i) EXPECT_EQ(rpcs[i].header("Authorization"), basic("petrov", "pw-new"));
  // The replaced client's connections are closed once its calls have ended.
  EXPECT_TRUE(onec_.wait_until([&] { return onec_.connections_closed() >= 4; }, 5.0));
}

// ---- the start-up check ----

TEST_F(RequestForwardingTest, StartUpCheckWarnsForOneCUrlsNeitherLocalNorHttps) {
  const std::string tail =
      " — Basic Auth передаётся по незащищённому соединению. Рекомендуется использовать localhost или HTTPS.";
  struct Case {
    std::string url;
    std::optional<std::string> shown;  // the URL the warning names; nullopt = no warning
  };
  const std::vector<Case> cases = {
      {"http://192.168.0.10/base", "http://192.168.0.10/base"},
      {"http://127.0.0.2:8080/base", "http://127.0.0.2:8080/base"},
      {"localhost:8080/base", "localhost:8080/base"},
      {"127.0.0.1/base", "127.0.0.1/base"},
      {"http://ivan:s3cret@192.168.0.10/base", "http://192.168.0.10/base"},
      {"http://localhost.example.com/base", "http://localhost.example.com/base"},
      {"https://192.168.0.10/base", std::nullopt},
      {"HTTPS://erp.example.com/base", std::nullopt},
      {"http://localhost/base", std::nullopt},
      {"http://LocalHost:8080/base", std::nullopt},
      {"HTTP://LOCALHOST/base", std::nullopt},
      {"http://127.0.0.1:8080/base", std::nullopt},
      {"http://[::1]:8080/base", std::nullopt},
      {"http://ivan:s3cret@localhost:8080/base", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = make_client("multi", c.url);
    common::LogCapture capture;
    EXPECT_TRUE(connect(*client));
    const auto warnings = test::lines_at(capture, Level::WARNING);
    if (c.shown) {
      EXPECT_EQ(warnings, std::vector<std::string>{"⚠ 1C URL не localhost: " + *c.shown + tail});
    } else {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    }
    for (const auto& line : capture.messages()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(test::lines_at(capture, Level::INFO),
              std::vector<std::string>{"Multi-user режим: клиенты 1С создаются по запросу"});
    EXPECT_EQ(client->onec_client(), nullptr);
  }
  EXPECT_EQ(onec_.request_count(), 0u);
}

TEST_F(RequestForwardingTest, StartUpCheckWarnsInNoauthModeToo) {
  const test::ClosedPort closed("127.0.0.2");
  const std::string url = "http://" + closed.address() + "/base";
  auto client = make_client("noauth", url);
  common::LogCapture capture;
  EXPECT_FALSE(connect(*client));
  EXPECT_TRUE(test::has_line_starting(test::lines_at(capture, Level::WARNING), "⚠ 1C URL не localhost: " + url));
  EXPECT_TRUE(test::has_line_starting(test::lines_at(capture, Level::INFO),
                                      "Noauth режим: анонимный доступ к 1С без учётных данных"));
  EXPECT_TRUE(test::has_line_starting(test::lines_at(capture, Level::ERROR), "Ошибка подключения к 1C: "));
  EXPECT_NE(client->onec_client(), nullptr);  // kept for stop to close
}

TEST_F(RequestForwardingTest, StartUpCheckConnectsTheSharedClient) {
  // Credentials in the URL never reach the log line.
  const std::string base = onec_.url("/base");
  const std::string with_userinfo = "http://ivan:s3cret@" + base.substr(std::string("http://").size());
  auto client = make_client("single", with_userinfo);
  common::LogCapture capture;
  EXPECT_TRUE(connect(*client));
  EXPECT_EQ(test::lines_at(capture, Level::INFO), std::vector<std::string>{"Подключено к 1C: " + base});
  EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
  const auto health = requests_where(is_health);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].header("Authorization"), basic("ivan", "secret"));  // the settings' credentials

  onec_.set_handler([](const StandInRequest& r) { return is_health(r) ? json_answer("{}", 503) : echo_service(r); });
  auto failing = make_client("single", base);
  common::LogCapture failure_capture;
  EXPECT_FALSE(connect(*failing));
  const auto errors = test::lines_at(failure_capture, Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Ошибка подключения к 1C: Server error '503 Service Unavailable' for url '" + base +
                           "/hs/mcp/health'");
  EXPECT_NE(failing->onec_client(), nullptr);
}

// ---- the health answer ----

TEST_F(RequestForwardingTest, HealthAnswerOfTheSharedClient) {
  auto client = make_client("noauth", onec_.url("/base"));
  ASSERT_TRUE(connect(*client));
  EXPECT_EQ(health(*client).dump(),
            Json({{"status", "ok"}, {"user_mode", "single"}, {"onec_connection", "ok"}, {"instance_id", kInstance}})
                .dump());

  onec_.set_handler([](const StandInRequest& r) { return is_health(r) ? json_answer("{}", 503) : echo_service(r); });
  common::LogCapture capture;
  const Json answer = health(*client);
  const std::string full_text =
      "Server error '503 Service Unavailable' for url '" + onec_.url("/base") + "/hs/mcp/health'";
  EXPECT_EQ(answer.dump(),
            Json({{"status", "error"}, {"user_mode", "noauth"}, {"instance_id", kInstance}, {"error", full_text}})
                .dump());
  EXPECT_TRUE(capture.messages("tunnel_client").empty());
}

TEST_F(RequestForwardingTest, HealthAnswerBeforeTheStartUpCheckIsAnError) {
  auto client = make_client("single", onec_.url("/base"));
  const Json answer = health(*client);
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["user_mode"], "single");
  EXPECT_TRUE(answer["error"].is_string());
}

TEST_F(MultiUserTest, HealthAnswerCountsUsersAndCachedClientsWithoutAskingOneC) {
  auto client = multi_client();
  const auto shape = [](Json active, std::size_t cached) {
    return Json({{"status", "ok"}, {"user_mode", "multi"}, {"instance_id", kInstance}, {"active_users", active},
                 {"cached_clients", cached}})
        .dump();
  };
  EXPECT_EQ(health(*client).dump(), shape(3, 0));
  EXPECT_EQ(onec_.request_count(), 0u);

  EXPECT_TRUE(call(*client, request(1), U1).contains("result"));
  store_.stats.erase("active_users");
  EXPECT_EQ(health(*client).dump(), shape(0, 1));
}

TEST_F(RequestForwardingTest, HealthAnswerWhenTheUserStoreCannotBeHad) {
  ScopedUserStore broken("users.json повреждён");
  auto client = make_client("multi", onec_.url("/base"));
  const Json answer = health(*client);
  EXPECT_EQ(answer.dump(), Json({{"status", "error"}, {"user_mode", "multi"}, {"instance_id", kInstance},
                                 {"error", "users.json повреждён"}})
                               .dump());
  EXPECT_EQ(client->user_store(), nullptr);
}

}  // namespace
}  // namespace tavix::tunnel
