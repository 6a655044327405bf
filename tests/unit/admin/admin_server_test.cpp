/*
 * Runs the admin console over real loopback sockets and checks its answers, output streams, log
 * lines, address file and stop. Most tests build an AdminServer over the fixture's fake store and
 * run one coroutine on an io_context: it starts the server as a task, talks to it, cancels the
 * task and waits for its end. What was captured is compared afterwards. The address file serves as
 * the sign that the port is bound, so clients connect only once it exists. The last tests go
 * through run_admin_server with a real user store and read the token from that file.
 */
#include "admin/admin_server.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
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

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "admin/fake_console_store.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/user_store_fixture.hpp"

namespace tavix::admin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using common::Awaitable;
// Delivers the error code as part of the result instead of throwing it, for operations whose
// failure is an expected outcome, such as reading up to the end of a connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Binding port 0 lets the system choose a free port. The probe is closed on return, so the number
// is not reserved: the server has to bind it again, and another process could take it in between.
std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A FILE* the server writes to, read back as text.
class Capture {
 public:
  // The temporary file has no name to clean up and disappears when it is closed. A Capture must
  // outlive the server that writes to its FILE*, so declare it before the server.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // Flushes first, because the server's writes may still sit in the stream's buffer, then reads
  // from the start. The position ends up at the end of the file, so a second call returns the
  // whole text again.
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

// Common ground of the server tests: a temporary directory, a fake store, a multi-user
// configuration with a probed port, and a capture for each output stream. The store's config_file
// lies in the temporary directory, and the address file is expected next to it. Tests that need
// another port or 1C address change config_ before they build the server.
class AdminServerTest : public ::testing::Test {
 public:
  AdminServerTest() {
    store_.config_file = (dir_.path() / "user_config.json").string();
    config_.instance_id = "склад";
    config_.user_mode = settings::UserMode::multi;
    config_.admin_port = free_port();
  }

  // A captured stream is a plain file, so whether it counts as a terminal is stated explicitly; it
  // decides between printing the address with its token and naming the address file. A test that
  // waits for the server to drop an idle connection passes a short `idle`.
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
    // Each zero sleep gives the server task a turn on the loop. The wait ends early if the task is
    // already done, and after 100 turns in any case, so a failed start shows up in the checks that
    // follow instead of hanging the test.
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

  // Takes the request by value, so the bytes live in the coroutine frame for the whole write. The
  // read buffer is dropped on return, and anything received beyond this one response with it;
  // callers therefore send the next request only after they have the answer to the last.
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
      // The end of the stream arrives as an error code, and bytes delivered along with it are
      // appended before the loop stops. Any error ends the reading, so a reset connection looks
      // the same as an orderly close.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      all.append(buf, n);
      if (ec) break;
    }
    co_return all;
  }

  // `extra` holds further header lines, each with its own line end; the final empty line is added
  // here.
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
  // The token exists as soon as the server object is built, before any start, which lets the test
  // compose the expected address up front. Its length of 32 is also what the later tests rely on
  // when they cut it out of the address file.
  ASSERT_EQ(server.admin_token.size(), 32u);
  const std::string address = "http://127.0.0.1:" + std::to_string(config_.admin_port) + "?token=" + server.admin_token;
  std::exception_ptr ended;
  // The coroutine gets its state as parameters, which are kept in its frame, while captures would
  // live only as long as the lambda object. The references stay valid because run_sync returns
  // only after the coroutine has ended.
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, std::string address,
                          std::exception_ptr& ended) -> Awaitable<void> {
    auto task = co_await t.start(s);
    EXPECT_EQ(test::read_text(t.url_file()), address + "\n");
    struct stat st {};
    EXPECT_EQ(::stat(t.url_file().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, since it
    // contains the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto socket = co_await t.connect();
    auto response = co_await exchange(socket, t.get("/health"));
    EXPECT_EQ(response.result_int(), 200);
    // cancel() only requests the stop; wait() returns once the server has finished it, and only
    // then is the address file expected to be gone. wait() does not throw the cancellation here,
    // so the outcome is fetched with error().
    task.cancel();
    co_await task.wait();
    ended = task.error();
  }(*this, server, address, ended));
  EXPECT_TRUE(common::is_cancellation(ended)) << "start ends by the cancellation";
  EXPECT_FALSE(std::filesystem::exists(url_file())) << "removed at the stop";
  EXPECT_EQ(out_.text(), "\n  Admin UI: " + address + "\n\n");
  const auto info = logs.messages("admin_server", common::Level::INFO);
  // The exact count matters as much as the texts: no other INFO line may come from this logger
  // between construction and stop.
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
  // Comparing the whole output also shows that nothing else was printed. The token is searched for
  // separately so that a later change of wording cannot let it slip in.
  EXPECT_EQ(out, "\n  Admin UI: адрес консоли с токеном доступа записан в " + url_file().string() + "\n\n");
  EXPECT_EQ(out.find(server.admin_token), std::string::npos);
}

