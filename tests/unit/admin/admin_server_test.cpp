#include "admin/admin_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <string>

#include "admin/fake_console_store.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"

namespace tavix::admin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using common::Awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A FILE* the server writes to, read back as text.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class AdminServerTest : public ::testing::Test {
 public:
  AdminServerTest() {
    store_.config_file = (dir_.path() / "user_config.json").string();
    config_.instance_id = "склад";
    config_.user_mode = "multi";
    config_.admin_port = free_port();
  }

  AdminServerOptions options(bool terminal = false, double idle = kAdminIdleSeconds) {
    AdminServerOptions o;
    o.out = out_.file();
    o.err = err_.file();
    o.out_is_terminal = terminal;
    o.idle_seconds = idle;
    return o;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(config_.admin_port); }
  std::filesystem::path url_file() const { return dir_.path() / "admin_url"; }

  // Starts the console as a task and returns once its address file exists (port bound).
  Awaitable<common::Task> start(AdminServer& server) {
    auto task = common::Task::spawn(co_await asio::this_coro::executor, server.start());
    for (int i = 0; i < 100 && !std::filesystem::exists(url_file()) && !task.done(); ++i) co_await common::sleep_for(0);
    co_return task;
  }

  Awaitable<tcp::socket> connect() {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(config_.admin_port)),
        asio::use_awaitable);
    co_return socket;
  }

  static Awaitable<http::response<http::string_body>> exchange(tcp::socket& socket, std::string raw) {
    co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
    http::response<http::string_body> response;
    boost::beast::flat_buffer buffer;
    co_await http::async_read(socket, buffer, response, asio::use_awaitable);
    co_return response;
  }

  // Reads until the server closes the connection; returns what came.
  static Awaitable<std::string> read_to_end(tcp::socket& socket) {
    std::string all;
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      all.append(buf, n);
      if (ec) break;
    }
    co_return all;
  }

  std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }

  test::TempDir dir_;
  fakes::FakeConsoleStore store_;
  settings::Config config_;
  Capture out_;
  Capture err_;
  asio::io_context ioc_;
};

TEST_F(AdminServerTest, OnATerminalPrintsTheAddressAndKeepsItsFileWhileServing) {
  common::LogCapture logs;
  AdminServer server(config_, store_, options(true));
  ASSERT_EQ(server.admin_token.size(), 32u);
  const std::string address = "http://127.0.0.1:" + std::to_string(config_.admin_port) + "?token=" + server.admin_token;
  std::exception_ptr ended;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, std::string address,
                          std::exception_ptr& ended) -> Awaitable<void> {
    auto task = co_await t.start(s);
    EXPECT_EQ(test::read_text(t.url_file()), address + "\n");
    struct stat st {};
    EXPECT_EQ(::stat(t.url_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto socket = co_await t.connect();
    auto response = co_await exchange(socket, t.get("/health"));
    EXPECT_EQ(response.result_int(), 200);
    task.cancel();
    co_await task.wait();
    ended = task.error();
  }(*this, server, address, ended));
  EXPECT_TRUE(common::is_cancellation(ended)) << "start ends by the cancellation";
  EXPECT_FALSE(std::filesystem::exists(url_file())) << "removed at the stop";
  EXPECT_EQ(out_.text(), "\n  Admin UI: " + address + "\n\n");
  const auto info = logs.messages("admin_server", common::Level::INFO);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "AdminServer инициализирован для instance_id=склад");
  EXPECT_EQ(info[1], "Admin UI для instance_id=склад запущен на http://127.0.0.1:" + std::to_string(config_.admin_port));
  EXPECT_EQ(err_.text(), "");
}

TEST_F(AdminServerTest, WithoutATerminalTheOutputNamesTheFileNotTheToken) {
  AdminServer server(config_, store_, options(false));
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s) -> Awaitable<void> {
    auto task = co_await t.start(s);
    task.cancel();
    co_await task.wait();
  }(*this, server));
  const std::string out = out_.text();
  EXPECT_EQ(out, "\n  Admin UI: адрес консоли с токеном доступа записан в " + url_file().string() + "\n\n");
  EXPECT_EQ(out.find(server.admin_token), std::string::npos);
}

TEST_F(AdminServerTest, KeepAliveThenIdleConnectionIsClosedByTheServer) {
  AdminServer server(config_, store_, options(false, 0.2));
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s) -> Awaitable<void> {
    auto task = co_await t.start(s);
    auto socket = co_await t.connect();
    for (const char* path : {"/health", "/openapi.json", "/nope"}) {
      auto response = co_await exchange(socket, t.get(path));
      EXPECT_NE(response.result_int(), 0) << path;
      EXPECT_TRUE(response.keep_alive()) << path;
    }
    // Nothing more is sent: the server ends the idle connection by itself.
    EXPECT_EQ(co_await read_to_end(socket), "");
    task.cancel();
    co_await task.wait();
  }(*this, server));
}

TEST_F(AdminServerTest, StopClosesOpenConnectionsAndWaitsForThem) {
  AdminServer server(config_, store_, options());
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s) -> Awaitable<void> {
    auto task = co_await t.start(s);
    auto idle = co_await t.connect();
    auto used = co_await t.connect();
    co_await exchange(used, t.get("/health"));
    co_await common::sleep_for(0);  // let the server take both connections
    task.cancel();
    co_await task.wait();
    EXPECT_EQ(co_await read_to_end(idle), "");
    EXPECT_EQ(co_await read_to_end(used), "");
  }(*this, server));
}

