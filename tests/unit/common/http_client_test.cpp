// The HTTP client core against loopback stand-in servers: request bytes, body
// framings, status errors, per-phase time-outs and request deadlines, the keep-alive
// pool, close, retire and cancellation (while connecting and in a name lookup too), name
// lookups shared, side by side and never holding up a stop, TLS verification, and body
// decoding.

#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/clock.hpp"
#include "common/name_lookup.hpp"
#include "support/held_lookups.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"

namespace tavix::common {
namespace {

using test::HttpStandIn;
using test::json_answer;
using test::run_sync;
using test::StandInAnswer;
using test::StandInRequest;

// What a request came to: "200 <body>" or the short kind name of its error.
struct Outcome {
  bool done = false;
  std::string text;
  std::string error_what;
  std::string detail;  // the error's text without the URL
};

Awaitable<void> fetch(HttpClient& client, std::string method, std::string url, std::string body, Outcome* out,
                      RequestTimes times = {}) {
  try {
    auto response = co_await client.request(method, url, body, {}, times);
    out->text = std::to_string(response.status) + " " + response.body;
  } catch (const ClientClosedError& e) {
    out->text = "ClientClosedError";
    out->error_what = e.what();
    out->detail = e.what();
  } catch (const HttpError& e) {
    out->text = e.kind();
    out->error_what = e.what();
    out->detail = e.detail();
  }
  out->done = true;
}

// The texts of ClientClosedError: nothing of the request was sent (its client was retired or
// closed before the request had a connection), and a request cut off by close() under way.
constexpr const char* kNothingSentText = "Cannot send a request, as the client has been closed.";
constexpr const char* kCutOffText = "The client was closed while the request was in flight.";

std::chrono::steady_clock::time_point seconds_from_now(double seconds) {
  return std::chrono::steady_clock::now() + steady_duration(seconds);
}

Awaitable<void> wait_for_requests(const HttpStandIn& server, std::size_t count) {
  co_await test::wait_until([&] { return server.request_count() >= count; },
                            "the stand-in receiving " + std::to_string(count) + " request(s)");
}

std::string user_agent() { return std::string("tavix-mcp/") + tavix::build::kVersion; }

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientOptions options(double timeout = 10.0) {
    HttpClientOptions o;
    o.timeout = timeout;
    return o;
  }
  HttpResponse get(HttpClient& client, const std::string& url) { return run_sync(ioc, client.get(url)); }

  boost::asio::io_context ioc;
};

TEST_F(HttpClientTest, SendsExactRequestBytesWithDefaultHeadersAndPreemptiveBasicAuth) {
  HttpStandIn server;
  auto o = options();
  o.auth = BasicAuth{"user", "pass"};
  o.default_headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}};
  HttpClient client(ioc.get_executor(), o);

  run_sync(ioc, client.get(server.url("/a/b?x=1")));
  run_sync(ioc, client.post(server.url("/rpc"), "{\"k\":\"тест\"}", {{"X-Extra", "2"}}));

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw, "GET /a/b?x=1 HTTP/1.1\r\nHost: " + host +
                                 "\r\nAccept: */*\r\nConnection: keep-alive\r\nUser-Agent: " + user_agent() +
                                 "\r\nContent-Type: application/json\r\nX-Extra: 1\r\n"
                                 "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // A request's own header replaces the default of that name; the body gets its length.
  EXPECT_EQ(requests[1].raw, "POST /rpc HTTP/1.1\r\nHost: " + host +
                                 "\r\nAccept: */*\r\nConnection: keep-alive\r\nUser-Agent: " + user_agent() +
                                 "\r\nContent-Type: application/json\r\nX-Extra: 2\r\nContent-Length: 16\r\n"
                                 "Authorization: Basic dXNlcjpwYXNz\r\n\r\n{\"k\":\"тест\"}");
}

TEST_F(HttpClientTest, BasicAuthIsBase64OfUtf8UserColonPassword) {
  // Values from Python: base64.b64encode("Администратор:пароль 1".encode()) and of ":p".
  EXPECT_EQ(basic_authorization({"Администратор", "пароль 1"}),
            "Basic 0JDQtNC80LjQvdC40YHRgtGA0LDRgtC+0YA60L/QsNGA0L7Qu9GMIDE=");
  EXPECT_EQ(basic_authorization({"", "p"}), "Basic OnA=");
}

