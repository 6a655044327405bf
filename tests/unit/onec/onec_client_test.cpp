// OneCClient against a loopback stand-in of the 1C HTTP service: URLs, headers and
// bodies on the wire, the health and answer rules, log lines, time-outs and the
// client's re-creation, keep-alive, close, TLS, and credentials kept out of logs.

#include "onec/onec_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"

namespace tavix::onec {
namespace {

using common::Level;
using common::LogCapture;
using test::HttpStandIn;
using test::json_answer;
using test::run_sync;
using test::StandInAnswer;
using test::StandInRequest;

const std::string kAnonymous = "Клиент 1С создан без аутентификации (анонимный доступ)";
const std::string kRecreated = "HTTP клиент пересоздан после таймаута";

// Lines of the "onec_client" logger at exactly `level`.
std::vector<std::string> lines(LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.handler().records()) {
    if (r.logger == "onec_client" && r.level == level) out.push_back(r.message);
  }
  return out;
}

std::string method_of(const StandInRequest& r) {
  try {
    return common::parse_json(r.body).value("method", "");
  } catch (...) {
    return "";
  }
}

// What a call came to: "ok <compact JSON>" / "true", or the error kind and text.
struct Outcome {
  std::string kind;
  std::string text;
};

Awaitable<void> rpc(OneCClient& client, std::string method, Json params, Outcome* out,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  try {
    const Json result = co_await client.call_rpc(method, params, deadline);
    out->kind = "ok";
    out->text = common::json_compact(result);
  } catch (const std::exception& e) {
    out->kind = common::error_kind_name(e);
    out->text = e.what();
  }
}

Awaitable<void> health(OneCClient& client, Outcome* out) {
  try {
    const bool healthy = co_await client.check_health();
    out->kind = "ok";
    out->text = healthy ? "true" : "false";
  } catch (const std::exception& e) {
    out->kind = common::error_kind_name(e);
    out->text = e.what();
  }
}

class OneCClientTest : public ::testing::Test {
 protected:
  Outcome call(OneCClient& client, const std::string& method, Json params = nullptr) {
    Outcome out;
    run_sync(ioc, rpc(client, method, std::move(params), &out));
    return out;
  }
  Outcome check(OneCClient& client) {
    Outcome out;
    run_sync(ioc, health(client, &out));
    return out;
  }

  boost::asio::io_context ioc;
  LogCapture capture;
};

TEST_F(OneCClientTest, JoinsBaseUrlAndServiceRootIntoTheTwoEndpoints) {
  HttpStandIn server([](const StandInRequest& r) {
    return json_answer(r.target.ends_with("/health") ? "{\"status\":\"ok\"}" : "{\"result\":1}");
  });
  struct Case {
    std::string base_suffix, service_root;
    std::string service_path;  // expected service_base_url after the host
    std::string health_target, rpc_target;
  };
  const std::vector<Case> cases = {
      {"//", "/mcp/", "/hs/mcp", "/hs/mcp/health", "/hs/mcp/rpc"},
      {"/base/", "mcp", "/base/hs/mcp", "/base/hs/mcp/health", "/base/hs/mcp/rpc"},
      {"", "", "/hs/", "/hs//health", "/hs//rpc"},
      {"/", "//a/b//", "/hs/a/b", "/hs/a/b/health", "/hs/a/b/rpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_suffix + " | " + c.service_root);
    capture.handler().clear();
    OneCClient client(ioc.get_executor(), server.url(c.base_suffix), "u", "p", c.service_root);
    EXPECT_EQ(client.service_base_url(), server.url(c.service_path));
    EXPECT_FALSE(client.base_url().ends_with("/"));
    const auto before = server.request_count();
    EXPECT_EQ(check(client).text, "true");
    EXPECT_EQ(call(client, "m").text, "1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, c.health_target);
    EXPECT_EQ(requests[before + 1].target, c.rpc_target);
    EXPECT_EQ(lines(capture, Level::DEBUG).at(0), "Базовый URL HTTP-сервиса: " + client.service_base_url());
  }
}

TEST_F(OneCClientTest, SendsBasicCredentialsPreemptivelyUnlessBothAreEmpty) {
  HttpStandIn server([](const StandInRequest&) { return json_answer("{\"status\":\"ok\"}"); });
  struct Case {
    std::string user, password;
    std::optional<std::string> authorization;  // values from Python's base64
  };
  const std::vector<Case> cases = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"", "pw", "Basic OnB3"},
      {"Администратор", "", "Basic 0JDQtNC80LjQvdC40YHRgtGA0LDRgtC+0YA6"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    capture.handler().clear();
    const auto before = server.request_count();
    OneCClient client(ioc.get_executor(), server.url(), c.user, c.password);
    EXPECT_EQ(client.auth().has_value(), c.authorization.has_value());
    check(client);
    check(client);
    run_sync(ioc, client._recreate_client());  // the rebuilt HTTP client sends the same credentials
    check(client);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 3);
    for (auto i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), c.authorization);
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");  // the GET carries it too
      EXPECT_EQ(requests[i].method, "GET");
      EXPECT_EQ(requests[i].body, "");
    }
    const auto infos = lines(capture, Level::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), kAnonymous), c.authorization ? 0 : 1);
  }
}

