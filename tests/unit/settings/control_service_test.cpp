// Calls to the control service against a loopback stand-in: request bytes, every
// status rule with its log line, the pause of a rate limit, and the secret rotation
// with its stored record.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "common/machine_id.hpp"
#include "settings/activation.hpp"
#include "settings/control_service.hpp"
#include "settings/encrypted_config.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"

namespace tavix::settings {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Level;

// Repeats whole units rather than bytes: "ж" takes two bytes in UTF-8, so repeat("ж", 150) gives
// 150 characters in 300 bytes. The tests of the 200-character log limit depend on that difference.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

test::StandInAnswer answer(int status, std::string body, test::StandInHeaders headers = {}) {
  test::StandInAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// Every message logged by anyone; none may carry a secret.
void expect_not_logged(const common::LogCapture& capture, const std::vector<std::string>& secrets) {
  // The search is by substring, so a fragment is enough: "new-secret" also catches
  // "new-secret-Ж1". It walks the whole capture, not just the "activation" warnings, so a leak
  // through another logger or level fails too.
  for (const auto& message : capture.messages()) {
    for (const auto& secret : secrets) EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

// googletest builds a new fixture object for each TEST_F, so request counts and captured messages
// start empty in every test. Within one test they accumulate over calls, which is why loops clear
// the capture or read requests().back().
class FetchTunnelListTest : public ::testing::Test {
 protected:
  // Drives the coroutine to its end on io_ and hands back its result. What the coroutine throws
  // comes out here as well, and the 401 and 429 tests catch it around this call.
  std::optional<Json> fetch(std::string base, std::vector<std::string> failed = {}, double timeout = 5.0,
                            ControlServiceOptions opts = {}) {
    return test::run_sync(io_, fetch_tunnel_list(std::move(base), std::move(failed), timeout, std::move(opts)));
  }
  // Answers every request with `a` and fetches from the stand-in's root.
  std::optional<Json> fetch_answer(test::StandInAnswer a) {
    // The handler stays installed after this function returns, so it holds its own copy of the
    // answer; a reference to the parameter would dangle.
    server_.set_handler([a](const test::StandInRequest&) { return a; });
    return fetch(server_.url("/"));
  }
  std::vector<std::string> warnings() const { return capture_.messages("activation", Level::WARNING); }

  boost::asio::io_context io_;
  test::HttpStandIn server_;
  common::LogCapture capture_;
};

TEST_F(FetchTunnelListTest, TrailingSlashesLeaveExactlyOneBeforeTheEndpoint) {
  struct Case {
    std::string base_path;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"", "/tunnel-list"},
      {"/", "/tunnel-list"},
      {"///", "/tunnel-list"},
      {"/tunnel", "/tunnel/tunnel-list"},
      {"/tunnel/", "/tunnel/tunnel-list"},
      {"/tunnel//", "/tunnel/tunnel-list"},
  };
  for (const auto& c : cases) {
    // The result is dropped because only the recorded request matters here.
    fetch(server_.url(c.base_path));
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, c.target) << "base path '" << c.base_path << "'";
    EXPECT_EQ(requests.back().method, "POST");
  }
  // Six cases must give exactly six requests. Looking only at requests().back() in the loop would
  // hide a call that sent more than one.
  EXPECT_EQ(server_.request_count(), cases.size());
}

TEST_F(FetchTunnelListTest, BodyHoldsTheFirstFiveDistinctFailedUrlsAndTheVersion) {
  // Duplicates are dropped before the limit of five applies. In order of first appearance the
  // distinct URLs are a, b, реле, c, d, e, f, so e and f fall away. Cutting to five entries first
  // would leave a, b, a, реле, b, which is only three distinct URLs.
  const std::vector<std::string> failed = {
      "wss://a/ws", "wss://b/ws", "wss://a/ws", "wss://реле.example/ws", "wss://b/ws",
      "wss://c/ws", "wss://d/ws", "wss://e/ws", "wss://c/ws", "wss://f/ws",
  };
  fetch(server_.url(), failed);
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests().front();
  // The body is compared byte for byte, so member order, the absence of spaces and the unescaped
  // Cyrillic are all part of the expectation. The agent version is written out literally, here and
  // in the next test, and has to change along with the real one.
  EXPECT_EQ(request.body,
            R"({"failed_urls":["wss://a/ws","wss://b/ws","wss://реле.example/ws","wss://c/ws","wss://d/ws"],)"
            R"("agent_version":"1.6.7"})");
  EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
  // The raw request ends with the same body bytes (nothing re-encoded on the way).
  ASSERT_GE(request.raw.size(), request.body.size());
  // The size check has to come first: the subtraction is unsigned, so a raw request shorter than
  // its body would wrap around and make substr throw.
  EXPECT_EQ(request.raw.substr(request.raw.size() - request.body.size()), request.body);
}

TEST_F(FetchTunnelListTest, NoFailedUrlsSendsAnEmptyList) {
  fetch(server_.url());
  fetch(server_.url(), {"x", "x"});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"failed_urls":[],"agent_version":"1.6.7"})");
  EXPECT_EQ(requests[1].body, R"({"failed_urls":["x"],"agent_version":"1.6.7"})");
}