TEST_F(AdminServerTest, KeepAliveThenIdleConnectionIsClosedByTheServer) {
  AdminServer server(config_, store_, options(false, 0.2));
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s) -> Awaitable<void> {
    auto task = co_await t.start(s);
    auto socket = co_await t.connect();
    // Three requests share one socket, so the second and third succeed only if the server kept the
    // connection open, even after the path it does not know. The exact statuses are not the point
    // here; a nonzero one proves that an answer arrived.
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
    // Covers two states of an open connection: one that never sent a byte and one that waits
    // between requests. With the default idle limit, it is the stop that has to close them.
    auto idle = co_await t.connect();
    auto used = co_await t.connect();
    co_await exchange(used, t.get("/health"));
    co_await common::sleep_for(0);  // let the server take both connections
    task.cancel();
    co_await task.wait();
    // The task has already ended, so both sockets must deliver their end at once and without any
    // bytes, meaning the stop sends no parting answer. A connection left open would make this read
    // wait.
    EXPECT_EQ(co_await read_to_end(idle), "");
    EXPECT_EQ(co_await read_to_end(used), "");
  }(*this, server));
}

TEST_F(AdminServerTest, BodyLimitAndBrokenRequests) {
  AdminServer server(config_, store_, options());
  const std::string token = server.admin_token;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, std::string token) -> Awaitable<void> {
    auto task = co_await t.start(s);
    // The head stops before the framing fields: each block adds its own length or coding and the
    // empty line that ends the head.
    const std::string head = "POST /api/users HTTP/1.1\r\nHost: " + t.host() +
                             "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    {  // Announced too large: refused before the body is sent.
      auto socket = co_await t.connect();
      // The body is never sent, yet the answer arrives, so the server decides on the announced
      // length alone. It must close afterwards: body bytes still on their way would otherwise be
      // read as the next request.
      auto response = co_await exchange(socket, head + "Content-Length: 65537\r\nExpect: 100-continue\r\n\r\n");
      EXPECT_EQ(response.result_int(), 413);
      EXPECT_EQ(response.body(), R"({"detail":"Request Entity Too Large"})");
      EXPECT_FALSE(response.keep_alive());
    }
    {  // Chunked past the limit.
      auto socket = co_await t.connect();
      // 40000 is written as "9c40" in the chunk header. The two chunks bring 80000 bytes, and
      // since no total is announced, the server can notice the excess only while it reads.
      std::string chunk(40000, 'x');
      char size[16];
      std::snprintf(size, sizeof size, "%zx", chunk.size());
      std::string body = std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
      auto response = co_await exchange(socket, head + "Transfer-Encoding: chunked\r\n\r\n" + body);
      EXPECT_EQ(response.result_int(), 413);
    }
    {  // Exactly at the limit is read and validated; Expect gets its 100 Continue first.
      auto socket = co_await t.connect();
      // Brackets around spaces form a valid JSON array of exactly kAdminBodyLimit bytes. It parses
      // but is not the object the route wants, so 422 rather than 413 proves that a body of this
      // size was read in full.
      std::string body(kAdminBodyLimit, ' ');
      body.front() = '[';
      body.back() = ']';
      const std::string request =
          head + "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      // 25 is the length of the interim answer: 21 characters of status line and two line ends.
      // async_read fills exactly that many bytes, so nothing of the final answer is swallowed
      // before exchange reads it.
      std::string interim(25, '\0');
      co_await asio::async_read(socket, asio::buffer(interim), asio::use_awaitable);
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
      auto response = co_await exchange(socket, body);
      EXPECT_EQ(response.result_int(), 422);
    }
    {  // Not HTTP at all.
      auto socket = co_await t.connect();
      // The temporary string lives until the end of the full expression, hence past the co_await,
      // so the buffer stays valid during the write.
      co_await asio::async_write(socket, asio::buffer(std::string("GARBAGE\r\n\r\n")), asio::use_awaitable);
      const std::string answer = co_await read_to_end(socket);
      // rfind with position 0 can match only at the start of the text, so this is a prefix test.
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
    // Switched on after the start, so that only the request below meets the failing store.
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
  // The request carried the token in its query, but the reported line shows the path alone:
  // "/api/users?token=..." became "/api/users". The exception's text goes to this stream, while
  // the client sees only the general message.
  EXPECT_EQ(err, "ERROR: Exception in request handler (GET /api/users): database is locked\n");
}

