#pragma once
// The one tunnel client of a tunnel-mode instance: it holds the relay credentials,
// the relay URL pool with its dial-failure memory, the 1C clients, the background
// tasks and the audit log, and runs the relay connection loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "settings/config.hpp"
#include "tunnel/audit_log.hpp"
#include "tunnel/tunnel_pool.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tavix::onec {
class OneCClient;
}
namespace tavix::common {
class ConnectionBudget;
}
namespace tavix::users {
class UserStore;
}

namespace tavix::tunnel {

class RelayConnection;

// The period of the secret-rotation task, in seconds.
inline constexpr double SECRET_ROTATION_INTERVAL = 43200;

// The error category the relay receives for a failed 1C call (one of six texts).
std::string _sanitize_error(const std::exception& error);
std::string _sanitize_error(const std::exception_ptr& error);

// The "rpc_response" frame's text, byte for byte as json_ascii writes the frame
// {"type", "request_id", "user_id", "response"}, made without building that frame.
std::string rpc_response_text(const common::Json& request_id, const common::Json& user_id,
                              const common::Json& response);

// Constructor arguments, named as the start-up passes them.
struct TunnelClientArgs {
  settings::Config config;
  std::string tunnel_url;
  std::optional<std::string> tunnel_token;
  std::optional<std::string> connection_id;
  std::optional<std::string> connection_secret;
  std::optional<std::string> ca_file;
  std::optional<Pool> pool;
  std::string fallback_url;
  std::string activation_url;
};

// The control-service calls the client makes; tests substitute their own.
struct ControlServiceCalls {
  std::function<common::Awaitable<std::optional<common::Json>>(std::string activation_url,
                                                               std::vector<std::string> failed_urls)>
      fetch_tunnel_list;
  std::function<common::Awaitable<std::optional<std::string>>(std::string instance_id, std::string current_secret)>
      rotate_connection_secret_and_persist;
  static ControlServiceCalls real();
};

// What the client takes from its surroundings; the defaults are the real ones.
struct TunnelClientDeps {
  common::Clock clock = common::Clock::system();  // monotonic: refresh pauses and latencies
  std::mt19937_64* rng = nullptr;                  // jitter of the refresh pause (process generator)
  FailureMemory* failures = nullptr;               // relay URL failure marks (process-wide memory)
  ControlServiceCalls control = ControlServiceCalls::real();
  AuditLogOptions audit{};
  std::optional<std::string> onec_ca_file;         // tests: trust an extra CA for https 1C URLs
  double keep_warm_interval = 120;                 // seconds between keep-warm checks
  double secret_rotation_interval = SECRET_ROTATION_INTERVAL;
  double onec_timeout = 300.0;
  double challenge_timeout = 30.0;
  double close_timeout = 5.0;
  double open_timeout = 10.0;
  // Bytes of relayed frames not yet handled above which reading from the relay pauses.
  std::size_t max_inflight_bytes = 64 * 1024 * 1024;
  // Open 1C connections allowed over all 1C clients; 0: from the process's open-file limit.
  std::size_t max_onec_connections = 0;
  // How the client closes a 1C client; empty means OneCClient::close (tests make a close fail).
  std::function<common::Awaitable<void>(onec::OneCClient&)> close_onec_client;
};

// The client's delays and periods, in seconds (from the settings and the deps).
struct TunnelTimings {
  double reconnect_delay;
  double max_reconnect_delay;
  double ping_interval;
  double ping_timeout;
  double keep_warm_interval;
  double secret_rotation_interval;
};

// The dial-failure memory that decides when to ask the control service for a fresh pool.
struct DialFailureMemory {
  std::int64_t consecutive_dial_failures;
  std::vector<std::string> last_failed_urls;  // distinct, oldest first, at most 5
  std::int64_t consecutive_empty_tunnel_lists;
  double next_tunnel_list_allowed_at;  // monotonic seconds; 0: no pause in force
};

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  // Cached per-user 1C clients, in creation order.
  using UserClients = std::vector<std::pair<std::string, std::shared_ptr<onec::OneCClient>>>;

  TunnelClient(common::asio::any_io_executor executor, TunnelClientArgs args, TunnelClientDeps deps = {});
  ~TunnelClient();

  // Relay TLS context for the current tunnel_url; null for a URL that is not wss://.
  std::shared_ptr<boost::asio::ssl::context> _create_ssl_context();

