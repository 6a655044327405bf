// The HTTP/1.1 client core on Beast: connection pool, per-phase time-outs, TLS.

#include "common/http_client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "build_config.hpp"
#include "common/clock.hpp"
#include "common/name_lookup.hpp"
#include "common/tls.hpp"
#include "common/url.hpp"

namespace tavix::common {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kClosedText = "Cannot send a request, as the client has been closed.";
constexpr const char* kClosedInFlightText = "The client was closed while the request was in flight.";

enum class Phase { connect, read, write };

// Where a request goes, worked out from its URL.
struct Target {
  bool tls = false;
  std::string host;         // lower-cased, IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;  // host[:port], brackets for IPv6, port only when not the default
  std::string request_target;
  std::string key;          // pool key: scheme://host:port
  std::string url;          // the URL for texts, user information removed
  std::optional<BasicAuth> url_auth;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Percent-encodes what a URL may not hold literally (bytes outside ASCII, blanks,
// a few delimiters), as HTTP clients do for paths typed by people.
std::string escape_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b <= 0x20 || b == 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Target parse_target(std::string_view raw_url) {
  Target t;
  t.url = url_without_userinfo(raw_url);
  UrlParts u;
  try {
    u = split_url(escape_url(raw_url));
  } catch (const UrlSyntaxError& e) {
    if (raw_url.find("://") == std::string_view::npos) {
      throw TransportError("UnsupportedProtocol",
                           "Request URL is missing an 'http://' or 'https://' protocol.", t.url);
    }
    throw InvalidUrlError("Invalid URL '" + t.url + "': " + e.what());
  }
  if (u.scheme != "http" && u.scheme != "https") {
    throw TransportError("UnsupportedProtocol", "Request URL has an unsupported protocol '" + u.scheme + "://'.",
                         t.url);
  }
  t.tls = u.scheme == "https";
  t.host = u.host;
  if (t.host.empty()) throw InvalidUrlError("Invalid URL '" + t.url + "': no host");
  t.port = u.port;
  t.host_header = u.host_header;
  t.request_target = u.path;
  if (u.query) t.request_target += "?" + *u.query;
  t.key = u.scheme + "://" + u.host_and_port;
  if (u.user) t.url_auth = BasicAuth{*u.user, u.password};
  return t;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string format_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// Time limit of the operation running on a connection. One timer per connection,
// re-armed only when it fires before the current deadline: starting an operation
// just moves the deadline, so no timer is set per read or write.
struct Watchdog {
  beast::tcp_stream* stream = nullptr;  // null once the connection is gone
  std::optional<asio::steady_timer> timer;
  SteadyClock::time_point deadline{};
  std::uint64_t generation = 0;  // bumped when a pending wait is given up
  bool busy = false;   // an operation is running
  bool armed = false;  // a timer wait is pending
  bool fired = false;  // the running operation ran out of time (the socket was closed)
};

void watch(const std::shared_ptr<Watchdog>& w) {
  w->armed = true;
  w->timer->expires_at(w->deadline);
  w->timer->async_wait([w, generation = w->generation](const error_code& ec) {
    if (generation != w->generation) return;  // a wait given up by disarm()
    w->armed = false;
    if (ec || !w->stream || !w->busy) return;
    if (SteadyClock::now() < w->deadline) return watch(w);
    w->fired = true;
    w->stream->close();
  });
}

// Gives up the pending wait, so an idle connection holds no timer on the event loop.
void disarm(Watchdog& w) {
  if (!w.armed) return;
  ++w.generation;
  w.armed = false;
  w.timer->cancel();
}

// A name lookup a connection waits for. getaddrinfo runs off the loop, where no cancel reaches
// it (see NameLookup): the request waits on the timer instead, which the answer, the lookup's
// time limit, a retire, a close or the caller's cancellation ends. Dropping the wait takes the
// request off the lookup, so a late answer never reaches a connection or a request that
// stopped waiting for it.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<NameLookup> wait;
};

struct Connection {
  Connection(const asio::any_io_executor& executor, std::string pool_key, ssl::context* tls_context)
      : key(std::move(pool_key)), tls(tls_context != nullptr), watchdog(std::make_shared<Watchdog>()) {
    if (tls) {
      ssl_stream.emplace(executor, *tls_context);
    } else {
      tcp_stream.emplace(executor);
    }
    watchdog->stream = &lowest();
    watchdog->timer.emplace(executor);
  }
  ~Connection() {
    watchdog->stream = nullptr;
    disarm(*watchdog);
    if (idle_mark) *idle_mark = false;
    if (on_destroy) on_destroy();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*ssl_stream) : *tcp_stream; }
  void shut() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }
  // Ends whatever the connection is doing now, a name lookup included.
  void cut() {
    shut();
    if (lookup) lookup->timer.cancel();
  }
  // Brackets one operation (a connect, a handshake, a read, a write) with its time limit,
  // cut short by the deadline of the request the connection carries, if any.
  void begin_operation(SteadyClock::duration limit) {
    const auto own = SteadyClock::now() + limit;
    cut_by_request_deadline = request_deadline < own;
    watchdog->deadline = cut_by_request_deadline ? request_deadline : own;
    watchdog->busy = true;
    if (!watchdog->armed) watch(watchdog);
  }
  void end_operation() { watchdog->busy = false; }

