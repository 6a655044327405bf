#include "tunnel/relay_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "common/clock.hpp"
#include "common/name_lookup.hpp"
#include "common/tls.hpp"
#include "tunnel/coalescing_stream.hpp"
#include "tunnel/relay_errors.hpp"
#include "tunnel/relay_url.hpp"

namespace tavix::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// Small coroutine helpers

SteadyClock::time_point deadline_after(double seconds) { return SteadyClock::now() + common::steady_duration(seconds); }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

Awaitable<bool> caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Wakes every waiting coroutine on notify_all(); a waiter also wakes at its deadline.
// Single-threaded: the state it guards lives beside it and is re-checked after each wake.
class Notifier {
 public:
  void notify_all() {
    auto waiters = std::exchange(waiters_, {});
    for (auto* waiter : waiters) {
      waiter->notified = true;
      waiter->timer.cancel();
    }
  }

  // True when notified, false at the deadline; operation_aborted when the caller is cancelled.
  Awaitable<bool> wait_until(SteadyClock::time_point deadline) {
    Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, deadline)};
    waiters_.push_back(&waiter);
    struct Unlist {
      std::vector<Waiter*>& list;
      Waiter* waiter;
      ~Unlist() { std::erase(list, waiter); }
    } unlist{waiters_, &waiter};
    error_code ec;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter.notified) co_return true;
    bool cancelled = co_await caller_cancelled();
    if (ec || cancelled) throw_aborted();
    co_return false;
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool notified = false;
  };
  std::vector<Waiter*> waiters_;
};