TEST_F(FetchTunnelListTest, OkAnswerIsReturnedWholeEvenWithAnEmptyPool) {
  // The one condition put on the content is that tunnel_pool is a list. It may be empty or hold
  // entries of the wrong kind such as "junk", and unknown members such as "zeta" or "extra" pass
  // through to the caller.
  const std::vector<std::string> bodies = {
      R"({"tunnel_pool": [], "tunnel_url": null, "refreshed_at": "2026-12-16T22:19:41Z", "extra": {"z": 1, "a": "б"}})",
      R"({"zeta": true, "tunnel_pool": [{"url": "wss://r1/ws", "kind": "primary", "weight": 0}, "junk"]})",
  };
  for (const auto& body : bodies) {
    const auto result = fetch_answer(test::json_answer(body));
    ASSERT_TRUE(result.has_value()) << body;
    // Same members, same order, same values as sent.
    EXPECT_EQ(common::json_one_line(*result), common::json_one_line(Json::parse(body)));
  }
  EXPECT_TRUE(capture_.messages().empty());
}

TEST_F(FetchTunnelListTest, OkAnswerWithoutAPoolListNamesWhatItFound) {
  struct Case {
    std::string body;
    std::string got;
  };
  // The reported type is that of the whole document when it is not an object, otherwise that of
  // its tunnel_pool member, with a missing member counted like null. The first case therefore says
  // "not a list (got list)": the outer value is a list where an object is needed. The names are
  // those of Python's types.
  const std::vector<Case> cases = {
      {R"([{"tunnel_pool": []}])", "list"},
      {R"("tunnel_pool")", "str"},
      {"42", "int"},
      {"4.5", "float"},
      {"true", "bool"},
      {"null", "NoneType"},
      {R"({"tunnel_url": "wss://r/ws"})", "NoneType"},
      {R"({"tunnel_pool": null})", "NoneType"},
      {R"({"tunnel_pool": {"url": "wss://r/ws"}})", "dict"},
      {R"({"tunnel_pool": "wss://r/ws"})", "str"},
  };
  for (const auto& c : cases) {
    // warnings() is compared as a whole vector below, so lines left from the previous case would
    // make this one fail.
    capture_.handler().clear();
    EXPECT_FALSE(fetch_answer(test::json_answer(c.body)).has_value()) << c.body;
    EXPECT_EQ(warnings(), std::vector<std::string>{"/tunnel-list 200 but tunnel_pool is not a list (got " + c.got + ")"})
        << c.body;
  }
}

TEST_F(FetchTunnelListTest, OkAnswerThatIsNotJsonIsLoggedWithTheParserText) {
  // An empty body counts as invalid JSON, not as a missing pool, so it gets this message and not
  // the "got NoneType" one.
  for (const std::string body : {"<html>bad gateway</html>", "", R"({"tunnel_pool": [)"}) {
    capture_.handler().clear();
    EXPECT_FALSE(fetch_answer(answer(200, body)).has_value()) << body;
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u) << body;
    const std::string prefix = "/tunnel-list 200 but body not JSON: ";
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    // The text after the prefix comes from the JSON parser, so the test requires only that there
    // is some.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the parser's text is missing";
  }
}

TEST_F(FetchTunnelListTest, UnauthorizedIsLoggedAsErrorAndThrown) {
  // The body is a valid pool on purpose: the status must decide the outcome before the body is
  // considered.
  server_.set_handler([](const test::StandInRequest&) { return test::json_answer(R"({"tunnel_pool": []})", 401); });
  // Without this flag the test would also pass if the call returned normally, since the checks
  // inside the catch block would just be skipped.
  bool thrown = false;
  try {
    fetch(server_.url());
  } catch (const TunnelListUnauthorized& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_TRUE(thrown);
  const auto errors = capture_.messages("activation", Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("/tunnel-list"), std::string::npos);
  // The fragment stops before the letter where the spellings "unauthorized" and "unauthorised"
  // part.
  EXPECT_NE(errors[0].find("unauthori"), std::string::npos);
  EXPECT_EQ(capture_.messages().size(), 1u);
}

TEST_F(FetchTunnelListTest, RateLimitThrowsThePauseAndLogsNothing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string body;
    std::int64_t pause;
  };
  // A pause is taken only from a JSON number above zero; anything else, including true and the
  // string "12", falls back to 60. The sign is tested before the fraction is cut off: 0.5 passes
  // and becomes 0, while -0.5 gives 60, though both truncate to 0. Values beyond the int64 range,
  // such as 1e300, are clamped to the maximum, because converting an out-of-range double to an
  // integer is undefined in C++.
  const std::vector<Case> cases = {
      {"", 60},
      {"slow down", 60},
      {"[12]", 60},
      {R"({})", 60},
      {R"({"retry_after_s": 0})", 60},
      {R"({"retry_after_s": 0.0})", 60},
      {R"({"retry_after_s": -5})", 60},
      {R"({"retry_after_s": -0.5})", 60},
      {R"({"retry_after_s": "12"})", 60},
      {R"({"retry_after_s": null})", 60},
      {R"({"retry_after_s": true})", 60},
      {R"({"retry_after_s": 12.9})", 12},
      {R"({"retry_after_s": 0.5})", 0},
      {R"({"retry_after_s": 7})", 7},
      {R"({"retry_after_s": 1e300})", kMax},
      {R"({"retry_after_s": 18446744073709551615})", kMax},
      {R"({"retry_after_s": 9223372036854775807})", kMax},
  };
  for (const auto& c : cases) {
    server_.set_handler([body = c.body](const test::StandInRequest&) { return answer(429, body); });
    // Declared inside the loop so that a case which throws nothing leaves it empty and fails,
    // instead of passing on the pause of the case before.
    std::optional<std::int64_t> pause;
    std::string text;
    try {
      fetch(server_.url());
    } catch (const TunnelListRateLimited& e) {
      pause = e.retry_after_s;
      text = e.what();
    }
    ASSERT_TRUE(pause.has_value()) << c.body;
    EXPECT_EQ(*pause, c.pause) << c.body;
    // The text shows the pause after fallback, truncation and clamping, so 12.9 reads as "12s" and
    // a missing value as "60s".
    EXPECT_EQ(text, "/tunnel-list rate-limited; retry in " + std::to_string(c.pause) + "s");
  }
  EXPECT_TRUE(capture_.messages().empty());
}

TEST_F(FetchTunnelListTest, RateLimitedMessage) {
  EXPECT_STREQ(TunnelListRateLimited(12).what(), "/tunnel-list rate-limited; retry in 12s");
  // Zero is kept as given: the fallback to 60 belongs to the parsing of the answer, not to the
  // exception type.
  EXPECT_EQ(TunnelListRateLimited(0).retry_after_s, 0);
}

TEST_F(FetchTunnelListTest, ServiceUnavailableKeepsTheCachedPool) {
  // The 503 body carries a usable pool to show that it is ignored: the call gives nothing, and the
  // log line is a fixed text with no part of the body in it.
  EXPECT_FALSE(fetch_answer(test::json_answer(R"({"tunnel_pool": [{"url": "wss://x"}]})", 503)).has_value());
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"/tunnel-list 503 database_unavailable; keeping cached pool, standard backoff"});
}

TEST_F(FetchTunnelListTest, OtherStatusesLogTheFirst200CharactersOfTheDecodedBody) {
  struct Case {
    test::StandInAnswer a;
    std::string expected;
  };
  // The first case keeps 150 "ж" and 50 "z", which is 200 characters but 350 bytes; a cut at 200
  // bytes would stop after 100 "ж". The body is decoded with the charset from Content-Type, as
  // with windows-1251, and an invalid byte such as 0xFF becomes U+FFFD, the bytes EF BF BD. An
  // empty body still leaves the space after the colon. Status 201 is unexpected even with a valid
  // pool, so only 200 counts as success.
  const std::vector<Case> cases = {
      // 300 two-byte characters: characters are counted, not bytes.
      {answer(500, repeat("ж", 150) + repeat("z", 150)), "/tunnel-list unexpected status 500: " + repeat("ж", 150) + repeat("z", 50)},
      {answer(500, repeat("я", 300)), "/tunnel-list unexpected status 500: " + repeat("я", 200)},
      {answer(404, "not here"), "/tunnel-list unexpected status 404: not here"},
      {answer(400, "\xCF\xF0\xE8\xE2\xE5\xF2", {{"Content-Type", "text/plain; charset=windows-1251"}}),
       "/tunnel-list unexpected status 400: Привет"},
      {answer(502, "ok\xFF!"), "/tunnel-list unexpected status 502: ok\xEF\xBF\xBD!"},
      {answer(204, ""), "/tunnel-list unexpected status 204: "},
      {answer(201, R"({"tunnel_pool": []})"), R"(/tunnel-list unexpected status 201: {"tunnel_pool": []})"},
  };
  for (const auto& c : cases) {
    capture_.handler().clear();
    EXPECT_FALSE(fetch_answer(c.a).has_value());
    EXPECT_EQ(warnings(), std::vector<std::string>{c.expected});
  }
}

TEST_F(FetchTunnelListTest, RedirectsAreNotFollowed) {
  for (int status : {301, 302, 307, 308}) {
    capture_.handler().clear();
    const std::size_t before = server_.request_count();
    const std::string elsewhere = server_.url("/elsewhere");
    server_.set_handler([status, elsewhere](const test::StandInRequest& r) {
      if (r.target == "/elsewhere") return test::json_answer(R"({"tunnel_pool": []})");
      return answer(status, "moved", {{"Location", elsewhere}});
    });
    EXPECT_FALSE(fetch(server_.url()).has_value()) << status;
    EXPECT_EQ(server_.request_count(), before + 1) << status;
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"/tunnel-list unexpected status " + std::to_string(status) + ": moved"});
  }
}

TEST_F(FetchTunnelListTest, NetworkFailuresNameTheirKindWithoutCredentials) {
  const test::ClosedPort closed;
  const std::string refused = "http://operator:hunter2@" + closed.address() + "/base/";
  EXPECT_FALSE(fetch(refused).has_value());
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("/tunnel-list network error: ConnectError: ", 0), 0u) << lines[0];
  // The credentials are part of the URL given to the call, so an error text that quotes the URL
  // unchanged would be caught here.
  expect_not_logged(capture_, {"hunter2", "operator:"});

  capture_.handler().clear();
  // This string has no scheme, so the failure is reported as an unsupported protocol and not as a
  // connection error.
  EXPECT_FALSE(fetch("not a url at all").has_value());
  lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("/tunnel-list network error: UnsupportedProtocol: ", 0), 0u) << lines[0];
}

