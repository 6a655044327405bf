/*
 * Makes two JSON POST calls to the control service: one fetches the relay pool, the other replaces
 * the connection secret and stores the new one. Both go through post_json_once, which opens a
 * client for a single request and closes it again. Ordinary failures are logged and become an
 * empty result, while cancellation is passed on to the awaiting caller. The pool call also throws
 * for a refused or rate-limited request, so its caller can tell these from a passing fault.
 * Request URLs quoted in exception texts are stripped of credentials before logging.
 */
#include "settings/control_service.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "build_config.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "settings/activation.hpp"

namespace tavix::settings {

namespace asio = boost::asio;
using common::Awaitable;
using common::Json;

namespace {

common::Logger& log() { return common::get_logger("activation"); }

// Bounds the request body, however many failed URLs the caller has gathered.
constexpr std::size_t kMaxFailedUrls = 5;
constexpr std::int64_t kDefaultRetryAfterS = 60;
// Keeps a long error page from filling the log.
constexpr std::size_t kUnexpectedBodyChars = 200;
// Applies only when the options carry no rotation_timeout.
constexpr double kRotationTimeoutS = 30.0;

// Lets a path be appended with exactly one slash: "base//" becomes "base". A text of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Error texts may quote the request URL; the logs never carry its user:password@.
std::string scrubbed(std::string text, const std::string& url) {
  const std::string clean = common::url_without_userinfo(url);
  // With no credentials in the URL there is nothing to replace. An empty url must not reach the
  // loop, because find would match it at every position.
  if (clean == url || url.empty()) return text;
  // The search resumes behind the inserted text, so a replacement is not scanned again and the
  // loop comes to an end.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + clean.size())) {
    text.replace(at, url.size(), clean);
  }
  return text;
}

// Closes the client of one call however the call ends.
class ClosingClient {
 public:
  ClosingClient(asio::any_io_executor executor, common::HttpClientOptions options)
      : client_(std::move(executor), std::move(options)) {}
  // Runs on a normal return, on an exception and when the coroutine frame is destroyed while
  // suspended.
  ~ClosingClient() { client_.close(); }
  common::HttpClient& operator*() { return client_; }

 private:
  common::HttpClient client_;
};

// One POST of a JSON body on a client made for it alone, closed before the answer is returned.
Awaitable<common::HttpResponse> post_json_once(std::string url, std::string body, double timeout,
                                               std::filesystem::path extra_ca_file) {
  // The parameters are taken by value because the coroutine may suspend, and references to a
  // caller's temporaries could dangle by the time it resumes.
  common::HttpClientOptions options;
  options.timeout = timeout;
  options.extra_ca_file = std::move(extra_ca_file);
  common::HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/json");
  ClosingClient client(co_await asio::this_coro::executor, std::move(options));
  // The inner await completes before the local client is destroyed, so the response is whole when
  // the connection closes.
  co_return co_await (*client).post(std::move(url), std::move(body), std::move(headers));
}

// Kind name and text of the current exception; "Exception" for one that is no std::exception.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {common::error_kind_name(e), e.what()};
  } catch (...) {
    return {"Exception", "unknown error"};
  }
}