  std::string key;
  bool tls;
  std::optional<beast::tcp_stream> tcp_stream;
  std::optional<beast::ssl_stream<beast::tcp_stream>> ssl_stream;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since{};
  // The deadline of the request being carried: no operation of it runs past this.
  SteadyClock::time_point request_deadline = SteadyClock::time_point::max();
  bool cut_by_request_deadline = false;  // the operation under way ends at that deadline
  bool killed = false;  // cut off by close()
  bool connecting = false;   // name lookup, TCP connect or TLS handshake under way
  bool turned_away = false;  // its client was retired while it was connecting: it carries nothing
  std::shared_ptr<Lookup> lookup;  // the name lookup under way, if any
  std::shared_ptr<Watchdog> watchdog;
  // Set while the connection sits idle with a wait for the server's close pending; false
  // once it left the idle list (reused, closed or destroyed).
  std::shared_ptr<bool> idle_mark;
  // Gives the connection's place in a shared budget back.
  std::function<void()> on_destroy;
};

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor, SteadyClock::time_point deadline) : timer(executor, deadline) {}
  asio::steady_timer timer;
  bool notified = false;
  const void* owner = nullptr;  // the client whose request waits
};

struct WaiterList {
  std::list<Waiter*> waiters;
  // Wakes the longest-waiting waiter, if any.
  void notify_one() {
    if (waiters.empty()) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->notified = true;
    w->timer.cancel();
  }
};

struct HostPool {
  std::vector<std::unique_ptr<Connection>> idle;
  std::unordered_set<Connection*> busy;  // in use or connecting
  std::list<Waiter*> waiters;
  std::size_t open() const { return idle.size() + busy.size(); }
};