TEST_F(HttpClientTest, CredentialsInTheUrlAuthenticateButNeverShowInTexts) {
  HttpStandIn server([](const StandInRequest&) { return json_answer("{}", 401); });
  HttpClient client(ioc.get_executor(), options());
  const std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  const auto response = get(client, url);
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(server.requests().at(0).header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(response.url, server.url("/x"));
  try {
    raise_for_status(response);
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(server.url("/x")), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, ReadsEveryBodyFramingAndReusesOnlyDelimitedConnections) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    std::string body;
    bool reused_after;
  };
  StandInAnswer fixed = json_answer("{\"a\":1}");
  StandInAnswer chunked;
  chunked.chunks = {{0, "{\"a\""}, {0, ":"}, {0, "1}"}};
  StandInAnswer until_eof;
  until_eof.body = "to the end";
  until_eof.until_eof = true;
  StandInAnswer empty;
  empty.status = 204;
  StandInAnswer said_close = json_answer("x");
  said_close.headers.emplace_back("Connection", "close");
  const std::vector<Case> cases = {
      {"fixed", fixed, "{\"a\":1}", true},
      {"chunked", chunked, "{\"a\":1}", true},
      {"until eof", until_eof, "to the end", false},
      {"204", empty, "", true},
      {"connection close", said_close, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInAnswer answer = c.answer;
    HttpStandIn server([&](const StandInRequest&) { return answer; });
    HttpClient client(ioc.get_executor(), options());
    const auto response = get(client, server.url("/"));
    EXPECT_EQ(response.body, c.body);
    answer = json_answer("{}");
    get(client, server.url("/"));
    EXPECT_EQ(server.connections_accepted(), c.reused_after ? 1 : 2);
  }
}

TEST_F(HttpClientTest, StatusErrorsCarryCodeReasonAndUrlAndNoRedirectIsFollowed) {
  struct Case {
    int status;
    std::string reason_text;  // as it must appear
  };
  const std::vector<Case> cases = {{401, "401 Unauthorized"}, {404, "404 Not Found"},
                                   {500, "500 Internal Server Error"}, {302, "302 Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpStandIn server([&](const StandInRequest&) {
      auto a = json_answer("{\"error\":\"x\"}", c.status);
      a.headers.emplace_back("Location", "http://u:p@elsewhere.example/login");
      return a;
    });
    HttpClient client(ioc.get_executor(), options());
    const auto response = get(client, server.url("/hs/mcp/rpc"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(server.request_count(), 1u);  // the redirect was not followed
    try {
      raise_for_status(response);
      FAIL() << "no error";
    } catch (const HttpStatusError& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.kind(), "HTTPStatusError");
      EXPECT_NE(what.find(c.reason_text), std::string::npos) << what;
      EXPECT_NE(what.find(server.url("/hs/mcp/rpc")), std::string::npos) << what;
      EXPECT_NE(e.detail().find(c.reason_text), std::string::npos);
      EXPECT_EQ(e.detail().find("127.0.0.1"), std::string::npos) << e.detail();
      EXPECT_EQ(what.find("u:p@"), std::string::npos) << what;
    }
  }
  HttpResponse ok;
  ok.status = 299;
  EXPECT_NO_THROW(raise_for_status(ok));
}

TEST_F(HttpClientTest, ReadTimeoutIsPerReadNotPerRequest) {
  StandInAnswer trickle;
  for (int i = 0; i < 10; ++i) trickle.chunks.emplace_back(0.1, std::to_string(i));
  StandInAnswer stalled = json_answer("{}");
  stalled.delay = 3.0;
  HttpStandIn server([&](const StandInRequest& r) { return r.target == "/slow" ? trickle : stalled; });
  HttpClient client(ioc.get_executor(), options(0.5));
  // Ten pauses of 0.1 s: longer than the time-out in all, shorter at each read.
  EXPECT_EQ(get(client, server.url("/slow")).body, "0123456789");

  Outcome out;
  run_sync(ioc, fetch(client, "GET", server.url("/stalled"), "", &out));
  EXPECT_EQ(out.text, "ReadTimeout");
}

TEST_F(HttpClientTest, ConnectWriteAndPoolTimeoutsKeepTheirKinds) {
  test::SilentListener silent;
  {
    // The TCP connection completes in the kernel; the TLS handshake never gets an answer.
    HttpClient client(ioc.get_executor(), options(0.3));
    Outcome out;
    run_sync(ioc, fetch(client, "GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", "", &out));
    EXPECT_EQ(out.text, "ConnectTimeout");
  }
  {
    // Nobody reads: once the socket buffers are full the write stalls.
    HttpClient client(ioc.get_executor(), options(0.3));
    Outcome out;
    run_sync(ioc, fetch(client, "POST", "http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                        std::string(64 << 20, 'x'), &out));
    EXPECT_EQ(out.text, "WriteTimeout");
  }
  {
    StandInAnswer trickle;
    for (int i = 0; i < 10; ++i) trickle.chunks.emplace_back(0.1, "a");
    HttpStandIn server([&](const StandInRequest&) { return trickle; });
    auto o = options(0.5);
    o.max_connections_per_host = 1;
    HttpClient client(ioc.get_executor(), o);
    Outcome first, second;
    run_sync(ioc, [&]() -> Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto a = Task::spawn(ex, fetch(client, "GET", server.url("/a"), "", &first));
      co_await wait_for_requests(server, 1);
      auto b = Task::spawn(ex, fetch(client, "GET", server.url("/b"), "", &second));
      co_await a.wait();
      co_await b.wait();
    }());
    EXPECT_EQ(second.text, "PoolTimeout");
    EXPECT_EQ(first.text, "200 aaaaaaaaaa");
  }
}

// A request given a deadline has only what is left of it: no phase runs past it (each
// phase's own time-out is far longer here), and once it has passed nothing is sent at all.
TEST_F(HttpClientTest, ARequestsDeadlineEndsEveryPhaseAndOncePassedNothingIsSent) {
  StandInAnswer trickle;
  for (int i = 0; i < 10; ++i) trickle.chunks.emplace_back(0.1, std::to_string(i));
  StandInAnswer late = json_answer("{}");
  late.delay = 2.0;
  HttpStandIn server([&](const StandInRequest& r) { return r.target == "/trickle" ? trickle : late; });
  HttpClient client(ioc.get_executor(), options(30.0));
  auto fetch_by = [&](std::string path, std::chrono::steady_clock::time_point deadline, Outcome* out) -> Awaitable<void> {
    try {
      auto response = co_await client.request("GET", server.url(path), {}, {}, RequestTimes{.deadline = deadline});
      out->text = std::to_string(response.status) + " " + response.body;
    } catch (const HttpError& e) {
      out->text = e.kind();
      out->error_what = e.what();
    }
  };
  const auto in = [](double seconds) { return std::chrono::steady_clock::now() + steady_duration(seconds); };
  struct Case {
    std::string path;
    double deadline_in;  // seconds from now; negative: already passed
    std::string outcome;
    std::size_t requests_seen;  // by the server, after this case
  };
  const std::vector<Case> cases = {
      {"/late", 0.3, "ReadTimeout", 1},      // a whole answer late: cut at the deadline, not after 30 s
      {"/trickle", 0.3, "ReadTimeout", 2},   // every read is quick, the whole is not
      {"/late", -0.1, "PoolTimeout", 2},     // already past: never sent
      {"/trickle", 5.0, "200 0123456789", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.deadline_in));
    Outcome out;
    run_sync(ioc, fetch_by(c.path, in(c.deadline_in), &out));
    EXPECT_EQ(out.text, c.outcome) << out.error_what;
    EXPECT_EQ(server.request_count(), c.requests_seen);
  }
}

// The common case in production: a request goes out on a kept-alive connection taken from
// the pool. Its deadline cuts it there too, on that same connection, although each phase's
// own time-out is far longer.
TEST_F(HttpClientTest, AReusedConnectionIsCutAtTheRequestsDeadline) {
  StandInAnswer stalls = json_answer("{}");
  stalls.delay = 5.0;  // the server stops answering
  HttpStandIn server([&](const StandInRequest& r) { return r.target == "/stalls" ? stalls : json_answer("{}"); });
  HttpClient client(ioc.get_executor(), options(30.0));
  EXPECT_EQ(get(client, server.url("/first")).status, 200);
  ASSERT_EQ(client.idle_connections(), 1u);
  Outcome out;
  run_sync(ioc, fetch(client, "GET", server.url("/stalls"), "", &out, {.deadline = seconds_from_now(0.3)}));
  EXPECT_EQ(out.text, "ReadTimeout") << out.error_what;
  EXPECT_EQ(out.detail, "read timeout: the request's time ran out");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].connection, 1);
  EXPECT_EQ(server.connections_accepted(), 1);
}

// A request waiting for a connection waits until its deadline or the wait's own time-out,
// whichever comes first, and the time-out says which of them ran out.
TEST_F(HttpClientTest, AWaitForAConnectionEndsByTheDeadlineOrItsTimeOutAndSaysWhichRanOut) {
  StandInAnswer trickle;  // each read quick, the whole answer a second long
  for (int i = 0; i < 10; ++i) trickle.chunks.emplace_back(0.1, "a");
  HttpStandIn server([&](const StandInRequest&) { return trickle; });
  struct Case {
    const char* name;
    double timeout;
    std::optional<double> deadline_in;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the request's deadline comes first", 30.0, 0.3,
       "pool timeout: the request's time ran out while it waited for a connection"},
      {"the wait's own time-out comes first", 0.3, std::nullopt, "pool timeout: no free connection within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.timeout);
    o.max_connections_per_host = 1;
    HttpClient client(ioc.get_executor(), o);
    const std::size_t seen_before = server.request_count();
    Outcome holder, waiter;
    run_sync(ioc, [&]() -> Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto first = Task::spawn(ex, fetch(client, "GET", server.url("/holds"), "", &holder));
      co_await wait_for_requests(server, seen_before + 1);
      RequestTimes times;
      if (c.deadline_in) times.deadline = seconds_from_now(*c.deadline_in);
      co_await fetch(client, "GET", server.url("/waits"), "", &waiter, times);
      co_await first.wait();
    }());
    EXPECT_EQ(waiter.text, "PoolTimeout") << waiter.error_what;
    EXPECT_EQ(waiter.detail, c.detail);
    EXPECT_EQ(holder.text, "200 aaaaaaaaaa");
    EXPECT_EQ(server.request_count(), seen_before + 1);
  }
}