std::vector<std::string> first_distinct(const std::vector<std::string>& urls, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    // Order is kept and the limit counts distinct entries: a, b, a, c with limit 2 gives a, b.
    if (out.size() == limit) break;
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

// The pause a 429 answer asks for: its "retry_after_s" when that is a number above 0,
// cut toward zero (and held within int64), else 60.
std::int64_t retry_after_of(const common::HttpResponse& response) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Json data;
  try {
    data = response.json();
  } catch (const std::exception&) {
    return kDefaultRetryAfterS;
  }
  if (!data.is_object()) return kDefaultRetryAfterS;
  auto it = data.find("retry_after_s");
  if (it == data.end()) return kDefaultRetryAfterS;
  // The parser stores a non-negative integer as unsigned and a negative one as signed, and a
  // decimal point or exponent makes it a float, so each kind needs its own case.
  switch (it->type()) {
    case Json::value_t::number_integer: {
      const auto value = it->get<std::int64_t>();
      // A negative pause such as -5 falls back to 60.
      return value > 0 ? value : kDefaultRetryAfterS;
    }
    case Json::value_t::number_unsigned: {
      const auto value = it->get<std::uint64_t>();
      if (value == 0) return kDefaultRetryAfterS;
      // Converting a larger unsigned value to int64 would not keep it, so it is held at the
      // maximum.
      return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    }
    case Json::value_t::number_float: {
      const auto value = it->get<double>();
      // Written as a negation so that NaN, which compares false with everything, also takes the
      // default.
      if (!(value > 0)) return kDefaultRetryAfterS;
      // 2^63 is the first double past the int64 range.
      if (value >= 9223372036854775808.0) return kMax;
      // The bounds above keep this conversion defined. 12.9 gives 12, and a fraction below 1 gives
      // 0.
      return static_cast<std::int64_t>(value);
    }
    // Text, booleans and null land here, so "30" in quotes still means 60.
    default:
      return kDefaultRetryAfterS;
  }
}

// The 200 answer when it is an object whose "tunnel_pool" is a list; logs why not otherwise.
std::optional<Json> pool_answer_of(const common::HttpResponse& response) {
  Json data;
  try {
    data = response.json();
  } catch (const std::exception& e) {
    log().warning("/tunnel-list 200 but body not JSON: " + common::log_safe(e.what()));
    return std::nullopt;
  }
  Json found;  // what stands where the pool should be: null when the member is missing
  if (!data.is_object()) {
    found = data;
  } else if (auto it = data.find("tunnel_pool"); it != data.end()) {
    found = *it;
  }
  // Both tests are needed: for an answer that is a bare list, found is an array although there is
  // no object around it. The whole answer is returned, not just the pool.
  if (data.is_object() && found.is_array()) return data;
  log().warning("/tunnel-list 200 but tunnel_pool is not a list (got " + common::python_type_name(found) + ")");
  return std::nullopt;
}

}  // namespace

TunnelListRateLimited::TunnelListRateLimited(std::int64_t retry_after)
    : std::runtime_error("/tunnel-list rate-limited; retry in " + std::to_string(retry_after) + "s"),
      retry_after_s(retry_after) {}

// An empty result means there is no new pool and the caller goes on with what it has. A 401 and a
// 429 are thrown, the latter with the pause to keep.
Awaitable<std::optional<Json>> fetch_tunnel_list(std::string activation_url, std::vector<std::string> failed_urls,
                                                 double timeout, ControlServiceOptions opts) {
  Json body = Json::object();
  body["failed_urls"] = first_distinct(failed_urls, kMaxFailedUrls);
  body["agent_version"] = std::string(build::kVersion);
  const std::string url = without_trailing_slashes(std::move(activation_url)) + "/tunnel-list";

  common::HttpResponse response;
  try {
    response = co_await post_json_once(url, common::json_compact(body), timeout, opts.extra_ca_file);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Cancellation must leave as an exception; logged as a network error, it would let a stopped
    // task carry on.
    if (common::is_cancellation(error)) throw;
    const auto [kind, text] = describe(error);
    log().warning("/tunnel-list network error: " + kind + ": " + scrubbed(text, url));
    co_return std::nullopt;
  }

  // This stands after the try, so the exceptions thrown for 401 and 429 are not caught and logged
  // as network errors.
  switch (response.status) {
    case 200:
      co_return pool_answer_of(response);
    case 401:
      log().error("/tunnel-list 401 unauthorized: the control service refused this connector");
      throw TunnelListUnauthorized();
    case 429:
      throw TunnelListRateLimited(retry_after_of(response));
    case 503:
      log().warning("/tunnel-list 503 database_unavailable; keeping cached pool, standard backoff");
      co_return std::nullopt;
    default:
      log().warning("/tunnel-list unexpected status " + std::to_string(response.status) + ": " +
                    common::utf8_prefix(response.text(), kUnexpectedBodyChars));
      co_return std::nullopt;
  }
}