// Whether an idle connection can carry another request: nothing buffered, and the
// peer has neither closed it nor sent anything unasked.
bool still_open(Connection& c) {
  if (c.buffer.size() != 0) return false;
  auto& socket = c.lowest().socket();
  if (!socket.is_open()) return false;
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct ConnectionBudget::State {
  std::size_t limit = 0;
  std::size_t open = 0;
  WaiterList waiting;  // requests of any sharing client waiting for a place
  std::vector<std::weak_ptr<HttpClient::Impl>> clients;
  std::shared_ptr<State> parent;  // the budget this one is a share of
  void release() {
    --open;
    waiting.notify_one();
  }
};

ConnectionBudget::ConnectionBudget(std::size_t limit, std::shared_ptr<ConnectionBudget> parent)
    : state(std::make_shared<State>()) {
  state->limit = std::max<std::size_t>(limit, 1);
  if (parent) state->parent = parent->state;
}
std::size_t ConnectionBudget::limit() const { return state->limit; }
std::size_t ConnectionBudget::open() const { return state->open; }

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor ex, HttpClientOptions opts) : executor(std::move(ex)), options(std::move(opts)) {}

  SteadyClock::duration timeout() const { return steady_duration(options.timeout); }
  SteadyClock::time_point now() const { return options.idle_clock ? options.idle_clock() : SteadyClock::now(); }

  ssl::context& tls_context() {
    if (!tls) tls = make_tls_client_context(TlsClientOptions{options.extra_ca_file, options.min_tls12});
    return *tls;
  }

  void notify(HostPool& pool) {
    if (pool.waiters.empty()) return;
    Waiter* w = pool.waiters.front();
    pool.waiters.pop_front();
    w->notified = true;
    w->timer.cancel();
  }

  void discard(std::unique_ptr<Connection> c) {
    auto& pool = pools[c->key];
    pool.busy.erase(c.get());
    c->shut();
    notify(pool);
  }

  void put_idle(std::unique_ptr<Connection> c) {
    if (closed || retired) return discard(std::move(c));
    auto& pool = pools[c->key];
    // Requests wait for a place in a budget and none of this pool waits for a connection:
    // one of this client's own waiting requests takes the connection (its place is spent
    // on this client either way); otherwise it is closed to make room for other clients.
    Waiter* own = nullptr;
    if (pool.waiters.empty() && budget_waiters()) {
      own = take_own_budget_waiter();
      if (!own) return discard(std::move(c));
    }
    pool.busy.erase(c.get());
    c->request_deadline = SteadyClock::time_point::max();
    disarm(*c->watchdog);
    c->idle_since = now();
    pool.idle.push_back(std::move(c));
    if (options.close_idle_connections) {
      watch_idle(*pool.idle.back());
      arm_sweeper();
    }
    notify(pool);
    if (own) {
      own->notified = true;
      own->timer.cancel();
    }
  }

  // The longest-waiting request of this client in a budget's queue, taken out of it;
  // nullptr when none of its requests waits there.
  Waiter* take_own_budget_waiter() {
    for (auto& b : levels) {
      auto& queue = b->waiting.waiters;
      auto it = std::find_if(queue.begin(), queue.end(), [this](const Waiter* w) { return w->owner == this; });
      if (it == queue.end()) continue;
      Waiter* w = *it;
      queue.erase(it);
      return w;
    }
    return nullptr;
  }

  // Takes a connection out of the idle list for reuse: its wait for the server's close ends.
  static void leave_idle(Connection& c) {
    if (!c.idle_mark) return;
    *c.idle_mark = false;
    c.idle_mark.reset();
    error_code ignored;
    c.lowest().socket().cancel(ignored);
  }

  // The server closing an idle connection (or sending anything unasked on it) makes it
  // readable: it is closed at once, so no socket lingers half-closed (CLOSE_WAIT).
  void watch_idle(Connection& c) {
    auto mark = std::make_shared<bool>(true);
    c.idle_mark = mark;
    c.lowest().socket().async_wait(
        tcp::socket::wait_read, [weak = weak_from_this(), conn = &c, mark](const error_code&) {
          if (!*mark) return;  // reused or gone meanwhile
          if (auto self = weak.lock()) self->drop_idle(conn);
        });
  }

  void drop_idle(Connection* conn) {
    auto& pool = pools[conn->key];
    auto it = std::find_if(pool.idle.begin(), pool.idle.end(), [&](const auto& c) { return c.get() == conn; });
    if (it == pool.idle.end()) return;
    auto c = std::move(*it);
    pool.idle.erase(it);
    c->shut();
  }

  // One timer per client closes idle connections as they pass keepalive_expiry.
  void arm_sweeper() {
    if (sweeper_armed) return;
    std::optional<SteadyClock::time_point> oldest;
    for (auto& [key, pool] : pools) {
      if (!pool.idle.empty() && (!oldest || pool.idle.front()->idle_since < *oldest)) oldest = pool.idle.front()->idle_since;
    }
    if (!oldest) return;
    if (!sweeper) sweeper.emplace(executor);
    sweeper_armed = true;
    sweeper->expires_after(*oldest + steady_duration(options.keepalive_expiry) - now());
    sweeper->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeper_armed = false;
      if (ec) return;
      const auto now = self->now();
      const auto expiry = steady_duration(self->options.keepalive_expiry);
      for (auto& [key, pool] : self->pools) {
        std::erase_if(pool.idle, [&](const std::unique_ptr<Connection>& c) {
          if (now - c->idle_since < expiry) return false;
          c->shut();
          return true;
        });
      }
      self->arm_sweeper();
    });
  }

  void close_idle() {
    for (auto& [key, pool] : pools) {
      for (auto& c : pool.idle) c->shut();
      pool.idle.clear();
    }
    if (sweeper) sweeper->cancel();
  }

  // Whether requests of any client sharing a budget level of this one wait for a place.
  bool budget_waiters() const {
    return std::any_of(levels.begin(), levels.end(), [](const auto& b) { return !b->waiting.waiters.empty(); });
  }

  // Closes the longest-idle connection of any client sharing `b`; false when none is idle.
  static bool reclaim_idle_place(ConnectionBudget::State& b) {
    Connection* best = nullptr;
    std::shared_ptr<Impl> owner;
    std::erase_if(b.clients, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
    for (const auto& weak : b.clients) {
      auto client = weak.lock();
      for (auto& [key, pool] : client->pools) {
        for (auto& c : pool.idle) {
          if (!best || c->idle_since < best->idle_since) {
            best = c.get();
            owner = client;
          }
        }
      }
    }
    if (!best) return false;
    owner->drop_idle(best);
    return true;
  }

  // Takes a place for one new connection in the budget and each budget it is a share of;
  // nullptr when done, else the queue of the first level that has none free now.
  std::list<Waiter*>* take_place(Connection& c) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      auto& b = *levels[i];
      if (b.open < b.limit || reclaim_idle_place(b)) continue;
      // A request woken by a place at a wider level that it cannot use here hands it on.
      for (std::size_t j = i + 1; j < levels.size(); ++j) {
        if (levels[j]->open < levels[j]->limit) levels[j]->waiting.notify_one();
      }
      return &b.waiting.waiters;
    }
    if (levels.empty()) return nullptr;
    for (auto& b : levels) ++b->open;
    c.on_destroy = [levels = levels] {
      for (auto& b : levels) b->release();
    };
    return nullptr;
  }

  void close_all() {
    closed = true;
    close_idle();
    for (auto& [key, pool] : pools) {
      for (Connection* c : pool.busy) {
        c->killed = true;
        c->cut();
      }
      while (!pool.waiters.empty()) notify(pool);
    }
    wake_budget_waiters();
  }

  // This client's requests waiting for a place in the shared budget learn that the client
  // takes no more requests.
  void wake_budget_waiters() {
    for (auto& b : levels) {
      std::erase_if(b->waiting.waiters, [this](Waiter* w) {
        if (w->owner != this) return false;
        w->notified = true;
        w->timer.cancel();
        return true;
      });
    }
  }

  // Targets of recently used URLs: a client mostly sends to the same few URLs.
  const Target& target_of(const std::string& url) {
    if (auto it = targets.find(url); it != targets.end()) return it->second;
    if (targets.size() >= 64) targets.clear();
    return targets.emplace(url, parse_target(url)).first->second;
  }

  asio::any_io_executor executor;
  HttpClientOptions options;
  // The budget of the options, then each budget it is a share of.
  std::vector<std::shared_ptr<ConnectionBudget::State>> levels;
  std::unordered_map<std::string, Target> targets;
  bool closed = false;
  bool retired = false;
  std::map<std::string, HostPool> pools;
  std::shared_ptr<ssl::context> tls;
  std::optional<asio::steady_timer> sweeper;
  bool sweeper_armed = false;
};