TEST_F(AdminServerTest, TakenPortIsReportedAndEndsStartWithABindError) {
  // Holds a port chosen by the system for the whole test without ever accepting, so each bind to
  // it fails with "address in use". It replaces the port the fixture probed.
  tcp::acceptor taken(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  config_.admin_port = taken.local_endpoint().port();
  // The address file of the console that holds the port stays as it is.
  const std::string other_run = "http://127.0.0.1:" + std::to_string(config_.admin_port) + "?token=other-run\n";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "no terminal");
    Capture out, err;
    // Written anew in each round, so the comparison at its end shows that this run neither
    // replaced the file before the failed bind nor removed it afterwards.
    test::write_text(url_file(), other_run);
    AdminServerOptions o = options(terminal);
    o.out = out.file();
    o.err = err.file();
    AdminServer server(config_, store_, o);
    std::exception_ptr failure;
    // run_sync passes on the exception that ended start(). It is stored rather than checked on the
    // spot, so a start that returns normally is caught by the ASSERT below and the type is tested
    // separately.
    try {
      test::run_sync(ioc_, server.start());
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), AdminBindError);
    // 98 is EADDRINUSE on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(err.text(), "ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                              std::to_string(config_.admin_port) + "): Address already in use\n");
    EXPECT_EQ(test::read_text(url_file()), other_run);
    // The two modes differ in order. On a terminal the address is printed before the bind and so
    // appears even in a run that fails; otherwise the line names the address file and may come
    // only after that file is written, which needs a successful bind.
    if (terminal) {
      EXPECT_EQ(out.text(), "\n  Admin UI: http://127.0.0.1:" + std::to_string(config_.admin_port) +
                                "?token=" + server.admin_token + "\n\n")
          << "announced before the bind";
    } else {
      EXPECT_EQ(out.text(), "") << "no line names a file this run did not write";
    }
  }
}

TEST_F(AdminServerTest, PortsOutsideOneTo65535AreRefusedBeforeAnythingIsBound) {
  // These values would pass unnoticed if they were narrowed to 16 bits first: -1 would become
  // 65535, and 65536 would become 0, which asks the system for a port of its own choice. The range
  // therefore has to be checked on the wide value.
  for (std::int64_t port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    config_.admin_port = port;
    Capture out, err;
    AdminServerOptions o = options(false);
    o.out = out.file();
    o.err = err.file();
    AdminServer server(config_, store_, o);
    std::exception_ptr ended;
    test::run_sync(ioc_, [](AdminServer& s, std::exception_ptr& ended) -> Awaitable<void> {
      // The refusal comes before anything is awaited; a console that serves instead is stopped.
      auto task = common::Task::spawn(co_await asio::this_coro::executor, s.start());
      // Ten turns are enough for a start that refuses without waiting for anything. The limit
      // keeps the test from hanging if the console serves after all, and the cancel below then
      // ends it.
      for (int i = 0; i < 10 && !task.done(); ++i) co_await common::sleep_for(0);
      EXPECT_TRUE(task.done()) << "a console serves on a port nobody can learn";
      task.cancel();
      // Whatever wait() throws is dropped, because the outcome is read from error() in either
      // case.
      try {
        co_await task.wait();
      } catch (...) {
      }
      ended = task.error();
    }(server, ended));
    ASSERT_TRUE(ended);
    EXPECT_THROW(std::rethrow_exception(ended), AdminBindError);
    // The message names the port as configured, not a value cut down to 16 bits.
    EXPECT_NE(err.text().find("error while attempting to bind on address ('127.0.0.1', " + std::to_string(port) + ")"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(std::filesystem::exists(url_file()));
  }
}

TEST_F(AdminServerTest, AddressFileThatCannotBeWrittenIsAWarningAndTheConsoleServesOn) {
  // A directory where the file would go: no process, root included, can write it.
  std::filesystem::create_directories(url_file() / "in-the-way");
  common::LogCapture logs;
  AdminServer server(config_, store_, options(false));
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s) -> Awaitable<void> {
    // The start() helper cannot be used here: it waits for url_file() to exist, and the directory
    // created above already has that name, so its wait would say nothing about the port.
    auto task = common::Task::spawn(co_await asio::this_coro::executor, s.start());
    auto socket = co_await t.connect();
    auto response = co_await exchange(socket, t.get("/health"));
    EXPECT_EQ(response.result_int(), 200) << "the console serves without its address file";
    task.cancel();
    co_await task.wait();
  }(*this, server));
  const auto warnings = logs.messages("admin_server", common::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Не удалось записать адрес Admin UI в " + url_file().string() + ": "))
      << warnings[0];
  EXPECT_GT(warnings[0].size(), ("Не удалось записать адрес Admin UI в " + url_file().string() + ": ").size())
      << "the reason follows";
  EXPECT_EQ(warnings[0].find(server.admin_token), std::string::npos);
  EXPECT_EQ(out_.text(), "") << "no claim of a written file";
  EXPECT_TRUE(std::filesystem::exists(url_file() / "in-the-way")) << "what was there is left alone at the stop";
}

// An answer as it came over the wire.
struct RawAnswer {
  // Stays 0 when the answer could not be split, a status no test expects, so an empty or cut-off
  // answer fails the comparison instead of crashing the parser.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Splits the head from the body at the first empty line. The status is taken by position:
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 404 Not Found" the three characters from
  // index 9 are "404". Text without an empty line, or too short for a status, returns the
  // defaults.
  static RawAnswer parse(const std::string& raw) {
    RawAnswer a;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.body = raw.substr(end + 4);
    // Starts behind the status line. The last header line ends exactly at `end`, so `at` then
    // becomes end + 2 and the loop stops before the empty line.
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
      const auto eol = raw.find("\r\n", at);
      const std::string line = raw.substr(at, eol - at);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      at = eol + 2;
    }
    return a;
  }
  // Returns every occurrence in the order received. Comparing with a list of one therefore also
  // fails when a header is sent twice. Names are stored in lower case, so ask for them that way.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == name) out.push_back(v);
    return out;
  }
};

