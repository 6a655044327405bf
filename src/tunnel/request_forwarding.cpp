// The road of one relayed request: the 1C client of the user mode, the JSON-RPC call,
// the audit record and the answer; plus the start-up check of the 1C service and
// the answer to the relay's health question.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "common/http_client.hpp"
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "common/off_loop.hpp"
#include "common/text.hpp"
#include "onec/onec_client.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {

using common::Awaitable;
using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// {"jsonrpc": "2.0", "id": id, <member>: value}, built member by member: an initializer
// list would build every member as a two-item array first and copy the value.
Json jsonrpc_answer(const Json& id, const char* member, Json value) {
  Json answer(Json::value_t::object);
  auto& members = answer.get_ref<Json::object_t&>();
  members.reserve(3);
  members.emplace_back("jsonrpc", "2.0");
  members.emplace_back("id", id);
  members.emplace_back(member, std::move(value));
  return answer;
}

Json error_answer(const Json& id, int code, const std::string& message) {
  return jsonrpc_answer(id, "error", Json{{"code", code}, {"message", message}});
}

std::string text_of(const Json& value) { return common::json_to_text(value); }

// An unknown or inactive user, or one without a stored password: no client for its requests.
void log_user_not_found(const std::string& user_id) {
  logger().warning("Пользователь не найден: " + common::log_safe(common::short_id(user_id)));
}

// Takes a per-user client out of service without cutting the calls still running on it
// (another request of the same user may be waiting for 1C through it): it takes no new
// requests, its idle connections close now and the busy ones when their call has ended.
void retire_user_client(onec::OneCClient& client) { client.retire(); }

}  // namespace

struct TunnelClient::UserClientBuild {
  // The user's revision the build serves: the one current when it started, then the one
  // its credentials were read under.
  std::uint64_t revision = 0;
  bool done = false;
  std::shared_ptr<onec::OneCClient> client;  // null: no client for the user
  std::exception_ptr error;
  common::Task task;
  // The wake-up timers of the requests waiting for the build; cancelled when it ends.
  std::vector<boost::asio::steady_timer*> waiters;

  void finish() {
    done = true;
    for (auto* waiter : waiters) waiter->cancel();
    waiters.clear();
  }
};

std::string _sanitize_error(const std::exception& error) {
  // Decided from the error itself: its kind, and its text without the request URL,
  // so a 1C base published under a path holding "500" or "connect" changes nothing.
  // The runtime's own time-out (a wait whose time limit ran out) carries no text of a
  // server or a request, only the system's wording of its code ("Connection timed
  // out"), so it is judged by its kind alone and never counts as a connect failure.
  const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
  const bool runtime_timeout = system_error && system_error->code() == boost::asio::error::timed_out;
  // Waiting for a free pooled connection is a time-out of this client, whatever its text
  // says about connections.
  const auto* http_timeout = dynamic_cast<const common::HttpTimeoutError*>(&error);
  const bool pool_timeout = http_timeout && http_timeout->timeout_kind() == common::TimeoutKind::pool;
  const std::string text = runtime_timeout ? std::string() : common::utf8_lower(common::error_detail(error));
  if (!pool_timeout && (dynamic_cast<const common::ConnectError*>(&error) || contains(text, "connect"))) {
    return "Нет подключения к 1С";
  }
  bool timeout_kind = runtime_timeout || pool_timeout;
  if (http_timeout) {
    timeout_kind = timeout_kind || http_timeout->timeout_kind() == common::TimeoutKind::read ||
                   http_timeout->timeout_kind() == common::TimeoutKind::write;
  }
  if (timeout_kind || contains(text, "timeout")) return "Превышено время ожидания 1С";
  if (contains(text, "401") || contains(text, "unauthorized") || contains(text, "аутентификац")) {
    return "Ошибка аутентификации 1С";
  }
  if (contains(text, "404") || contains(text, "not found")) return "Метод не найден в 1С";
  if (contains(text, "500") || contains(text, "internal server error")) return "Внутренняя ошибка 1С";
  return "Ошибка выполнения запроса";
}

std::string _sanitize_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return _sanitize_error(e);
  } catch (...) {
    return "Ошибка выполнения запроса";
  }
}

users::UserStore& TunnelClient::_get_user_store() {
  if (!_user_store) {
    _user_store = &users::get_user_store(config.instance_id);
    logger().debug("UserStore загружен для instance_id=" + config.instance_id);
    // A change made by the console reaches the requests already waiting: it is handled on
    // the event loop as soon as the change has taken effect, not at the user's next request.
    std::weak_ptr<TunnelClient> self = weak_from_this();
    store_listener_ = _user_store->listen_to_changes([self, executor = executor_](const std::string& user_id) {
      boost::asio::post(executor, [self, user_id] {
        if (auto client = self.lock()) client->user_changed(user_id);
      });
    });
  }
  return *_user_store;
}