// A connect (TCP or TLS) cut by the request's deadline is a time-out of the request, which
// says nothing about whether the peer can be reached; cut by its own time-out it is a
// connect time-out.
TEST_F(HttpClientTest, AConnectCutByTheDeadlineIsAPoolTimeoutAndByItsOwnTimeOutAConnectTimeout) {
  test::FullListener accepts_nothing;  // the TCP connect hangs
  test::SilentListener answers_nothing;  // the TLS handshake hangs
  const std::string tcp_hangs = "http://127.0.0.1:" + std::to_string(accepts_nothing.port()) + "/";
  const std::string tls_hangs = "https://127.0.0.1:" + std::to_string(answers_nothing.port()) + "/";
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    std::optional<double> deadline_in;
    std::string kind;
    std::string detail;
  };
  const std::string out_of_time = "pool timeout: the request's time ran out while it was connecting";
  const std::vector<Case> cases = {
      {"TCP connect, the deadline first", tcp_hangs, 30.0, 0.3, "PoolTimeout", out_of_time},
      {"TCP connect, its own time-out first", tcp_hangs, 0.3, std::nullopt, "ConnectTimeout",
       "connect timeout: no connection within 0.3 s"},
      {"TLS handshake, the deadline first", tls_hangs, 30.0, 0.3, "PoolTimeout", out_of_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ioc.get_executor(), options(c.timeout));
    RequestTimes times;
    if (c.deadline_in) times.deadline = seconds_from_now(*c.deadline_in);
    Outcome out;
    run_sync(ioc, fetch(client, "GET", c.url, "", &out, times));
    EXPECT_EQ(out.text, c.kind) << out.error_what;
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(client.open_connections(), 0u);
  }
  EXPECT_EQ(accepts_nothing.arrivals(), std::make_pair(0, std::string()));
}

// The refusing port these tests use stays refusing while it is held: no listener, in this
// process or another, can be given it (a port found free, let go and handed on could be).
TEST(ClosedPortTest, NoListenerIsGivenTheHeldPortAndConnectionsAreRefused) {
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const test::ClosedPort closed(host);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), closed.port());
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(io);
    other.open(endpoint.protocol());
    other.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    other.bind(endpoint, ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use) << ec.message();
    boost::asio::ip::tcp::socket client(io);
    client.connect(endpoint, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << ec.message();
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsConnectError) {
  HttpClient client(ioc.get_executor(), options());
  Outcome out;
  const test::ClosedPort closed;
  const std::string url = "http://" + closed.address() + "/hs/connect/x";
  run_sync(ioc, fetch(client, "GET", url, "", &out));
  EXPECT_EQ(out.text, "ConnectError");
  try {
    get(client, url);
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.url(), url);
    EXPECT_EQ(e.detail().find("/hs/connect"), std::string::npos) << e.detail();
    EXPECT_NE(std::string(e.what()).find(url), std::string::npos);
  }
}

TEST_F(HttpClientTest, BrokenAnswersAreTransportErrors) {
  StandInAnswer garbage;
  garbage.raw = "HELLO THERE\r\n\r\n";
  garbage.close_after = true;
  StandInAnswer dropped;
  dropped.drop = true;
  StandInAnswer truncated;
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  truncated.close_after = true;
  StandInAnswer gzip = json_answer("\x1f\x8b");
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  const std::vector<std::pair<StandInAnswer, std::string>> cases = {
      {garbage, "RemoteProtocolError"}, {dropped, "RemoteProtocolError"},
      {truncated, "RemoteProtocolError"}, {gzip, "DecodingError"}};
  for (const auto& [answer, kind] : cases) {
    SCOPED_TRACE(kind);
    HttpStandIn server([&](const StandInRequest&) { return answer; });
    HttpClient client(ioc.get_executor(), options());
    Outcome out;
    run_sync(ioc, fetch(client, "GET", server.url("/"), "", &out));
    EXPECT_EQ(out.text, kind) << out.error_what;
    EXPECT_EQ(server.request_count(), 1u);  // never repeated
  }
}

TEST_F(HttpClientTest, SequentialRequestsShareOneKeepAliveConnection) {
  HttpStandIn server([](const StandInRequest& r) { return json_answer(r.target); });
  HttpClient client(ioc.get_executor(), options());
  run_sync(ioc, [&]() -> Awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      const auto response = co_await client.get(server.url("/n" + std::to_string(i)));
      EXPECT_EQ(response.body, "/n" + std::to_string(i));
    }
  }());
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsAllCompleteWithinTheConnectionLimit) {
  for (std::size_t limit : {std::size_t{100}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    HttpStandIn server([](const StandInRequest& r) {
      auto a = json_answer(r.target);
      a.delay = 0.02;
      return a;
    });
    auto o = options();
    o.max_connections_per_host = limit;
    HttpClient client(ioc.get_executor(), o);
    std::vector<Outcome> outs(20);
    run_sync(ioc, [&]() -> Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<Task> tasks;
      for (int i = 0; i < 20; ++i) {
        tasks.push_back(Task::spawn(ex, fetch(client, "GET", server.url("/c" + std::to_string(i)), "", &outs[i])));
      }
      for (auto& t : tasks) co_await t.wait();
    }());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(outs[i].text, "200 /c" + std::to_string(i));
    EXPECT_LE(server.connections_accepted(), static_cast<int>(std::min<std::size_t>(limit, 20)));
    EXPECT_LE(client.open_connections(), limit);
  }
}

TEST_F(HttpClientTest, ConnectionClosedByTheServerWhileIdleIsReplaced) {
  StandInAnswer answer = json_answer("first");
  answer.close_after = true;  // closes without announcing it
  HttpStandIn server([&](const StandInRequest&) { return answer; });
  HttpClient client(ioc.get_executor(), options());
  EXPECT_EQ(get(client, server.url("/")).body, "first");
  ASSERT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
  answer = json_answer("second");
  EXPECT_EQ(get(client, server.url("/")).body, "second");
  EXPECT_EQ(server.connections_accepted(), 2);
  EXPECT_EQ(server.request_count(), 2u);
}

// Sockets of this process in CLOSE_WAIT towards `port` (the peer closed, we did not), from /proc.
int close_wait_sockets_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "08" && remote.substr(remote.find(':') + 1) == remote_port) ++count;
  }
  return count;
}

// fetch, then notes the most connections the budget saw open at an answer.
Awaitable<void> fetch_noting_open(HttpClient& client, std::string url, Outcome* out, const ConnectionBudget& budget,
                                  std::size_t* most_open) {
  co_await fetch(client, "GET", std::move(url), "", out);
  *most_open = std::max(*most_open, budget.open());
}

// Runs the loop until `done` holds or nothing is left to run.
void run_while_not(boost::asio::io_context& ioc, const std::function<bool()>& done) {
  ioc.restart();
  while (!done() && ioc.run_one() > 0) {
  }
}

TEST_F(HttpClientTest, IdleConnectionClosedByTheServerIsClosedAtOnce) {
  StandInAnswer answer = json_answer("first");
  answer.close_after = true;  // closes without announcing it
  HttpStandIn server([&](const StandInRequest&) { return answer; });
  auto o = options();
  o.close_idle_connections = true;
  o.keepalive_expiry = 3600;  // the expiry plays no part here
  HttpClient client(ioc.get_executor(), o);
  EXPECT_EQ(get(client, server.url("/")).body, "first");
  ASSERT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
  // Nothing is asked of the client: the server's close alone ends the idle connection.
  // (A guard ends the wait should that never happen.)
  boost::asio::steady_timer guard(ioc, std::chrono::seconds(30));
  bool gave_up = false;
  guard.async_wait([&](const boost::system::error_code& ec) { gave_up = !ec; });
  run_while_not(ioc, [&] { return client.open_connections() == 0 || gave_up; });
  guard.cancel();
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(client.open_connections(), 0u);
  EXPECT_EQ(close_wait_sockets_to(server.port()), 0);
}