TEST_F(OneCClientTest, RpcBodyIsCompactJsonWithParamsOnlyWhenTruthy) {
  HttpStandIn server([](const StandInRequest&) { return json_answer("{\"result\":{}}"); });
  OneCClient client(ioc.get_executor(), server.url(), "user", "pass");
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "{}"},
      {Json::object(), "{}"},
      {Json::array(), "{}"},
      {false, "{}"},
      {0, "{}"},
      {0.0, "{}"},
      {"", "{}"},
      {Json::array({1}), "[1]"},
      {Json{{"name", "тест"}, {"arguments", {{"x", 1.5}}}}, "{\"name\":\"тест\",\"arguments\":{\"x\":1.5}}"},
      {"text", "\"text\""},
      {true, "true"},
      {7, "7"},
  };
  for (const auto& [params, sent] : cases) {
    SCOPED_TRACE(params.dump());
    const auto before = server.request_count();
    EXPECT_EQ(call(client, "tools/call", params).kind, "ok");
    const auto request = server.requests().at(before);
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":" + sent + "}";
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjpwYXNz");
  }
  const auto debug = lines(capture, Level::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "JSON-RPC запрос: {\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": [1]}"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "JSON-RPC ответ: {\"result\": {}}"), debug.end());
}

TEST_F(OneCClientTest, NonFiniteParamsSendNothingAndLogNoError) {
  HttpStandIn server;
  OneCClient client(ioc.get_executor(), server.url());
  const auto out = call(client, "m", Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(out.kind, "Exception");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(lines(capture, Level::ERROR).empty());
}

TEST_F(OneCClientTest, HealthAnswersFollowTheExactRule) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    std::string kind;             // "ok" or the error kind
    std::string text_prefix;      // of the outcome text
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // prefixes
  };
  auto with_status = [](int status) { return json_answer("{\"status\":\"ok\"}", status); };
  StandInAnswer utf16;
  utf16.body = std::string("\xff\xfe{\0\"\0s\0t\0a\0t\0u\0s\0\"\0:\0\"\0o\0k\0\"\0}\0", 32);
  const std::string not_healthy = "1C service reported not healthy: ";
  const std::string http_error = "Ошибка HTTP при проверке состояния 1С: ";
  const std::vector<Case> cases = {
      {"ok", json_answer("{\"status\": \"ok\", \"extra\": 1}"), "ok", "true", {}, {}},
      {"BOM", json_answer("\xef\xbb\xbf{\"status\":\"ok\"}"), "ok", "true", {}, {}},
      {"UTF-16", utf16, "ok", "true", {}, {}},
      {"OK upper", json_answer("{\"status\":\"OK\"}"), "HTTPStatusError", not_healthy + "{\"status\": \"OK\"}",
       {"1C health check вернул неожиданный статус: {\"status\": \"OK\"}"},
       {http_error + not_healthy + "{\"status\": \"OK\"}"}},
      {"empty object", json_answer("{}"), "HTTPStatusError", not_healthy + "{}",
       {"1C health check вернул неожиданный статус: {}"}, {http_error + not_healthy + "{}"}},
      {"not JSON", json_answer("ok"), "HTTPStatusError", "Invalid JSON response from 1C health check: ",
       {},
       {"Ошибка парсинга JSON ответа health-check 1С: ok",
        http_error + "Invalid JSON response from 1C health check: "}},
      {"401", with_status(401), "HTTPStatusError", "Client error '401 Unauthorized'", {}, {http_error}},
      {"404", with_status(404), "HTTPStatusError", "Client error '404 Not Found'", {}, {http_error}},
      {"500", with_status(500), "HTTPStatusError", "Server error '500 Internal Server Error'", {}, {http_error}},
      {"302", with_status(302), "HTTPStatusError", "Redirect response '302 Found'", {}, {http_error}},
      {"array", json_answer("[1]"), "Exception", "", {}, {}},
      {"bad UTF-8", json_answer("{\"status\":\"\xff\"}"), "UnicodeDecodeError", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server([&](const StandInRequest&) { return c.answer; });
    OneCClient client(ioc.get_executor(), server.url(), "u", "p");
    capture.handler().clear();
    const auto out = check(client);
    EXPECT_EQ(out.kind, c.kind) << out.text;
    EXPECT_TRUE(out.text.starts_with(c.text_prefix)) << out.text;
    EXPECT_EQ(lines(capture, Level::WARNING), c.warnings);
    const auto errors = lines(capture, Level::ERROR);
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    if (c.kind == "HTTPStatusError" && c.errors.size() == 1 && c.warnings.empty()) {
      EXPECT_EQ(errors[0], http_error + out.text);
    }
    EXPECT_EQ(server.request_count(), 1u);
    const auto debug = lines(capture, Level::DEBUG);
    EXPECT_EQ(debug.at(0), "Запрос состояния здоровья: " + server.url("/hs/mcp/health"));
    if (c.kind == "ok") {
      EXPECT_EQ(debug.back(), "Сервис 1С доступен и здоров (статус OK).");
    }
  }
}