void TunnelClient::stop_listening_to_store() {
  if (_user_store && store_listener_) _user_store->stop_listening(store_listener_);
  store_listener_ = 0;
}

void TunnelClient::user_changed(const std::string& user_id) {
  if (!_user_store) return;
  // A client built under an older revision takes no more requests: those waiting on it
  // for a connection go to a client of the current credentials, or are refused when the
  // user was disabled or removed.
  current_user_client(user_id);
  // A build for an older revision is given up; its waiting requests start the current one.
  const auto running = user_builds_.find(user_id);
  if (running != user_builds_.end() && running->second->revision != _user_store->active_revision(user_id)) {
    running->second->task.cancel();
  }
}

std::shared_ptr<onec::OneCClient> TunnelClient::make_onec_client(const std::string& username,
                                                                 const std::string& password,
                                                                 std::shared_ptr<common::ConnectionBudget> budget) {
  return std::make_shared<onec::OneCClient>(executor_, config.onec_url, username, password,
                                            config.onec_service_root, deps_.onec_timeout,
                                            deps_.onec_ca_file.value_or(""), std::move(budget));
}

std::shared_ptr<common::ConnectionBudget> TunnelClient::user_connection_share(const std::string& user_id) {
  auto& slot = user_shares_[user_id];
  if (auto share = slot.lock()) return share;
  // About a quarter of all 1C connections, at least 4: a user whose 1C hangs holds no more.
  const std::size_t bound = onec_budget_->limit();
  auto share = std::make_shared<common::ConnectionBudget>(std::min(bound, std::max<std::size_t>(4, bound / 4)),
                                                          onec_budget_);
  slot = share;
  if (user_shares_.size() >= user_shares_prune_at_) {
    std::erase_if(user_shares_, [](const auto& entry) { return entry.second.expired(); });
    user_shares_prune_at_ = std::max<std::size_t>(64, 2 * user_shares_.size());
  }
  return share;
}

std::shared_ptr<onec::OneCClient> TunnelClient::current_user_client(const std::string& user_id) {
  auto cached = user_client_index_.find(user_id);
  if (cached == user_client_index_.end()) return nullptr;
  const auto current = _get_user_store().active_revision(user_id);
  if (current && *current == cached->second.second) return cached->second.first;
  auto stale = std::move(cached->second.first);
  user_client_index_.erase(cached);
  std::erase_if(_user_clients, [&](const auto& entry) { return entry.first == user_id; });
  retire_user_client(*stale);
  return nullptr;
}

bool TunnelClient::keep_user_client_if_current(const std::string& user_id) {
  return current_user_client(user_id) != nullptr;
}

void TunnelClient::drop_stale_user_clients() {
  std::vector<std::string> ids;
  for (const auto& entry : _user_clients) ids.push_back(entry.first);
  for (const auto& id : ids) keep_user_client_if_current(id);
}

Awaitable<std::shared_ptr<onec::OneCClient>> TunnelClient::get_client_for_user(
    std::string user_id, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A cached client serves its user only while the user is active and unchanged since
  // the client was built; a disabled, removed or re-keyed user loses it at once. The
  // check is the store's revision in memory: the credential database is read only to
  // build a client.
  users::UserStore& store = _get_user_store();
  for (;;) {
    if (auto cached = current_user_client(user_id)) co_return cached;
    const auto current = store.active_revision(user_id);
    if (!current) {
      log_user_not_found(user_id);
      co_return nullptr;
    }
    // One build per user at a time. A build for an older revision never serves this
    // request: it is given up, and the current one starts once it has ended.
    auto& slot = user_builds_[user_id];
    if (!slot) slot = start_user_client_build(user_id, *current);
    const auto build = slot;
    if (build->revision != *current) build->task.cancel();
    co_await wait_for_build(*build, deadline);
    if (build->error && !common::is_cancellation(build->error)) std::rethrow_exception(build->error);
    // No client for the revision still current: the user cannot be served now.
    if (!build->error && !build->client && store.active_revision(user_id) == build->revision) co_return nullptr;
    // Otherwise the build was given up or is already out of date, or it cached its client:
    // look again.
  }
}

std::shared_ptr<TunnelClient::UserClientBuild> TunnelClient::start_user_client_build(const std::string& user_id,
                                                                                     std::uint64_t revision) {
  auto build = std::make_shared<UserClientBuild>();
  build->revision = revision;
  build->task = common::Task::spawn(executor_, build_user_client(shared_from_this(), user_id, build));
  return build;
}