// A steady clock that moves only when told to: ages of idle connections do not depend on
// how fast the machine runs the test.
struct TestIdleClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void advance(double seconds) { now += steady_duration(seconds); }
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return now; };
  }
};

// Runs the loop until `done` holds, giving up after `limit` seconds; returns whether it held.
bool run_until_within(boost::asio::io_context& ioc, const std::function<bool()>& done, double limit = 30.0) {
  boost::asio::steady_timer guard(ioc, steady_duration(limit));
  bool gave_up = false;
  guard.async_wait([&](const boost::system::error_code& ec) { gave_up = !ec; });
  run_while_not(ioc, [&] { return done() || gave_up; });
  guard.cancel();
  ioc.restart();
  ioc.poll();
  return done();
}

TEST_F(HttpClientTest, WatchedIdleConnectionsCloseAfterTheirExpiryAndServeUntilThen) {
  HttpStandIn server;
  TestIdleClock clock;
  auto o = options();
  o.close_idle_connections = true;
  o.keepalive_expiry = 1.0;
  o.idle_clock = clock.function();
  HttpClient client(ioc.get_executor(), o);
  get(client, server.url("/"));
  get(client, server.url("/"));  // reused while fresh
  EXPECT_EQ(server.connections_accepted(), 1);
  clock.advance(1.0);
  run_while_not(ioc, [&] { return client.open_connections() == 0; });
  EXPECT_EQ(client.open_connections(), 0u);
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
  get(client, server.url("/"));
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST_F(HttpClientTest, IdleExpiryClosesEachConnectionAtItsOwnMomentAfterItsFirstRun) {
  // Two connections going idle at two moments: the expiry's first run closes the older one
  // and must come back for the younger one.
  HttpStandIn older_peer, younger_peer;
  TestIdleClock clock;
  auto o = options();
  o.close_idle_connections = true;
  o.keepalive_expiry = 0.3;
  o.idle_clock = clock.function();
  HttpClient client(ioc.get_executor(), o);
  get(client, older_peer.url("/"));
  clock.advance(0.2);
  get(client, younger_peer.url("/"));
  clock.advance(0.15);  // the older one is past its expiry, the younger one is not
  ASSERT_EQ(client.idle_connections(), 2u);
  ASSERT_TRUE(run_until_within(ioc, [&] { return client.open_connections() == 1; }));
  EXPECT_TRUE(older_peer.wait_until([&] { return older_peer.connections_closed() == 1; }));
  EXPECT_EQ(younger_peer.connections_closed(), 0);
  EXPECT_EQ(client.idle_connections(), 1u);

  clock.advance(0.2);
  EXPECT_TRUE(run_until_within(ioc, [&] { return client.open_connections() == 0; }));
  EXPECT_TRUE(younger_peer.wait_until([&] { return younger_peer.connections_closed() == 1; }));

  // A connection that goes idle after every earlier one was closed is closed in its turn.
  get(client, older_peer.url("/"));
  EXPECT_EQ(older_peer.connections_accepted(), 2);
  clock.advance(0.3);
  EXPECT_TRUE(run_until_within(ioc, [&] { return client.open_connections() == 0; }));
}

TEST_F(HttpClientTest, UserSharesBoundEachUsersConnectionsWithinTheSharedBound) {
  HttpStandIn server([](const StandInRequest& r) {
    auto a = json_answer(r.target);
    a.delay = 0.02;
    return a;
  });
  // Ten users, six connections in all, at most two per user.
  auto budget = std::make_shared<ConnectionBudget>(6);
  std::vector<std::shared_ptr<ConnectionBudget>> shares;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 10; ++i) {
    shares.push_back(std::make_shared<ConnectionBudget>(2, budget));
    auto o = options();
    o.close_idle_connections = true;
    o.budget = shares.back();
    clients.push_back(std::make_unique<HttpClient>(ioc.get_executor(), o));
  }
  // A second client of the first user (a replacement) counts in the same share.
  auto o = options();
  o.budget = shares[0];
  clients.push_back(std::make_unique<HttpClient>(ioc.get_executor(), o));
  std::vector<Outcome> outs(44);
  std::size_t most_open = 0;
  std::vector<std::size_t> most_per_user(10, 0);
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Task> tasks;
    for (int i = 0; i < 44; ++i) {
      const std::size_t c = static_cast<std::size_t>(i) % clients.size();
      const std::size_t user = c == 10 ? 0 : c;
      tasks.push_back(Task::spawn(ex, [](HttpClient& client, std::string url, Outcome* out, const ConnectionBudget& all,
                                         std::size_t* most, const ConnectionBudget& share,
                                         std::size_t* most_share) -> Awaitable<void> {
        co_await fetch_noting_open(client, std::move(url), out, all, most);
        *most_share = std::max(*most_share, share.open());
      }(*clients[c], server.url("/r" + std::to_string(i)), &outs[i], *budget, &most_open, *shares[user],
                                                                         &most_per_user[user])));
    }
    for (auto& t : tasks) co_await t.wait();
  }());
  for (int i = 0; i < 44; ++i) EXPECT_EQ(outs[i].text, "200 /r" + std::to_string(i)) << outs[i].error_what;
  EXPECT_LE(most_open, 6u);
  for (std::size_t u = 0; u < 10; ++u) EXPECT_LE(most_per_user[u], 2u) << "user " << u;
  std::size_t share_total = 0;
  for (const auto& share : shares) share_total += share->open();
  EXPECT_EQ(share_total, budget->open());
}

TEST_F(HttpClientTest, RequestsBeyondAUsersShareReuseItsConnectionsInsteadOfDiallingAgain) {
  // One user with more calls than its share: each call that ends hands its connection to
  // the user's next call, so only the share's two connections are ever dialled.
  HttpStandIn server([](const StandInRequest& r) {
    auto a = json_answer(r.target);
    a.delay = 0.01;
    return a;
  });
  auto budget = std::make_shared<ConnectionBudget>(8);
  auto share = std::make_shared<ConnectionBudget>(2, budget);
  auto o = options();
  o.budget = share;
  HttpClient client(ioc.get_executor(), o);
  std::vector<Outcome> outs(10);
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Task> tasks;
    for (int i = 0; i < 10; ++i) {
      tasks.push_back(Task::spawn(ex, fetch(client, "GET", server.url("/r" + std::to_string(i)), "", &outs[i])));
    }
    for (auto& t : tasks) co_await t.wait();
  }());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(outs[i].text, "200 /r" + std::to_string(i)) << outs[i].error_what;
  EXPECT_EQ(server.connections_accepted(), 2);
  EXPECT_EQ(client.idle_connections(), 2u);
}