TEST_F(OneCClientTest, RpcAnswersFollowTheRules) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    std::string kind;
    std::string text;  // result as compact JSON, or the start of the error text
    std::string error_line;  // start of the one ERROR line, "" for none
  };
  StandInAnswer utf16be;
  for (char ch : std::string("{\"result\":\"")) utf16be.body += std::string("\0", 1) + ch;
  utf16be.body += std::string("\x04\x51", 2);  // ё
  utf16be.body += std::string("\0\"\0}", 4);
  StandInAnswer utf32;
  utf32.body = std::string("\xff\xfe\0\0", 4);
  for (char ch : std::string("{\"result\":2}")) utf32.body += std::string(1, ch) + std::string(3, '\0');
  const std::vector<Case> cases = {
      {"result", json_answer("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}"), "ok", "{\"tools\":[]}", ""},
      {"no result", json_answer("{\"jsonrpc\":\"2.0\",\"id\":1}"), "ok", "{}", ""},
      {"null result", json_answer("{\"result\":null}"), "ok", "null", ""},
      {"BOM", json_answer("\xef\xbb\xbf{\"result\":1}"), "ok", "1", ""},
      {"UTF-16BE", utf16be, "ok", "\"ё\"", ""},
      {"UTF-32", utf32, "ok", "2", ""},
      {"error", json_answer("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}"),
       "JsonRpcError", "JSON-RPC ошибка -32601: Method not found", ""},
      {"empty error", json_answer("{\"error\":{}}"), "JsonRpcError", "JSON-RPC ошибка unknown: Unknown error", ""},
      {"text code", json_answer("{\"error\":{\"code\":\"E1\",\"message\":\"тест\"}}"), "JsonRpcError",
       "JSON-RPC ошибка E1: тест", ""},
      {"500 with error object",
       json_answer("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"x\"}}", 500),
       "HTTPStatusError", "Server error '500 Internal Server Error'",
       "Ошибка HTTP при вызове RPC tools/list: HTTPStatusError - Server error '500 Internal Server Error'"},
      {"302", json_answer("{}", 302), "HTTPStatusError", "Redirect response '302 Found'",
       "Ошибка HTTP при вызове RPC tools/list: HTTPStatusError - Redirect response '302 Found'"},
      {"not JSON", json_answer("ok"), "JSONDecodeError", "", "Ошибка парсинга JSON ответа RPC tools/list: "},
      {"bad UTF-8", json_answer("{\"result\":\"\xc3\"}"), "UnicodeDecodeError", "", ""},
      {"array", json_answer("[\"error\"]"), "Exception", "", ""},
      {"error not an object", json_answer("{\"error\":\"boom\"}"), "Exception", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server([&](const StandInRequest&) { return c.answer; });
    OneCClient client(ioc.get_executor(), server.url());
    capture.handler().clear();
    const auto out = call(client, "tools/list");
    EXPECT_EQ(out.kind, c.kind) << out.text;
    if (c.kind == "ok") {
      EXPECT_EQ(out.text, c.text);
    } else {
      EXPECT_TRUE(out.text.starts_with(c.text)) << out.text;
    }
    const auto errors = lines(capture, Level::ERROR);
    if (c.error_line.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.at(0);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.error_line)) << errors[0];
    }
    if (c.kind == "JSONDecodeError") {
      EXPECT_EQ(errors.at(0), "Ошибка парсинга JSON ответа RPC tools/list: " + out.text);
    }
    if (c.kind == "HTTPStatusError") {
      // "<kind> - <text> - <diagnostic form>"
      EXPECT_EQ(errors.at(0), "Ошибка HTTP при вызове RPC tools/list: HTTPStatusError - " + out.text + " - " +
                                  "HTTPStatusError(\"" + out.text + "\")");
      EXPECT_NE(out.text.find(server.url("/hs/mcp/rpc")), std::string::npos);
    }
    const auto infos = lines(capture, Level::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), kRecreated), 0);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(OneCClientTest, ConnectionFailureIsLoggedWithKindAndDiagnosticForm) {
  const test::ClosedPort closed;
  const std::string base = "http://" + closed.address();
  OneCClient client(ioc.get_executor(), base);
  const auto out = call(client, "ping");
  EXPECT_EQ(out.kind, "ConnectError");
  const auto errors = lines(capture, Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Ошибка HTTP при вызове RPC ping: ConnectError - " + out.text + " - ConnectError(\"" +
                           out.text + "\")");
  const auto checked = check(client);
  EXPECT_EQ(checked.kind, "ConnectError");
  EXPECT_EQ(lines(capture, Level::ERROR).back(), "Ошибка HTTP при проверке состояния 1С: " + checked.text);
}

Awaitable<void> wait_for_requests(const HttpStandIn& server, std::size_t count) {
  co_await test::wait_until([&] { return server.request_count() >= count; },
                            "the stand-in receiving " + std::to_string(count) + " request(s)");
}

TEST_F(OneCClientTest, ReadTimeoutRecreatesTheClientWithoutCuttingOtherCallsInFlight) {
  StandInAnswer trickle;
  trickle.headers = {{"Content-Type", "application/json"}};
  const std::vector<std::string> fragments = {"{\"res", "ult\"", ":", "\"sl", "ow", " bu", "t s", "teady\"}"};
  for (const auto& p : fragments) trickle.chunks.emplace_back(0.1, p);
  HttpStandIn server([&](const StandInRequest& r) {
    const auto method = method_of(r);
    if (method == "stuck") {
      auto a = json_answer("{\"result\":\"late\"}");
      a.delay = 3.0;
      return a;
    }
    if (method == "steady") return trickle;
    return json_answer("{\"result\":\"" + method + "\"}");
  });
  OneCClient client(ioc.get_executor(), server.url(), "u", "p", "mcp", /*timeout=*/0.5);
  EXPECT_EQ(call(client, "warm").text, "\"warm\"");  // leaves an idle connection
  const auto first_client = client.client();

  Outcome stuck, steady;
  run_sync(ioc, [](OneCClient& c, const HttpStandIn& s, Outcome* a, Outcome* b) -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto t1 = common::Task::spawn(ex, rpc(c, "stuck", nullptr, a));
    co_await wait_for_requests(s, 2);
    auto t2 = common::Task::spawn(ex, rpc(c, "steady", nullptr, b));
    co_await t1.wait();
    co_await t2.wait();
  }(client, server, &stuck, &steady));

  EXPECT_EQ(stuck.kind, "ReadTimeout");
  // The other call ran on the same (old) client through the time-out and read its whole answer.
  EXPECT_EQ(steady.kind, "ok") << steady.text;
  EXPECT_EQ(steady.text, "\"slow but steady\"");
  const auto errors = lines(capture, Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Таймаут при вызове RPC stuck: ReadTimeout - " + stuck.text);
  EXPECT_EQ(lines(capture, Level::INFO), std::vector<std::string>{kRecreated});
  EXPECT_NE(client.client(), first_client);
  EXPECT_EQ(first_client->open_connections(), 0u);  // the old client let go of everything

  const int accepted = server.connections_accepted();
  EXPECT_EQ(call(client, "after").text, "\"after\"");
  EXPECT_EQ(server.connections_accepted(), accepted + 1);  // through the new client
  EXPECT_EQ(client.client()->open_connections(), 1u);
}

TEST_F(OneCClientTest, RequestsQueuedOnARetiredClientGoOnThroughTheFreshOne) {
  HttpStandIn server([](const StandInRequest& r) {
    if (r.target.ends_with("/health")) return json_answer("{\"status\":\"ok\"}");
    const auto method = method_of(r);
    auto a = json_answer("{\"result\":\"" + method + "\"}");
    if (method == "slow") a.delay = 0.3;
    return a;
  });
  // One connection in all, so that later calls queue behind the slow one.
  OneCClient client(ioc.get_executor(), server.url(), "u", "p", "mcp", /*timeout=*/5.0, {},
                    std::make_shared<common::ConnectionBudget>(1));
  const auto first_client = client.client();

  Outcome slow, queued_a, queued_b, health_out;
  run_sync(ioc, [](OneCClient& c, const HttpStandIn& s, Outcome* o1, Outcome* o2, Outcome* o3,
                   Outcome* o4) -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto t1 = common::Task::spawn(ex, rpc(c, "slow", nullptr, o1));
    co_await wait_for_requests(s, 1);
    auto t2 = common::Task::spawn(ex, rpc(c, "queued-a", nullptr, o2));
    auto t3 = common::Task::spawn(ex, rpc(c, "queued-b", nullptr, o3));
    auto t4 = common::Task::spawn(ex, health(c, o4));
    for (int i = 0; i < 5; ++i) co_await common::sleep_for(0);  // all three wait for the one connection
    co_await c._recreate_client();  // what a time-out of another call does
    co_await t1.wait();
    co_await t2.wait();
    co_await t3.wait();
    co_await t4.wait();
  }(client, server, &slow, &queued_a, &queued_b, &health_out));

  EXPECT_EQ(slow.kind, "ok") << slow.text;  // finished on the retired client
  EXPECT_EQ(queued_a.kind, "ok") << queued_a.text;
  EXPECT_EQ(queued_a.text, "\"queued-a\"");
  EXPECT_EQ(queued_b.kind, "ok") << queued_b.text;
  EXPECT_EQ(queued_b.text, "\"queued-b\"");
  EXPECT_EQ(health_out.kind, "ok") << health_out.text;
  EXPECT_NE(client.client(), first_client);
  EXPECT_TRUE(lines(capture, Level::ERROR).empty());
}