// Compares the bytes as they came, because a parsing client could hide a repeated header or a body
// sent in answer to HEAD. Each row gets a connection of its own and is sent whole before the
// answer is read.
TEST_F(AdminServerTest, RawRequestTable) {
  AdminServer server(config_, store_, options());
  const std::string token = server.admin_token;
  const std::string good_host = "Host: " + host() + "\r\n";
  const std::string evil_host = "Host: evil.example\r\n";
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string user = R"({"display_name":"Мэллори","onec_username":"mallory","onec_password":"pw"})";
  // Leaves out Host and the framing fields, which are what the rows vary. "Connection: close"
  // makes the server hang up after its answer, which read_to_end needs in order to return.
  const std::string add_head = "POST /api/users HTTP/1.1\r\nConnection: close\r\n" + bearer +
                               "Content-Type: application/json\r\n";
  // Content-Length counts bytes, and size() does too, so the Cyrillic letters in `user` are
  // counted correctly at two bytes each.
  auto sized = [&](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Wraps the body in a single chunk: "{}" becomes "2\r\n{}\r\n0\r\n\r\n". Applied twice, it
  // produces a body that really is chunked twice, as those rows announce.
  auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  // The exact bytes GET /health must return. Their number is also what HEAD on the same path has
  // to announce.
  const std::string health = R"({"status":"ok","instance_id":"склад","user_mode":"multi","users":)" +
                             common::json_compact(store_.get_stats()) + "}";
  struct Case {
    const char* what;
    std::string request;
    int status;
    // Not compared for rows with `page` set, where only the headers and the length are checked.
    std::string body;  // the whole body as received
    bool page = false;  // carries the page's frame protection
  };
  // Host must occur exactly once and name this console, so even the valid one sent twice is
  // refused. The only transfer coding accepted is a single "chunked" in any letter case: other
  // codings, an empty field or a repetition within one field give 501, while two separate chunked
  // fields already fail as invalid HTTP with 400. The row with "Chunked" ends in 404 for an
  // unknown user, which shows that its body got past the framing and reached the route.
  const std::vector<Case> cases = {
      {"valid Host, then a foreign one", add_head + good_host + evil_host + sized(user), 400,
       R"({"detail":"Invalid host"})"},
      {"foreign Host, then the valid one", add_head + evil_host + good_host + sized(user), 400,
       R"({"detail":"Invalid host"})"},
      {"the valid Host twice", add_head + good_host + good_host + sized(user), 400, R"({"detail":"Invalid host"})"},
      {"gzip before chunked", add_head + good_host + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(user), 501,
       R"({"detail":"Not Implemented"})"},
      {"gzip alone", add_head + good_host + "Transfer-Encoding: gzip\r\n\r\n" + user, 501,
       R"({"detail":"Not Implemented"})"},
      {"deflate in a field of its own", add_head + good_host + "Transfer-Encoding: deflate\r\n" +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked(user), 501, R"({"detail":"Not Implemented"})"},
      {"chunked twice", add_head + good_host + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked(chunked(user)),
       501, R"({"detail":"Not Implemented"})"},
      {"chunked twice in fields of their own", add_head + good_host + "Transfer-Encoding: chunked\r\n" +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked(chunked(user)), 400, "Invalid HTTP request received."},
      {"an empty coding field", add_head + good_host + "Transfer-Encoding: \r\n" + sized(user), 501,
       R"({"detail":"Not Implemented"})"},
      {"chunked in capitals is chunked",
       "PUT /api/users/nobody HTTP/1.1\r\nConnection: close\r\n" + bearer + good_host +
           "Transfer-Encoding: Chunked\r\n\r\n" + chunked("{}"),
       404, R"({"detail":"Пользователь не найден"})"},
      {"HEAD on /health", "HEAD /health HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 200, ""},
      {"HEAD on the page", "HEAD /?token=" + token + " HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 200,
       "", true},
      {"HEAD on the page without the token",
       "HEAD / HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 401, ""},
      {"GET /health", "GET /health HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 200, health},
      {"GET the page", "GET /?token=" + token + " HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 200,
       "", true},
      {"unknown path", "GET /nope HTTP/1.1\r\nConnection: close\r\n" + good_host + "\r\n", 404,
       R"({"detail":"Not Found"})"},
      {"not HTTP", "GARBAGE\r\n\r\n", 400, "Invalid HTTP request received."},
      {"too large", add_head + good_host + "Content-Length: 65537\r\n\r\n", 413,
       R"({"detail":"Request Entity Too Large"})"},
  };
  std::vector<std::string> raws;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, const std::vector<Case>& cases,
                          std::vector<std::string>& raws) -> Awaitable<void> {
    auto task = co_await t.start(s);
    for (const auto& c : cases) {
      auto socket = co_await t.connect();
      co_await asio::async_write(socket, asio::buffer(c.request), asio::use_awaitable);
      // Closes only the sending side. The server sees the end of the input, and the answer can
      // still be received.
      socket.shutdown(tcp::socket::shutdown_send);  // all sent: the server need not wait for more
      raws.push_back(co_await read_to_end(socket));
    }
    task.cancel();
    co_await task.wait();
  }(*this, server, cases, raws));
  // The loop below indexes both lists with the same number, so a run that broke off early has to
  // stop here.
  ASSERT_EQ(raws.size(), cases.size());

  std::size_t page_length = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const RawAnswer a = RawAnswer::parse(raws[i]);
    EXPECT_EQ(a.status, c.status) << raws[i];
    if (!c.page) {
      EXPECT_EQ(a.body, c.body);
    }
    // Every answer: no caching, no type guessing, no referrer.
    EXPECT_EQ(a.values("cache-control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(a.values("x-content-type-options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(a.values("referrer-policy"), std::vector<std::string>{"no-referrer"});
    // The page may not be framed; other answers say nothing about framing.
    EXPECT_EQ(a.values("x-frame-options"), c.page ? std::vector<std::string>{"DENY"} : std::vector<std::string>{});
    EXPECT_EQ(a.values("content-security-policy"),
              c.page ? std::vector<std::string>{"frame-ancestors 'none'"} : std::vector<std::string>{});
    const auto length = a.values("content-length");
    ASSERT_EQ(length.size(), 1u);
    // HEAD must announce a length without sending the bytes, so for these rows the header and the
    // received body differ on purpose.
    if (std::string(c.what).starts_with("HEAD")) {
      EXPECT_EQ(a.body, "") << "HEAD gets the head only";
      EXPECT_GT(std::stoul(length[0]), 0u) << "with the length GET would have";
    } else {
      EXPECT_EQ(std::stoul(length[0]), a.body.size());
    }
    if (std::string(c.what) == "GET the page") page_length = a.body.size();
  }
  // HEAD tells the lengths GET sends.
  auto answer_to = [&](std::string_view what) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].what == what) return RawAnswer::parse(raws[i]);
    }
    ADD_FAILURE() << "no case " << what;
    return RawAnswer::parse("");
  };
  EXPECT_EQ(answer_to("HEAD on /health").values("content-length"),
            std::vector<std::string>{std::to_string(health.size())});
  EXPECT_EQ(answer_to("HEAD on the page").values("content-length"), std::vector<std::string>{std::to_string(page_length)});
  // Rules out that both page requests agree merely because each got some short text instead of the
  // page.
  EXPECT_GT(page_length, 1000u);
  EXPECT_TRUE(store_.entries.empty()) << "no refused request stored a user";
}

