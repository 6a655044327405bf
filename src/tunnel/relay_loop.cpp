// The connector's main loop: check 1C, start the background tasks, then dial the
// relay, say hello, answer the challenge, serve frames, and reconnect with back-off.
#include <malloc.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "tunnel/relay_connection.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {

using common::Awaitable;
using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

// A failure of the handshake frames that is neither a closed connection nor a
// refused upgrade; it counts as a failed dial.
class HandshakeFrameError : public std::runtime_error {
 public:
  HandshakeFrameError(std::string type_name, const std::string& text)
      : std::runtime_error(text), type_name(std::move(type_name)) {}
  std::string type_name;
};

// A reconnect delay set to 0 or below would redial at once, over and over.
constexpr double kShortestBackoff = 1.0;

// Memory held for a burst of frames is given back once they are all handled, when the
// burst reached this size.
constexpr std::size_t kGiveBackAfter = 8 * 1024 * 1024;

}  // namespace

// A frame task: its message's bytes count as in flight until the task ends, however it ends.
Awaitable<void> TunnelClient::handle_frame(std::shared_ptr<TunnelClient> self, std::string message) {
  struct Finished {
    TunnelClient& client;
    std::size_t bytes;
    ~Finished() { client.frame_finished(bytes); }
  } finished{*self, message.size()};
  co_await self->message_handler(std::move(message));
}

void TunnelClient::frame_finished(std::size_t bytes) {
  inflight_bytes_ -= bytes;
  if (inflight_bytes_ <= deps_.max_inflight_bytes && wake_frame_loop_) wake_frame_loop_();
  if (inflight_bytes_ == 0 && inflight_peak_ >= kGiveBackAfter) {
    inflight_peak_ = 0;
    malloc_trim(0);
  }
}

Awaitable<void> TunnelClient::wait_for_room(RelayConnection& connection) {
  ++read_pauses_;
  connection.pause_reading(true);
  boost::asio::steady_timer timer(executor_, boost::asio::steady_timer::time_point::max());
  bool woken = false;
  wake_frame_loop_ = [&] {
    woken = true;
    timer.cancel();
  };
  struct Resume {
    TunnelClient& client;
    RelayConnection& connection;
    ~Resume() {
      client.wake_frame_loop_ = nullptr;
      connection.pause_reading(false);
    }
  } resume{*this, connection};
  while (inflight_bytes_ > deps_.max_inflight_bytes) {
    woken = false;
    timer.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);  // cancelled
  }
}

void TunnelClient::spawn_frame(std::string message) {
  inflight_bytes_ += message.size();
  inflight_peak_ = std::max(inflight_peak_, inflight_bytes_);
  if (frame_tasks_.size() >= frame_prune_at_) {
    std::erase_if(frame_tasks_, [](const common::Task& task) { return task.done(); });
    frame_prune_at_ = std::max<std::size_t>(64, 2 * frame_tasks_.size());
  }
  frame_tasks_.push_back(common::Task::spawn(executor_, handle_frame(shared_from_this(), std::move(message))));
}

std::size_t TunnelClient::running_frame_tasks() const {
  return static_cast<std::size_t>(
      std::count_if(frame_tasks_.begin(), frame_tasks_.end(), [](const common::Task& task) { return !task.done(); }));
}

double TunnelClient::first_backoff() const { return std::max(timings_.reconnect_delay, kShortestBackoff); }

Awaitable<void> TunnelClient::run() {
  auto self = shared_from_this();
  running_ = true;
  double delay = first_backoff();
  const bool onec_ready = co_await connect_to_1c();
  if (!onec_ready) {
    logger().error("Не удалось подключиться к 1C, выход");
    co_return;
  }
  start_background_tasks();
  const std::string instance_id = config.instance_id;
  while (running_) {
    co_await run_attempt(instance_id, delay);
    if (!running_) break;
    logger().info("Переподключение через " + common::seconds_text(delay) + " сек...");
    co_await common::sleep_for(delay);
    delay = std::max(std::min(delay * 2, timings_.max_reconnect_delay), kShortestBackoff);
  }
}