// A plain function, not a coroutine: the arguments move into the full overload's own frame, so the
// returned awaitable refers to nothing local here.
Awaitable<std::optional<Json>> fetch_tunnel_list(std::string activation_url) {
  return fetch_tunnel_list(std::move(activation_url), std::vector<std::string>(), 30.0, ControlServiceOptions());
}

Awaitable<std::optional<Json>> fetch_tunnel_list(std::string activation_url, std::vector<std::string> failed_urls,
                                                 double timeout) {
  return fetch_tunnel_list(std::move(activation_url), std::move(failed_urls), timeout, ControlServiceOptions());
}

Awaitable<std::optional<std::string>> rotate_connection_secret_and_persist(std::string instance_id,
                                                                           std::string current_secret) {
  return rotate_connection_secret_and_persist(std::move(instance_id), std::move(current_secret),
                                              ControlServiceOptions());
}

Awaitable<std::optional<std::string>> rotate_connection_secret_and_persist(std::string instance_id,
                                                                           std::string current_secret,
                                                                           ControlServiceOptions opts) {
  // A failing load reaches the caller; no record, base URL or connection id is a silent no.
  const std::optional<ActivationData> record = load_saved_config(instance_id);
  // Each call loads the record afresh, so a changed base URL or connection id takes effect at the
  // next rotation.
  if (!record) co_return std::nullopt;
  const std::string base = record->activation_url_text();
  const std::string connection_id = record->connection_id_text();
  if (base.empty() || connection_id.empty()) co_return std::nullopt;

  const std::string url = without_trailing_slashes(base) + "/rotate-connection-secret";
  try {
    Json body = Json::object();
    body["connection_id"] = connection_id;
    body["current_secret"] = std::move(current_secret);
    const common::HttpResponse response = co_await post_json_once(
        url, common::json_compact(body), opts.rotation_timeout.value_or(kRotationTimeoutS), opts.extra_ca_file);

    // The status is not looked at: refusals come as JSON with any status.
    const Json data = response.json();
    if (!data.is_object()) {
      // Caught below, so this answer, a body that is no JSON and a failed request all end in the
      // same warning and an empty result.
      throw std::runtime_error("answer is not a JSON object (got " + common::python_type_name(data) + ")");
    }
    const auto rotated = data.find("rotated");
    const auto secret = data.find("connection_secret");
    // The new secret is accepted only when the answer confirms the rotation and carries a
    // non-empty string; otherwise the stored secret stays as it is.
    if (rotated != data.end() && common::json_truthy(*rotated) && secret != data.end() && secret->is_string() &&
        !secret->get_ref<const std::string&>().empty()) {
      std::string new_secret = secret->get<std::string>();
      // A failed write is logged there; the caller still gets the secret the service now expects.
      (void)_persist_connection_secret(instance_id, new_secret);
      co_return new_secret;
    }
    const auto error = data.find("error");
    // Also reached when the rotation is confirmed but the secret is missing or unusable. The log
    // then shows "None" unless the answer has an error member.
    log().warning("rotate-connection-secret отклонён: " +
                  (error == data.end() ? std::string("None") : common::json_to_text(*error)));
    co_return std::nullopt;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // As in fetch_tunnel_list, cancellation is passed on and not taken for a failed rotation.
    if (common::is_cancellation(error)) throw;
    log().warning("rotate-connection-secret error: " + scrubbed(describe(error).second, url));
  }
  // Reached only from the catch, since each path through the try returns or throws.
  co_return std::nullopt;
}

}  // namespace tavix::settings
