/*
 * Sends JSON-RPC calls and health checks to a 1C HTTP service and turns the answers into JSON
 * values or exceptions. A call runs from call_rpc, which sets its time limit and builds the body,
 * through send_rpc, which interprets the answer, to send, which uses the current HTTP client. That
 * HTTP client and the replaced_ flag are shared by all running calls: a time-out swaps in a fresh
 * one, while retire and close end the current one. When a request finds its HTTP client closed,
 * send compares this state to decide whether to send again, report a replacement or pass the error
 * on.
 */
#include "onec/onec_client.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/clock.hpp"
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace tavix::onec {

using common::HttpClient;
using common::HttpResponse;

namespace {

common::Logger& logger() { return common::get_logger("onec_client"); }

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string strip_slashes(std::string text) {
  text = strip_trailing_slashes(std::move(text));
  // Trailing slashes are already gone, so npos can only mean that nothing is left. "/a/b//"
  // becomes "a/b"; slashes inside stay.
  const auto first = text.find_first_not_of('/');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// How a decoded JSON value is shown in log lines and error texts.
std::string printed(const Json& value) { return common::json_to_text(value); }

// Descends into arrays and objects and stops at the first NaN or infinity. Only floats need the
// test, since integers are finite by nature.
bool has_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (has_non_finite(item)) return true;
    }
  }
  return false;
}

// Text of the "code" or "message" member of a JSON-RPC error object.
std::string member_text(const Json& error, const char* name, const char* fallback) {
  const auto it = error.find(name);
  return it == error.end() ? std::string(fallback) : printed(*it);
}

}  // namespace

OneCClient::OneCClient(common::asio::any_io_executor executor, std::string base_url_arg, std::string username,
                       std::string password, std::string service_root_arg, double timeout,
                       std::filesystem::path ca_file, std::shared_ptr<common::ConnectionBudget> budget)
    : executor_(std::move(executor)), ca_file_(std::move(ca_file)), budget_(std::move(budget)) {
  // Both parts lose their outer slashes so that the joined URL has no doubled ones: "base/" and
  // "/root/" give "base/hs/root".
  base_url_ = strip_trailing_slashes(std::move(base_url_arg));
  service_root_ = strip_slashes(std::move(service_root_arg));
  // One non-empty part is enough to send credentials; only when both are empty is access
  // anonymous.
  if (!username.empty() || !password.empty()) {
    auth_ = common::BasicAuth{std::move(username), std::move(password)};
  } else {
    logger().info("Клиент 1С создан без аутентификации (анонимный доступ)");
  }
  // make_client reads executor_, ca_file_ and budget_, which the initialiser list has already set.
  // The timeout is passed as an argument because timeout_ is assigned only at the end.
  client_ = make_client(auth_, timeout);
  service_base_url_ = base_url_ + "/hs/" + service_root_;
  logger().debug("Базовый URL HTTP-сервиса: " + common::log_safe(common::url_without_userinfo(service_base_url_)));
  timeout_ = timeout;
}

std::shared_ptr<HttpClient> OneCClient::make_client(const std::optional<common::BasicAuth>& credentials,
                                                    double timeout) const {
  common::HttpClientOptions options;
  options.auth = credentials;
  options.timeout = timeout;
  options.default_headers = {{"Content-Type", "application/json"}};
  options.extra_ca_file = ca_file_;
  // 1C closes idle keep-alive connections on its own schedule: each is closed with it,
  // and any idle for a minute is closed by us.
  options.close_idle_connections = true;
  options.keepalive_expiry = kIdleConnectionSeconds;
  // The first HTTP client and each later replacement share this one budget object.
  options.budget = budget_;
  return std::make_shared<HttpClient>(executor_, std::move(options));
}

ClientReplacedError::ClientReplacedError(std::string request_body)
    : common::ClientClosedError("The client was replaced before the request was sent."), body(std::move(request_body)) {}