namespace {

using Impl = HttpClient::Impl;

// A connection taken from the pool; unless released back, it is closed and dropped.
class Lease {
 public:
  Lease(std::shared_ptr<Impl> impl, std::unique_ptr<Connection> conn)
      : impl_(std::move(impl)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) impl_->discard(std::move(conn_));
  }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  void release() { impl_->put_idle(std::move(conn_)); }

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Connection> conn_;
};

[[noreturn]] void fail(const Connection& c, const error_code& ec, Phase phase, const Target& t, double timeout) {
  if (c.turned_away) throw ClientClosedError(kClosedText);  // nothing of it was sent
  if (c.killed) throw ClientClosedError(kClosedInFlightText);
  if (ec == beast::error::timeout || c.watchdog->fired) {
    if (c.cut_by_request_deadline) {
      // The request's own time ran out, not the phase's: a time-out of the request, which
      // says nothing about whether 1C can be reached.
      if (phase == Phase::connect) {
        throw HttpTimeoutError(TimeoutKind::pool, "pool timeout: the request's time ran out while it was connecting",
                               t.url);
      }
      throw HttpTimeoutError(phase == Phase::read ? TimeoutKind::read : TimeoutKind::write,
                             std::string(phase == Phase::read ? "read" : "write") +
                                 " timeout: the request's time ran out",
                             t.url);
    }
    switch (phase) {
      case Phase::connect:
        throw HttpTimeoutError(TimeoutKind::connect, "connect timeout: no connection within " +
                                                         format_seconds(timeout) + " s", t.url);
      case Phase::read:
        throw HttpTimeoutError(TimeoutKind::read, "read timeout: no data for " + format_seconds(timeout) + " s",
                               t.url);
      case Phase::write:
        throw HttpTimeoutError(TimeoutKind::write,
                               "write timeout: no progress for " + format_seconds(timeout) + " s", t.url);
    }
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the caller cancelled
  switch (phase) {
    case Phase::connect: throw ConnectError(ec.message(), t.url);
    case Phase::write: throw TransportError("WriteError", ec.message(), t.url);
    case Phase::read:
      if (ec.category() == http::make_error_code(http::error::need_more).category()) {
        throw TransportError("RemoteProtocolError", ec.message(), t.url);
      }
      throw TransportError("ReadError", ec.message(), t.url);
  }
  throw TransportError("ReadError", ec.message(), t.url);
}

Awaitable<std::vector<tcp::endpoint>> resolve(Impl& impl, Connection& c, const Target& t) {
  error_code ec;
  const auto address = asio::ip::make_address(t.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, t.port)};

  // The lookup ends by its own time-out or the request's deadline, whichever comes first.
  const auto own = SteadyClock::now() + impl.timeout();
  c.cut_by_request_deadline = c.request_deadline < own;
  auto lookup = std::make_shared<Lookup>(impl.executor);
  lookup->timer.expires_at(c.cut_by_request_deadline ? c.request_deadline : own);
  // Joins a lookup of the same host and port under way on this loop (another connection's,
  // maybe another client's), else starts one.
  lookup->wait.emplace(impl.executor, t.host, t.port, [timer = &lookup->timer] { timer->cancel(); });
  c.lookup = lookup;
  // However the wait ends, the request leaves the lookup: one still queued that nobody else
  // waits for is dropped unasked; one in the C library answers the others, or nobody.
  struct Leave {
    Connection& c;
    ~Leave() {
      c.lookup->wait.reset();
      c.lookup.reset();
    }
  } leave{c};
  auto [wait_ec] = co_await lookup->timer.async_wait(kUseTuple);
  if (c.turned_away) throw ClientClosedError(kClosedText);
  if (c.killed) throw ClientClosedError(kClosedInFlightText);
  const NameAnswer* answer = lookup->wait->answer();
  if (!answer) {
    if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);  // the caller cancelled
    fail(c, beast::error::timeout, Phase::connect, t, impl.options.timeout);  // out of time, as a connect
  }
  if (answer->error) fail(c, answer->error, Phase::connect, t, impl.options.timeout);
  co_return answer->endpoints;
}