  // Request forwarding to 1C.
  users::UserStore& _get_user_store();
  // The current cached client of the user, else one built and checked now; requests of the
  // user arriving during a build of the current revision wait for it. Null: no client for
  // the user. A wait that outlasts `deadline` ends with an HttpTimeoutError.
  common::Awaitable<std::shared_ptr<onec::OneCClient>> get_client_for_user(
      std::string user_id, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  common::Awaitable<bool> connect_to_1c();
  common::Awaitable<common::Json> handle_request(common::Json request, common::Json user_id = nullptr);
  common::Awaitable<common::Json> handle_health_check(common::Json user_id = nullptr);

  // Background tasks.
  common::Awaitable<void> _keep_warm_loop();
  common::Awaitable<void> _secret_rotation_loop();
  // Marks the client running and starts the keep-warm and secret-rotation tasks (run does
  // this once the 1C check has succeeded).
  void start_background_tasks();
  const common::Task& keep_warm_task() const { return _keep_warm_task; }
  const common::Task& secret_rotation_task() const { return _secret_rotation_task; }

  // Dial-failure memory and pool refresh.
  void _record_dial_failure(const std::string& url);
  void _record_dial_success();
  bool _should_call_tunnel_list();
  common::Awaitable<void> _refresh_pool_via_tunnel_list();
  bool _apply_pool_refresh(const std::optional<common::Json>& new_pool);

  // One relay message (unparsed), handled and answered through `ws`.
  common::Awaitable<void> message_handler(std::string message);
  // Starts message_handler for one message as a task of its own; nothing waits for it
  // but stop, which cancels every frame task still running.
  void spawn_frame(std::string message);
  // Frame tasks that have not ended yet.
  std::size_t running_frame_tasks() const;
  // Bytes of the frames whose tasks have not ended; how often reading had to pause for them.
  std::size_t inflight_bytes() const { return inflight_bytes_; }
  std::size_t read_pauses() const { return read_pauses_; }

  // The relay connection loop; returns when the 1C check fails or the client was stopped.
  common::Awaitable<void> run();
  // Stops the background tasks, closes the connection and every 1C client.
  common::Awaitable<void> stop();
  // Clears the run flag only: the connection loop ends once its connection has ended and
  // the background tasks at their next wake-up; nothing is closed or cancelled (stop does that).
  void stop_dialing() { running_ = false; }
  // Set by run (and start_background_tasks), cleared by stop and stop_dialing.
  bool running() const { return running_; }

  // The relay URL of the current (or last) connection, the pool it is picked from, the URL
  // used when the pool is empty, and the control service's base URL.
  const std::string& tunnel_url() const { return tunnel_url_; }
  const Pool& pool() const { return pool_; }
  const std::string& fallback_url() const { return fallback_url_; }
  const std::string& activation_url() const { return _activation_url; }
  // The CA file trusted for the relay besides the CA bundle, if any.
  const std::optional<std::string>& ca_file() const { return ca_file_; }
  // The relay credentials; the token and the secret change when they are rotated.
  const std::string& tunnel_token() const { return tunnel_token_; }
  const std::string& connection_id() const { return connection_id_; }
  const std::string& connection_secret() const { return connection_secret_; }
  const TunnelTimings& timings() const { return timings_; }
  DialFailureMemory dial_failure_memory() const;

  // The shared 1C client of modes single and noauth (made by connect_to_1c), the per-user
  // clients of mode multi, and the user store once loaded (null before).
  const std::shared_ptr<onec::OneCClient>& onec_client() const { return onec_client_; }
  const UserClients& user_clients() const { return _user_clients; }
  const users::UserStore* user_store() const { return _user_store; }
  // The relay connection answers go out on (the current or last one); null before the first.
  const RelayConnection* ws() const { return ws_.get(); }
  // The instance's audit log.
  AuditLog& audit_log() const { return *_audit_log; }

 private:
  // Sends one answer frame on the connection held now.
  common::Awaitable<void> send_frame(const common::Json& frame);
  // A frame's text on the connection held now. `more_expected`: other answers are expected
  // soon, so the frame may wait a few rounds of the event loop and leave with them in one write.
  common::Awaitable<void> send_frame_text(std::string text, bool more_expected);
  // The same without waiting, when the connection held now takes it at once (see
  // RelayConnection::try_send_text); false: nothing was sent.
  bool try_send_frame_text(const std::string& text, bool more_expected);
  void flush_audit();
  // Relayed requests between their frame's arrival and their answer.
  std::size_t requests_in_progress_ = 0;
  common::Awaitable<void> run_attempt(const std::string& instance_id, double& delay);
  // The first wait of the back-off: the reconnect delay, at least a second.
  double first_backoff() const;
  void handle_token_rotate(const common::Json& frame);
  // Stores a new relay token (visible ASCII) and uses it from the next upgrade on.
  void rotate_token(const std::string& token, const common::Json& expires_at);
  std::shared_ptr<onec::OneCClient> make_onec_client(const std::string& username, const std::string& password,
                                                     std::shared_ptr<common::ConnectionBudget> budget);
  // The share of the 1C connections that the clients of `user_id` hold together.
  std::shared_ptr<common::ConnectionBudget> user_connection_share(const std::string& user_id);
  struct UserClientBuild;
  // Starts the build of the client of `user_id` for `revision` as a task of its own.
  std::shared_ptr<UserClientBuild> start_user_client_build(const std::string& user_id, std::uint64_t revision);
  // Reads the user's credentials, builds and checks the client and caches it when the user
  // is still at the revision the credentials were read under.
  static common::Awaitable<void> build_user_client(std::shared_ptr<TunnelClient> self, std::string user_id,
                                                   std::shared_ptr<UserClientBuild> build);
  // Ends when `build` has ended, or throws an HttpTimeoutError when `deadline` comes first.
  common::Awaitable<void> wait_for_build(UserClientBuild& build,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);
  // A user changed in the store (on the event loop): a cached client or a running build of
  // an older revision is taken out of service at once.
  void user_changed(const std::string& user_id);
  void stop_listening_to_store();
  // Cancels the builds of per-user clients still running and waits for their end.
  common::Awaitable<void> give_up_user_client_builds();
  // Whether the cached client of `user_id` still belongs to an active user unchanged
  // since the client was built (the store's revision, compared in memory); one that does
  // not is taken out of the cache and retired (closed once its running calls have ended).
  bool keep_user_client_if_current(const std::string& user_id);
  // The cached client of `user_id` when it is current (see above), else nullptr.
  std::shared_ptr<onec::OneCClient> current_user_client(const std::string& user_id);
  void drop_stale_user_clients();

  static common::Awaitable<void> handle_frame(std::shared_ptr<TunnelClient> self, std::string message);
  // Called by a frame task as it ends, with the size of its message.
  void frame_finished(std::size_t bytes);
  // Pauses reading from `connection` until the frames in flight are within the bound again.
  common::Awaitable<void> wait_for_room(RelayConnection& connection);

  std::size_t inflight_bytes_ = 0;
  std::size_t inflight_peak_ = 0;  // since memory was last given back
  std::size_t read_pauses_ = 0;
  std::function<void()> wake_frame_loop_;  // set while the frame loop waits for room
  // Frame tasks started and maybe not ended; ended ones are pruned as new ones start.
  std::list<common::Task> frame_tasks_;
  std::size_t frame_prune_at_ = 64;
  // Each cached per-user client by user id, with the store's revision of the user it was
  // built under (the per-request lookup; _user_clients keeps the order).
  std::unordered_map<std::string, std::pair<std::shared_ptr<onec::OneCClient>, std::uint64_t>> user_client_index_;
  common::asio::any_io_executor executor_;
  TunnelClientDeps deps_;
  // Bounds the connections of every 1C client together (all users' and the shared one).
  std::shared_ptr<common::ConnectionBudget> onec_budget_;
  // Each user's share of onec_budget_, held by that user's current and retiring clients.
  std::unordered_map<std::string, std::weak_ptr<common::ConnectionBudget>> user_shares_;
  std::size_t user_shares_prune_at_ = 64;
  // A user's client being built; requests of that user arriving meanwhile wait for it.
  std::unordered_map<std::string, std::shared_ptr<UserClientBuild>> user_builds_;
  std::size_t store_listener_ = 0;  // the store's number of the change listener; 0: none
  FailureMemory& failures_;
  std::mt19937_64& rng_;

  // Shared by the connection loop, the frame tasks and the background tasks.
  settings::Config config;
  std::string tunnel_url_;
  std::string tunnel_token_;
  std::string connection_id_;
  std::string connection_secret_;
  std::optional<std::string> ca_file_;
  Pool pool_;
  std::string fallback_url_;
  std::int64_t _consecutive_dial_failures = 0;
  std::vector<std::string> _last_failed_urls;
  std::int64_t _consecutive_empty_tunnel_lists = 0;
  double _next_tunnel_list_allowed_at = 0.0;
  std::string _activation_url;
  std::shared_ptr<onec::OneCClient> onec_client_;
  UserClients _user_clients;
  users::UserStore* _user_store = nullptr;
  std::shared_ptr<RelayConnection> ws_;
  bool running_ = false;
  common::Task _keep_warm_task;
  common::Task _secret_rotation_task;
  TunnelTimings timings_;
  std::unique_ptr<AuditLog> _audit_log;
};

}  // namespace tavix::tunnel