Awaitable<void> TunnelClient::run_attempt(const std::string& instance_id, double& delay) {
  const std::string chosen_url = failures_.pick_url(pool_, fallback_url_);
  tunnel_url_ = chosen_url;
  auto ssl_context = _create_ssl_context();  // outside the failure handling: its error ends run

  std::exception_ptr failure;
  try {
    RelayConnectOptions options;
    options.url = tunnel_url_;
    if (!tunnel_token_.empty()) options.headers.emplace_back("Authorization", "Bearer " + tunnel_token_);
    if (!connection_id_.empty()) options.headers.emplace_back("X-Connection-Id", connection_id_);
    options.tls = ssl_context;
    options.ping_interval = timings_.ping_interval;
    options.ping_timeout = timings_.ping_timeout;
    options.close_timeout = deps_.close_timeout;
    options.open_timeout = deps_.open_timeout;
    // Answers may be gathered before they leave: the audit records of requests answered in
    // them reach the file first.
    options.before_write = [client = weak_from_this()] {
      if (auto self = client.lock()) self->flush_audit();
    };

    // Pool URLs come from the relay and the control service: shown without user
    // information and with control characters escaped.
    const std::string shown_url = common::log_safe(common::url_without_userinfo(tunnel_url_));
    logger().info("Подключение к middleware: " + shown_url);
    if (!pool_.empty()) {
      logger().info("Pool: " + std::to_string(pool_.size()) + " туннелей, выбран " + shown_url);
    }
    logger().info("ID экземпляра: " + instance_id);

    auto connection = co_await RelayConnection::open(std::move(options));
    ws_ = connection;
    delay = first_backoff();
    _record_dial_success();
    logger().info("Туннель установлен, ожидание запросов...");
    logger().info("WebSocket keepalive: ping каждые " + common::seconds_text(timings_.ping_interval) + "с, таймаут " +
                  common::seconds_text(timings_.ping_timeout) + "с");

    std::exception_ptr inside;
    try {
      const std::string user_mode = settings::user_mode_text(config.user_mode);
      Json hello{{"type", "hello"},
                 {"client", "1c-tunnel"},
                 {"version", "2.4.0"},
                 {"instance_id", instance_id},
                 {"user_mode", user_mode}};
      if (!connection_id_.empty()) hello["connection_id"] = connection_id_;
      co_await connection->send_text(common::json_ascii(hello));
      logger().info("Режим: " + user_mode);

      if (!connection_secret_.empty()) {
        std::string first = co_await connection->receive_for(deps_.challenge_timeout);
        Json frame;
        try {
          frame = common::parse_json(first);
        } catch (const common::JsonParseError& e) {
          throw HandshakeFrameError("JSONDecodeError", e.what());
        }
        if (!frame.is_object()) throw HandshakeFrameError("AttributeError", "first message is not a JSON object");
        if (frame.contains("type") && frame["type"] == "challenge") {
          if (!frame.contains("nonce")) throw HandshakeFrameError("KeyError", "'nonce'");
          if (!frame["nonce"].is_string()) throw HandshakeFrameError("TypeError", "nonce is not a text");
          const std::string nonce = frame["nonce"].get<std::string>();
          const std::string timestamp = common::utc_timestamp(deps_.clock.wall());
          const std::string signature = common::hmac_sha256_hex(connection_secret_, nonce + connection_id_ + timestamp);
          Json answer{{"type", "challenge_response"}, {"signature", signature}, {"timestamp", timestamp}};
          co_await connection->send_text(common::json_ascii(answer));
          logger().info("Challenge-response отправлен");
        } else {
          spawn_frame(std::move(first));
        }
      }

      for (;;) {
        // Back-pressure: above the bound nothing more is read until frames have ended.
        if (inflight_bytes_ > deps_.max_inflight_bytes) co_await wait_for_room(*connection);
        auto message = co_await connection->receive();
        if (!message) break;  // the relay closed normally
        spawn_frame(std::move(*message));
      }
    } catch (...) {
      inside = std::current_exception();
    }
    // Leaving the connection's scope closes it, except on cancellation: then the
    // client's stop closes `ws`.
    if (!common::is_cancellation(inside)) co_await connection->close();
    if (inside) std::rethrow_exception(inside);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (common::is_cancellation(failure)) std::rethrow_exception(failure);

  bool count = true;
  try {
    std::rethrow_exception(failure);
  } catch (const HandshakeRefused& e) {
    if (e.status == 401 || e.status == 403) {
      count = false;
    } else {
      logger().error("Ошибка туннеля (handshake HTTP " + std::to_string(e.status) + ")");
    }
  } catch (const ConnectionClosed& e) {
    logger().warning("Соединение закрыто: code=" + std::to_string(e.code) + ", reason=" + common::log_safe(e.reason));
    count = false;
  } catch (const RelayError& e) {
    logger().error("Ошибка туннеля: " + e.type_name + ": " + common::log_safe(e.what()));
  } catch (const HandshakeFrameError& e) {
    logger().error("Ошибка туннеля: " + e.type_name + ": " + common::log_safe(e.what()));
  } catch (const std::exception& e) {
    logger().error("Ошибка туннеля: Exception: " + common::log_safe(e.what()));
  }
  if (!pool_.empty()) failures_.mark_failed(chosen_url);
  if (count) {
    _record_dial_failure(chosen_url);
    if (_should_call_tunnel_list()) co_await _refresh_pool_via_tunnel_list();
  }
}

}  // namespace tavix::tunnel