Awaitable<HttpResponse> OneCClient::send(const std::string& url, const std::string* body,
                                         common::RequestTimes times) {
  // Repeats only when the HTTP client was renewed under the request. `times` is reused unchanged,
  // so sending again does not extend the limit.
  for (;;) {
    auto http = client_;  // the HTTP client of this request, even if `client_` is replaced meanwhile
    std::optional<HttpResponse> response;
    bool replaced = false;
    try {
      if (body) {
        response = co_await http->request("POST", url, *body, {}, times);
      } else {
        response = co_await http->request("GET", url, {}, {}, times);
      }
    } catch (const common::ClientClosedError&) {
      // Three cases: still the current HTTP client and replaced_ unset means close() was called,
      // so the error goes on; still current with replaced_ set means retire() was called; a
      // different client_ means a renewal, and the loop takes the new one.
      if (client_ == http && !replaced_) throw;  // closed for good
      replaced = client_ == http;  // else: the HTTP client was renewed after a time-out; sent again
    }
    // The body is left empty here and filled in by send_rpc, which owns it.
    if (replaced) throw ClientReplacedError({});
    if (response) co_return std::move(*response);
  }
}

Awaitable<bool> OneCClient::check_health() {
  const std::string url = service_base_url_ + "/health";
  try {
    logger().debug("Запрос состояния здоровья: " + common::log_safe(common::url_without_userinfo(url)));
    const HttpResponse response =
        co_await send(url, nullptr, {std::chrono::steady_clock::now() + common::steady_duration(timeout_)});
    // Comes before parsing, so a failure status is reported as such and not as a JSON error.
    common::raise_for_status(response);
    Json data;
    try {
      data = response.json();
    } catch (const common::JsonDecodeError& e) {
      logger().error("Ошибка парсинга JSON ответа health-check 1С: " + common::log_safe(response.text()));
      // Carries the status and URL of the answer, in the same exception type as the unhealthy case
      // below.
      throw common::HttpStatusError(std::string("Invalid JSON response from 1C health check: ") + e.what(), response.status, response.reason,
                                    response.method, response.url);
    }
    if (!data.is_object()) {
      throw std::runtime_error("'" + common::python_type_name(data) + "' object has no attribute 'get'");
    }
    const auto status = data.find("status");
    // The string test must precede get_ref, which throws on another type. The match is exact, so
    // "OK" counts as unhealthy.
    if (status != data.end() && status->is_string() && status->get_ref<const std::string&>() == "ok") {
      logger().debug("Сервис 1С доступен и здоров (статус OK).");
      co_return true;
    }
    logger().warning("1C health check вернул неожиданный статус: " + common::log_safe(printed(data)));
    throw common::HttpStatusError("1C service reported not healthy: " + printed(data), response.status, response.reason,
                                  response.method, response.url);
  } catch (const common::HttpError& e) {
    logger().error("Ошибка HTTP при проверке состояния 1С: " + common::log_safe(e.what()));
    throw;
  }
}

std::string OneCClient::rpc_body(const Json& method, Json params) {
  Json payload = Json::object();
  payload["jsonrpc"] = "2.0";
  // A constant is enough because each HTTP request carries one call, and send_rpc does not look at
  // the answer's id.
  payload["id"] = 1;
  payload["method"] = method;
  payload["params"] = common::json_truthy(params) ? std::move(params) : Json::object();
  // The level is tested first to avoid printing a large payload for nothing.
  if (logger().is_enabled_for(common::Level::DEBUG)) logger().debug("JSON-RPC запрос: " + printed(payload));
  // JSON has no form for NaN or infinity, so the call fails here before anything is sent.
  if (has_non_finite(payload)) throw std::invalid_argument("Out of range float values are not JSON compliant");
  return common::json_compact(payload);
}

Awaitable<Json> OneCClient::call_rpc(Json method, Json params,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Only one of the two limits is set: the caller's deadline if given, otherwise wait_until,
  // counted from now by timeout_.
  common::RequestTimes times;
  if (deadline) {
    times.deadline = *deadline;
  } else {
    times.wait_until = std::chrono::steady_clock::now() + common::steady_duration(timeout_);
  }
  // `method` is read here and moved only in the next statement, so the two must keep this order.
  std::string body = rpc_body(method, std::move(params));
  co_return co_await send_rpc(std::move(method), std::move(body), times);
}