// Every size limit of a request is one connection's 4xx answer and end, never the process's.
TEST_F(AdminServerTest, OversizeRequestPartsAreAnsweredAndClosedWhileTheConsoleServesOn) {
  AdminServer server(config_, store_, options());
  // No token is sent. Answers of 413, 414 and 431 instead of 401 show that the limits act while
  // the request is still being read, before access is decided.
  const std::string post = "POST /api/users HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string many_fields;
  // No field is longer than 12 bytes ("X-F1999: v" and its line end), but together they come to
  // 22890 bytes. This targets the limit on the whole block or the number of fields, not on a
  // single one.
  for (int i = 0; i < 2000; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string many_trailers;
  for (int i = 0; i < 2000; ++i) many_trailers += "X-T" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The status tells which part was too large: 431 for header and trailer fields, 413 for the
  // chunk framing and 414 for the request line. The chunked rows carry only the two bytes "{}", so
  // it is never the body limit that stops them. In the row with many digits the leading zeros
  // leave the chunk size at 2; only its notation is excessive.
  const std::vector<Case> cases = {
      {"one trailer field of 100000 bytes", chunked + "2\r\n{}\r\n0\r\nX-Big: " + std::string(100000, 'a') +
                                                "\r\n\r\n", 431},
      {"a trailer block of many small fields", chunked + "2\r\n{}\r\n0\r\n" + many_trailers + "\r\n", 431},
      {"a chunk extension of 100000 bytes", chunked + "2;ext=" + std::string(100000, 'e') + "\r\n{}\r\n0\r\n\r\n", 413},
      {"a chunk size of many digits", chunked + std::string(100000, '0') + "2\r\n{}\r\n0\r\n\r\n", 413},
      {"a last chunk with a long extension", chunked + "2\r\n{}\r\n0;" + std::string(100000, 'e') + "\r\n\r\n", 413},
      {"one header field of 100000 bytes", post + "X-Big: " + std::string(100000, 'h') + "\r\n\r\n", 431},
      {"too many header fields", post + many_fields + "\r\n", 431},
      {"a request line of 100000 bytes", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", 414},
  };
  std::vector<std::string> raws;
  int health_after = 0;
  test::run_sync(ioc_, [](AdminServerTest& t, AdminServer& s, const std::vector<Case>& cases,
                          std::vector<std::string>& raws, int& health_after) -> Awaitable<void> {
    auto task = co_await t.start(s);
    for (const auto& c : cases) {
      auto socket = co_await t.connect();
      // The server may answer and close before all is sent: a failed write is no failure here.
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(c.request), use_tuple);
      (void)wec;
      (void)wn;
      // The connection may already be gone at this point, so the overload that does not throw is
      // used.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      raws.push_back(co_await read_to_end(socket));  // ends only when the server closes
    }
    // A new connection after all the refused ones proves that the listener survived them.
    auto socket = co_await t.connect();
    health_after = (co_await exchange(socket, t.get("/health"))).result_int();
    task.cancel();
    co_await task.wait();
  }(*this, server, cases, raws, health_after));
  ASSERT_EQ(raws.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const RawAnswer a = RawAnswer::parse(raws[i]);
    EXPECT_EQ(a.status, cases[i].status) << raws[i].substr(0, 200);
    EXPECT_EQ(a.values("connection"), std::vector<std::string>{"close"});
  }
  EXPECT_EQ(health_after, 200) << "the console serves on";
  EXPECT_TRUE(store_.entries.empty());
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
    // Exactly one request per probe: neither 401 nor 500 leads to a second attempt.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The path is put together from the path in onec_url, "/hs/", the service root and "/health".
    EXPECT_EQ(requests[0].target, "/base/hs/root/health");
    // The probe signs in with the name and password it was given to check, encoded as Basic
    // authorization, Cyrillic letters included.
    EXPECT_EQ(requests[0].header("Authorization"), common::basic_authorization({"Иван", "пароль"}));
  }
}

