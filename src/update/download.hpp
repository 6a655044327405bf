#pragma once
// Resumable download of the update archive over HTTPS (libcurl): attempts with
// pauses, Range requests that continue the partial file, one progress line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "build_config.hpp"

namespace tavix::update {

// Where the update archive is fetched from (a build setting), and the download's limits.
inline constexpr const char* kUpdateUrl = build::kUpdateUrl;
inline constexpr long kUpdateReadTimeout = 60;  // seconds: connect, and silence while reading
inline constexpr int kUpdateMaxAttempts = 6;
inline constexpr std::size_t kUpdateChunk = 262144;
// Largest archive (and largest unpacked content) the update accepts.
inline constexpr std::uint64_t kUpdateMaxBytes = std::uint64_t{1} << 30;

// The pause in seconds after failed attempt `attempt` (1, 2, ...) of a download: 2, 4, 8, ...
// up to 30.
double _update_retry_pause(int attempt);

// Blocks for the given number of seconds (tests pass one that only records the pause).
using UpdateSleeper = std::function<void(double seconds)>;

// Transport settings of the update's HTTPS requests.
struct UpdateTransport {
  std::string ca_file = build::kCaBundle;  // trusted authorities of the update storage
  double read_timeout = kUpdateReadTimeout;  // seconds of silence that end an attempt
  std::uint64_t max_bytes = kUpdateMaxBytes;
};

// Fetches `url` into `dest`, continuing a partial file with a Range request, up to
// kUpdateMaxAttempts attempts with pauses through `sleep`. Returns the announced
// total, else the bytes written (the file's size after a 416 on a resumed request).
// Throws std::runtime_error with the final error after the last failed attempt, or
// at once when the archive is larger than `max_bytes`. Redirects are followed to
// https only; a 206 that does not continue the file makes the next attempt start over.
std::uint64_t _download_update(const std::string& url, const std::filesystem::path& dest,
                               std::ostream& out, const UpdateSleeper& sleep,
                               const UpdateTransport& transport);
std::uint64_t _download_update(const std::string& url, const std::filesystem::path& dest,
                               std::ostream& out, const UpdateSleeper& sleep);

// Total size from a Content-Range value "bytes first-last/total"; nullopt when not given.
std::optional<std::uint64_t> _parse_content_range_total(std::string_view content_range);

// Redraws the progress line; returns the percent last shown.
int _print_download_progress(std::ostream& out, std::uint64_t downloaded,
                             std::optional<std::uint64_t> total, int last_pct);

// One plain GET of a small file (at most `limit` bytes) with the same transport rules.
struct SmallFetch {
  long status = 0;
  std::string body;
};
// Throws std::runtime_error on a transport failure or a body over `limit`.
SmallFetch fetch_small_file(const std::string& url, std::size_t limit, const UpdateTransport& transport);

}  // namespace tavix::update