// Another client of the same base holds the one shared connection with a slow call while
// `client` waits for it.
struct HeldConnection {
  explicit HeldConnection(boost::asio::io_context& ioc)
      : server([](const StandInRequest& r) {
          auto a = json_answer("{\"result\":\"" + method_of(r) + "\"}");
          if (method_of(r) == "hold") a.delay = 5.0;
          return a;
        }),
        budget(std::make_shared<common::ConnectionBudget>(1)),
        holder(ioc.get_executor(), server.url(), "u", "p", "mcp", 30.0, {}, budget) {}
  HttpStandIn server;
  std::shared_ptr<common::ConnectionBudget> budget;
  OneCClient holder;
};

TEST_F(OneCClientTest, RunningOutOfTimeWaitingForAConnectionRecreatesNothing) {
  HeldConnection held(ioc);
  OneCClient client(ioc.get_executor(), held.server.url(), "u", "p", "mcp", 0.5, {}, held.budget);
  const auto before = client.client();
  Outcome hold, waited;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto t = common::Task::spawn(ex, rpc(held.holder, "hold", nullptr, &hold));
    co_await wait_for_requests(held.server, 1);
    co_await rpc(client, "waits", nullptr, &waited);
    co_await held.holder.close();
    co_await t.wait();
  }());
  EXPECT_EQ(waited.kind, "PoolTimeout") << waited.text;
  EXPECT_EQ(client.client(), before);
  EXPECT_FALSE(client.client()->is_closed());
  const auto info = lines(capture, Level::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), kRecreated), 0);
  EXPECT_EQ(held.server.request_count(), 1u);
}