TEST_F(FetchTunnelListTest, TimeoutArgumentLimitsEachPhase) {
  // The answer would come after 3 s; a 0.2 s time-out must end the call first.
  server_.set_handler([](const test::StandInRequest&) {
    auto a = test::json_answer(R"({"tunnel_pool": []})");
    a.delay = 3.0;
    return a;
  });
  // The helper's default of 5 s would let the 3 s answer arrive, so a call that ignored its
  // argument would return a value here. ReadTimeout means the request had gone out and the wait
  // for the answer ran out.
  EXPECT_FALSE(fetch(server_.url(), {}, 0.2).has_value());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("/tunnel-list network error: ReadTimeout: ", 0), 0u) << lines[0];
}

// Both calls run on the same io_context, so separate connections must come from each call making
// its own client, not from separate contexts.
TEST_F(FetchTunnelListTest, EachCallUsesAConnectionOfItsOwn) {
  fetch(server_.url());
  fetch(server_.url());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  // Both clients were closed before their calls returned.
  EXPECT_TRUE(server_.wait_until([&] { return server_.connections_closed() == 2; }));
}

TEST(FetchTunnelListTls, VerifiesTheServerAgainstTheGivenCa) {
  test::TempDir dir;
  const auto pki = test::make_test_pki(dir.path(), "IP:127.0.0.1");
  test::HttpStandIn server([](const test::StandInRequest&) { return test::json_answer(R"({"tunnel_pool": []})"); },
                           test::StandInTls{pki.server_cert, pki.server_key});
  boost::asio::io_context io;
  common::LogCapture capture;

  // Both fetches go to the same server and differ only in this option, so the second failure can
  // be put down to the missing CA. Verification is thus on by default, and the extra CA is what
  // makes the test certificate acceptable.
  ControlServiceOptions trusted;
  trusted.extra_ca_file = pki.ca_cert;
  const auto ok = test::run_sync(io, fetch_tunnel_list(server.url("/"), {}, 5.0, trusted));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(common::json_one_line(*ok), R"({"tunnel_pool": []})");

  // Without the test CA the certificate is refused.
  EXPECT_FALSE(test::run_sync(io, fetch_tunnel_list(server.url("/"), {}, 5.0)).has_value());
  const auto lines = capture.messages("activation", Level::WARNING);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("/tunnel-list network error: ", 0), 0u) << lines[0];
}

