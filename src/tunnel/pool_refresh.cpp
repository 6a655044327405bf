// Dial-failure memory, the decision to ask the control service for a fresh relay
// URL pool, and the one place a new pool is applied and stored.
#include <algorithm>
#include <cstdio>
#include <random>
#include <tuple>

#include "common/logging.hpp"
#include "settings/activation.hpp"
#include "settings/control_service.hpp"
#include "settings/encrypted_config.hpp"
#include "settings/pool_cache.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {

using common::Awaitable;
using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

constexpr std::size_t kMaxRememberedUrls = 5;

// Sort key of a pool entry: (url, kind, weight as an integer, not raised to 1).
// Values that are not texts compare by their JSON text.
using PoolKey = std::tuple<std::string, std::string, std::int64_t>;

// The contains check must come before the lookup, because operator[] on a const object requires
// the key to exist. A missing member and an entry that is not an object both give "", and the
// number 5 gives the same text as the string "5".
std::string member_text(const Json& entry, const char* name) {
  if (!entry.is_object() || !entry.contains(name)) return "";
  const Json& v = entry[name];
  return v.is_string() ? v.get<std::string>() : common::json_one_line(v);
}

// Sorts keys built from the entries, so the pool keeps its own order. Duplicates stay in, so a
// repeated entry makes two pools differ.
std::vector<PoolKey> sorted_keys(const Pool& pool) {
  std::vector<PoolKey> keys;
  keys.reserve(pool.size());
  for (const auto& entry : pool) {
    keys.emplace_back(member_text(entry, "url"), member_text(entry, "kind"), weight_as_int(entry));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string whole_seconds(double seconds) {
  char buf[32];
  // Rounds to the nearest whole number: a pause of 107.6 is logged as "108".
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return buf;
}

}  // namespace

// Every failure raises the count, but an empty or already listed URL leaves the list alone. The
// list drops its oldest entry first: failures of a, b, c, d, e, f leave b to f.
void TunnelClient::_record_dial_failure(const std::string& url) {
  ++_consecutive_dial_failures;
  if (!url.empty() && std::find(_last_failed_urls.begin(), _last_failed_urls.end(), url) == _last_failed_urls.end()) {
    _last_failed_urls.push_back(url);
    if (_last_failed_urls.size() > kMaxRememberedUrls) _last_failed_urls.erase(_last_failed_urls.begin());
  }
}

void TunnelClient::_record_dial_success() {
  _consecutive_dial_failures = 0;
  _last_failed_urls.clear();
  _consecutive_empty_tunnel_lists = 0;
  // The refresh pause outlasts a successful open, so that a connection that opens
  // and fails again does not bypass it.
}

// Repeated failures of a single URL never pass, since two distinct URLs are needed as well as two
// failures in a row.
bool TunnelClient::_should_call_tunnel_list() {
  if (_activation_url.empty()) return false;
  if (_consecutive_dial_failures < 2) return false;
  if (_last_failed_urls.size() < 2) return false;  // the list holds distinct URLs
  if (deps_.clock.monotonic() < _next_tunnel_list_allowed_at) return false;
  if (pool_.empty()) return false;
  return failures_.exhausted(pool_);
}

Awaitable<void> TunnelClient::_refresh_pool_via_tunnel_list() {
  // A copy held by this coroutine, so failures recorded while the request is suspended do not
  // alter it.
  auto failed = _last_failed_urls;
  logger().info("Pool исчерпан (" + std::to_string(failed.size()) +
                " distinct URLs failed). Запрос /tunnel-list к Activation...");
  std::optional<Json> answer;
  try {
    answer = co_await deps_.control.fetch_tunnel_list(_activation_url, failed);
  } catch (const settings::TunnelListUnauthorized&) {
    _next_tunnel_list_allowed_at = deps_.clock.monotonic() + 3600;
    logger().error("/tunnel-list unauthorized; пауза 1ч");
    co_return;
  } catch (const settings::TunnelListRateLimited& e) {
    // The wait is at least 30 seconds: a retry_after_s of 5 gives 30, while 120 stays 120.
    _next_tunnel_list_allowed_at =
        deps_.clock.monotonic() + static_cast<double>(std::max<std::int64_t>(e.retry_after_s, 30));
    logger().warning("/tunnel-list rate-limited; retry in " + std::to_string(e.retry_after_s) + "s");
    co_return;
  }
  // This path sets no pause and keeps the failure memory.
  if (!answer) {
    logger().warning("/tunnel-list call failed; using cached pool");
    co_return;
  }
  // Refers into answer, which lives until the coroutine ends, so the size can still be logged
  // after the pool is applied. A missing member reads as null, which counts as empty below.
  const Json& new_pool = (*answer)["tunnel_pool"];
  if (new_pool.empty()) {
    ++_consecutive_empty_tunnel_lists;
    // Empty answers 1 to 20 pause for 72 to 108 seconds, later ones for 240 to 360. A successful
    // dial or a non-empty list restarts the count.
    const double base = _consecutive_empty_tunnel_lists <= 20 ? 90.0 : 300.0;
    const double pause = base * std::uniform_real_distribution<double>(0.8, 1.2)(rng_);
    _next_tunnel_list_allowed_at = deps_.clock.monotonic() + pause;
    logger().warning("/tunnel-list returned empty (attempt " + std::to_string(_consecutive_empty_tunnel_lists) +
                     "); next call in " + whole_seconds(pause) + "s");
    co_return;
  }
  // The result is ignored: even an unchanged pool clears the failure memory, so two distinct URLs
  // must fail again before the next call.
  _apply_pool_refresh(new_pool);
  _consecutive_dial_failures = 0;
  _last_failed_urls.clear();
  _consecutive_empty_tunnel_lists = 0;
  _next_tunnel_list_allowed_at = 0.0;
  logger().info("Pool обновлён через /tunnel-list (" + std::to_string(new_pool.size()) + " туннелей)");
}

// Returns true only when the pool changed and the stored record was updated. False can therefore
// also mean that pool_ was replaced but not stored there.
bool TunnelClient::_apply_pool_refresh(const std::optional<Json>& new_pool) {
  if (!new_pool) return false;
  Pool replacement;
  if (new_pool->is_array()) {
    replacement.assign(new_pool->begin(), new_pool->end());
  } else if (!new_pool->is_null()) {
    // Thrown before pool_ is touched; null passes as an empty pool.
    throw std::invalid_argument("tunnel_pool is not a list");
  }
  // Order is ignored, as is any difference outside url, kind and weight; in such cases the old
  // pool stays.
  if (sorted_keys(replacement) == sorted_keys(pool_)) return false;
  // Replaced before anything is saved, so the new pool is in use even when both saves fail.
  pool_ = std::move(replacement);

  const std::string& instance_id = config.instance_id;
  const Json pool_json(pool_);
  // Has its own try block, so a failed cache write does not stop the record update below.
  try {
    settings::save_tunnel_pool_cache(instance_id, pool_json);
  } catch (const std::exception& e) {
    logger().warning(std::string("Не удалось обновить tunnel_pool_cache: ") + e.what());
  }
  try {
    switch (settings::update_stored_record_member(instance_id, "tunnel_pool", pool_json)) {
      case settings::StoredRecordUpdate::stored_encrypted:
        logger().info("Pool обновлён (" + std::to_string(pool_.size()) + " туннелей), сохранён в encrypted config");
        return true;
      case settings::StoredRecordUpdate::stored_plain:
        logger().info("Pool обновлён (" + std::to_string(pool_.size()) + " туннелей), сохранён в config");
        return true;
      case settings::StoredRecordUpdate::no_record:
        return false;
    }
  } catch (const std::exception& e) {
    logger().error(std::string("Не удалось сохранить обновлённый pool: ") + e.what());
  }
  return false;
}

}  // namespace tavix::tunnel
