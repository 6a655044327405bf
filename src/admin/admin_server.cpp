#include "admin/admin_server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <set>

#include "common/off_loop.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace tavix::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using common::Awaitable;

namespace {

common::Logger& logger() { return common::get_logger("admin_server"); }

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The server's own short report form: level name and message, on standard error. The
// message may carry request paths and store errors, so it is kept to one line.
void report(std::FILE* err, const char* level, const std::string& message) {
  std::fprintf(err, "%s: %s\n", level, common::log_safe(message).c_str());
  std::fflush(err);
}

void say(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Open connections of one running console, so that a stop can close them and wait.
struct Connections {
  std::set<beast::tcp_stream*> open;
  asio::steady_timer* all_closed = nullptr;
};

std::optional<std::string> header(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

ApiRequest to_api_request(const http::request<http::string_body>& request) {
  ApiRequest r;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  // A request with more than one Host field names no host: it is refused like a foreign one.
  if (request.count(http::field::host) == 1) r.host = header(request, http::field::host);
  r.authorization = header(request, http::field::authorization);
  r.content_type = header(request, http::field::content_type);
  r.body = request.body();
  return r;
}

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// Sets what every answer of the console carries: its own headers, and those that keep
// answers (the page holds the token) out of caches, type guessing and referrers.
template <class Response>
void set_headers(Response& res, const ApiResponse& answer, bool keep_alive) {
  res.set(http::field::content_type, answer.content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(keep_alive);
}

// Writes an answer; for a HEAD request the same head (Content-Length included) without the body.
Awaitable<void> write_answer(beast::tcp_stream& stream, const ApiResponse& answer, unsigned version, bool keep_alive,
                             double idle_seconds, boost::system::error_code& ec, bool head_only = false) {
  stream.expires_after(seconds(idle_seconds));
  if (head_only) {
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    set_headers(res, answer, keep_alive);
    res.content_length(answer.body.size());
    auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
    (void)written;
    ec = wec;
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  set_headers(res, answer, keep_alive);
  res.body() = answer.body;
  res.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
  (void)written;
  ec = wec;
}

// Whether the request's transfer coding is "chunked" alone, applied once (or there is
// none at all). Anything else, another coding, "chunked" twice or an empty field, is
// framing the console does not implement (and the parser would not read as chunked).
bool only_chunked_coding(const http::request<http::string_body>& request) {
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  std::size_t codings = 0;
  for (auto field = first; field != last; ++field) {
    for (const auto& coding : http::token_list(field->value())) {
      if (!beast::iequals(coding, "chunked")) return false;
      ++codings;
    }
  }
  return codings == 1;
}

// After an answer that ends the connection early (413, 400): stop sending, read and
// drop what the client is still sending (bounded), so that closing does not reset the
// connection before the client has read the answer.
Awaitable<void> finish_early(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(5));
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (drained < 4 * 1024 * 1024) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    drained += n;
  }
}

// Whether the unread bytes of a chunked body begin with its complete last-chunk line, so
// that what overflowed is the trailer block behind it.
bool holds_last_chunk_line(std::string_view unread) {
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);  // the end of the chunk before
  const std::size_t zeros = unread.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  const char after = unread[zeros];
  if (after != ';' && after != '\r' && after != ' ' && after != '\t') return false;  // a longer size
  return unread.find("\r\n", zeros) != std::string_view::npos;
}

ApiResponse detail_answer(int status, const char* detail) {
  return {status, "application/json", std::string(R"({"detail":")") + detail + R"("})", {}, {}};
}

// The answer to a request that cannot be read to its end, by the limit it reached or
// the framing fault it has; nullopt when the peer just went away or idled out.
std::optional<ApiResponse> refusal(const boost::system::error_code& ec, bool request_line_read,
                                   const beast::flat_buffer& buffer) {
  if (is_quiet_end(ec)) return std::nullopt;
  const std::string_view unread(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (ec == http::error::body_limit) return detail_answer(413, "Request Entity Too Large");
  if (ec == http::error::header_limit) {
    if (!request_line_read) return detail_answer(414, "URI Too Long");
    return detail_answer(431, "Request Header Fields Too Large");
  }
  if (ec == http::error::buffer_overflow) {
    // Only a chunked body's size line (with its extensions) or its trailer block is held
    // whole in the buffer.
    if (holds_last_chunk_line(unread)) return detail_answer(431, "Request Header Fields Too Large");
    return detail_answer(413, "Request Entity Too Large");
  }
  return ApiResponse{400, "text/plain; charset=utf-8", "Invalid HTTP request received.", {}, {}};
}

// Reads and answers the requests of one connection until it ends or one cannot be read.
Awaitable<void> serve_requests(beast::tcp_stream& stream, AdminApi& api, std::FILE* err, double idle_seconds) {
  // Bounded: a chunk's size line or a trailer block too large for it ends the request
  // with an answer instead of growing without end (or past what a field can hold).
  beast::flat_buffer buffer(kAdminBufferLimit);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kAdminHeaderLimit);
    parser.body_limit(kAdminBodyLimit);
    stream.expires_after(seconds(idle_seconds));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)n;
    const unsigned version = parser.get().version() ? parser.get().version() : 11;
    if (!ec && parser.content_length() && *parser.content_length() > kAdminBodyLimit) ec = http::error::body_limit;
    if (!ec && !only_chunked_coding(parser.get())) {
      // The body's framing cannot be read: answer and end the connection.
      const ApiResponse not_implemented{501, "application/json", R"({"detail":"Not Implemented"})", {}, {}};
      boost::system::error_code wec;
      co_await write_answer(stream, not_implemented, version, false, idle_seconds, wec);
      if (!wec) co_await finish_early(stream);
      co_return;
    }
    if (!ec) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(stream, go_on, use_tuple);
        (void)cn;
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)bn;
      ec = bec;
    }
    if (ec) {
      const bool request_line_read = !parser.get().target().empty();
      // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
      const std::optional<ApiResponse> answer = refusal(ec, request_line_read, buffer);
      if (answer) {
        boost::system::error_code wec;
        co_await write_answer(stream, *answer, version, false, idle_seconds, wec);
        if (!wec) co_await finish_early(stream);
      }
      co_return;
    }