// Runs `call` as a task, cancels it once its connection has reached `peer` (which never
// answers), and reports whether the task ended by that cancellation.
template <class Call>
bool ends_by_cancellation(Call call, const test::SilentListener& peer) {
  boost::asio::io_context io;
  common::Task task;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. Both
  // lambdas are therefore named locals that live until io.run() returns; spawning from a temporary
  // would leave the coroutine with dangling references.
  auto body = [&]() -> common::Awaitable<void> { co_await call(); };
  // Counted before the spawn because the peer is shared between calls and may still hold an
  // earlier connection. Waiting for a count above this value makes the cancellation hit a call
  // that is under way, not one that has yet to start.
  const int before = peer.connections_waiting();
  auto canceller = [&]() -> common::Awaitable<void> {
    try {
      co_await test::wait_until([&] { return peer.connections_waiting() > before; },
                                "the call's connection reaching the peer that never answers");
    } catch (const test::WaitTimedOut& e) {
      ADD_FAILURE() << e.what();
    }
    // Reached after a timed-out wait too, because the peer does not answer and the call might
    // otherwise keep io.run() from returning.
    task.cancel();
  };
  // The task must be assigned before the canceller runs, since the canceller reaches it by
  // reference.
  task = common::Task::spawn(io.get_executor(), body());
  common::Task::spawn(io.get_executor(), canceller());
  io.run();
  // Being done is not enough: a call that swallowed the cancellation and returned normally would
  // be done as well, but without a cancellation as its error.
  return task.done() && common::is_cancellation(task.error());
}

