/*
 * Runs a loopback WebSocket server whose behaviour each test writes as a script. accept_loop
 * starts one session per connection; the session does the TLS handshake where asked, wraps the
 * socket in a WsPeer, runs the script on it and closes the socket afterwards. A script normally
 * calls read_request, then accept or refuse, and after accept the message calls. Shared ownership
 * keeps the state alive for coroutines still suspended after the WsStandIn or WsPeer has gone.
 * Counters and lists have no lock, so they must not be used from two threads at once.
 */
#include "support/ws_stand_in.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <exception>
#include <stdexcept>

namespace tavix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The session sets either plain or tls before the script runs; with_ws relies on that.
struct WsPeer::Impl {
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> tls;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string server_name;
  std::optional<int> client_close;
  int pings = 0;
  int pongs = 0;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  // Closes the TCP socket with no close frame and no TLS shutdown, so the client sees a broken
  // connection. Errors are ignored, which lets it run again on a socket already closed.
  void drop() {
    error_code ignored;
    if (tls) beast::get_lowest_layer(*tls).socket().close(ignored);
    if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
  }
};

WsPeer::WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsPeer::~WsPeer() = default;

Awaitable<void> WsPeer::read_request() {
  // A copy held in the coroutine frame, so the streams and buffers outlive the WsPeer while the
  // read is pending; the other coroutines do the same.
  auto impl = impl_;
  co_await impl->with_ws([&](auto& ws) {
    return http::async_read(ws.next_layer(), impl->buffer, impl->request, asio::use_awaitable);
  });
  impl->target = std::string(impl->request.target());
  for (const auto& field : impl->request) {
    impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
}

const std::string& WsPeer::target() const { return impl_->target; }

const std::vector<std::pair<std::string, std::string>>& WsPeer::headers() const { return impl_->headers; }

std::string WsPeer::server_name() const { return impl_->server_name; }

Awaitable<void> WsPeer::refuse(int status) {
  auto impl = impl_;
  http::response<http::string_body> response{static_cast<http::status>(status), impl->request.version()};
  response.set(http::field::connection, "close");
  response.set(http::field::content_type, "text/plain");
  response.body() = "refused";
  response.prepare_payload();
  co_await impl->with_ws([&](auto& ws) { return http::async_write(ws.next_layer(), response, asio::use_awaitable); });
  impl->drop();
}

Awaitable<void> WsPeer::accept() {
  auto impl = impl_;
  // The request has already been taken off the stream, so it is passed in; without it Beast would
  // wait for another.
  co_await impl->with_ws([&](auto& ws) { return ws.async_accept(impl->request, asio::use_awaitable); });
}

Awaitable<void> WsPeer::send_text(std::string text) {
  auto impl = impl_;
  // The frame type is a lasting setting of the stream, so it is set before each write in case the
  // last message was binary.
  impl->with_ws([](auto& ws) { ws.text(true); });
  co_await impl->with_ws([&](auto& ws) { return ws.async_write(asio::buffer(text), asio::use_awaitable); });
}

Awaitable<void> WsPeer::send_binary(std::string data) {
  auto impl = impl_;
  impl->with_ws([](auto& ws) { ws.binary(true); });
  co_await impl->with_ws([&](auto& ws) { return ws.async_write(asio::buffer(data), asio::use_awaitable); });
}

Awaitable<void> WsPeer::ping(std::string payload) {
  auto impl = impl_;
  co_await impl->with_ws(
      [&](auto& ws) { return ws.async_ping(websocket::ping_data(payload.c_str()), asio::use_awaitable); });
}

Awaitable<std::optional<std::string>> WsPeer::read() {
  auto impl = impl_;
  beast::flat_buffer message;
  error_code ec;
  co_await impl->with_ws(
      [&](auto& ws) { return ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec)); });
  if (!ec) co_return beast::buffers_to_string(message.data());
  // Only a close frame from the client records a code; a cut connection or other error also gives
  // nullopt but leaves client_close as it was.
  if (ec == websocket::error::closed) {
    impl->client_close = impl->with_ws([](auto& ws) { return static_cast<int>(ws.reason().code); });
  }
  co_return std::nullopt;
}

Awaitable<void> WsPeer::close(std::optional<int> code, std::string reason) {
  auto impl = impl_;
  websocket::close_reason frame;
  if (code) frame = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
  error_code ec;
  co_await impl->with_ws(
      [&](auto& ws) { return ws.async_close(frame, asio::redirect_error(asio::use_awaitable, ec)); });
  if (!ec) impl->client_close = impl->with_ws([](auto& ws) { return static_cast<int>(ws.reason().code); });
}

