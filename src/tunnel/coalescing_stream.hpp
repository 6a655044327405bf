#pragma once
// The write-coalescing layer between the relay's WebSocket stream and its TCP (or TLS)
// stream, with the teardown the WebSocket close handshake uses on it. Included only by
// relay_connection.cpp: it brings in Beast.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavix::tunnel {

// Sits between the WebSocket stream and the TCP (or TLS) stream. Writes are taken into a
// buffer at once. With no write to the next layer running, the bytes go out right away,
// unless the sender expects more soon: then they wait a few rounds of the loop's handlers
// (or until 64 KiB are there) and leave with the others (answers, pongs, control frames) in
// one write. Whatever is taken while
// a write runs leaves in one write when it ends. One write to the next layer at a time, bytes
// in the order they were given; reads pass straight through. A failed write closes the
// socket, which ends every read and later write.
template <class NextLayer>
class CoalescingStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  // Under load one round of handlers usually finishes about one answer, and a write to the
  // relay (which wakes its reader) costs far more than a round (a non-blocking look at the
  // sockets): 32 rounds gather about ten answers per write. Longer holds only add latency.
  static constexpr int kHoldRounds = 32;
  static constexpr std::size_t kEnoughToWrite = 64 * 1024;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {}
  ~CoalescingStream() { state_->gone = true; }
  CoalescingStream(const CoalescingStream&) = delete;
  CoalescingStream& operator=(const CoalescingStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Writes hold `owner` while they run (the object this stream lives in); `drained` is called
  // after each write to the next layer ended.
  void set_owner(std::weak_ptr<void> owner, std::function<void()> drained, std::function<void()> before_write) {
    owner_ = std::move(owner);
    drained_ = std::move(drained);
    before_write_ = std::move(before_write);
  }
  // While set, bytes taken wait for more to join them (other writes are expected soon)
  // instead of going out right away.
  void hold_for_more(bool hold) { hold_ = hold; }
  // Bytes taken but not yet written to the next layer.
  std::size_t backlog() const { return state_->pending.size() + state_->writing_buffer.size(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (state_->failed) {
      ec = state_->failed;
      return 0;
    }
    ec = {};
    std::size_t taken = 0;
    for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
      state_->pending.append(static_cast<const char*>(buffer.data()), buffer.size());
      taken += buffer.size();
    }
    if (hold_) {
      schedule_write();
    } else if (auto held = owner_.lock()) {
      start_write(std::move(held));
    }
    return taken;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t taken = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return taken;
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) {
          boost::system::error_code ec;
          std::size_t taken = write_some(bytes, ec);
          boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, taken));
        },
        token, buffers);
  }

  // Calls `done` once everything taken so far was written (or writing failed).
  void when_drained(std::function<void()> done) {
    if (state_->failed || (state_->pending.empty() && !state_->writing)) {
      boost::asio::post(get_executor(), std::move(done));
      return;
    }
    state_->drain_waiters.push_back(std::move(done));
  }

 private:
  struct State {
    std::string pending;         // taken, not yet written
    std::string writing_buffer;  // being written
    bool scheduled = false;      // a held write waits for more to join it
    int rounds_left = 0;
    bool writing = false;
    bool gone = false;
    boost::system::error_code failed;
    std::vector<std::function<void()>> drain_waiters;
  };

  void schedule_write() {
    if (state_->scheduled || state_->writing) return;
    state_->scheduled = true;
    state_->rounds_left = kHoldRounds;
    post_write();
  }

  // A held write waits a few handler rounds of the loop (each ends with a look at the
  // sockets) for more to join it, unless enough is there already.
  void post_write() {
    boost::asio::post(get_executor(), [this, state = state_, owner = owner_] {
      auto held = owner.lock();
      if (state->gone || !held) {
        state->scheduled = false;
        return;
      }
      if (state->rounds_left > 0 && state->pending.size() < kEnoughToWrite && !state->failed) {
        --state->rounds_left;
        post_write();
        return;
      }
      state->scheduled = false;
      start_write(std::move(held));
    });
  }

  void start_write(std::shared_ptr<void> held) {
    if (state_->gone || state_->writing || state_->pending.empty() || state_->failed) return;
    if (before_write_) before_write_();
    state_->writing = true;
    state_->writing_buffer.swap(state_->pending);
    boost::asio::async_write(next_, boost::asio::buffer(state_->writing_buffer),
                      [this, state = state_, held = std::move(held)](boost::system::error_code ec, std::size_t) {
                        state->writing = false;
                        state->writing_buffer.clear();
                        if (state->gone) return;
                        if (ec) {
                          state->failed = ec;
                          boost::system::error_code ignored;
                          boost::beast::get_lowest_layer(next_).socket().close(ignored);
                        }
                        if (state->failed || state->pending.empty()) {
                          auto waiters = std::exchange(state->drain_waiters, {});
                          for (auto& waiter : waiters) waiter();
                        } else if (!state->scheduled) {
                          start_write(held);
                        }
                        if (drained_) drained_();
                      });
  }

  NextLayer next_;
  std::shared_ptr<State> state_;
  std::weak_ptr<void> owner_;
  std::function<void()> drained_;
  std::function<void()> before_write_;
  bool hold_ = false;
};

// The WebSocket close handshake ends with the stream's teardown: what is still taken but not
// written (the close frame itself) goes out first.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& stream, Handler&& handler) {
  auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.when_drained([role, &stream, shared] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*shared));
  });
}

template <class NextLayer>
void teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tavix::tunnel
