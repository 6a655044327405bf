#pragma once
// Relay URL choice for each dial: the operator override, the weighted pick among a
// pool's URLs that have not failed lately, and the process-wide memory of failed URLs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace tavix::tunnel {

// An ordered list of relay URL pool entries ({"url", "kind", "weight"}), never validated.
using Pool = std::vector<common::Json>;

// How long a URL counts as failed after it was marked, in seconds.
inline constexpr int FAIL_TTL_SECONDS = 60;

// The environment variable that pins one relay URL for every pick.
inline constexpr const char* TUNNEL_URL_OVERRIDE_ENV = "MCP_TUNNEL_URL";

// The entry's URL when the entry is usable: a JSON object whose "url" is a non-empty text.
std::optional<std::string> usable_url(const common::Json& entry);

// The entry's "weight" as an integer, NOT raised to 1 (the pool comparison needs the raw
// value). Absent: 1. See tunnel_pool.cpp for the conversion table.
std::int64_t weight_as_int(const common::Json& entry);

// The weight a pick uses: weight_as_int raised to 1 when lower.
std::int64_t pick_weight(const common::Json& entry);

// Memory of relay URLs that failed recently (URL -> wall-clock expiry of its mark) and the
// weighted pick over a pool. One default instance serves the whole process; tests build
// their own with a manual clock and a seeded generator.
class FailureMemory {
 public:
  explicit FailureMemory(common::Clock clock = common::Clock::system(),
                         std::mt19937_64& rng = common::process_rng());

  // Marks `url` failed until now + FAIL_TTL_SECONDS (marking again extends); "" is ignored.
  void mark_failed(std::string_view url);
  // True when the pool has no usable URL or every usable URL is marked.
  bool exhausted(const Pool& pool);
  // MCP_TUNNEL_URL when set and non-empty; else a weighted pick among the unmarked usable
  // entries (among all usable entries when every one is marked); else `fallback_url`.
  std::string pick_url(const Pool& pool, std::string_view fallback_url);
  // Drops every mark whose expiry is at or before the current wall-clock time.
  void _prune_expired();

  // Whether `url` holds a mark (expired or not: no pruning here).
  bool has_mark(std::string_view url) const;
  // Number of marks held (expired ones included until pruned).
  std::size_t mark_count() const { return recently_failed_.size(); }
  // Forgets every mark.
  void clear() { recently_failed_.clear(); }

 private:
  common::Clock clock_;
  std::mt19937_64* rng_;
  std::map<std::string, double, std::less<>> recently_failed_;
};

// The process-wide failure memory (system wall clock, the process generator).
FailureMemory& default_memory();

// The same operations on the process-wide memory. A tunnel client works on that memory
// through its FailureMemory reference (default_memory() unless its deps give another).
void mark_failed(std::string_view url);
bool exhausted(const Pool& pool);
std::string pick_url(const Pool& pool, std::string_view fallback_url);
void _prune_expired();

}  // namespace tavix::tunnel
