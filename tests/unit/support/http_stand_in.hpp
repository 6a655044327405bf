#pragma once
// Test peers for HTTP clients: a loopback HTTP/1.1 server (plain or TLS) on a thread
// of its own whose answers are programmed per request and which records the exact
// request bytes and its TCP connections; a listener that never answers and one whose
// connections never complete; a test CA with a server certificate; and a helper that
// runs a coroutine to its end (within a bound).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/async.hpp"

namespace tavix::test {

using StandInHeaders = std::vector<std::pair<std::string, std::string>>;

struct StandInRequest {
  std::string raw;  // the exact bytes of the request, head and body
  std::string method;
  std::string target;
  StandInHeaders headers;  // in order, as sent
  std::string body;
  int connection = 0;  // 1-based number of the TCP connection that carried it
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct StandInAnswer {
  int status = 200;
  std::string reason;  // "" = the standard phrase
  StandInHeaders headers;
  std::string body;
  double delay = 0;  // seconds before anything is sent
  // When not empty: a chunked answer, each chunk sent after its pause (seconds).
  std::vector<std::pair<double, std::string>> chunks;
  bool close_after = false;  // close the connection after the answer, without saying so
  bool drop = false;         // close the connection without answering
  bool until_eof = false;    // no Content-Length: the body ends when the connection closes
  std::optional<std::string> raw;  // send exactly these bytes instead (then close_after applies)
};

// 200 with a JSON body.
StandInAnswer json_answer(std::string body, int status = 200);

using StandInHandler = std::function<StandInAnswer(const StandInRequest&)>;

struct StandInTls {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class HttpStandIn {
 public:
  // Listens on 127.0.0.1 at a free port. Without a handler every request gets 200 "{}".
  explicit HttpStandIn(StandInHandler handler = {}, std::optional<StandInTls> tls = std::nullopt);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "") const;
  void set_handler(StandInHandler handler);

  std::vector<StandInRequest> requests() const;
  std::size_t request_count() const;
  int connections_accepted() const;
  int connections_closed() const;
  // Server name (SNI) the client sent on each TLS connection ("" when none).
  std::vector<std::string> server_names() const;
  // Polls until `condition` holds or `limit` seconds passed; returns whether it held.
  bool wait_until(const std::function<bool()>& condition, double limit = 10.0) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that never accepts, reads or writes: connections
// complete in the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }
  // Connections that have reached it so far (waiting in its accept queue).
  int connections_waiting() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 whose accept queue is full: backlog 0, never accepting, the
// queue filled by connections of its own. The kernel drops further connection requests,
// so a client's connect neither completes nor fails until it gives up, or until open().
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Accepts one connection of its own, as a peer slow to accept finally does: a connect
  // still trying then gets through at its next SYN.
  void open();
  // Connections besides its own that reached the listener, and every byte they carried;
  // takes what is there without waiting.
  std::pair<int, std::string> arrivals();

 private:
  void release();
  int fd_ = -1;
  std::vector<int> fillers_;
  std::vector<std::uint16_t> filler_ports_;  // the local ports of its own connections
  std::vector<int> accepted_;
  std::uint16_t port_ = 0;
};

// A port where nothing listens (connections are refused), held for the object's life by a
// socket bound to it that never listens: no other listener, in this process or another,
// can be given the port meanwhile.
class ClosedPort {
 public:
  explicit ClosedPort(const char* host = "127.0.0.1");
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  // "<host>:<port>".
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::string host_;
  std::uint16_t port_ = 0;
};

// A test CA and a server certificate signed by it, made with the openssl command in `dir`.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
// `subject_alt_names` as openssl writes them: "IP:127.0.0.1,DNS:localhost".
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& subject_alt_names);

// How long run_until and run_sync let a test's coroutine run before they give up on it.
inline constexpr double kRunLimit = 120.0;

// Runs `ioc` until `finished` is set (or nothing is left to do, or `limit` seconds passed),
// then whatever is ready at once. Waits that never end on their own (the 1C clients watch
// their idle connections) are left pending for the next run.
inline void run_until(boost::asio::io_context& ioc, const bool& finished, double limit = kRunLimit) {
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limit));
  while (!finished && std::chrono::steady_clock::now() < deadline && ioc.run_one_until(deadline) > 0) {
  }
  while (ioc.poll() > 0) {
  }
}

// What a run_sync coroutine left: kept apart from the caller's frame, so that a coroutine
// given up on and finishing later writes nowhere it should not.
template <class T>
struct RunSyncState {
  std::optional<T> result;
  std::exception_ptr error;
  bool finished = false;
};

// The error of a coroutine that did not finish: why, as far as run_until can tell.
inline std::runtime_error run_sync_unfinished(boost::asio::io_context& ioc) {
  return std::runtime_error(ioc.stopped() ? "run_sync: the coroutine did not finish (nothing was left to run)"
                                          : "run_sync: the coroutine did not finish within " +
                                                std::to_string(kRunLimit) + " s");
}

// Runs `work` on `ioc` until it has finished and returns its result (or rethrows); throws
// when it has not finished within kRunLimit seconds.
template <class T>
T run_sync(boost::asio::io_context& ioc, common::Awaitable<T> work) {
  auto state = std::make_shared<RunSyncState<T>>();
  boost::asio::co_spawn(ioc, std::move(work), [state](std::exception_ptr e, T value) {
    state->error = e;
    if (!e) state->result.emplace(std::move(value));
    state->finished = true;
  });
  run_until(ioc, state->finished);
  if (state->error) std::rethrow_exception(state->error);
  if (!state->result) throw run_sync_unfinished(ioc);
  return std::move(*state->result);
}

inline void run_sync(boost::asio::io_context& ioc, common::Awaitable<void> work) {
  auto state = std::make_shared<RunSyncState<bool>>();
  boost::asio::co_spawn(ioc, std::move(work), [state](std::exception_ptr e) {
    state->error = e;
    state->finished = true;
  });
  run_until(ioc, state->finished);
  if (state->error) std::rethrow_exception(state->error);
  if (!state->finished) throw run_sync_unfinished(ioc);
}

}  // namespace tavix::test