TEST(ControlServiceCancellation, PassesThroughBothCalls) {
  test::SilentListener silent;
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
  common::LogCapture capture;
  // The short forms, called from inside a coroutine as the tunnel's tasks call them.
  auto fetch_call = [&]() -> common::Awaitable<void> { co_await fetch_tunnel_list(base); };
  EXPECT_TRUE(ends_by_cancellation(fetch_call, silent));

  test::ScopedConfigDir config;
  ActivationData record("tok", "conn-1", "Name", base);
  save_config(record, "inst");
  // Discards whatever saving the record logged, so that the last check speaks of the cancelled
  // rotation.
  capture.handler().clear();
  auto rotate_call = [&]() -> common::Awaitable<void> {
    co_await rotate_connection_secret_and_persist("inst", "old-secret");
  };
  // Rotation turns ordinary failures into a warning and an empty result. Cancellation must get
  // past that handling, or the task would end as if it had merely failed, with a line in the log.
  EXPECT_TRUE(ends_by_cancellation(rotate_call, silent));
  EXPECT_TRUE(capture.messages().empty());
}

class RotateSecretTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and machine_sources() writes into machine_dir_.
  // That directory must therefore stay declared before machine_, or it would be used before it
  // exists.
  RotateSecretTest() : machine_(machine_sources()) {}

  // Of the three sources set here only the written file yields an id: the second path does not
  // exist and node_number returns nothing. This keeps the tests independent of the host's own
  // machine id.
  common::MachineIdSources machine_sources() {
    test::write_text(machine_dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    common::MachineIdSources s;
    s.etc_machine_id = machine_dir_ / "machine-id";
    s.dbus_machine_id = machine_dir_ / "missing";
    s.node_number = [] { return std::optional<std::uint64_t>(); };
    return s;
  }

  // "old-secret" is also what rotate() sends as the current secret and what the tests expect to
  // find stored after a refusal, so these places must change together.
  ActivationData record(const std::string& base) const {
    ActivationData r("relay-token", "conn-1", "Склад", base);
    r.instance_id = "inst";
    r.connection_secret = "old-secret";
    return r;
  }
  // A plain record file for "inst" whose control service is the stand-in under /api.
  void store_plain_record(const std::string& path = "/api/") {
    // Saving under "inst" again replaces the earlier record, which lets a loop call this with a
    // new path each time. The capture is cleared after the save so that later log checks cover
    // just the rotation.
    save_config(record(server_.url(path)), "inst");
    capture_.handler().clear();
  }
  void answer_with(test::StandInAnswer a) {
    server_.set_handler([a](const test::StandInRequest&) { return a; });
  }
  std::optional<std::string> rotate(ControlServiceOptions opts = {}) {
    return test::run_sync(io_, rotate_connection_secret_and_persist("inst", "old-secret", std::move(opts)));
  }
  // Reads the record back from disk, so it shows what a later load would find and not what the
  // call returned. value() throws when no record can be loaded, which fails the test.
  std::string stored_secret() const { return load_saved_config("inst").value().connection_secret_text(); }
  std::vector<std::string> warnings() const { return capture_.messages("activation", Level::WARNING); }

  boost::asio::io_context io_;
  test::ScopedConfigDir config_;
  test::TempDir machine_dir_;
  ScopedMachineIdSources machine_;
  test::HttpStandIn server_;
  common::LogCapture capture_;
};