TEST_F(HttpClientTest, UserWhoseShareIsSpentLeavesTheRestToOthers) {
  // The first user's calls hang and fill its share; another user's call is answered at
  // once from what is left of the shared bound.
  HttpStandIn server([](const StandInRequest& r) {
    auto a = json_answer(r.target);
    if (r.target.starts_with("/hang")) a.delay = 3.0;
    return a;
  });
  auto budget = std::make_shared<ConnectionBudget>(4);
  auto hung_share = std::make_shared<ConnectionBudget>(2, budget);
  auto other_share = std::make_shared<ConnectionBudget>(2, budget);
  auto o = options();
  o.budget = hung_share;
  HttpClient hung(ioc.get_executor(), o);
  o.budget = other_share;
  HttpClient other(ioc.get_executor(), o);
  std::vector<Outcome> hanging(6);
  Outcome answered;
  std::size_t hung_done_before = 99;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Task> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(Task::spawn(ex, fetch(hung, "GET", server.url("/hang"), "", &hanging[i])));
    co_await wait_for_requests(server, 2);
    co_await fetch(other, "GET", server.url("/other"), "", &answered);
    hung_done_before = static_cast<std::size_t>(std::count_if(hanging.begin(), hanging.end(), [](const Outcome& h) { return h.done; }));
    hung.close();
    for (auto& t : tasks) co_await t.wait();
  }());
  EXPECT_EQ(answered.text, "200 /other") << answered.error_what;
  EXPECT_EQ(hung_done_before, 0u);
  EXPECT_EQ(server.requests().size(), 3u);  // the hung user never had more than its two
}

TEST_F(HttpClientTest, SharedBudgetBoundsConnectionsOverClientsAndAnswersEveryRequest) {
  HttpStandIn server([](const StandInRequest& r) {
    auto a = json_answer(r.target);
    a.delay = 0.01;
    return a;
  });
  auto budget = std::make_shared<ConnectionBudget>(3);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 8; ++i) {
    auto o = options();
    o.auth = BasicAuth{"user" + std::to_string(i), "pw"};
    o.close_idle_connections = true;
    o.budget = budget;
    clients.push_back(std::make_unique<HttpClient>(ioc.get_executor(), o));
  }
  std::vector<Outcome> outs(32);
  std::size_t most_open = 0;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Task> tasks;
    for (int i = 0; i < 32; ++i) {
      tasks.push_back(Task::spawn(ex, fetch_noting_open(*clients[i % 8], server.url("/r" + std::to_string(i)),
                                                        &outs[i], *budget, &most_open)));
    }
    for (auto& t : tasks) co_await t.wait();
  }());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(outs[i].text, "200 /r" + std::to_string(i)) << outs[i].error_what;
  EXPECT_LE(most_open, 3u);
  EXPECT_LE(budget->open(), 3u);
  std::size_t open = 0;
  for (const auto& c : clients) open += c->open_connections();
  EXPECT_EQ(open, budget->open());
  EXPECT_GE(server.connections_accepted(), 3);

  // A client whose budget is spent on other clients' idle connections closes the
  // longest-idle one rather than wait.
  auto lone = std::make_shared<ConnectionBudget>(1);
  auto o = options();
  o.budget = lone;
  HttpClient first(ioc.get_executor(), o), second(ioc.get_executor(), o);
  get(first, server.url("/a"));
  EXPECT_EQ(first.idle_connections(), 1u);
  EXPECT_EQ(get(second, server.url("/b")).body, "/b");
  EXPECT_EQ(first.open_connections(), 0u);
  EXPECT_EQ(lone->open(), 1u);
}

TEST_F(HttpClientTest, RetiredClientsRequestWaitingForAConnectionFailsAtOnce) {
  for (const bool shared_budget : {true, false}) {
    SCOPED_TRACE(shared_budget ? "waits for the place in a budget another client holds"
                               : "waits for its own client's one connection to the host");
    HttpStandIn server([](const StandInRequest& r) {
      auto a = json_answer(r.target);
      if (r.target == "/slow") a.delay = 2.0;
      return a;
    });
    auto o = options();
    if (shared_budget) {
      o.budget = std::make_shared<ConnectionBudget>(1);
    } else {
      o.max_connections_per_host = 1;
    }
    HttpClient holder(ioc.get_executor(), o);
    std::optional<HttpClient> other;
    if (shared_budget) other.emplace(ioc.get_executor(), o);
    HttpClient& waiting = shared_budget ? *other : holder;
    Outcome slow, turned_away;
    bool slow_done_first = false;
    run_sync(ioc, [&]() -> Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto first = Task::spawn(ex, fetch(holder, "GET", server.url("/slow"), "", &slow));
      co_await wait_for_requests(server, 1);
      auto second = Task::spawn(ex, fetch(waiting, "GET", server.url("/b"), "", &turned_away));
      co_await sleep_for(0);  // the second request is now waiting for the one place
      waiting.retire();
      co_await second.wait();
      slow_done_first = slow.done;
      co_await first.wait();
    }());
    EXPECT_EQ(turned_away.text, "ClientClosedError");
    EXPECT_FALSE(slow_done_first) << "the retired client's request waited for the slow call";
    EXPECT_EQ(slow.text, "200 /slow");  // a call in flight finishes on the retired client
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A request whose connection is still being made when its client is retired sends nothing
// and fails at once like a request still waiting for a connection: the connect is aborted,
// not left to finish. Here 1C is slow to accept (its accept queue full) and accepts again
// right after the retire, when a connect left running would get through.
TEST_F(HttpClientTest, RetireAbortsARequestsTcpConnectAndNothingOfItIsSent) {
  test::FullListener slow_to_accept;
  HttpClient client(ioc.get_executor(), options(5.0));
  Outcome out;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto request = Task::spawn(
        ex, fetch(client, "GET", "http://127.0.0.1:" + std::to_string(slow_to_accept.port()) + "/x", "", &out));
    // Its SYN was dropped: the connect goes on trying.
    co_await test::wait_until([&] { return client.open_connections() != 0; }, "the client opening its connection");
    client.retire();
    slow_to_accept.open();
    co_await request.wait();
  }());
  EXPECT_EQ(out.text, "ClientClosedError") << out.error_what;
  EXPECT_EQ(out.error_what, kNothingSentText);
  // Not even a connection: the connect was given up at the retire, before 1C accepted again.
  EXPECT_EQ(slow_to_accept.arrivals(), std::make_pair(0, std::string()));
  EXPECT_EQ(client.open_connections(), 0u);
}

TEST_F(HttpClientTest, IdleConnectionsPastTheirExpiryAreNotReused) {
  HttpStandIn server;
  auto o = options();
  o.keepalive_expiry = 0;
  HttpClient client(ioc.get_executor(), o);
  get(client, server.url("/"));
  get(client, server.url("/"));
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST_F(HttpClientTest, CloseCutsRequestsInFlightAndRefusesLaterOnes) {
  HttpStandIn server([](const StandInRequest&) {
    auto a = json_answer("{}");
    a.delay = 5.0;
    return a;
  });
  HttpClient client(ioc.get_executor(), options());
  Outcome in_flight, later;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = Task::spawn(ex, fetch(client, "GET", server.url("/"), "", &in_flight));
    co_await wait_for_requests(server, 1);
    client.close();
    co_await task.wait();
    co_await fetch(client, "GET", server.url("/"), "", &later);
  }());
  EXPECT_EQ(in_flight.text, "ClientClosedError");
  EXPECT_EQ(later.text, "ClientClosedError");
  EXPECT_NO_THROW(client.close());
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, RetireLetsRequestsInFlightFinishThenDropsTheirConnections) {
  StandInAnswer trickle;
  for (int i = 0; i < 4; ++i) trickle.chunks.emplace_back(0.05, "b");
  HttpStandIn server([&](const StandInRequest& r) { return r.target == "/slow" ? trickle : json_answer("{}"); });
  HttpClient client(ioc.get_executor(), options());
  get(client, server.url("/idle"));  // leaves one idle connection
  Outcome in_flight, later;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = Task::spawn(ex, fetch(client, "GET", server.url("/slow"), "", &in_flight));
    co_await wait_for_requests(server, 2);
    client.retire();
    co_await task.wait();
    co_await fetch(client, "GET", server.url("/"), "", &later);
  }());
  EXPECT_EQ(in_flight.text, "200 bbbb");
  EXPECT_EQ(later.text, "ClientClosedError");
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == server.connections_accepted(); }));
  EXPECT_EQ(client.open_connections(), 0u);
}

