#pragma once
// The one WebSocket connection to the relay: opening it (upgrade headers, TLS, time-out),
// sending text messages one write at a time, receiving messages, our own keep-alive pings
// and the close handshake. Beast stays inside relay_connection.cpp (with the
// write-coalescing stream of coalescing_stream.hpp, which only it includes).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tavix::tunnel {

using common::Awaitable;

// How to open a relay connection. Times are in seconds.
struct RelayConnectOptions {
  std::string url;  // ws:// or wss://host[:port]/path[?query]
  // Extra upgrade request headers, sent after the standard ones in this order (a repeated name
  // goes out right after its first occurrence: Beast keeps equal names together).
  std::vector<std::pair<std::string, std::string>> headers;
  // wss: required (trust store built by the caller, e.g. common::make_tls_client_context; SNI and
  // the host name or address check are set here by common::configure_tls_connection). ws: null.
  std::shared_ptr<boost::asio::ssl::context> tls;
  double ping_interval = 30;  // between our keep-alive pings; <= 0: no pings
  double ping_timeout = 10;   // a ping that no pong answers within this time ends the connection (1006)
  double close_timeout = 5;   // longest wait for the close handshake before the TCP connection is dropped
  double open_timeout = 10;   // name resolution, TCP connect, TLS and upgrade together
  std::size_t max_message_size = 1048576;  // a longer incoming message ends the connection (1009)
  // Called right before bytes go to the socket (writes of several messages may be gathered
  // first): what must be done before any of them leaves is done here.
  std::function<void()> before_write;
};

// The relay answered the upgrade with an HTTP status other than 101.
class HandshakeRefused : public std::runtime_error {
 public:
  explicit HandshakeRefused(int status);
  int status;
};

// The connection ended: the close code received from the relay (1006 when no close frame was
// received; 1009 after an oversized message) and its reason ("" when none).
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed(int code, std::string reason);
  int code;
  std::string reason;
};

// Any other failure of opening or running the connection. `type_name` names the failure the
// way the tunnel log line shows it ("TimeoutError", "ConnectionRefusedError", "gaierror",
// "SSLCertVerificationError", "SSLError", "InvalidURI", "InvalidMessage", "OSError", ...);
// what() is the failure's text ("" for time-outs).
class RelayError : public std::runtime_error {
 public:
  RelayError(std::string type_name, const std::string& text);
  std::string type_name;
};

// An open relay WebSocket connection; all calls on the executor it was opened on (one thread).
//
// Reading runs ahead of receive() (up to 32 waiting messages, or 1 MiB of them), so the relay's pings are answered
// and our pongs are seen while no receive() is waiting; a receive that is cancelled or times out
// loses no message.
// Ends of the connection, as receive() reports them:
//   - the relay's close frame with 1000, 1001 or no code (1005): receive() returns nullopt
//     (receive_for() throws ConnectionClosed);
//   - any other close code, a TCP connection dropped without a close frame (1006), a keep-alive
//     time-out (1006, ""), an oversized message (1009): ConnectionClosed;
//   - our own close(): a pending or later receive() waits for the close to finish and then
//     reports what the relay answered: its echo of our 1000 gives nullopt; no answer within
//     close_timeout gives ConnectionClosed{1006, ""}.
// Cancelling the coroutine that awaits open/send_text/receive/close ends that call with
// operation_aborted (common::is_cancellation); a send cancelled while its frame was being written
// leaves the connection failed (1006).
class RelayConnection {
  struct Key {};

 public:
  struct Impl;

  // Opens the connection on the calling coroutine's executor. Throws HandshakeRefused,
  // RelayError, or operation_aborted when cancelled.
  static Awaitable<std::shared_ptr<RelayConnection>> open(RelayConnectOptions options);

  RelayConnection(Key, std::shared_ptr<Impl> impl);
  // Drops the TCP connection when close() was never called; an ongoing close() runs on.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Sends one text message; writes (texts, pings, the close frame) go out one at a time in the
  // order they were asked for. Throws ConnectionClosed (with the received code and reason,
  // 1006 and "" when none) when the connection is closed or closing, or fails while sending.
  Awaitable<void> send_text(std::string text);
  // Likewise; with `more_expected` the message may wait a few rounds of the event loop to
  // leave in one write with the others sent meanwhile.
  Awaitable<void> send_text(std::string text, bool more_expected);
  // send_text() without waiting, when no other write waits its turn and little is still
  // unwritten: true when sent; false (nothing done) otherwise or when the connection is not
  // open, and send_text() then does the rest. Throws ConnectionClosed like send_text().
  bool try_send_text(const std::string& text, bool more_expected);
  // The next message (text or binary payload); nullopt after a normal close (see above).
  Awaitable<std::optional<std::string>> receive();
  // Like receive(), limited to `seconds`: RelayError{"TimeoutError", ""} when no message came;
  // every end of the connection, a normal close included, throws ConnectionClosed.
  Awaitable<std::string> receive_for(double seconds);
  // Our close handshake (code 1000): waits at most close_timeout for the relay's answer, then
  // drops the TCP connection. Idempotent: a second call waits for the first. Throws nothing but
  // operation_aborted when the caller is cancelled (the close then completes on its own).
  Awaitable<void> close();

  // Back-pressure: while paused nothing more is read from the socket (the relay's pings
  // included, so the relay's sending stalls in TCP) and our own pings and pong time-out
  // rest; messages already read still come out of receive(). Resuming reads on.
  void pause_reading(bool paused);

  // True until the connection ended or our close began.
  bool is_open() const;
  // 0 while open; then the code received from the relay (1005 for a close frame without code),
  // 1006 when no close frame was received, 1009 after an oversized message.
  int close_code() const;
  // The reason received with the close frame, "" when none.
  std::string close_reason() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::tunnel