Awaitable<void> connect(Impl& impl, Connection& c, const Target& t) {
  const auto endpoints = co_await resolve(impl, c, t);
  c.begin_operation(impl.timeout());
  auto [ec, endpoint] = co_await c.lowest().async_connect(endpoints, kUseTuple);
  c.end_operation();
  // A connect that completed as its client was retired is not used either.
  if (ec || c.turned_away) fail(c, ec, Phase::connect, t, impl.options.timeout);
  error_code ignored;
  c.lowest().socket().set_option(tcp::no_delay(true), ignored);
  if (!c.tls) co_return;
  try {
    configure_tls_connection(c.ssl_stream->native_handle(), t.host);
  } catch (const std::exception& e) {
    throw ConnectError(e.what(), t.url);
  }
  c.begin_operation(impl.timeout());
  auto [hec] = co_await c.ssl_stream->async_handshake(ssl::stream_base::client, kUseTuple);
  c.end_operation();
  if (c.turned_away) fail(c, hec, Phase::connect, t, impl.options.timeout);
  if (!hec) co_return;
  if (c.killed || c.watchdog->fired || hec == asio::error::operation_aborted) {
    fail(c, hec, Phase::connect, t, impl.options.timeout);
  }
  std::string detail = "TLS handshake failed: " + hec.message();
  if (const auto why = tls_verify_failure(c.ssl_stream->native_handle()); !why.empty()) detail += " (" + why + ")";
  throw ConnectError(detail, t.url);
}