TEST_F(AdminServerTest, CredentialProbeThatCannotConnectLogsAWarningAndAnswersFalse) {
  // Stands for a 1C server that cannot be reached. In contrast to an answer of 401 or 500, which
  // counts as a plain "no", this leaves a warning, so a network fault can be told from a wrong
  // password.
  const test::ClosedPort closed;
  config_.onec_url = "http://" + closed.address();
  AdminServer server(config_, store_, options());
  common::LogCapture logs;
  EXPECT_FALSE(test::run_sync(ioc_, server._validate_1c_credentials("u", "p")));
  const auto warnings = logs.messages("admin_server", common::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Не удалось проверить учётные данные 1С: ", 0), 0u) << warnings[0];
}

// Local addresses (as /proc/net shows them, e.g. "0100007F") of the sockets listening on
// `port`, from both the IPv4 and the IPv6 table.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  char wanted[8];
  // The table shows ports as four upper-case hex digits: 8088 becomes ":1F98". These five
  // characters and the terminating zero fit into the array.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(test::read_text(table));
    std::string line;
    std::getline(lines, line);  // column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) found.push_back(local.substr(0, local.size() - 5));
    }
  }
  return found;
}

TEST(RunAdminServer, ServesTheInstanceStoreOnTheLoopbackAddressOnly) {
  test::TempDir dir;
  auto store = test::make_user_store(dir.path(), "solo");
  // run_admin_server receives only a configuration, so the store reaches it through this provider,
  // which has to stay in place until the console has stopped.
  test::ScopedStoreProvider provider(*store);
  store->add_user("Анна", "anna", "pw");
  settings::Config config;
  config.instance_id = "solo";
  config.user_mode = settings::UserMode::multi;
  config.admin_port = free_port();
  const std::uint16_t port = static_cast<std::uint16_t>(config.admin_port);
  const auto url_file = dir.path() / "users" / "admin_url";
  asio::io_context ioc;
  test::run_sync(ioc, [](settings::Config config, std::filesystem::path url_file, std::uint16_t port) -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto task = common::Task::spawn(executor, run_admin_server(config));
    for (int i = 0; i < 100 && !std::filesystem::exists(url_file) && !task.done(); ++i) co_await common::sleep_for(0);
    const std::string address = test::read_text(url_file);
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "?token=";
    EXPECT_TRUE(address.starts_with(prefix)) << address;
    // Taking 32 characters leaves out the line end that closes the file.
    const std::string token = address.substr(prefix.size(), 32);

    // Bound to 127.0.0.1 alone: no wildcard, no other loopback address, no IPv6.
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"0100007F"});
    tcp::socket other(executor);
    auto [refused] = co_await other.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), port), use_tuple);
    EXPECT_EQ(refused, asio::error::connection_refused);

    // The console of the instance's own store.
    tcp::socket socket(executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    const std::string request = "GET /api/users HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    http::response<http::string_body> response;
    boost::beast::flat_buffer buffer;
    co_await http::async_read(socket, buffer, response, asio::use_awaitable);
    EXPECT_EQ(response.result_int(), 200);
    const Json users = Json::parse(response.body())["users"];
    EXPECT_EQ(users.size(), 1u);
    // The check for an empty list keeps a failed size check above from turning into an access to a
    // missing element.
    EXPECT_EQ(users.empty() ? Json() : users[0]["display_name"], "Анна");

    task.cancel();
    co_await task.wait();
    EXPECT_TRUE(common::is_cancellation(task.error()));
  }(config, url_file, port));
  EXPECT_FALSE(std::filesystem::exists(url_file)) << "removed at the stop";
  EXPECT_TRUE(listening_addresses(port).empty());
}


