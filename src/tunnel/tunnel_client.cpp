// The tunnel client object: construction, the relay TLS context and the orderly stop.
#include "tunnel/tunnel_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/open_files.hpp"
#include "common/tls.hpp"
#include "onec/onec_client.hpp"
#include "settings/control_service.hpp"
#include "tunnel/relay_connection.hpp"

namespace tavix::tunnel {

namespace ssl = boost::asio::ssl;
using common::Awaitable;

namespace {

// Gathering audit records may span this many rounds of the loop's handlers: longer than
// answers are held for the relay, so that the records normally go to the file just before
// the answers' write (before_write), one file write per relay write.
constexpr int kAuditHoldRounds = 64;

// Runs `f` after `rounds` more rounds of the loop's handlers.
void post_after_rounds(const boost::asio::any_io_executor& executor, int rounds, std::function<void()> f) {
  boost::asio::post(executor, [executor, rounds, f = std::move(f)]() mutable {
    if (rounds > 0) {
      post_after_rounds(executor, rounds - 1, std::move(f));
    } else {
      f();
    }
  });
}
common::Logger& logger() { return common::get_logger("tunnel_client"); }

std::string value_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

// Closes one 1C client the way the deps say (OneCClient::close unless replaced).
Awaitable<void> close_onec(const TunnelClientDeps& deps, std::shared_ptr<onec::OneCClient> client) {
  if (deps.close_onec_client) {
    co_await deps.close_onec_client(*client);
  } else {
    co_await client->close();
  }
}
}  // namespace

ControlServiceCalls ControlServiceCalls::real() {
  ControlServiceCalls calls;
  calls.fetch_tunnel_list = [](std::string activation_url, std::vector<std::string> failed_urls) {
    return settings::fetch_tunnel_list(std::move(activation_url), std::move(failed_urls));
  };
  calls.rotate_connection_secret_and_persist = [](std::string instance_id, std::string current_secret) {
    return settings::rotate_connection_secret_and_persist(std::move(instance_id), std::move(current_secret));
  };
  return calls;
}

TunnelClient::TunnelClient(common::asio::any_io_executor executor, TunnelClientArgs args, TunnelClientDeps deps)
    : executor_(std::move(executor)),
      deps_(std::move(deps)),
      failures_(deps_.failures ? *deps_.failures : default_memory()),
      rng_(deps_.rng ? *deps_.rng : common::process_rng()),
      config(std::move(args.config)),
      tunnel_url_(std::move(args.tunnel_url)),
      tunnel_token_(value_or_empty(args.tunnel_token)),
      connection_id_(value_or_empty(args.connection_id)),
      connection_secret_(value_or_empty(args.connection_secret)),
      ca_file_(std::move(args.ca_file)),
      pool_(args.pool && !args.pool->empty() ? std::move(*args.pool) : Pool{}),
      fallback_url_(args.fallback_url.empty() ? tunnel_url_ : std::move(args.fallback_url)),
      _activation_url(std::move(args.activation_url)),
      timings_{static_cast<double>(config.tunnel_reconnect_delay),
               static_cast<double>(config.tunnel_max_reconnect_delay),
               static_cast<double>(config.tunnel_ping_interval),
               static_cast<double>(config.tunnel_ping_timeout),
               deps_.keep_warm_interval,
               deps_.secret_rotation_interval} {
  const std::size_t onec_connections = deps_.max_onec_connections
                                           ? deps_.max_onec_connections
                                           : common::onec_connection_limit(common::open_file_limit());
  onec_budget_ = std::make_shared<common::ConnectionBudget>(onec_connections);
  AuditLogOptions audit = deps_.audit;
  if (!audit.defer) {
    // While other requests are in progress, records are gathered for a few rounds of the
    // loop, and written at the latest when answers leave for the relay (see before_write);
    // a lone request's record is written at once.
    audit.defer = [this](std::function<void()> write) {
      if (requests_in_progress_ > 1) {
        post_after_rounds(executor_, kAuditHoldRounds, std::move(write));
      } else {
        write();
      }
    };
  }
  _audit_log = std::make_unique<AuditLog>(config.instance_id, std::move(audit));
}

TunnelClient::~TunnelClient() { stop_listening_to_store(); }

DialFailureMemory TunnelClient::dial_failure_memory() const {
  return {_consecutive_dial_failures, _last_failed_urls, _consecutive_empty_tunnel_lists,
          _next_tunnel_list_allowed_at};
}

void TunnelClient::flush_audit() { _audit_log->flush(); }

std::shared_ptr<ssl::context> TunnelClient::_create_ssl_context() {
  if (!tunnel_url_.starts_with("wss://")) {
    logger().warning("URL туннеля не WSS - соединение будет незашифрованным!");
    return nullptr;
  }
  // The CA bundle alone (not the system's default paths) and the pinned CA file; TLS 1.2 at
  // least. The connection sets SNI and checks the host name.
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = common::make_tls_client_context(common::TlsClientOptions{ca_file_.value_or(""), true});
  } catch (const common::CaFileError& e) {
    if (ca_file_ && e.file == *ca_file_) logger().error("Не удалось загрузить CA файл " + *ca_file_ + ": " + e.reason);
    throw;
  }
  if (ca_file_ && !ca_file_->empty()) logger().info("Certificate pinning включён с CA: " + *ca_file_);
  return ctx;
}

Awaitable<void> TunnelClient::stop() {
  stop_dialing();
  // Frame tasks end first: none of them may write an audit record, log a line or cache
  // a 1C client while the rest is being closed.
  auto frames = std::move(frame_tasks_);
  frame_tasks_.clear();
  for (auto& task : frames) task.cancel();
  // Both loops are cancelled before anything is waited for: a loop that resumed meanwhile
  // ends on its own with its closing line.
  for (common::Task* task : {&_keep_warm_task, &_secret_rotation_task}) task->cancel();
  for (auto& task : frames) {
    try {
      co_await task.wait();
    } catch (...) {
      // A frame task's own failure was logged by it; the stop goes on.
    }
  }
  stop_listening_to_store();
  co_await give_up_user_client_builds();
  for (common::Task* task : {&_keep_warm_task, &_secret_rotation_task}) {
    if (task->valid() && !task->done()) {
      try {
        co_await task->wait();
      } catch (...) {
        // The loops absorb their own cancellation; anything else they ended with is theirs.
      }
    }
  }
  _audit_log->flush();
  if (ws_) co_await ws_->close();
  if (onec_client_) co_await close_onec(deps_, onec_client_);
  auto clients = _user_clients;
  for (auto& [user_id, client] : clients) {
    // An error whose text is empty is a failure all the same.
    std::optional<std::string> failure;
    try {
      co_await close_onec(deps_, client);
      logger().debug("Закрыт клиент для пользователя: " + common::short_id(user_id));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      logger().warning("Ошибка закрытия клиента " + common::short_id(user_id) + ": " + *failure);
    }
  }
  _user_clients.clear();
  user_client_index_.clear();
  logger().info("Туннель-клиент остановлен");
}

}  // namespace tavix::tunnel