TEST_F(HttpClientTest, CancelledRequestEndsAsCancellationAndDropsItsConnection) {
  HttpStandIn server([](const StandInRequest& r) {
    auto a = json_answer("{}");
    if (r.target == "/stuck") a.delay = 5.0;
    return a;
  });
  HttpClient client(ioc.get_executor(), options());
  Task task;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    task = Task::spawn(ex, [](HttpClient& c, std::string url) -> Awaitable<void> {
      co_await c.get(url);
    }(client, server.url("/stuck")));
    co_await wait_for_requests(server, 1);
    task.cancel();
    co_await task.wait();
  }());
  EXPECT_TRUE(is_cancellation(task.error()));
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
  EXPECT_EQ(get(client, server.url("/ok")).status, 200);
}

// Name lookups that hang: each scene runs in a child process whose getaddrinfo asks only the
// test's nameserver (see support/held_lookups.hpp).
using test::HeldNameserver;
using test::kLookedUpName;
using test::kOtherName;
using test::kThirdName;
using test::kUnknownName;
using test::run_with_held_lookups;

std::string lookup_url(std::uint16_t port, const std::string& name = kLookedUpName) {
  return "http://" + name + ":" + std::to_string(port) + "/x";
}

// A name lookup blocked in getaddrinfo ends at once when the client is retired or closed or
// the caller is cancelled, without waiting for getaddrinfo (the nameserver answers only after
// the request has ended). When the lookup's answer comes afterwards, nothing of the request is
// sent, and the next request for the name, on the same event loop, is answered.
TEST_F(HttpClientTest, ABlockedNameLookupEndsAtRetireCloseAndCancellation) {
  test::TempDir dir;
  enum class Stop { retire, close, cancel };
  struct Case {
    const char* name;
    Stop stop;
    std::string outcome;  // what the request came to, its text
  };
  const std::vector<Case> cases = {
      {"retire", Stop::retire, std::string("ClientClosedError\t") + kNothingSentText},
      {"close", Stop::close, std::string("ClientClosedError\t") + kCutOffText},
      {"the caller cancelled", Stop::cancel, "cancelled\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = run_with_held_lookups(dir, [&] {
      boost::asio::io_context loop;
      HeldNameserver nameserver(loop);
      HttpStandIn server;
      HttpClient client(loop.get_executor(), options(30.0));
      Outcome out, next;
      Task request;
      run_sync(loop, [&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto serving = Task::spawn(ex, nameserver.serve());
        request = Task::spawn(ex, fetch(client, "GET", lookup_url(server.port()), "", &out));
        // getaddrinfo now waits for the answer.
        co_await test::wait_until([&] { return nameserver.queries != 0; }, "the name lookup reaching the name server");
        switch (c.stop) {
          case Stop::retire: client.retire(); break;
          case Stop::close: client.close(); break;
          case Stop::cancel: request.cancel(); break;
        }
        co_await request.wait();
        nameserver.release();  // the blocked lookup gets its answer now, late
        HttpClient later(ex, options(30.0));
        co_await fetch(later, "GET", lookup_url(server.port()), "", &next);
        serving.cancel();
      }());
      const std::string outcome = is_cancellation(request.error()) ? "cancelled\t" : out.text + "\t" + out.detail;
      return outcome + "\n" + std::to_string(server.request_count()) + " request(s) at the server\n" + next.text;
    });
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\n1 request(s) at the server\n200 {}");
  }
}

// A name lookup whose resolver never answers ends by the request's deadline, as a connect
// cut by it does, or by its own time-out, as a connect time-out; never after getaddrinfo.
TEST_F(HttpClientTest, ANameLookupThatGetsNoAnswerEndsByTheDeadlineOrItsTimeOut) {
  test::TempDir dir;
  struct Case {
    const char* name;
    double timeout;
    std::optional<double> deadline_in;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the deadline first", 30.0, 0.3,
       "PoolTimeout\tpool timeout: the request's time ran out while it was connecting"},
      {"its own time-out first", 0.3, std::nullopt, "ConnectTimeout\tconnect timeout: no connection within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = run_with_held_lookups(dir, [&] {
      boost::asio::io_context loop;
      HeldNameserver nameserver(loop);  // never answers
      HttpClient client(loop.get_executor(), options(c.timeout));
      RequestTimes times;
      if (c.deadline_in) times.deadline = seconds_from_now(*c.deadline_in);
      Outcome out;
      run_sync(loop, [&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto serving = Task::spawn(ex, nameserver.serve());
        co_await fetch(client, "GET", lookup_url(80), "", &out, times);
        serving.cancel();
      }());
      return out.text + "\t" + out.detail + "\n" + (nameserver.queries > 0 ? "asked" : "not asked");
    });
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\nasked");
  }
}

// Lookups of one name that overlap share one: the first requests of two users while the
// nameserver holds the query make one A query, and both get its answer, or its error. The
// answer is not kept: a later connection asks again.
TEST_F(HttpClientTest, OverlappingLookupsOfOneNameShareOneAndNoAnswerIsKept) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string host;
    std::string outcome;  // of each request
  };
  const std::vector<Case> cases = {
      {"a known name", kLookedUpName, "200 {}"},
      {"an unknown name", kUnknownName, "ConnectError\tHost not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = run_with_held_lookups(dir, [&] {
      boost::asio::io_context loop;
      HeldNameserver nameserver(loop);
      HttpStandIn server;
      HttpClient first(loop.get_executor(), options(30.0));
      HttpClient second(loop.get_executor(), options(30.0));
      HttpClient later(loop.get_executor(), options(30.0));
      Outcome one, two, three;
      std::string asked;
      run_sync(loop, [&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto serving = Task::spawn(ex, nameserver.serve());
        auto a = Task::spawn(ex, fetch(first, "GET", lookup_url(server.port(), c.host), "", &one));
        auto b = Task::spawn(ex, fetch(second, "GET", lookup_url(server.port(), c.host), "", &two));
        // Both requests wait for the name (each has its connection under way) and it has been asked.
        while (nameserver.queries == 0 || first.open_connections() + second.open_connections() < 2) {
          co_await sleep_for(0.002);
        }
        nameserver.release();
        co_await a.wait();
        co_await b.wait();
        asked = std::to_string(nameserver.asked(c.host));
        co_await fetch(later, "GET", lookup_url(server.port(), c.host), "", &three);
        asked += " then " + std::to_string(nameserver.asked(c.host));
        serving.cancel();
      }());
      auto outcome = [](const Outcome& o) { return o.detail.empty() ? o.text : o.text + "\t" + o.detail; };
      return outcome(one) + "\n" + outcome(two) + "\nA queries: " + asked + "\n" + outcome(three);
    });
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\n" + c.outcome + "\nA queries: 1 then 2\n" + c.outcome);
  }
}