Awaitable<void> TunnelClient::give_up_user_client_builds() {
  // A client built now would outlive the stop.
  std::vector<common::Task> builds;
  for (const auto& entry : user_builds_) builds.push_back(entry.second->task);
  for (auto& task : builds) task.cancel();
  for (auto& task : builds) co_await task.wait();
}

Awaitable<void> TunnelClient::wait_for_build(UserClientBuild& build,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (build.done) co_return;
  boost::asio::steady_timer wake(executor_, deadline.value_or(std::chrono::steady_clock::time_point::max()));
  build.waiters.push_back(&wake);
  struct Unlist {
    UserClientBuild& build;
    boost::asio::steady_timer* wake;
    ~Unlist() { std::erase(build.waiters, wake); }
  } unlist{build, &wake};
  auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (build.done) co_return;
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);  // the request was cancelled
  throw common::HttpTimeoutError(common::TimeoutKind::pool,
                                 "pool timeout: the request's time ran out while the user's 1C client was being built",
                                 common::url_without_userinfo(config.onec_url));
}

Awaitable<void> TunnelClient::build_user_client(std::shared_ptr<TunnelClient> self, std::string user_id,
                                                std::shared_ptr<UserClientBuild> build) {
  struct Finish {
    TunnelClient& self;
    const std::string& user_id;
    UserClientBuild& build;
    ~Finish() {
      if (auto it = self.user_builds_.find(user_id); it != self.user_builds_.end() && it->second.get() == &build) {
        self.user_builds_.erase(it);
      }
      build.finish();
    }
  } finish{*self, user_id, *build};

  try {
    users::UserStore& store = self->_get_user_store();
    std::optional<users::RevisedCredentials> credentials;
    // The database read (and the last-used stamp) runs off the event loop: a database
    // locked by another process holds up this user's requests alone.
    co_await common::run_off_loop([&] { credentials = store.get_revised_credentials(user_id); });
    if (!credentials) {
      log_user_not_found(user_id);
      co_return;
    }
    build->revision = credentials->revision;
    auto client = self->make_onec_client(credentials->onec_username, credentials->onec_password,
                                         self->user_connection_share(user_id));
    std::exception_ptr failure;
    try {
      co_await client->check_health();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await client->close();
      if (common::is_cancellation(failure)) std::rethrow_exception(failure);
      logger().error("Ошибка подключения к 1С для пользователя " + common::log_safe(common::short_id(user_id)) +
                     ": " + common::log_safe(common::exception_text(failure)));
      co_return;
    }
    if (store.active_revision(user_id) != build->revision) {
      // The user changed while the client was checked: it serves no one.
      co_await client->close();
      co_return;
    }
    // One build per user at a time, and a stale client leaves the cache before a build
    // starts: nothing of this user is cached now.
    assert(!self->user_client_index_.contains(user_id));
    self->_user_clients.emplace_back(user_id, client);
    self->user_client_index_[user_id] = {client, build->revision};
    logger().info("Создан клиент 1С для пользователя: " + common::log_safe(common::short_id(user_id)));
    build->client = std::move(client);
  } catch (...) {
    build->error = std::current_exception();
  }
}

Awaitable<bool> TunnelClient::connect_to_1c() {
  const std::string& url = config.onec_url;
  auto [scheme, host] = common::split_scheme_and_host(url);
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && scheme != "https") {
    logger().warning("⚠ 1C URL не localhost: " + common::log_safe(common::url_without_userinfo(url)) +
                     " — Basic Auth передаётся по незащищённому соединению. Рекомендуется использовать localhost или HTTPS.");
  }
  if (config.user_mode == settings::UserMode::multi) {
    logger().info("Multi-user режим: клиенты 1С создаются по запросу");
    co_return true;
  }
  if (config.user_mode == settings::UserMode::noauth) {
    logger().info("Noauth режим: анонимный доступ к 1С без учётных данных");
    onec_client_ = make_onec_client("", "", onec_budget_);
  } else {
    onec_client_ = make_onec_client(config.onec_username.value_or(""), config.onec_password.value_or(""), onec_budget_);
  }
  std::exception_ptr failure;
  try {
    co_await onec_client_->check_health();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    logger().info("Подключено к 1C: " + common::log_safe(common::url_without_userinfo(url)));
    co_return true;
  }
  if (common::is_cancellation(failure)) std::rethrow_exception(failure);
  logger().error("Ошибка подключения к 1C: " + common::log_safe(common::exception_text(failure)));
  co_return false;
}