TEST_F(OneCClientTest, ResentRequestKeepsTheDeadlineOfItsStart) {
  HeldConnection held(ioc);
  OneCClient client(ioc.get_executor(), held.server.url(), "u", "p", "mcp", 2.0, {}, held.budget);
  Outcome hold, waited;
  double waited_seconds = 0, after_resend = 0;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto t = common::Task::spawn(ex, rpc(held.holder, "hold", nullptr, &hold));
    co_await wait_for_requests(held.server, 1);
    const auto start = std::chrono::steady_clock::now();
    auto w = common::Task::spawn(ex, rpc(client, "waits", nullptr, &waited));
    co_await common::sleep_for(1.5);
    const auto resent = std::chrono::steady_clock::now();
    co_await client._recreate_client();  // the waiting request is sent again through the new client
    co_await w.wait();
    const auto ended = std::chrono::steady_clock::now();
    waited_seconds = std::chrono::duration<double>(ended - start).count();
    after_resend = std::chrono::duration<double>(ended - resent).count();
    co_await held.holder.close();
    co_await t.wait();
  }());
  EXPECT_EQ(waited.kind, "PoolTimeout") << waited.text;
  // Its wait ended 2 s after it started (no time-out comes early), what was left of its
  // deadline after the resend; a fresh wait would have run 2 s from the resend. Measured
  // from the resend, a late start or a late resend on a busy machine does not count.
  EXPECT_GE(waited_seconds, 1.9);
  EXPECT_LT(after_resend, 2.0);
}