void WsPeer::drop() { impl_->drop(); }

std::optional<int> WsPeer::client_close_code() const { return impl_->client_close; }
// Beast reports control frames only while a read is running, so the counts stand still when the
// script is not reading.
int WsPeer::pings_received() const { return impl_->pings; }
int WsPeer::pongs_received() const { return impl_->pongs; }

struct WsStandIn::Impl {
  Impl(const asio::any_io_executor& ex, Script s, std::shared_ptr<ssl::context> t)
      : executor(ex), acceptor(ex), script(std::move(s)), tls(std::move(t)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Script script;
  std::shared_ptr<ssl::context> tls;
  unsigned short port = 0;
  bool stopped = false;
  int connections = 0;
  int tls_failures = 0;
  std::vector<std::string> errors;
  std::vector<common::Task> sessions;
  std::vector<std::weak_ptr<WsPeer::Impl>> peers;

  static Awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // stop closes the acceptor, which ends the wait with an error; the flag catches a connection
      // accepted just before.
      if (ec || self->stopped) co_return;
      ++self->connections;
      self->sessions.push_back(common::Task::spawn(self->executor, session(self, std::move(socket))));
    }
  }

  static Awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket) {
    auto peer_impl = std::make_shared<WsPeer::Impl>();
    // Listed before the handshake, so stop can also cut a client that never completes it.
    self->peers.push_back(peer_impl);
    if (self->tls) {
      peer_impl->tls.emplace(beast::tcp_stream(std::move(socket)), *self->tls);
      error_code ec;
      co_await peer_impl->tls->next_layer().async_handshake(ssl::stream_base::server,
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++self->tls_failures;
        peer_impl->drop();
        co_return;
      }
      const char* name = SSL_get_servername(peer_impl->tls->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      peer_impl->server_name = name ? name : "";
    } else {
      peer_impl->plain.emplace(std::move(socket));
    }
    // A raw pointer, because the callback is stored inside the stream that this Impl owns; a
    // shared_ptr would form a cycle and the connection would never be freed.
    peer_impl->with_ws([raw = peer_impl.get()](auto& ws) {
      ws.control_callback([raw](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::ping) ++raw->pings;
        if (kind == websocket::frame_type::pong) ++raw->pongs;
      });
      ws.read_message_max(64 * 1024 * 1024);
    });
    WsPeer peer(peer_impl);
    try {
      co_await self->script(peer);
    } catch (...) {
      auto error = std::current_exception();
      // Cancellation by stop is an ordinary end; anything else is kept as text for script_errors,
      // and rethrowing is the way to reach what().
      if (!common::is_cancellation(error)) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          self->errors.emplace_back(e.what());
        } catch (...) {
          self->errors.emplace_back("unknown error");
        }
      }
    }
    peer_impl->drop();
  }
};

WsStandIn::WsStandIn(const asio::any_io_executor& executor, Script script, std::shared_ptr<ssl::context> tls)
    : impl_(std::make_shared<Impl>(executor, std::move(script), std::move(tls))) {
  // Port 0 lets the system pick a free one, read back after bind. Listening starts before the
  // constructor returns, so a client can connect at once even if accept_loop has not run yet.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(executor, Impl::accept_loop(impl_), asio::detached);
}

WsStandIn::~WsStandIn() { stop(); }

unsigned short WsStandIn::port() const { return impl_->port; }

std::string WsStandIn::url(const std::string& host, const std::string& path) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + path;
}

int WsStandIn::connections() const { return impl_->connections; }
int WsStandIn::tls_failures() const { return impl_->tls_failures; }
std::vector<std::string> WsStandIn::script_errors() const { return impl_->errors; }

Awaitable<void> WsStandIn::finished() {
  auto impl = impl_;
  // By index and with a copy of the Task, because accept_loop may append during the wait and move
  // the vector's elements; size is read afresh, so sessions added meanwhile are waited for too.
  for (std::size_t i = 0; i < impl->sessions.size(); ++i) {
    auto session = impl->sessions[i];
    co_await session.wait();
  }
}

void WsStandIn::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& session : impl_->sessions) session.cancel();
  for (auto& weak : impl_->peers) {
    if (auto peer = weak.lock()) peer->drop();
  }
}

}  // namespace tavix::test
