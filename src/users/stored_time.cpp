/*
 * Converts between Unix seconds and local wall-clock text; only the writing side consults the time
 * zone, while reading moves one cursor through the text and accepts it only when the cursor ends
 * exactly at its end.
 */
#include "users/stored_time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavix::users {

std::string local_iso_time(double unix_seconds) {
  // Rounding before the split lets a fraction carry into the seconds: 1.9999997 becomes 2000000
  // microseconds, so 2 seconds without a fraction.
  auto micros_total = static_cast<long long>(std::llround(unix_seconds * 1e6));
  long long secs = micros_total / 1'000'000;
  long long micros = micros_total % 1'000'000;
  // Division truncates toward zero, so -0.25 gives 0 seconds and -250000 microseconds; this turns
  // it into -1 and 750000.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out;
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // The cursor moves only on success, but a failed call may leave a partial number in value.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<LocalTime> parse_local_iso_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, s = 0;
  long micros = 0;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) || !expect(text, pos, '-') ||
      !digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi)) return std::nullopt;
    if (pos < text.size()) {
      if (!expect(text, pos, ':') || !digits(text, pos, 2, s)) return std::nullopt;
      if (pos < text.size()) {
        if (!expect(text, pos, '.')) return std::nullopt;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
          micros = micros * 10 + (text[pos] - '0');
          ++pos;
        }
        std::size_t count = pos - start;
        if (count == 0 || pos != text.size()) return std::nullopt;
        // Missing digits are trailing zeros: ".5" reads as 5 with count 1, and five
        // multiplications make it 500000.
        for (std::size_t i = count; i < 6; ++i) micros *= 10;
      }
    }
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Only upper bounds need a check, as digits cannot produce a negative number; ok() refuses dates
  // such as 2025-02-29.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return LocalTime{local_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + microseconds{micros}};
}

}  // namespace tavix::users