TEST_F(RotateSecretTest, SuccessStoresAndReturnsTheNewSecret) {
  store_plain_record();
  answer_with(test::json_answer(R"({"rotated": true, "connection_secret": "new-secret-Ж1"})"));
  EXPECT_EQ(rotate(), std::optional<std::string>("new-secret-Ж1"));

  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/rotate-connection-secret");
  // The connection id comes from the stored record, while the current secret is the argument of
  // the call.
  EXPECT_EQ(request.body, R"({"connection_id":"conn-1","current_secret":"old-secret"})");
  EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");

  // The record is loaded again to show that only the secret changed and that token, name and URL
  // survived the rewrite.
  const auto stored = load_saved_config("inst").value();
  EXPECT_EQ(stored.connection_secret_text(), "new-secret-Ж1");
  EXPECT_EQ(stored.token_text(), "relay-token");
  EXPECT_EQ(stored.display_name_text(), "Склад");
  EXPECT_EQ(stored.activation_url_text(), server_.url("/api/"));
  EXPECT_TRUE(warnings().empty());
  expect_not_logged(capture_, {"new-secret", "old-secret"});
}

TEST_F(RotateSecretTest, TrailingSlashesLeaveExactlyOneBeforeTheEndpoint) {
  // A refusal is enough here because only the request target is checked.
  answer_with(test::json_answer(R"({"rotated": false})"));
  for (const std::string path : {"", "/", "//", "/api", "/api///"}) {
    store_plain_record(path);
    rotate();
    ASSERT_FALSE(server_.requests().empty());
    const std::string expected = path.rfind("/api", 0) == 0 ? "/api/rotate-connection-secret" : "/rotate-connection-secret";
    EXPECT_EQ(server_.requests().back().target, expected) << "base path '" << path << "'";
  }
}