// A call's deadline bounds every phase of it, not only the wait for a connection: each
// phase has a time-out of its own far beyond the deadline, and a call whose deadline
// has passed sends nothing.
TEST_F(OneCClientTest, CallDeadlineCutsEveryPhaseAndNothingIsSentAfterIt) {
  StandInAnswer late = json_answer("{\"result\":\"late\"}");
  late.delay = 2.0;  // within the phase's time-out, well after the deadline
  HttpStandIn server([&](const StandInRequest&) { return late; });
  test::FullListener full;      // connects hang
  test::SilentListener silent;  // TLS handshakes hang
  struct Case {
    const char* name;
    std::string base_url;
    double deadline_in;  // seconds from the call's start; negative: already passed
    std::string kind;
    std::optional<std::size_t> sent;  // requests the server received (for a call to it)
  };
  const std::vector<Case> cases = {
      {"deadline passed before the call", server.url(), -0.001, "PoolTimeout", 0},
      {"answer later than the deadline", server.url(), 0.5, "ReadTimeout", 1},
      {"connect held past the deadline", "http://127.0.0.1:" + std::to_string(full.port()), 0.5, "PoolTimeout", {}},
      {"TLS handshake held past the deadline", "https://127.0.0.1:" + std::to_string(silent.port()), 0.5,
       "PoolTimeout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.request_count();
    OneCClient client(ioc.get_executor(), c.base_url, "u", "p", "mcp", /*timeout=*/3.0);
    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + common::steady_duration(c.deadline_in);
    run_sync(ioc, rpc(client, "m", nullptr, &out, deadline));
    EXPECT_EQ(out.kind, c.kind) << out.text;
    if (c.sent) {
      EXPECT_EQ(server.request_count() - before, *c.sent);
    }
    run_sync(ioc, client.close());
  }
}

TEST_F(OneCClientTest, HealthCheckTimeoutRecreatesNothing) {
  HttpStandIn server([](const StandInRequest&) {
    auto a = json_answer("{\"status\":\"ok\"}");
    a.delay = 3.0;
    return a;
  });
  OneCClient client(ioc.get_executor(), server.url(), "", "", "mcp", 0.3);
  const auto before = client.client();
  const auto out = check(client);
  EXPECT_EQ(out.kind, "ReadTimeout");
  EXPECT_EQ(lines(capture, Level::ERROR),
            std::vector<std::string>{"Ошибка HTTP при проверке состояния 1С: " + out.text});
  EXPECT_EQ(client.client(), before);
  EXPECT_EQ(lines(capture, Level::INFO), std::vector<std::string>{kAnonymous});
}

TEST_F(OneCClientTest, CallsShareKeepAliveConnections) {
  HttpStandIn server([](const StandInRequest& r) { return json_answer("{\"result\":\"" + method_of(r) + "\"}"); });
  OneCClient client(ioc.get_executor(), server.url(), "u", "p");
  run_sync(ioc, [](OneCClient& c) -> Awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      const Json result = co_await c.call_rpc("m" + std::to_string(i));
      EXPECT_EQ(result, "m" + std::to_string(i));
    }
  }(client));
  EXPECT_EQ(server.connections_accepted(), 1);

  std::vector<Outcome> outs(20);
  run_sync(ioc, [](OneCClient& c, std::vector<Outcome>& o) -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<common::Task> tasks;
    for (int i = 0; i < 20; ++i) tasks.push_back(common::Task::spawn(ex, rpc(c, "c" + std::to_string(i), nullptr, &o[i])));
    for (auto& t : tasks) co_await t.wait();
  }(client, outs));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(outs[i].text, "\"c" + std::to_string(i) + "\"");
  EXPECT_LE(server.connections_accepted(), 20);
}