Awaitable<Lease> acquire(std::shared_ptr<Impl> impl, const Target& t, RequestTimes times) {
  // The wait for a connection ends by its own time-out (or wait_until) or by the request's
  // deadline, whichever comes first; its time-out says which of them ran out.
  const auto own = std::min(SteadyClock::now() + impl->timeout(), times.wait_until);
  const bool cut_by_deadline = times.deadline < own;
  const auto deadline = cut_by_deadline ? times.deadline : own;
  const auto expiry = steady_duration(impl->options.keepalive_expiry);
  for (;;) {
    if (impl->closed || impl->retired) throw ClientClosedError(kClosedText);
    HostPool& pool = impl->pools[t.key];
    while (!pool.idle.empty()) {
      auto c = std::move(pool.idle.back());
      pool.idle.pop_back();
      Impl::leave_idle(*c);
      if (impl->now() - c->idle_since >= expiry || !still_open(*c)) {
        c->shut();
        continue;
      }
      pool.busy.insert(c.get());
      co_return Lease(impl, std::move(c));
    }
    std::list<Waiter*>* queue = &pool.waiters;
    if (pool.open() < std::max<std::size_t>(impl->options.max_connections_per_host, 1)) {
      ssl::context* tls_context = nullptr;
      if (t.tls) {
        try {
          tls_context = &impl->tls_context();
        } catch (const std::exception& e) {
          throw ConnectError(e.what(), t.url);
        }
      }
      auto c = std::make_unique<Connection>(impl->executor, t.key, tls_context);
      queue = impl->take_place(*c);
      if (!queue) {
        pool.busy.insert(c.get());
        Lease lease(impl, std::move(c));
        lease->request_deadline = times.deadline;
        lease->connecting = true;
        co_await connect(*impl, *lease, t);
        lease->connecting = false;
        co_return lease;
      }
      // A budget is spent and nothing idle can be closed: wait for a place there.
    }
    // Every connection is busy: wait until one is released or closed.
    Waiter waiter(impl->executor, deadline);
    waiter.owner = impl.get();
    queue->push_back(&waiter);
    struct Unlist {
      std::list<Waiter*>& queue;
      Waiter* waiter;
      ~Unlist() { queue.remove(waiter); }
    } unlist{*queue, &waiter};
    auto [ec] = co_await waiter.timer.async_wait(kUseTuple);
    if (waiter.notified) continue;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the caller cancelled
    throw HttpTimeoutError(TimeoutKind::pool,
                           cut_by_deadline ? std::string("pool timeout: the request's time ran out while it waited "
                                                         "for a connection")
                                           : "pool timeout: no free connection within " +
                                                 format_seconds(impl->options.timeout) + " s",
                           t.url);
  }
}

