#pragma once
// A programmable stand-in for the relay: a WebSocket server on 127.0.0.1 that runs a test's
// script for every accepted TCP connection, on the test's io_context (one thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tavix::test {

using common::Awaitable;

// One accepted connection as the script sees it. Nothing happens on it until the script asks:
// a script that never calls read_request() leaves the upgrade unanswered; one that stops
// reading after accept() leaves the client's pings unanswered.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl);
  ~WsPeer();

  // Reads the upgrade request; its headers are kept in the order received.
  Awaitable<void> read_request();
  const std::string& target() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The server name the client sent in TLS (SNI), "" when none or without TLS.
  std::string server_name() const;

  // Answers the upgrade with `status` (not 101) and closes the connection.
  Awaitable<void> refuse(int status);
  // Completes the upgrade.
  Awaitable<void> accept();

  Awaitable<void> send_text(std::string text);
  Awaitable<void> send_binary(std::string data);
  Awaitable<void> ping(std::string payload);
  // The next message; nullopt when the connection ended (client_close_code() tells whether the
  // client sent a close frame).
  Awaitable<std::optional<std::string>> read();
  // Starts the close handshake: `code` nullopt sends a close frame without code.
  Awaitable<void> close(std::optional<int> code, std::string reason = "");
  // Closes the TCP connection without a close frame.
  void drop();

  // The client's close code (0 for a frame without code) once a close frame arrived.
  std::optional<int> client_close_code() const;
  int pings_received() const;
  int pongs_received() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsStandIn {
 public:
  using Script = std::function<Awaitable<void>(WsPeer&)>;

  // Listens on 127.0.0.1 at a free port; with `tls` (a server context holding the certificate)
  // every connection starts with a TLS handshake and the script runs only when it succeeded.
  WsStandIn(const boost::asio::any_io_executor& executor, Script script,
            std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~WsStandIn();
  WsStandIn(const WsStandIn&) = delete;
  WsStandIn& operator=(const WsStandIn&) = delete;

  unsigned short port() const;
  // ws://host:port/path (wss:// with TLS).
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/ws") const;

  // Connections accepted so far, TLS handshakes that failed, and errors thrown by scripts.
  int connections() const;
  int tls_failures() const;
  std::vector<std::string> script_errors() const;

  // Waits until the script of every connection accepted so far has ended.
  Awaitable<void> finished();
  // Stops accepting, cancels the scripts and drops every connection.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::test