// Lookups of other names run beside a blocked one: while the nameserver holds the query for
// one name, a request for another name is answered; the first is answered once released.
TEST_F(HttpClientTest, ALookupOfAnotherNameIsAnsweredWhileOneIsBlocked) {
  test::TempDir dir;
  const auto report = run_with_held_lookups(dir, [&] {
    boost::asio::io_context loop;
    HeldNameserver nameserver(loop, std::set<std::string>{kLookedUpName});
    HttpStandIn server;
    HttpClient blocked_client(loop.get_executor(), options(30.0));
    HttpClient other_client(loop.get_executor(), options(5.0));
    Outcome blocked, other;
    bool blocked_still_waited = false;
    run_sync(loop, [&]() -> Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto serving = Task::spawn(ex, nameserver.serve());
      auto request = Task::spawn(ex, fetch(blocked_client, "GET", lookup_url(server.port()), "", &blocked));
      co_await test::wait_until([&] { return nameserver.asked(kLookedUpName) != 0; },
                                "the name lookup reaching the name server");
      co_await fetch(other_client, "GET", lookup_url(server.port(), kOtherName), "", &other);
      blocked_still_waited = !blocked.done;
      nameserver.release();
      co_await request.wait();
      serving.cancel();
    }());
    return other.text + "\t" + other.detail + "\n" + (blocked_still_waited ? "the first still waited" : "-") +
           "\n" + blocked.text;
  });
  if (report.skipped) GTEST_SKIP() << *report.skipped;
  EXPECT_EQ(report.text, "200 {}\t\nthe first still waited\n200 {}");
}

// A stop never waits for a lookup still in the C library: with the nameserver silent, the
// child's clients and its event loop go the ordinary way and it reports at once, whether its
// request ended first (a retire) or still waited as the loop went.
TEST_F(HttpClientTest, AStopDoesNotWaitForALookupThatGetsNoAnswer) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool retire_first;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the request ended by a retire", true, std::string("ClientClosedError\t") + kNothingSentText},
      {"the request still waiting", false, "still waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = run_with_held_lookups(
        dir,
        [&] {
          std::string outcome;
          {
            boost::asio::io_context loop;
            HeldNameserver nameserver(loop);  // never answers
            HttpClient client(loop.get_executor(), options(30.0));
            Outcome out;
            run_sync(loop, [&]() -> Awaitable<void> {
              auto ex = co_await boost::asio::this_coro::executor;
              auto serving = Task::spawn(ex, nameserver.serve());
              auto request = Task::spawn(ex, fetch(client, "GET", lookup_url(80), "", &out));
              co_await test::wait_until([&] { return nameserver.queries != 0; },
                                        "the name lookup reaching the name server");
              if (c.retire_first) {
                client.retire();
                co_await request.wait();
              }
              serving.cancel();
            }());
            outcome = out.done ? out.text + "\t" + out.detail : "still waiting";
          }  // the client and the event loop go here, getaddrinfo still waiting for its answer
          return outcome + "\nstopped";
        },
        10.0);
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\nstopped");
  }
}

// A request that stops waiting is taken off its lookup: with one lookup thread, the lookup of
// another name queued behind a blocked one is never asked once its only request stopped
// waiting, whichever way it stopped; the lookups after it are asked and answered.
TEST_F(HttpClientTest, AQueuedLookupThatNobodyWaitsForAnyMoreIsNeverAsked) {
  test::TempDir dir;
  enum class Stop { cancel, deadline, retire };
  struct Case {
    const char* name;
    Stop stop;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the caller cancelled", Stop::cancel, "cancelled"},
      {"the request's deadline", Stop::deadline,
       "PoolTimeout\tpool timeout: the request's time ran out while it was connecting"},
      {"its client retired", Stop::retire, std::string("ClientClosedError\t") + kNothingSentText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = run_with_held_lookups(dir, [&] {
      boost::asio::io_context loop;
      limit_name_lookups(loop.get_executor(), 1);
      HeldNameserver nameserver(loop);
      HttpStandIn server;
      HttpClient blocked_client(loop.get_executor(), options(30.0));
      HttpClient queued_client(loop.get_executor(), options(30.0));
      HttpClient after_client(loop.get_executor(), options(30.0));
      Outcome blocked, queued, after;
      std::string queued_outcome;
      run_sync(loop, [&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto serving = Task::spawn(ex, nameserver.serve());
        auto first = Task::spawn(ex, fetch(blocked_client, "GET", lookup_url(server.port()), "", &blocked));
        co_await test::wait_until([&] { return nameserver.asked(kLookedUpName) != 0; },
                                  "the first name lookup reaching the name server");
        RequestTimes times;
        if (c.stop == Stop::deadline) times.deadline = seconds_from_now(0.2);
        auto second = Task::spawn(
            ex, fetch(queued_client, "GET", lookup_url(server.port(), kOtherName), "", &queued, times));
        // It opens its connection, then waits for its lookup.
        co_await test::wait_until([&] { return queued_client.open_connections() != 0; },
                                  "the queued client opening its connection");
        if (c.stop == Stop::cancel) second.cancel();
        if (c.stop == Stop::retire) queued_client.retire();
        co_await second.wait();
        queued_outcome = is_cancellation(second.error()) ? "cancelled" : queued.text + "\t" + queued.detail;
        nameserver.release();
        co_await first.wait();
        // Asked after the dropped lookup, were it still in line: once it is answered, the other
        // name would have been asked before it.
        co_await fetch(after_client, "GET", lookup_url(server.port(), kThirdName), "", &after);
        serving.cancel();
      }());
      return queued_outcome + "\n" + blocked.text + "\n" + after.text + "\nthe other name asked " +
             std::to_string(nameserver.asked(kOtherName)) + " time(s)";
    });
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\n200 {}\n200 {}\nthe other name asked 0 time(s)");
  }
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  test::TempDir dir;
};

TEST_F(HttpClientTlsTest, VerifiesTheChainAndTheHostName) {
  const auto pki = test::make_test_pki(dir.path(), "IP:127.0.0.1,DNS:localhost");
  HttpStandIn server({}, test::StandInTls{pki.server_cert, pki.server_key});
  auto trusted = options();
  trusted.extra_ca_file = pki.ca_cert;

  HttpClient client(ioc.get_executor(), trusted);
  EXPECT_EQ(get(client, server.url("/")).status, 200);
  EXPECT_EQ(get(client, "https://localhost:" + std::to_string(server.port()) + "/").status, 200);
  // SNI carries a host name, never an address.
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"", "localhost"}));

  HttpClient untrusting(ioc.get_executor(), options());
  Outcome out;
  run_sync(ioc, fetch(untrusting, "GET", server.url("/"), "", &out));
  EXPECT_EQ(out.text, "ConnectError");
  EXPECT_NE(out.error_what.find("certificate verify failed"), std::string::npos) << out.error_what;
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpClientTlsTest, RefusesACertificateForAnotherName) {
  const auto pki = test::make_test_pki(dir.path(), "DNS:other.example");
  HttpStandIn server({}, test::StandInTls{pki.server_cert, pki.server_key});
  auto trusted = options();
  trusted.extra_ca_file = pki.ca_cert;
  HttpClient client(ioc.get_executor(), trusted);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Outcome out;
    run_sync(ioc, fetch(client, "GET", "https://" + host + ":" + std::to_string(server.port()) + "/", "", &out));
    EXPECT_EQ(out.text, "ConnectError");
    EXPECT_NE(out.error_what.find("mismatch"), std::string::npos) << out.error_what;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A TLS server for one connection that holds its handshake: it sees the ClientHello arrive,
// answers only once released, then reads whatever the client sends.
class HeldTlsServer {
 public:
  HeldTlsServer(boost::asio::io_context& ioc, const test::TestPki& pki)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        gate_(ioc, std::chrono::steady_clock::time_point::max()) {
    context_.use_certificate_chain_file(pki.server_cert.string());
    context_.use_private_key_file(pki.server_key.string(), boost::asio::ssl::context::pem);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void release() { gate_.cancel(); }
  Awaitable<void> serve() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec, socket] = co_await acceptor_.async_accept(tuple);
    if (ec) co_return;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), context_);
    co_await stream.next_layer().async_wait(boost::asio::ip::tcp::socket::wait_read, tuple);
    hello_seen = true;
    co_await gate_.async_wait(tuple);
    auto [hec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, tuple);
    handshake = hec ? "failed" : "completed";
    while (!hec) {
      char buffer[4096];
      auto [rec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), tuple);
      received.append(buffer, n);
      if (rec) break;
    }
  }
  bool hello_seen = false;
  std::string handshake = "not begun";
  std::string received;

 private:
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer gate_;
};