TEST_F(OneCClientTest, CloseTwiceSucceedsAndLaterCallsFailUnlogged) {
  HttpStandIn server;
  OneCClient client(ioc.get_executor(), server.url(), "u", "p");
  call(client, "m");
  run_sync(ioc, client.close());
  run_sync(ioc, client.close());
  const auto out = call(client, "m");
  EXPECT_EQ(out.kind, "ClientClosedError");
  EXPECT_EQ(check(client).kind, "ClientClosedError");
  EXPECT_TRUE(lines(capture, Level::ERROR).empty());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OneCClientTest, VerifiesHttpsAgainstTheGivenCa) {
  test::TempDir dir;
  const auto pki = test::make_test_pki(dir.path(), "IP:127.0.0.1");
  HttpStandIn server([](const StandInRequest&) { return json_answer("{\"status\":\"ok\"}"); },
                     test::StandInTls{pki.server_cert, pki.server_key});
  OneCClient trusting(ioc.get_executor(), server.url(), "u", "p", "mcp", 300.0, pki.ca_cert);
  EXPECT_EQ(check(trusting).text, "true");
  OneCClient plain(ioc.get_executor(), server.url(), "u", "p");
  EXPECT_EQ(check(plain).kind, "ConnectError");
}

TEST_F(OneCClientTest, CredentialsInTheBaseUrlNeverReachTheLog) {
  HttpStandIn server([](const StandInRequest&) { return json_answer("{}", 401); });
  const std::string base = "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port());
  OneCClient client(ioc.get_executor(), base);
  EXPECT_EQ(check(client).kind, "HTTPStatusError");
  EXPECT_EQ(call(client, "m").kind, "HTTPStatusError");
  // The URL's own credentials still authenticate, as the client's when none are given.
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic YWRtaW46czNjcmV0");
  const auto messages = capture.messages("onec_client");
  ASSERT_GE(messages.size(), 4u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    EXPECT_EQ(m.find("admin:"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace tavix::onec