std::string build_request(const Impl& impl, const std::string& method, const Target& t, const std::string& body,
                          const HttpHeaders& headers) {
  HttpHeaders all = {{"Host", t.host_header},
                     {"Accept", "*/*"},
                     {"Connection", "keep-alive"},
                     {"User-Agent", std::string("tavix-mcp/") + tavix::build::kVersion}};
  auto named = [](const HttpHeaders& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  for (const auto& h : impl.options.default_headers) {
    if (!named(headers, h.first)) all.push_back(h);
  }
  all.insert(all.end(), headers.begin(), headers.end());
  const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body && !named(all, "Content-Length")) all.emplace_back("Content-Length", std::to_string(body.size()));
  const auto& auth = impl.options.auth ? impl.options.auth : t.url_auth;
  if (auth && !named(all, "Authorization")) all.emplace_back("Authorization", basic_authorization(*auth));

  std::string out = method + " " + t.request_target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : all) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      throw TransportError("LocalProtocolError", "Illegal header name or value: " + name, t.url);
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

template <class Stream>
Awaitable<void> write_request(Connection& c, Stream& stream, std::string_view bytes, const Target& t,
                              const Impl& impl) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - offset, kWriteChunk);
    c.begin_operation(impl.timeout());
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes.data() + offset, n), kUseTuple);
    c.end_operation();
    if (ec) fail(c, ec, Phase::write, t, impl.options.timeout);
    offset += written;
  }
}

struct ReadResult {
  HttpResponse response;
  bool reusable = false;
};

template <class Stream>
Awaitable<ReadResult> read_response(Connection& c, Stream& stream, const Target& t, const Impl& impl, bool head) {
  using Parser = http::response_parser<http::string_body>;
  std::optional<Parser> parser;
  auto fresh_parser = [&] {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    parser->eager(true);
    if (head) parser->skip(true);
  };
  fresh_parser();
  bool ended_by_eof = false;
  for (;;) {
    while (c.buffer.size() > 0 && !parser->is_done()) {
      error_code ec;
      const auto used = parser->put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) throw TransportError("RemoteProtocolError", ec.message(), t.url);
      if (used == 0) break;
    }
    if (parser->is_done()) {
      const int status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        fresh_parser();  // an interim answer: the real one follows
        continue;
      }
      break;
    }
    c.begin_operation(impl.timeout());
    auto [ec, n] = co_await stream.async_read_some(c.buffer.prepare(kReadChunk), kUseTuple);
    c.end_operation();
    c.buffer.commit(n);
    if (n > 0 && !ec) continue;
    if (ec && (c.killed || c.watchdog->fired)) fail(c, ec, Phase::read, t, impl.options.timeout);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (!parser->got_some()) {
        throw TransportError("RemoteProtocolError", "Server disconnected without sending a response.", t.url);
      }
      error_code eof_ec;
      parser->put_eof(eof_ec);
      if (eof_ec) {
        throw TransportError("RemoteProtocolError",
                             "peer closed connection without sending complete message body (" +
                                 eof_ec.message() + ")",
                             t.url);
      }
      ended_by_eof = true;
      break;
    }
    if (ec) fail(c, ec, Phase::read, t, impl.options.timeout);
  }

  auto& message = parser->get();
  ReadResult result;
  result.response.status = message.result_int();
  result.response.reason = std::string(message.reason());
  if (result.response.reason.empty()) {
    result.response.reason = std::string(http::obsolete_reason(message.result()));
  }
  for (const auto& field : message) {
    result.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (const auto coding = result.response.header("Content-Encoding");
      coding && !coding->empty() && !iequals(*coding, "identity")) {
    throw TransportError("DecodingError", "Unsupported Content-Encoding: " + *coding, t.url);
  }
  result.response.body = std::move(message.body());
  result.reusable = !ended_by_eof && message.keep_alive() && !parser->need_eof() && c.buffer.size() == 0 &&
                    result.response.status != 101;
  co_return result;
}

