#pragma once
// Asynchronous HTTP/1.1 client on the caller's executor: a keep-alive connection
// pool per scheme/host/port, a time-out per phase (connect, each read, each write,
// waiting for a pooled connection) instead of a whole-request limit, pre-emptive
// HTTP Basic authentication, default headers, verified TLS, no redirects followed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/http_errors.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace tavix::common {

struct BasicAuth {
  std::string username;
  std::string password;
  bool operator==(const BasicAuth&) const = default;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// "Basic " + base64 of the UTF-8 bytes of "user:password".
std::string basic_authorization(const BasicAuth& auth);

// A bound on the connections open at once over several clients on one event loop (all
// the clients of one kind of peer). A client that needs one more connection while the
// bound is reached first closes the longest-idle connection of any client sharing it,
// else waits for one to close. A budget with a parent is a share of it: each connection
// counts in both, so the clients of one share never hold more than the share's bound of
// the parent's. Not thread-safe: every client sharing it runs on one loop.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t limit, std::shared_ptr<ConnectionBudget> parent = nullptr);
  std::size_t limit() const;
  // Connections open (connecting, busy or idle) over all clients sharing this budget.
  std::size_t open() const;

  struct State;
  std::shared_ptr<State> state;
};

struct HttpClientOptions {
  // Sent with every request, without waiting for a challenge. Without it, the
  // user information of a request URL (user:password@) is used, if any.
  std::optional<BasicAuth> auth;
  // Seconds allowed for each phase of a request.
  double timeout = 5.0;
  // Sent with every request unless the request names the same header itself.
  HttpHeaders default_headers;
  // Trusted for https besides the CA bundle (tests pass their own CA).
  std::filesystem::path extra_ca_file;
  bool min_tls12 = false;
  // Open connections (busy, idle or connecting) per scheme/host/port.
  std::size_t max_connections_per_host = 100;
  // Idle connections older than this are closed (and never reused). An idle connection
  // that the server closed, or on which it sent anything, is closed at once.
  double keepalive_expiry = 5.0;
  // Watch idle connections: one that the server closed (or sent anything on) is closed at
  // once, one idle for keepalive_expiry is closed then. Each idle connection then keeps a
  // wait pending on the event loop: a loop run until it has no work left returns only
  // once the client is closed. Without it, idle connections are checked when reused.
  bool close_idle_connections = false;
  // Shared bound on open connections; none: only max_connections_per_host applies.
  std::shared_ptr<ConnectionBudget> budget;
  // The present time for the ages of idle connections; empty: the steady clock (tests
  // substitute their own).
  std::function<std::chrono::steady_clock::time_point()> idle_clock;
};

// When a request must have got somewhere, besides the time-out of each phase.
struct RequestTimes {
  using TimePoint = std::chrono::steady_clock::time_point;
  // The wait for a connection ends by this time at the latest.
  TimePoint wait_until = TimePoint::max();
  // The request's whole deadline: once it has passed the request is not sent (an
  // HttpTimeoutError of the pool kind), and a phase it cuts short ends as a time-out of
  // that phase (connecting, the name lookup included: of the pool kind). The wait for a
  // connection ends by it too; each of these time-outs then says the request's time ran out.
  TimePoint deadline = TimePoint::max();
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;  // as received, in order
  std::string body;     // bytes, chunked coding removed
  std::string method;
  std::string url;      // the request URL without user:password@

  bool is_success() const { return status >= 200 && status <= 299; }
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The charset named by Content-Type, lower-cased ("" when none).
  std::string charset() const;
  // The body as UTF-8 text: decoded from the named charset, else UTF-8; bytes that
  // do not decode become U+FFFD.
  std::string text() const;
  // The body decoded as JSON (see decode_json_body).
  Json json() const;
};

// Throws HttpStatusError for a status outside 200..299.
void raise_for_status(const HttpResponse& response);

// JSON from body bytes: UTF-8 with or without a byte-order mark, UTF-16 and UTF-32
// recognised by their byte-order mark or by the null bytes of the first
// characters. Throws UnicodeDecodeError for bytes that are not valid text in the
// detected encoding, JsonDecodeError for text that is not JSON.
Json decode_json_body(std::string_view bytes);

class HttpClient {
 public:
  HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
  // Retires the client (see retire()).
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer, whatever its status. Throws the
  // HttpError kinds, InvalidUrlError, ClientClosedError, or a cancellation.
  Awaitable<HttpResponse> request(std::string method, std::string url, std::string body = {},
                                  HttpHeaders headers = {});
  // The same within the given times (a request sent again keeps those of its first sending).
  Awaitable<HttpResponse> request(std::string method, std::string url, std::string body, HttpHeaders headers,
                                  RequestTimes times);
  Awaitable<HttpResponse> get(std::string url, HttpHeaders headers = {});
  Awaitable<HttpResponse> post(std::string url, std::string body, HttpHeaders headers = {});

  // Closes every connection, those of requests in flight or connecting included (they
  // fail with ClientClosedError); later requests fail with ClientClosedError. Idempotent.
  void close();
  // Refuses new requests and closes idle connections; requests in flight finish on
  // their connections, which are closed afterwards; requests still waiting for a
  // connection, and those whose connection is still being made (name lookup, TCP connect,
  // TLS handshake: aborted), fail at once with ClientClosedError (nothing of them was sent).
  void retire();
  bool is_closed() const;

  const HttpClientOptions& options() const;
  // Connections currently open (idle, busy or connecting), for all hosts.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::common