// The console over a real store, started on its own; the test body gets the token.
template <class Body>
void with_console(users::UserStore& store, Body body) {
  // `body` is a callable that takes the port and the token and returns a coroutine. It has run to
  // its end when with_console returns, so it may capture locals of the test by reference and leave
  // its results there.
  test::ScopedStoreProvider provider(store);
  settings::Config config;
  config.instance_id = "solo";
  config.user_mode = settings::UserMode::multi;
  config.admin_port = free_port();
  const auto url_file = store.config_file().parent_path() / "admin_url";
  asio::io_context ioc;
  test::run_sync(ioc, [](settings::Config config, std::filesystem::path url_file, Body body) -> Awaitable<void> {
    auto task = common::Task::spawn(co_await asio::this_coro::executor, run_admin_server(config));
    for (int i = 0; i < 100 && !std::filesystem::exists(url_file) && !task.done(); ++i) co_await common::sleep_for(0);
    const std::string address = test::read_text(url_file);
    // "?token=" is 7 characters long, so the token begins 7 behind the place where it is found.
    // The console is stopped only after the body has finished.
    co_await body(static_cast<std::uint16_t>(config.admin_port), address.substr(address.find("?token=") + 7, 32));
    task.cancel();
    co_await task.wait();
  }(config, url_file, body));
}

// Sends every request on a connection of its own, all before any answer is read; the
// answers in the same order, each with the seconds from the sending to its arrival.
Awaitable<std::vector<std::pair<http::response<http::string_body>, double>>> all_at_once(
    std::uint16_t port, std::vector<std::string> requests) {
  auto executor = co_await asio::this_coro::executor;
  // Held through pointers so that the sockets stay in place while the vector grows.
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(executor));
    co_await sockets.back()->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                           asio::use_awaitable);
  }
  // Taken once, after all connections are open, so connecting is not counted. The time of each
  // answer includes the writing of the other requests and is an upper bound for its own wait.
  const auto sent = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    co_await asio::async_write(*sockets[i], asio::buffer(requests[i]), asio::use_awaitable);
  }
  // Read side by side, so that each answer's time is its own.
  std::vector<std::pair<http::response<http::string_body>, double>> answers(requests.size());
  std::vector<common::Task> readers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The coroutine outlives the lambda object, so everything it needs is passed as a parameter.
    // The references stay valid because `sockets` and `answers` already have their final size and
    // live until every reader has been waited for.
    readers.push_back(common::Task::spawn(executor, [](tcp::socket& socket, auto& answer, auto sent) -> Awaitable<void> {
      boost::beast::flat_buffer buffer;
      co_await http::async_read(socket, buffer, answer.first, asio::use_awaitable);
      answer.second = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }(*sockets[i], answers[i], sent)));
  }
  for (auto& reader : readers) co_await reader.wait();
  co_return answers;
}