Awaitable<Json> TunnelClient::handle_request(Json request, Json user_id) {
  if (!request.is_object()) throw std::invalid_argument("request is not a JSON object");
  if (!user_id.is_null() && !user_id.is_string()) throw std::invalid_argument("user_id is not a text");
  // The request is not read again: its members are moved out, not copied. The params go to
  // 1C that way, so a large request is held once; their audit hash is taken now.
  const Json id = common::take_member(request, "id", 1);
  const Json method = common::take_member(request, "method", "");
  Json params = common::take_member(request, "params", Json::object());
  std::string args_hash = audit_args_hash(params);
  // The user id is moved out as well: it is held once, as the audit record's user, and the
  // look-ups below read it from there.
  std::optional<std::string> audit_user;
  if (user_id.is_string()) audit_user = std::move(user_id.get_ref<std::string&>());
  static const std::string no_user;
  const std::string& uid = audit_user ? *audit_user : no_user;

  if (logger().is_enabled_for(common::Level::DEBUG)) {  // the line is not even made otherwise
    logger().debug("Получен запрос: method=" + common::log_safe(text_of(method)) + ", user_id=" +
                   (uid.empty() ? std::string("single...") : common::log_safe(common::short_id(uid))));
  }
  const double t0 = deps_.clock.monotonic();
  auto elapsed_ms = [&] { return static_cast<std::int64_t>((deps_.clock.monotonic() - t0) * 1000.0); };

  std::exception_ptr failure;
  try {
    // One deadline for the whole request, from its arrival: the waits for the user's client
    // and for a 1C connection end by it, and so does the call, however often the request is
    // sent again because its client was replaced meanwhile. Once it has passed, nothing of
    // the request is sent.
    const auto wait_until = std::chrono::steady_clock::now() + common::steady_duration(deps_.onec_timeout);
    std::optional<std::string> resend_body;
    Json result;
    for (;;) {
      std::shared_ptr<onec::OneCClient> client;
      if (config.user_mode == settings::UserMode::multi) {
        if (uid.empty()) co_return error_answer(id, -32602, "user_id обязателен в multi-user режиме");
        // A current cached client is taken without suspending (the common case).
        client = current_user_client(uid);
        if (!client) client = co_await get_client_for_user(uid, wait_until);
        if (!client) co_return error_answer(id, -32001, "Пользователь не найден или недоступен: " + common::short_id(uid));
      } else {
        client = onec_client_;
        if (!client) throw std::runtime_error("1C client is not connected");
      }
      bool replaced = false;
      try {
        if (resend_body) {
          result = co_await client->send_rpc(method, std::move(*resend_body), {.deadline = wait_until});
        } else {
          result = co_await client->call_rpc(method, std::move(params), wait_until);
        }
      } catch (onec::ClientReplacedError& e) {
        // Nothing of it reached 1C: it goes to the client that replaced this one.
        resend_body = std::move(e.body);
        replaced = true;
      }
      if (!replaced) break;
    }
    _audit_log->log_hashed(method, audit_user, std::move(args_hash), true, elapsed_ms());
    co_return jsonrpc_answer(id, "result", std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  if (common::is_cancellation(failure)) std::rethrow_exception(failure);
  const std::int64_t latency = elapsed_ms();
  const std::string category = _sanitize_error(failure);
  logger().error("Ошибка выполнения " + common::log_safe(text_of(method)) + ": " +
                 common::log_safe(common::exception_text(failure)));
  _audit_log->log_hashed(method, audit_user, std::move(args_hash), false, latency, category);
  co_return error_answer(id, -32603, category);
}

Awaitable<Json> TunnelClient::handle_health_check(Json /*user_id*/) {
  std::string error_text;
  try {
    if (config.user_mode == settings::UserMode::multi) {
      Json stats = _get_user_store().get_stats();
      drop_stale_user_clients();  // only clients of users still active with unchanged credentials count
      Json active = stats.is_object() && stats.contains("active_users") ? stats["active_users"] : Json(0);
      co_return Json{{"status", "ok"},
                     {"user_mode", "multi"},
                     {"instance_id", config.instance_id},
                     {"active_users", active},
                     {"cached_clients", _user_clients.size()}};
    }
    if (!onec_client_) throw std::runtime_error("1C client is not connected");
    bool healthy = co_await onec_client_->check_health();
    const char* state = healthy ? "ok" : "error";
    co_return Json{{"status", state}, {"user_mode", "single"}, {"onec_connection", state},
                   {"instance_id", config.instance_id}};
  } catch (...) {
    auto failure = std::current_exception();
    if (common::is_cancellation(failure)) throw;
    error_text = common::exception_text(failure);
  }
  co_return Json{{"status", "error"}, {"user_mode", settings::user_mode_text(config.user_mode)}, {"instance_id", config.instance_id},
                 {"error", error_text}};
}

}  // namespace tavix::tunnel