TEST_F(AdminServerTest, BodyLimitAndBrokenRequests) {
  AdminServer server(config_, store_, options());
  const std::string token = server.admin_token;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, std::string token) -> Awaitable<void> {
    auto task = co_await t.start(s);
    const std::string head = "POST /api/users HTTP/1.1\r\nHost: " + t.host() +
                             "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    {  // Announced too large: refused before the body is sent.
      auto socket = co_await t.connect();
      auto response = co_await exchange(socket, head + "Content-Length: 65537\r\nExpect: 100-continue\r\n\r\n");
      EXPECT_EQ(response.result_int(), 413);
      EXPECT_EQ(response.body(), R"({"detail":"Request Entity Too Large"})");
      EXPECT_FALSE(response.keep_alive());
    }
    {  // Chunked past the limit.
      auto socket = co_await t.connect();
      std::string chunk(40000, 'x');
      char size[16];
      std::snprintf(size, sizeof size, "%zx", chunk.size());
      std::string body = std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
      auto response = co_await exchange(socket, head + "Transfer-Encoding: chunked\r\n\r\n" + body);
      EXPECT_EQ(response.result_int(), 413);
    }
    {  // Exactly at the limit is read and validated; Expect gets its 100 Continue first.
      auto socket = co_await t.connect();
      std::string body(kAdminBodyLimit, ' ');
      body.front() = '[';
      body.back() = ']';
      const std::string request =
          head + "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::string interim(25, '\0');
      co_await asio::async_read(socket, asio::buffer(interim), asio::use_awaitable);
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
      auto response = co_await exchange(socket, body);
      EXPECT_EQ(response.result_int(), 422);
    }
    {  // Not HTTP at all.
      auto socket = co_await t.connect();
      co_await asio::async_write(socket, asio::buffer(std::string("GARBAGE\r\n\r\n")), asio::use_awaitable);
      const std::string answer = co_await read_to_end(socket);
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("Invalid HTTP request received."), std::string::npos);
    }
    auto socket = co_await t.connect();
    EXPECT_EQ((co_await exchange(socket, t.get("/health"))).result_int(), 200) << "still serving";
    task.cancel();
    co_await task.wait();
  }(*this, server, token));
  EXPECT_TRUE(store_.entries.empty());
}

TEST_F(AdminServerTest, StoreErrorIsA500ReportedOnStandardErrorWithoutTheToken) {
  AdminServer server(config_, store_, options());
  const std::string token = server.admin_token;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, std::string token) -> Awaitable<void> {
    auto task = co_await t.start(s);
    t.store_.throw_runtime = true;
    auto socket = co_await t.connect();
    auto response = co_await exchange(socket, t.get("/api/users?token=" + token));
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(response.body(), "Internal Server Error");
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    task.cancel();
    co_await task.wait();
  }(*this, server, token));
  const std::string err = err_.text();
  EXPECT_EQ(err, "ERROR: Exception in request handler (GET /api/users): database is locked\n");
}

TEST_F(AdminServerTest, TakenPortIsReportedAndEndsStartWithABindError) {
  tcp::acceptor taken(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  config_.admin_port = taken.local_endpoint().port();
  AdminServer server(config_, store_, options(true));
  std::exception_ptr failure;
  try {
    test::run_sync(ioc_, server.start());
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), AdminBindError);
  EXPECT_EQ(err_.text(), "ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                             std::to_string(config_.admin_port) + "): Address already in use\n");
  EXPECT_NE(out_.text().find("  Admin UI: http://127.0.0.1:"), std::string::npos) << "announced before the bind";
  EXPECT_FALSE(std::filesystem::exists(url_file()));
}

TEST_F(AdminServerTest, CredentialProbeAnswersTrueOnlyFor200) {
  struct Case {
    int status;
    bool expected;
  };
  for (const Case& c : {Case{200, true}, Case{401, false}, Case{500, false}}) {
    test::HttpStandIn onec([&](const test::StandInRequest&) { return test::json_answer("{}", c.status); });
    config_.onec_url = onec.url("/base");
    config_.onec_service_root = "root";
    AdminServer server(config_, store_, options());
    common::LogCapture logs;
    EXPECT_EQ(test::run_sync(ioc_, server._validate_1c_credentials("Иван", "пароль")), c.expected) << c.status;
    EXPECT_TRUE(logs.messages("admin_server", common::Level::WARNING).empty()) << c.status;  // a refusal is no failure
    auto requests = onec.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/base/hs/root/health");
    EXPECT_EQ(requests[0].header("Authorization"), common::basic_authorization({"Иван", "пароль"}));
  }
}

TEST_F(AdminServerTest, CredentialProbeThatCannotConnectLogsAWarningAndAnswersFalse) {
  config_.onec_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  AdminServer server(config_, store_, options());
  common::LogCapture logs;
  EXPECT_FALSE(test::run_sync(ioc_, server._validate_1c_credentials("u", "p")));
  const auto warnings = logs.messages("admin_server", common::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Не удалось проверить учётные данные 1С: ", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace tavix::admin