TEST_F(RotateSecretTest, EncryptedRecordIsPreferredAndUpdatedInPlace) {
  // The plain record points nowhere useful; the encrypted one at the stand-in.
  const test::ClosedPort closed;
  // If the plain record were used, the request would go to a closed port and the rotation would
  // return nothing.
  save_config(record("http://" + closed.address()), "inst");
  Json encrypted = record(server_.url()).to_dict();
  // These two members are not set by record(); they must survive the update, which the comparison
  // of the whole document below confirms.
  encrypted["onec_url"] = "http://1c.local/base";
  encrypted["user_mode"] = "noauth";
  save_encrypted_config(encrypted, "inst");
  capture_.handler().clear();
  // "rotated" is judged by truthiness, so the number 1 counts as success, just as 0 and "" count
  // as refusal in the next test.
  answer_with(test::json_answer(R"({"rotated": 1, "connection_secret": "fresh"})"));

  EXPECT_EQ(rotate(), std::optional<std::string>("fresh"));
  EXPECT_EQ(server_.request_count(), 1u);
  const Json after = load_encrypted_config("inst").value();
  Json expected = encrypted;
  expected["connection_secret"] = "fresh";
  EXPECT_EQ(common::json_one_line(after), common::json_one_line(expected));
  EXPECT_EQ(load_saved_config("inst").value().connection_secret_text(), "fresh");
  expect_not_logged(capture_, {"fresh", "old-secret"});
}

TEST_F(RotateSecretTest, RefusalsAreLoggedWithTheirReasonWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string reason;
  };
  // Success needs a truthy "rotated" and a non-empty secret; any other object is a refusal, and
  // the HTTP status plays no part. The reason is the "error" member: a string is logged as it is,
  // an object as one-line JSON, and null or a missing member as "None".
  const std::vector<Case> cases = {
      {500, R"({"error": "x"})", "x"},
      {200, R"({"rotated": true, "connection_secret": ""})", "None"},
      {200, R"({"rotated": true, "connection_secret": null, "error": "no secret"})", "no secret"},
      {200, R"({"rotated": true})", "None"},
      {200, R"({"rotated": false, "connection_secret": "s-1", "error": "denied"})", "denied"},
      {200, R"({"rotated": 0, "connection_secret": "s-2"})", "None"},
      {200, R"({"rotated": "", "connection_secret": "s-3"})", "None"},
      {200, R"({"connection_secret": "s-4", "error": null})", "None"},
      {403, R"({"error": {"code": 7}})", R"({"code": 7})"},
      {200, "{}", "None"},
  };
  store_plain_record();
  for (const auto& c : cases) {
    capture_.handler().clear();
    answer_with(test::json_answer(c.body, c.status));
    EXPECT_EQ(rotate(), std::nullopt) << c.body;
    EXPECT_EQ(warnings(), std::vector<std::string>{"rotate-connection-secret отклонён: " + c.reason}) << c.body;
    EXPECT_EQ(stored_secret(), "old-secret") << c.body;
    // Some refusals still carry a secret, such as "s-1" next to "rotated": false. It must be
    // neither stored nor logged.
    expect_not_logged(capture_, {"old-secret", "s-1", "s-2", "s-3", "s-4"});
  }
}