bool is_normal_close(int code) { return code == 1000 || code == 1001 || code == 1005; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection state. Detached coroutines (the read-ahead, the pinger, our close) and timer
// handlers hold a shared_ptr to it, so none of them outlives what it touches.

struct RelayConnection::Impl : std::enable_shared_from_this<Impl> {
  using PlainWs = websocket::stream<CoalescingStream<beast::tcp_stream>>;
  using TlsWs = websocket::stream<CoalescingStream<ssl::stream<beast::tcp_stream>>>;

  // Messages read ahead of receive(); reading pauses while this many wait.
  static constexpr std::size_t kReadAhead = 32;
  // ... or while they hold this many bytes (one message of the largest size still fits).
  static constexpr std::size_t kReadAheadBytes = 1024 * 1024;
  // Bytes taken for sending but not yet written, above which senders wait.
  static constexpr std::size_t kMaxBacklog = 4 * 1024 * 1024;

  Impl(const asio::any_io_executor& ex, RelayConnectOptions opts)
      : executor(ex), options(std::move(opts)), open_timer(ex), drop_timer(ex) {}

  asio::any_io_executor executor;
  RelayConnectOptions options;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;

  bool open_phase_over = false;
  bool open_timed_out = false;
  asio::steady_timer open_timer;

  bool opened = false;
  bool ended = false;  // end_code/end_reason are final
  int end_code = 0;
  std::string end_reason;
  bool close_started = false;  // our close (or the owner's destructor) began
  bool close_finished = false;
  bool close_frame_seen = false;  // the relay's close frame, seen by a read
  int seen_code = 0;
  std::string seen_reason;
  asio::steady_timer drop_timer;
  bool drop_armed = false;

  beast::flat_buffer read_buffer;
  bool reader_running = false;  // the connection's one reading coroutine
  Notifier reader_wake;         // room in the read-ahead, reading resumed, or the end
  bool reading_paused = false;  // back-pressure: nothing more is read from the socket
  std::deque<std::string> messages;
  std::size_t queued_bytes = 0;  // of `messages`

  struct WriteWaiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  bool write_busy = false;
  std::deque<WriteWaiter*> write_waiters;

  std::string ping_payload;
  bool pong_seen = false;
  std::uint64_t ping_count = 0;

  Notifier changed;  // any change of the state above
  // What the pinger waits for: the end or our close, a pong, reading paused or resumed (not
  // every message, which would re-arm its timer each time).
  Notifier keepalive;

  void notify_keepalive() {
    changed.notify_all();
    keepalive.notify_all();
    reader_wake.notify_all();
  }

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  std::size_t backlog() {
    return with_ws([](auto& ws) { return ws.next_layer().backlog(); });
  }

  beast::tcp_stream& tcp_layer() {
    return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain);
  }

  bool open_now() const { return opened && !ended && !close_started; }

  void record_end(int code, std::string reason) {
    if (ended) return;
    ended = true;
    end_code = code;
    end_reason = std::move(reason);
    notify_keepalive();
  }

  // The end as known now: the relay's close frame when one was seen, else an abnormal end.
  void record_failure() {
    if (close_frame_seen) {
      record_end(seen_code, seen_reason);
    } else {
      record_end(1006, "");
    }
  }

  ConnectionClosed closed_error() const {
    return ended ? ConnectionClosed(end_code, end_reason) : ConnectionClosed(1006, "");
  }

  // Closes the socket: every pending operation ends at once.
  void drop_tcp() {
    if (!plain && !tls) return;
    error_code ignored;
    tcp_layer().socket().close(ignored);
  }

  void arm_drop_deadline(double seconds) {
    if (drop_armed) return;
    drop_armed = true;
    drop_timer.expires_at(deadline_after(seconds));
    drop_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->drop_tcp();
    });
  }

  void disarm_drop_deadline() { drop_timer.cancel(); }

  void on_control(websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      if (!ping_payload.empty() && payload == ping_payload) {
        pong_seen = true;
        notify_keepalive();
      }
    } else if (kind == websocket::frame_type::close) {
      const auto& reason = with_ws([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
      close_frame_seen = true;
      seen_code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      seen_reason.assign(reason.reason.data(), reason.reason.size());
      // The relay closes: answer, then wait at most close_timeout for it to drop TCP.
      if (!close_started) arm_drop_deadline(options.close_timeout);
    }
  }

  // --- writes: one at a time (Beast allows one outstanding write, ping or close) ----------

  class WriteLock {
   public:
    explicit WriteLock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    WriteLock(WriteLock&& other) noexcept : impl_(std::move(other.impl_)) {}
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (impl_) impl_->unlock_writes();
    }

   private:
    std::shared_ptr<Impl> impl_;
  };

  void unlock_writes() {
    if (write_waiters.empty()) {
      write_busy = false;
      return;
    }
    auto* next = write_waiters.front();  // the lock passes straight to the longest waiter
    write_waiters.pop_front();
    next->granted = true;
    next->timer->cancel();
  }

  // Hands one text message to the WebSocket stream, whose lower layer takes it at once.
  void write_now(const std::string& text, bool more_expected) {
    error_code ec;
    with_ws([&](auto& ws) {
      ws.next_layer().hold_for_more(more_expected);
      ws.write(asio::buffer(text), ec);
      ws.next_layer().hold_for_more(false);
    });
    if (!ec) return;
    // A write that did not complete leaves the stream unusable.
    if (!close_started) {
      record_failure();
      drop_tcp();
    }
    throw closed_error();
  }

  static Awaitable<WriteLock> lock_writes(std::shared_ptr<Impl> self) {
    if (!self->write_busy) {
      self->write_busy = true;
      co_return WriteLock(self);
    }
    asio::steady_timer timer(self->executor, SteadyClock::time_point::max());
    WriteWaiter waiter{&timer};
    self->write_waiters.push_back(&waiter);
    struct Leave {
      Impl& impl;
      WriteWaiter& waiter;
      bool taken = false;
      ~Leave() {
        if (waiter.granted && !taken) {
          impl.unlock_writes();  // granted while this caller was going away: pass it on
        } else if (!waiter.granted) {
          std::erase(impl.write_waiters, &waiter);
        }
      }
    } leave{*self, waiter};
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter.granted) throw_aborted();  // the caller was cancelled
    leave.taken = true;
    co_return WriteLock(self);
  }

  // --- reading ahead ------------------------------------------------------------------------

  // Once our close began, Beast reads the relay's answer itself.
  bool reading_over() const { return ended || close_started || !opened; }
  bool read_ahead_full() const {
    return reading_paused || messages.size() >= kReadAhead || queued_bytes >= kReadAheadBytes;
  }

  // Starts the reader, or wakes it when it waits for room.
  void start_read() {
    if (reader_running) {
      if (!read_ahead_full()) reader_wake.notify_all();
      return;
    }
    if (reading_over()) return;
    reader_running = true;
    asio::co_spawn(executor, run_reader(shared_from_this()), asio::detached);
  }

  // Reads messages in a loop while the read-ahead has room; ends with the connection.
  static Awaitable<void> run_reader(std::shared_ptr<Impl> self) {
    struct Stopped {
      Impl& impl;
      ~Stopped() { impl.reader_running = false; }
    } stopped{*self};
    try {
      for (;;) {
        while (!self->reading_over() && self->read_ahead_full()) {
          co_await self->reader_wake.wait_until(SteadyClock::time_point::max());
        }
        if (self->reading_over()) co_return;
        error_code ec;
        co_await self->with_ws([&](auto& ws) {
          return ws.async_read(self->read_buffer, asio::redirect_error(asio::use_awaitable, ec));
        });
        if (ec) {
          self->on_read_failed(ec);
          self->changed.notify_all();
          co_return;
        }
        self->messages.push_back(beast::buffers_to_string(self->read_buffer.data()));
        self->queued_bytes += self->messages.back().size();
        self->read_buffer.consume(self->read_buffer.size());
        self->changed.notify_all();
      }
    } catch (...) {
      // Only cancellation can reach here; the reader just stops.
    }
  }

  void on_read_failed(const error_code& ec) {
    if (ec == websocket::error::closed) {
      // The close handshake completed: the relay's close frame, or its answer to ours.
      const auto& reason = with_ws([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
      int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      record_end(code, std::string(reason.reason.data(), reason.reason.size()));
    } else if (close_frame_seen) {
      record_end(seen_code, seen_reason);
    } else if (ec == websocket::error::message_too_big) {
      record_end(1009, "");  // Beast has sent the 1009 close frame
    } else if (close_started) {
      return;  // ended by our own close, which records what the relay answered
    } else {
      record_end(1006, "");
    }
    if (!close_started) {
      drop_tcp();
      disarm_drop_deadline();
    }
  }

  static Awaitable<std::optional<std::string>> receive(std::shared_ptr<Impl> self, SteadyClock::time_point deadline,
                                                       bool normal_close_throws) {
    for (;;) {
      if (!self->messages.empty()) {
        std::string message = std::move(self->messages.front());
        self->messages.pop_front();
        self->queued_bytes -= message.size();
        self->start_read();
        co_return message;
      }
      if (self->ended) {
        if (!normal_close_throws && is_normal_close(self->end_code)) co_return std::nullopt;
        throw self->closed_error();
      }
      self->start_read();
      bool notified = co_await self->changed.wait_until(deadline);
      if (!notified) throw RelayError("TimeoutError", "");
    }
  }

  // --- keep-alive -----------------------------------------------------------------------------

  static Awaitable<void> run_pinger(std::shared_ptr<Impl> self) {
    try {
      for (;;) {
        // While reading is paused no pong could be read: no ping goes out then.
        auto next_ping = deadline_after(self->options.ping_interval);
        while (self->open_now() && (self->reading_paused || SteadyClock::now() < next_ping)) {
          co_await self->keepalive.wait_until(self->reading_paused ? SteadyClock::time_point::max() : next_ping);
        }
        if (!self->open_now()) co_return;

        SteadyClock::time_point pong_deadline;
        {
          auto lock = co_await lock_writes(self);
          if (!self->open_now()) co_return;
          self->ping_payload = std::to_string(++self->ping_count);
          self->pong_seen = false;
          pong_deadline = deadline_after(self->options.ping_timeout);
          error_code ec;
          co_await self->with_ws([&](auto& ws) {
            return ws.async_ping(websocket::ping_data(self->ping_payload.c_str()),
                                 asio::redirect_error(asio::use_awaitable, ec));
          });
          if (ec) co_return;  // the read reports how the connection ended
        }
        for (;;) {
          while (self->open_now() && !self->pong_seen && !self->reading_paused &&
                 SteadyClock::now() < pong_deadline) {
            co_await self->keepalive.wait_until(pong_deadline);
          }
          if (!self->open_now() || self->pong_seen || !self->reading_paused) break;
          // Paused while waiting for the pong: the time-out starts afresh once reading goes on.
          while (self->open_now() && self->reading_paused) {
            co_await self->keepalive.wait_until(SteadyClock::time_point::max());
          }
          pong_deadline = deadline_after(self->options.ping_timeout);
        }
        if (!self->open_now()) co_return;
        if (!self->pong_seen) {
          // No pong in time: an abnormal end without a close frame.
          self->record_end(1006, "");
          self->drop_tcp();
          co_return;
        }
      }
    } catch (...) {
      // Only cancellation can reach here; the pinger just stops.
    }
  }

  // --- our close ------------------------------------------------------------------------------

  void begin_close() {
    if (close_started) return;
    close_started = true;
    notify_keepalive();
    asio::co_spawn(executor, run_close(shared_from_this()), asio::detached);
  }

  static Awaitable<void> run_close(std::shared_ptr<Impl> self) {
    try {
      if (!self->ended) {
        // Bounds the wait for a pending write as well as the close handshake.
        self->arm_drop_deadline(self->options.close_timeout);
        error_code ec = asio::error::operation_aborted;
        {
          auto lock = co_await lock_writes(self);
          if (!self->ended) {
            ec = {};
            co_await self->with_ws([&](auto& ws) {
              return ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
            });
          }
        }
        const auto& reason = self->with_ws([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
        // Success means Beast read the relay's close frame. A TLS stream that ended without
        // close_notify after a close frame with a code counts as answered too.
        bool answered = !ec || (ec == ssl::error::stream_truncated && reason.code != websocket::close_code::none);
        if (answered) {
          int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
          self->record_end(code, std::string(reason.reason.data(), reason.reason.size()));
        } else {
          self->record_failure();
        }
      }
    } catch (...) {
      self->record_failure();
    }
    self->finish_close();
  }

  void finish_close() {
    close_started = true;
    record_end(1006, "");
    drop_tcp();
    disarm_drop_deadline();
    close_finished = true;
    notify_keepalive();
  }
};

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// The relay host's addresses, looked up through the event loop's name lookups (as the 1C
// client's are): the deadline or the caller's cancellation leaves the wait at once, and
// getaddrinfo, which nothing can cut short, runs on a thread that nobody waits for, not even
// the loop's end. A failure keeps the texts of asio's resolver, whose error codes the lookup
// gives.
Awaitable<std::vector<tcp::endpoint>> resolve(const asio::any_io_executor& ex, const RelayTarget& target,
                                              SteadyClock::time_point deadline) {
  std::uint16_t port = 0;
  std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  Notifier notifier;
  const common::NameLookup lookup(ex, target.host, port, [&notifier] { notifier.notify_all(); });
  while (!lookup.answer()) {
    bool notified = co_await notifier.wait_until(deadline);
    if (!notified) throw RelayError("TimeoutError", "");
  }
  const common::NameAnswer& answer = *lookup.answer();
  if (answer.error) throw resolve_error(answer.error);
  if (answer.endpoints.empty()) throw resolve_error(asio::error::host_not_found);
  co_return answer.endpoints;
}

}  // namespace

Awaitable<std::shared_ptr<RelayConnection>> RelayConnection::open(RelayConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  RelayTarget target = parse_relay_url(options.url);
  if (target.secure && !options.tls) throw std::invalid_argument("a wss:// relay URL needs a TLS context");
  if (!target.secure && options.tls) throw std::invalid_argument("a ws:// relay URL takes no TLS context");

  auto self = std::make_shared<Impl>(executor, std::move(options));
  if (target.secure) {
    self->tls.emplace(executor, *self->options.tls);
  } else {
    self->plain.emplace(executor);
  }
  self->with_ws([&](auto& ws) {
    ws.next_layer().set_owner(
        self, [raw = self.get()] { raw->changed.notify_all(); }, self->options.before_write);
  });

  // One deadline for resolution, TCP connect, TLS and upgrade together.
  auto deadline = deadline_after(self->options.open_timeout);
  self->open_timer.expires_at(deadline);
  self->open_timer.async_wait([self](error_code ec) {
    if (!ec && !self->open_phase_over) {
      self->open_timed_out = true;
      self->drop_tcp();
    }
  });
  struct EndOpenPhase {
    Impl& impl;
    ~EndOpenPhase() {
      impl.open_phase_over = true;
      impl.open_timer.cancel();
    }
  } end_open_phase{*self};

  error_code ec;
  // After each step: our deadline, then the caller's cancellation, then the step's own error.
  auto step_failed = [&]() -> Awaitable<bool> {
    if (self->open_timed_out) throw RelayError("TimeoutError", "");
    if (ec) {
      bool cancelled = co_await caller_cancelled();
      if (cancelled) throw_aborted();
    }
    co_return static_cast<bool>(ec);
  };

  auto endpoints = co_await resolve(executor, target, deadline);

  tcp::endpoint last_endpoint;
  for (const auto& endpoint : endpoints) {
    if (self->open_timed_out) break;
    last_endpoint = endpoint;
    error_code ignored;
    self->tcp_layer().socket().close(ignored);
    ec = {};
    co_await self->tcp_layer().async_connect(last_endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec || self->open_timed_out) break;
    bool cancelled = co_await caller_cancelled();
    if (cancelled) break;
  }
  bool failed = co_await step_failed();
  if (failed) throw connect_error(ec, last_endpoint);

  if (self->tls) {
    auto& stream = self->tls->next_layer().next_layer();
    SSL* handle = stream.native_handle();
    try {
      common::configure_tls_connection(handle, target.host);
    } catch (const std::exception& e) {
      throw RelayError("SSLError", e.what());
    }
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    failed = co_await step_failed();
    if (failed) throw tls_error(ec, handle, target.host);
  }

  self->with_ws([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([headers = self->options.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws.read_message_max(self->options.max_message_size);
    ws.auto_fragment(false);
  });
  websocket::response_type response;
  co_await self->with_ws([&](auto& ws) {
    return ws.async_handshake(response, target.host_header, target.resource,
                              asio::redirect_error(asio::use_awaitable, ec));
  });
  failed = co_await step_failed();
  if (failed) {
    if (ec == websocket::error::upgrade_declined) throw HandshakeRefused(response.result_int());
    throw upgrade_error(ec);
  }

  self->opened = true;
  self->with_ws([&](auto& ws) {
    ws.text(true);
    ws.control_callback([raw = self.get()](websocket::frame_type kind, std::string_view payload) {
      raw->on_control(kind, payload);
    });
  });
  self->start_read();
  if (self->options.ping_interval > 0) asio::co_spawn(executor, Impl::run_pinger(self), asio::detached);
  co_return std::make_shared<RelayConnection>(Key{}, self);
}

// ---------------------------------------------------------------------------------------------
// The public face

RelayConnection::RelayConnection(Key, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayConnection::~RelayConnection() {
  if (impl_ && !impl_->close_started) impl_->finish_close();
}

Awaitable<void> RelayConnection::send_text(std::string text) { return send_text(std::move(text), false); }

Awaitable<void> RelayConnection::send_text(std::string text, bool more_expected) {
  auto self = impl_;
  if (!self->open_now()) throw self->closed_error();
  auto lock = co_await Impl::lock_writes(self);
  // The message is taken by the layer under the WebSocket stream at once; a sender waits
  // only while much is still unwritten.
  while (self->open_now() && self->backlog() > Impl::kMaxBacklog) {
    co_await self->changed.wait_until(SteadyClock::time_point::max());
  }
  if (!self->open_now()) throw self->closed_error();
  self->write_now(text, more_expected);
}

bool RelayConnection::try_send_text(const std::string& text, bool more_expected) {
  // The write does not wait, so it needs no turn in the line of writes: only that the line
  // is empty and little is still unwritten.
  if (!impl_->open_now() || impl_->write_busy || impl_->backlog() > Impl::kMaxBacklog) return false;
  impl_->write_now(text, more_expected);
  return true;
}

Awaitable<std::optional<std::string>> RelayConnection::receive() {
  return Impl::receive(impl_, SteadyClock::time_point::max(), false);
}

Awaitable<std::string> RelayConnection::receive_for(double seconds) {
  auto message = co_await Impl::receive(impl_, deadline_after(seconds), true);
  co_return std::move(*message);
}

Awaitable<void> RelayConnection::close() {
  auto self = impl_;
  self->begin_close();
  while (!self->close_finished) co_await self->changed.wait_until(SteadyClock::time_point::max());
}

void RelayConnection::pause_reading(bool paused) {
  impl_->reading_paused = paused;
  if (!paused) impl_->start_read();
  impl_->notify_keepalive();
}

bool RelayConnection::is_open() const { return impl_->open_now(); }

int RelayConnection::close_code() const { return impl_->ended ? impl_->end_code : 0; }

std::string RelayConnection::close_reason() const { return impl_->ended ? impl_->end_reason : std::string(); }

}  // namespace tavix::tunnel