template <class Stream>
Awaitable<ReadResult> exchange(Connection& c, Stream& stream, const std::string& bytes, const Target& t,
                               const Impl& impl, bool head) {
  co_await write_request(c, stream, bytes, t, impl);
  co_return co_await read_response(c, stream, t, impl, head);
}

Awaitable<HttpResponse> do_request(std::shared_ptr<Impl> impl, std::string method, std::string url,
                                   std::string body, HttpHeaders headers,
                                   RequestTimes times = {}) {
  if (impl->closed || impl->retired) throw ClientClosedError(kClosedText);
  const Target target = impl->target_of(url);
  const std::string bytes = build_request(*impl, method, target, body, headers);
  // A request whose deadline has passed is not sent at all, also after a wait.
  auto check_deadline = [&] {
    if (SteadyClock::now() >= times.deadline) {
      throw HttpTimeoutError(TimeoutKind::pool, "pool timeout: the request's time ran out before it was sent",
                             target.url);
    }
  };
  check_deadline();
  Lease lease = co_await acquire(impl, target, times);
  try {
    check_deadline();
  } catch (const HttpTimeoutError&) {
    lease.release();
    throw;
  }
  lease->request_deadline = times.deadline;
  const bool head = method == "HEAD";
  // (No co_await inside ?: — g++ 12 miscompiles it.)
  ReadResult result;
  if (lease->tls) {
    result = co_await exchange(*lease, *lease->ssl_stream, bytes, target, *impl, head);
  } else {
    result = co_await exchange(*lease, *lease->tcp_stream, bytes, target, *impl, head);
  }
  result.response.method = method;
  result.response.url = target.url;
  if (result.reusable) lease.release();
  co_return std::move(result.response);
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  if (impl_->options.budget) {
    for (auto b = impl_->options.budget->state; b; b = b->parent) {
      impl_->levels.push_back(b);
      b->clients.push_back(impl_);
    }
  }
}

HttpClient::~HttpClient() { retire(); }

Awaitable<HttpResponse> HttpClient::request(std::string method, std::string url, std::string body,
                                            HttpHeaders headers) {
  return do_request(impl_, std::move(method), std::move(url), std::move(body), std::move(headers));
}

Awaitable<HttpResponse> HttpClient::request(std::string method, std::string url, std::string body,
                                            HttpHeaders headers, RequestTimes times) {
  return do_request(impl_, std::move(method), std::move(url), std::move(body), std::move(headers), times);
}

Awaitable<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) {
  return do_request(impl_, "GET", std::move(url), {}, std::move(headers));
}

Awaitable<HttpResponse> HttpClient::post(std::string url, std::string body, HttpHeaders headers) {
  return do_request(impl_, "POST", std::move(url), std::move(body), std::move(headers));
}

void HttpClient::close() { impl_->close_all(); }

void HttpClient::retire() {
  impl_->retired = true;
  impl_->close_idle();
  for (auto& [key, pool] : impl_->pools) {
    // A connection still being made carries a request of which nothing was sent: it is
    // aborted, and the request fails as one waiting for a connection does.
    for (Connection* c : pool.busy) {
      if (!c->connecting) continue;
      c->turned_away = true;
      c->cut();
    }
    // Requests still waiting for a connection will get none here: they learn it now.
    while (!pool.waiters.empty()) impl_->notify(pool);
  }
  impl_->wake_budget_waiters();
}

bool HttpClient::is_closed() const { return impl_->closed || impl_->retired; }

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::size_t HttpClient::open_connections() const {
  std::size_t n = 0;
  for (const auto& [key, pool] : impl_->pools) n += pool.open();
  return n;
}

std::size_t HttpClient::idle_connections() const {
  std::size_t n = 0;
  for (const auto& [key, pool] : impl_->pools) n += pool.idle.size();
  return n;
}

}  // namespace tavix::common