TEST_F(RotateSecretTest, FailuresAreLoggedAndGiveNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // These differ from refusals in that no JSON object came back, so the line says "error" and not
  // "отклонён". A list is not unwrapped, even when its single element would be a valid success.
  const std::vector<Case> cases = {
      {"not JSON", [&] { answer_with(answer(200, "<html>oops</html>")); }},
      {"JSON list", [&] { answer_with(test::json_answer(R"([{"rotated": true, "connection_secret": "s"}])")); }},
      {"JSON text", [&] { answer_with(test::json_answer(R"("rotated")")); }},
      {"dropped connection", [&] {
         test::StandInAnswer a;
         a.drop = true;
         answer_with(a);
       }},
  };
  store_plain_record();
  for (const auto& c : cases) {
    capture_.handler().clear();
    // Installs the handler for this case. The record is stored once before the loop, because every
    // failure has to leave it as it was.
    c.arrange();
    EXPECT_EQ(rotate(), std::nullopt) << c.name;
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string prefix = "rotate-connection-secret error: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << c.name;
    EXPECT_EQ(stored_secret(), "old-secret") << c.name;
  }

  // No connection at all; the base URL's credentials stay out of the line.
  const test::ClosedPort closed;
  save_config(record("http://op:hunter2@" + closed.address() + "/"), "inst");
  capture_.handler().clear();
  EXPECT_EQ(rotate(), std::nullopt);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("rotate-connection-secret error: ", 0), 0u) << lines[0];
  expect_not_logged(capture_, {"hunter2", "old-secret"});
}

TEST_F(RotateSecretTest, TimeoutOverrideLimitsTheCall) {
  store_plain_record();
  auto slow = test::json_answer(R"({"rotated": true, "connection_secret": "late"})");
  slow.delay = 3.0;
  answer_with(slow);
  ControlServiceOptions opts;
  // Rotation takes its time limit from the options, whereas the fetch takes it as an argument. The
  // delayed answer would be a success, so the old secret still being stored shows that the call
  // gave up first.
  opts.rotation_timeout = 0.2;
  EXPECT_EQ(rotate(opts), std::nullopt);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("rotate-connection-secret error: ", 0), 0u) << warnings()[0];
  EXPECT_EQ(stored_secret(), "old-secret");
}

TEST_F(RotateSecretTest, NewSecretIsReturnedEvenWhenStoringItFails) {
  store_plain_record();
  // While the service answers, the encrypted record turns into one that cannot be
  // updated (it decrypts to a list), so storing the new secret fails.
  server_.set_handler([](const test::StandInRequest&) {
    // The handler runs after the plain record was loaded for the request and before the answer
    // goes out, so the rotation starts from a usable record and meets the broken one when it
    // stores the result.
    save_encrypted_config(Json::array({1}), "inst");
    return test::json_answer(R"({"rotated": true, "connection_secret": "kept-anyway"})");
  });
  // The service has already reported the secret as rotated, so the caller needs the new one even
  // though the disk still holds the old. The failed store is logged as an error, not as a warning.
  EXPECT_EQ(rotate(), std::optional<std::string>("kept-anyway"));
  const auto errors = capture_.messages("activation", Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Не удалось сохранить connection_secret на диск: ", 0), 0u) << errors[0];
  // The plain record was not touched either.
  EXPECT_NE(test::read_text(get_config_file("inst")).find("\"old-secret\""), std::string::npos);
  expect_not_logged(capture_, {"kept-anyway", "old-secret"});
}

TEST_F(RotateSecretTest, MissingRecordBaseOrConnectionIdSendsAndLogsNothing) {
  EXPECT_EQ(rotate(), std::nullopt);  // no record at all

  auto no_id = record(server_.url("/api"));
  no_id.connection_id = "";
  save_config(no_id, "inst");
  capture_.handler().clear();
  EXPECT_EQ(rotate(), std::nullopt);

  auto no_base = record("");
  save_config(no_base, "inst");
  capture_.handler().clear();
  EXPECT_EQ(rotate(), std::nullopt);

  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(capture_.messages().empty());
}

TEST_F(RotateSecretTest, AFailingRecordLoadReachesTheCaller) {
  save_encrypted_config(Json::object({{"token", "t"}}), "inst");  // decrypts, lacks connection_id
  capture_.handler().clear();
  // A record that cannot be loaded is an exception for the caller, unlike a missing record, which
  // quietly gives nothing, and unlike request failures, which become a warning. It is raised
  // before anything is sent.
  EXPECT_THROW(rotate(), MissingKeyError);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tavix::settings
