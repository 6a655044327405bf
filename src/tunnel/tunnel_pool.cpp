#include "tunnel/tunnel_pool.hpp"

#include <cmath>
#include <limits>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace tavix::tunnel {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::optional<std::string> usable_url(const common::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& url = it->get_ref<const std::string&>();
  if (url.empty()) return std::nullopt;
  return url;
}

// Conversion of "weight" to an integer:
//   absent (or the entry is not an object)      -> 1
//   integer                                      -> unchanged (clamped to 64 bits)
//   fractional number                            -> truncated toward zero (2.9 -> 2, 0.5 -> 0, -1.7 -> -1)
//   true / false                                 -> 1 / 0
//   text "  -12 " (blanks, optional sign, digits) -> that number
// Values with no integer reading (null, an object, an array, a text that is not a whole
// number such as "3.0" or "abc", a non-finite number) count as 1: a malformed weight
// leaves the entry in play with the default weight instead of dropping it or failing
// the pick.
std::int64_t weight_as_int(const common::Json& entry) {
  if (!entry.is_object()) return 1;
  auto it = entry.find("weight");
  if (it == entry.end()) return 1;
  const common::Json& w = *it;
  switch (w.type()) {
    case common::Json::value_t::number_integer:
      return w.get<std::int64_t>();
    case common::Json::value_t::number_unsigned: {
      auto u = w.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case common::Json::value_t::number_float: {
      double d = w.get<double>();
      if (!std::isfinite(d)) return 1;
      d = std::trunc(d);
      // 2^63 as a double; anything at or beyond either end is clamped.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case common::Json::value_t::boolean:
      return w.get<bool>() ? 1 : 0;
    case common::Json::value_t::string:
      return common::parse_decimal(w.get_ref<const std::string&>()).value_or(1);
    case common::Json::value_t::binary: {
      if (!common::is_big_integer(w)) return 1;
      const auto& digits = w.get_binary();  // beyond 64 bits: clamped like any integer
      return !digits.empty() && digits.front() == '-' ? kMin : kMax;
    }
    default:
      return 1;
  }
}

std::int64_t pick_weight(const common::Json& entry) {
  std::int64_t w = weight_as_int(entry);
  return w < 1 ? 1 : w;
}

FailureMemory::FailureMemory(common::Clock clock, std::mt19937_64& rng) : clock_(std::move(clock)), rng_(&rng) {}

void FailureMemory::mark_failed(std::string_view url) {
  if (url.empty()) return;
  double expiry = clock_.wall() + FAIL_TTL_SECONDS;
  auto it = recently_failed_.find(url);
  if (it != recently_failed_.end()) {
    it->second = expiry;
  } else {
    recently_failed_.emplace(std::string(url), expiry);
  }
}

void FailureMemory::_prune_expired() {
  double now = clock_.wall();
  std::erase_if(recently_failed_, [now](const auto& mark) { return mark.second <= now; });
}

bool FailureMemory::has_mark(std::string_view url) const { return recently_failed_.find(url) != recently_failed_.end(); }

bool FailureMemory::exhausted(const Pool& pool) {
  _prune_expired();
  // True also when the pool holds no usable URL at all.
  for (const auto& entry : pool) {
    auto url = usable_url(entry);
    if (url && !has_mark(*url)) return false;
  }
  return true;
}

std::string FailureMemory::pick_url(const Pool& pool, std::string_view fallback_url) {
  // Read anew on every call: the operator may export it into the running service's environment.
  if (auto pinned = common::get_env(TUNNEL_URL_OVERRIDE_ENV); pinned && !pinned->empty()) return *pinned;

  _prune_expired();
  struct Candidate {
    std::string url;
    std::int64_t weight;
  };
  std::vector<Candidate> fresh, all;
  for (const auto& entry : pool) {
    auto url = usable_url(entry);
    if (!url) continue;
    Candidate c{*url, pick_weight(entry)};
    if (!has_mark(c.url)) fresh.push_back(c);
    all.push_back(std::move(c));
  }
  // Every usable URL failed lately: try them all again rather than nothing.
  const std::vector<Candidate>& candidates = fresh.empty() ? all : fresh;
  if (candidates.empty()) return std::string(fallback_url);

  // Running sums in candidate order; the first sum greater than a uniform draw from
  // [0, total) wins, so each candidate's chance is its weight over the total.
  std::vector<double> sums;
  sums.reserve(candidates.size());
  double total = 0;
  for (const auto& c : candidates) {
    total += static_cast<double>(c.weight);
    sums.push_back(total);
  }
  double draw = std::uniform_real_distribution<double>(0.0, total)(*rng_);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (sums[i] > draw) return candidates[i].url;
  }
  // Only reachable when rounding puts the draw at the total itself.
  return candidates.back().url;
}

FailureMemory& default_memory() {
  static FailureMemory memory;
  return memory;
}

void mark_failed(std::string_view url) { default_memory().mark_failed(url); }
bool exhausted(const Pool& pool) { return default_memory().exhausted(pool); }
std::string pick_url(const Pool& pool, std::string_view fallback_url) {
  return default_memory().pick_url(pool, fallback_url);
}
void _prune_expired() { default_memory()._prune_expired(); }

}  // namespace tavix::tunnel