// Builds a complete request with a JSON body. The length is taken from the dumped text in bytes,
// and "Connection: close" fits all_at_once, which uses each connection for a single exchange.
std::string change(const std::string& method, const std::string& target, std::uint16_t port, const std::string& token,
                   const Json& body) {
  const std::string text = body.dump();
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

TEST(ConsoleChanges, ConcurrentAdditionsOfOneOneCNameLetExactlyOnePass) {
  test::TempDir dir;
  auto store = test::make_user_store(dir.path(), "solo");
  store->load();
  // Eight spellings of one name that differ only in letter case; some are identical. The store has
  // to treat them all as the same user.
  const std::vector<std::string> spellings = {"ivanov", "IVANOV", "Ivanov", "ivanov", "iVanov", "IVANOV", "ivanoV", "ivanov"};
  std::vector<std::pair<http::response<http::string_body>, double>> answers;
  with_console(*store, [&](std::uint16_t port, std::string token) -> Awaitable<void> {
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      requests.push_back(change("POST", "/api/users", port, token,
                                Json{{"display_name", "Иванов " + std::to_string(i)},
                                     {"onec_username", spellings[i]},
                                     {"onec_password", "pw"}}));
    }
    answers = co_await all_at_once(port, requests);
  });
  ASSERT_EQ(answers.size(), spellings.size());
  int passed = 0;
  // Which request wins depends on timing, so any one may get 200. Each of the others must be
  // refused with a message that quotes the name as that request spelled it.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& response = answers[i].first;
    if (response.result_int() == 200) {
      ++passed;
    } else {
      EXPECT_EQ(response.result_int(), 400) << response.body();
      EXPECT_EQ(Json::parse(response.body()),
                (Json{{"detail", "Пользователь с именем '" + spellings[i] + "' уже существует"}}));
    }
  }
  EXPECT_EQ(passed, 1);
  // The user list and the credential store must agree: a refused addition may not leave its
  // password behind.
  EXPECT_EQ(store->list_users(true).size(), 1u);
  EXPECT_EQ(store->credential_store().stored_emails().size(), 1u);
}

TEST(ConsoleChanges, UnderADatabaseLockNoChangeIsAnsweredLaterThanItsBound) {
  // A short bound keeps the test short; the rule is the same as with the default.
  constexpr double kBound = 1.0;
  test::TempDir dir;
  auto store = test::make_user_store(dir.path(), "solo", kBound);
  store->load();
  // Both users are added before the lock is taken, while the database can still be written.
  const std::string anna = store->add_user("Анна", "anna", "pw").user_id;
  const std::string boris = store->add_user("Борис", "boris", "pw").user_id;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store->credential_store().db_path().c_str(), &other), SQLITE_OK);
  // A second connection holds the exclusive lock until all answers are in, so no write of the
  // console can succeed in the meantime.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::pair<http::response<http::string_body>, double>> answers;
  with_console(*store, [&](std::uint16_t port, std::string token) -> Awaitable<void> {
    // More changes than workers: most of them wait for a worker before they reach the store.
    std::vector<std::string> requests;
    // Six rounds of three changes make 18 requests in a fixed order: an addition, a rename, a new
    // password. The checks below tell the kinds apart by the index modulo 3.
    for (int i = 0; i < 6; ++i) {
      requests.push_back(change("POST", "/api/users", port, token,
                                Json{{"display_name", "Новый"}, {"onec_username", "new" + std::to_string(i)},
                                     {"onec_password", "pw"}}));
      requests.push_back(change("PUT", "/api/users/" + anna, port, token, Json{{"display_name", "Анна " + std::to_string(i)}}));
      requests.push_back(change("PUT", "/api/users/" + boris, port, token, Json{{"onec_password", std::to_string(i)}}));
    }
    answers = co_await all_at_once(port, requests);
  });
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(answers.size(), 18u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const int status = answers[i].first.result_int();
    // Waiting for a worker and for the change ahead count within the bound; only the
    // change's own last write may run past it. Twice the bound is ample.
    EXPECT_LT(answers[i].second, 2 * kBound) << status;
    // Indexes 1, 4, 7 and so on are the renames. They need no database write, but may still run
    // out of time behind a change that waits for the lock, so both results are accepted.
    if (i % 3 == 1) {
      EXPECT_TRUE(status == 200 || status == 500) << status;  // a rename writes no row
    } else {
      EXPECT_EQ(status, 500) << "the database stayed locked";
    }
  }
  // Still only Анна and Борис: an addition answered with 500 must not leave a user behind.
  EXPECT_EQ(store->list_users(true).size(), 2u);
}

}  // namespace
}  // namespace tavix::admin