    const auto& request = parser.get();
    // Reads are answered from the store's memory at once; a change writes files and the
    // credential database (which another process may hold locked for seconds), so it runs
    // on a worker thread while the loop goes on serving the relay and other requests.
    // A change waiting for a worker counts that wait within the store's bound on how
    // long a change may wait, so none is answered much later than that after it arrived.
    ApiRequest api_request = to_api_request(request);
    ApiResponse answer;
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
      answer = api.handle(api_request);
    } else {
      const auto arrived = std::chrono::steady_clock::now();
      co_await common::run_off_loop([&] {
        api_request.waited_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
        answer = api.handle(api_request);
      });
    }
    if (answer.error_report) report(err, "ERROR", *answer.error_report);
    const bool keep_alive = request.keep_alive();
    boost::system::error_code wec;
    co_await write_answer(stream, answer, request.version(), keep_alive, idle_seconds, wec,
                          request.method() == http::verb::head);
    if (wec || !keep_alive) co_return;
  }
}

// One connection from accept to close. Whatever fails while serving it ends this
// connection alone (reported on standard error), never the console or the process.
Awaitable<void> serve_connection(tcp::socket socket, AdminApi& api, std::shared_ptr<Connections> connections,
                                 std::FILE* err, double idle_seconds) {
  beast::tcp_stream stream(std::move(socket));
  connections->open.insert(&stream);
  struct Leave {
    std::shared_ptr<Connections>& connections;
    beast::tcp_stream* stream;
    ~Leave() {
      connections->open.erase(stream);
      if (connections->open.empty() && connections->all_closed) connections->all_closed->cancel();
    }
  } leave{connections, &stream};

  std::exception_ptr failure;
  try {
    co_await serve_requests(stream, api, err, idle_seconds);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !common::is_cancellation(failure)) {
    report(err, "ERROR", "Connection closed after an unexpected error: " + common::exception_text(failure));
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

AdminServerOptions AdminServerOptions::standard() {
  AdminServerOptions options;
  options.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return options;
}

AdminServer::AdminServer(settings::Config config_in)
    : AdminServer(config_in, console_user_store(config_in.instance_id), AdminServerOptions::standard()) {}

AdminServer::AdminServer(settings::Config config_in, std::unique_ptr<ConsoleUserStore> owned, AdminServerOptions options)
    : config(std::move(config_in)),
      instance_id(config.instance_id),
      user_store(*owned),
      admin_token(make_admin_token()),
      owned_store_(std::move(owned)),
      options_(options),
      app_(config, admin_token, user_store) {
  logger().info("AdminServer инициализирован для instance_id=" + common::log_safe(instance_id));
}

AdminServer::AdminServer(settings::Config config_in, ConsoleUserStore& store, AdminServerOptions options)
    : config(std::move(config_in)),
      instance_id(config.instance_id),
      user_store(store),
      admin_token(make_admin_token()),
      options_(options),
      app_(config, admin_token, user_store) {
  logger().info("AdminServer инициализирован для instance_id=" + common::log_safe(instance_id));
}

std::filesystem::path AdminServer::admin_url_file() const {
  const Json stats = user_store.get_stats();
  std::filesystem::path users_file = stats.value("config_file", std::string());
  return users_file.parent_path() / "admin_url";
}

Awaitable<void> AdminServer::start() {
  auto executor = co_await asio::this_coro::executor;
  const std::string base = "http://127.0.0.1:" + std::to_string(config.admin_port);
  const std::string address = base + "?token=" + admin_token;
  logger().info("Admin UI для instance_id=" + common::log_safe(instance_id) + " запущен на " + base);

  // The address with its token is a secret: it is printed to a terminal only, and
  // kept in an owner-only file beside the users file while the console serves.
  const std::filesystem::path url_file = admin_url_file();
  if (options_.out_is_terminal) {
    say(options_.out, "");
    say(options_.out, "  Admin UI: " + address);
    say(options_.out, "");
  }

  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (!settings::is_console_port(config.admin_port)) {
    ec = asio::error::invalid_argument;
  } else {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(config.admin_port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    const std::string message = "[Errno " + std::to_string(ec.value()) +
                                "] error while attempting to bind on address ('127.0.0.1', " +
                                std::to_string(config.admin_port) + "): " + ec.message();
    report(options_.err, "ERROR", message);
    throw AdminBindError(message);
  }

  // Written only once the port is ours: a start that fails to bind leaves the file of a
  // console already running for this instance alone.
  bool url_file_written = false;
  try {
    common::write_private_file(url_file, address + "\n");
    url_file_written = true;
  } catch (const std::exception& e) {
    logger().warning("Не удалось записать адрес Admin UI в " + common::log_safe(url_file.string()) + ": " +
                     common::log_safe(e.what()));
  }
  if (!options_.out_is_terminal && url_file_written) {
    say(options_.out, "");
    say(options_.out, "  Admin UI: адрес консоли с токеном доступа записан в " + url_file.string());
    say(options_.out, "");
  }
  struct RemoveUrlFile {
    const std::filesystem::path& path;
    bool active;
    ~RemoveUrlFile() {
      std::error_code ignored;
      if (active) std::filesystem::remove(path, ignored);
    }
  } remove_url_file{url_file, url_file_written};

  auto connections = std::make_shared<Connections>();
  std::exception_ptr ended;
  try {
    for (;;) {
      auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
      if (aec == asio::error::operation_aborted) break;
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) break;
      if (aec) {
        // Out of descriptors and the like: report, pause briefly, go on serving.
        report(options_.err, "WARNING", "accept failed: " + aec.message());
        co_await common::sleep_for(0.1);
        continue;
      }
      asio::co_spawn(executor, serve_connection(std::move(socket), app_, connections, options_.err, options_.idle_seconds),
                     asio::detached);
    }
  } catch (...) {
    ended = std::current_exception();
  }

  // Stop: no new connections; close the open ones and wait until their coroutines end.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await asio::this_coro::reset_cancellation_state();
  if (!connections->open.empty()) {
    for (auto* stream : connections->open) stream->socket().close(ignored);
    asio::steady_timer all_closed(executor, asio::steady_timer::time_point::max());
    connections->all_closed = &all_closed;
    auto [wec] = co_await all_closed.async_wait(use_tuple);
    (void)wec;
    connections->all_closed = nullptr;
  }
  if (ended && !common::is_cancellation(ended)) std::rethrow_exception(ended);
  throw boost::system::system_error(asio::error::operation_aborted);
}

Awaitable<bool> AdminServer::_validate_1c_credentials(std::string username, std::string password) {
  common::HttpClientOptions options;
  options.auth = common::BasicAuth{std::move(username), std::move(password)};
  options.timeout = 10.0;
  common::HttpClient client(co_await asio::this_coro::executor, options);
  const std::string url = config.onec_url + "/hs/" + config.onec_service_root + "/health";
  std::exception_ptr failure;
  int status = 0;
  try {
    auto response = co_await client.get(url);
    status = response.status;
  } catch (...) {
    failure = std::current_exception();
  }
  client.close();
  if (failure) {
    if (common::is_cancellation(failure)) std::rethrow_exception(failure);
    logger().warning("Не удалось проверить учётные данные 1С: " + common::log_safe(common::exception_text(failure)));
    co_return false;
  }
  co_return status == 200;
}

Awaitable<void> run_admin_server(settings::Config config) {
  AdminServer server(std::move(config));
  co_await server.start();
}

}  // namespace tavix::admin