Awaitable<Json> OneCClient::send_rpc(Json method, std::string body, common::RequestTimes times) {
  const std::string url = service_base_url_ + "/rpc";
  // C++ does not allow co_await inside a catch handler, so the time-out is stored here and the
  // renewal runs after the try block.
  std::exception_ptr timed_out;
  bool recreate = false;
  try {
    const HttpResponse response = co_await send(url, &body, times);
    common::raise_for_status(response);
    Json data = response.json();
    if (logger().is_enabled_for(common::Level::DEBUG)) logger().debug("JSON-RPC ответ: " + printed(data));
    if (!data.is_object()) {
      throw std::runtime_error("JSON-RPC answer is not an object but " + common::python_type_name(data));
    }
    // The member's presence decides, so an error wins even when the answer also has a result.
    if (const auto error = data.find("error"); error != data.end()) {
      if (!error->is_object()) {
        throw std::runtime_error("'" + common::python_type_name(*error) + "' object has no attribute 'get'");
      }
      throw common::JsonRpcError("JSON-RPC ошибка " + member_text(*error, "code", "unknown") + ": " +
                                 member_text(*error, "message", "Unknown error"));
    }
    // The answer is not read again: its result is moved out, not copied node by node.
    const auto result = data.find("result");
    // A missing result becomes {}, while a result of null is returned as null.
    co_return result == data.end() ? Json::object() : std::move(*result);
  } catch (ClientReplacedError& e) {
    // send received only a pointer to the body, so the text is still whole here. Catching by
    // non-const reference makes the rethrown exception carry it.
    e.body = std::move(body);
    throw;
  } catch (const common::HttpTimeoutError& e) {
    logger().error("Таймаут при вызове RPC " + common::log_safe(printed(method)) + ": " + e.kind() + " - " +
                   common::log_safe(e.what()));
    timed_out = std::current_exception();
    // Only a connection that ran out of time is suspect; a wait for a free one renews nothing.
    recreate = e.timeout_kind() != common::TimeoutKind::pool && !replaced_;
  } catch (const common::HttpError& e) {
    logger().error("Ошибка HTTP при вызове RPC " + common::log_safe(printed(method)) + ": " + e.kind() + " - " +
                   common::log_safe(e.what()) + " - " + common::log_safe(common::error_diagnostic(e)));
    throw;
  } catch (const common::JsonDecodeError& e) {
    logger().error("Ошибка парсинга JSON ответа RPC " + common::log_safe(printed(method)) + ": " +
                   common::log_safe(e.what()));
    throw;
  }
  // A time-out: only the timed-out connection was dropped; later calls go through a
  // fresh HTTP client while calls still running on the old one finish there.
  if (recreate) co_await _recreate_client();
  // Only the time-out path reaches this point. The caller gets the original error; the call is not
  // repeated, only later ones benefit from the renewal.
  std::rethrow_exception(timed_out);
}

Awaitable<void> OneCClient::_recreate_client() {
  // Calls under way hold their own shared pointer to the old HTTP client, so replacing client_
  // does not destroy it beneath them. No co_await stands between the two steps.
  client_->retire();
  client_ = make_client(auth_, timeout_);
  logger().info("HTTP клиент пересоздан после таймаута");
  co_return;
}

void OneCClient::retire() {
  // Set before the HTTP client is retired, so a request that is then refused already sees the flag
  // and ends in ClientReplacedError. client_ itself stays in place, which send relies on to tell
  // this from a renewal.
  replaced_ = true;
  client_->retire();
}

Awaitable<void> OneCClient::close() {
  // Leaves replaced_ untouched, so unless retire() came first, requests refused afterwards end in
  // the plain ClientClosedError.
  client_->close();
  co_return;
}

}  // namespace tavix::onec