// As with a TCP connect: a retire during the TLS handshake aborts it, and the request fails
// at once with nothing sent, also when the server goes on with the handshake right after.
TEST_F(HttpClientTlsTest, RetireAbortsARequestsTlsHandshakeAndNothingOfItIsSent) {
  const auto pki = test::make_test_pki(dir.path(), "IP:127.0.0.1");
  HeldTlsServer server(ioc, pki);
  auto o = options(5.0);
  o.extra_ca_file = pki.ca_cert;
  HttpClient client(ioc.get_executor(), o);
  Outcome out;
  run_sync(ioc, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto serving = Task::spawn(ex, server.serve());
    auto request = Task::spawn(ex, fetch(client, "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x",
                                         "", &out));
    co_await test::wait_until([&] { return server.hello_seen; }, "the TLS hello reaching the server");
    client.retire();
    server.release();
    co_await request.wait();
    co_await serving.wait();
  }());
  EXPECT_EQ(out.text, "ClientClosedError") << out.error_what;
  EXPECT_EQ(out.error_what, kNothingSentText);
  EXPECT_EQ(server.handshake, "failed") << "the handshake was left to finish after the retire";
  EXPECT_EQ(server.received, "");
  EXPECT_EQ(client.open_connections(), 0u);
}

TEST(HttpBodyTest, JsonBodiesInEveryUnicodeEncodingAgreeWithPython) {
  // Python encodes one document in each encoding and says whether json.loads takes it.
  const std::string script = R"(
import json, sys
doc = '{"a": "тест 😀", "b": [1, 2.5, null]}'
cases = [doc.encode('utf-8'), b'\xef\xbb\xbf' + doc.encode('utf-8'), doc.encode('utf-16'),
         doc.encode('utf-16-le'), doc.encode('utf-16-be'), doc.encode('utf-32'),
         doc.encode('utf-32-le'), doc.encode('utf-32-be'), b'\xef\xbb\xbf\xef\xbb\xbf{}',
         b'ok', b'{"a": "\xff"}', doc.encode('utf-16-le')[:-1], b'', b'[1]']
for c in cases:
    try:
        v = json.loads(c)
        print(c.hex() + '|ok ' + json.dumps(v, ensure_ascii=False, separators=(',', ':')))
    except UnicodeDecodeError:
        print(c.hex() + '|UnicodeDecodeError')
    except json.JSONDecodeError:
        print(c.hex() + '|JSONDecodeError')
)";
  const auto result = test::run_python(script);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string hex = line.substr(0, line.find('|'));
    const std::string expected = line.substr(line.find('|') + 1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    SCOPED_TRACE(hex);
    std::string got;
    try {
      got = "ok " + json_compact(decode_json_body(bytes));
    } catch (const UnicodeDecodeError&) {
      got = "UnicodeDecodeError";
    } catch (const JsonDecodeError&) {
      got = "JSONDecodeError";
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(count, 14);
}

TEST(HttpBodyTest, JsonDecodeErrorSaysWhereButQuotesNoBody) {
  try {
    decode_json_body("connect 500 not found");
    FAIL() << "no error";
  } catch (const JsonDecodeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("line 1"), std::string::npos) << what;
    EXPECT_EQ(what.find("connect"), std::string::npos) << what;
  }
}

TEST(HttpBodyTest, TextDecodesTheNamedCharsetElseUtf8WithReplacement) {
  HttpResponse r;
  r.headers = {{"Content-Type", "text/plain; charset=\"windows-1251\""}};
  r.body = "\xcf\xf0\xe8\xe2\xe5\xf2";
  EXPECT_EQ(r.charset(), "windows-1251");
  EXPECT_EQ(r.text(), "Привет");
  r.headers = {{"content-type", "text/plain"}};
  r.body = "ok \xff end";
  EXPECT_EQ(r.text(), "ok \xef\xbf\xbd end");
  r.headers = {{"Content-Type", "text/plain; charset=no-such-charset"}};
  r.body = "тест";
  EXPECT_EQ(r.text(), "тест");
  EXPECT_EQ(utf8_prefix("тест-test", 3), "тес");
  EXPECT_EQ(utf8_prefix("ab", 200), "ab");
}

TEST(HttpErrorsTest, UrlsLoseTheirUserInformationOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@host:8080/a@b?q=@", "http://host:8080/a@b?q=@"},
      {"https://user@host/", "https://host/"},
      {"http://h:1/x", "http://h:1/x"},
      {"http://a:b@c@host/p", "http://host/p"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_without_userinfo(in), out) << in;
}

TEST(HttpErrorsTest, KindsDetailsAndDiagnosticForms) {
  const HttpTimeoutError timeout(TimeoutKind::read, "read timeout: no data for 1 s", "http://h/x");
  EXPECT_EQ(error_kind_name(timeout), "ReadTimeout");
  EXPECT_EQ(error_detail(timeout), "read timeout: no data for 1 s");
  EXPECT_EQ(error_diagnostic(timeout), "ReadTimeout(\"read timeout: no data for 1 s for url 'http://h/x'\")");
  EXPECT_EQ(error_kind_name(HttpTimeoutError(TimeoutKind::pool, "p", "")), "PoolTimeout");
  EXPECT_EQ(error_kind_name(HttpTimeoutError(TimeoutKind::connect, "c", "")), "ConnectTimeout");
  EXPECT_EQ(error_kind_name(HttpTimeoutError(TimeoutKind::write, "w", "")), "WriteTimeout");
  EXPECT_EQ(error_kind_name(JsonRpcError("x")), "JsonRpcError");
  EXPECT_EQ(error_kind_name(ClientClosedError("x")), "ClientClosedError");
  EXPECT_EQ(error_kind_name(std::runtime_error("x")), "Exception");
  EXPECT_EQ(error_diagnostic(std::runtime_error("it's")), "Exception(\"it's\")");
  const HttpStatusError own("1C service reported not healthy: {}", 200, "OK", "GET", "http://h/health");
  EXPECT_STREQ(own.what(), "1C service reported not healthy: {}");
  EXPECT_EQ(own.status(), 200);
}

}  // namespace
}  // namespace tavix::common
