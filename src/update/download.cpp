/*
 * Fetches a large archive over HTTPS into a file that survives failed attempts, and small files
 * into memory, both through libcurl. libcurl drives the work: header and body callbacks fill a
 * per-attempt state, which decides from the status and headers whether to append, rewrite or stop.
 * A callback that refuses data returns 0 and leaves its reason in that state, so the reason is
 * read after the transfer before libcurl's own code. The attempts share the known total, the last
 * percent and one watchdog, and each takes its starting offset from the file's size on disk.
 */
#include "update/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"

namespace tavix::update {

// Doubles per attempt with a ceiling: 2, 4, 8, 16, then 30 for attempt 5, where the power gives
// 32. With six attempts the pauses add up to 60 seconds.
double _update_retry_pause(int attempt) { return std::min(std::pow(2.0, attempt), 30.0); }

namespace fs = std::filesystem;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

CurlHandle make_handle() {
  // A function-local static is initialised once, on the first call, so the global set-up precedes
  // the first curl_easy_init even when threads arrive together.
  static CurlGlobal global;
  CurlHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  return handle;
}

// Ends a transfer that has brought nothing (no connection, no header, no body byte)
// for `limit` seconds: every read has its own time-out, not the whole transfer.
struct Watchdog {
  explicit Watchdog(double seconds) : limit(seconds) {}
  double limit;
  // Starts at construction, so silence before the first byte counts too.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool expired = false;

  void touch() { last = std::chrono::steady_clock::now(); }
  std::string text() const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", limit);
    return std::string("The read operation timed out (") + seconds + " s without data)";
  }
  // libcurl keeps calling this while a transfer is idle, which is how silence gets noticed at all.
  // The abort itself surfaces as a generic callback error; `expired` lets the caller report a
  // time-out instead.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Watchdog*>(self_ptr);
    const std::chrono::duration<double> silent = std::chrono::steady_clock::now() - self->last;
    if (silent.count() < self->limit) return 0;
    self->expired = true;
    return 1;  // aborts the transfer
  }
};

// Settings shared by every request of the update: https only (redirects too), the
// CA bundle, the silence watchdog.
void set_transport(CURL* curl, const UpdateTransport& transport, char* error_buffer, Watchdog* watchdog) {
  // libcurl stores only the pointers to the buffer and the watchdog, so both must outlive every
  // transfer made with the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file.c_str());
  // Switches off the default certificate directory, leaving the CA file given above as the source
  // of authorities.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which matters in a program with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Seconds to milliseconds: the default of 60 becomes 60000.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.read_timeout * 1000));
  // The progress callback is not called unless this option is 0; without it the watchdog would
  // never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Watchdog::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watchdog);
}

// libcurl may leave the buffer untouched on an error, so callers empty it before a transfer;
// otherwise an older message could be shown.
std::string curl_error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Accepts digits alone, with no sign or space. Nineteen digits reach at most 9999999999999999999,
// below the 64-bit limit of about 1.8e19, so the multiplication cannot overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// First byte position of "bytes first-last/total".
std::optional<std::uint64_t> content_range_first(std::string_view value) {
  std::string text = common::strip(value);
  if (lower(text).rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string rest = common::strip(std::string_view(text).substr(6));
  const auto dash = rest.find('-');
  if (dash == std::string::npos) return std::nullopt;
  return parse_decimal(common::strip(std::string_view(rest).substr(0, dash)));
}

std::string megabytes(std::uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buffer;
}

// A missing or unreadable file counts as empty, so the attempt then asks for the whole archive.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// One attempt's view of the answer as it arrives.
struct Attempt {
  std::ostream* out = nullptr;
  const fs::path* dest = nullptr;
  std::uint64_t max_bytes = 0;
  std::optional<std::uint64_t>* total = nullptr;  // kept across attempts
  int* last_pct = nullptr;                        // kept across attempts
  Watchdog* watchdog = nullptr;
  std::uint64_t downloaded = 0;
  bool resumed = false;  // the request carried a Range header
  bool progress_shown = false;  // this attempt drew the progress line
  bool archive_answer = false;  // a 2xx answer whose body goes to the file

  long status = 0;
  std::optional<std::string> content_length;
  std::optional<std::string> content_range;
  FileHandle file;
  std::string failure;      // our own reason to abort the transfer
  bool too_large = false;   // the archive exceeds max_bytes: no further attempt
  bool start_over = false;  // a 206 that does not continue the file

  // Runs at the blank line ending each header block, before any body byte, and chooses how the
  // file is opened. False aborts the transfer, with the reason in `failure`.
  bool headers_done() {
    // No file is opened here, and on_body discards bytes while there is none, so an error page
    // never reaches the archive.
    if (status < 200 || status > 299) return true;  // redirects, interim and error answers
    if (resumed && status == 206) {
      // With 1000 bytes on disk the request asks for "1000-", and only a range starting at 1000
      // may be appended; another start would leave a gap or an overlap.
      const auto first = content_range_first(content_range.value_or(""));
      if (!first || *first != downloaded) {
        failure = "ответ 206 начинается с байта " +
                  (first ? std::to_string(*first) : std::string("?")) + " вместо " +
                  std::to_string(downloaded);
        start_over = true;
        return false;
      }
      const auto parsed = _parse_content_range_total(content_range.value_or(""));
      // A total of "*" does not parse, and the value learned by an earlier attempt then stays.
      if (parsed && *parsed != 0) *total = parsed;
      file.reset(std::fopen(dest->c_str(), "ab"));
    } else {
      // Any other 2xx carries the whole body, even when a range was requested, so counting
      // restarts at zero and "wb" drops the old bytes.
      downloaded = 0;
      const auto length = content_length ? parse_decimal(common::strip(*content_length)) : std::nullopt;
      *total = (length && *length != 0) ? length : std::nullopt;
      file.reset(std::fopen(dest->c_str(), "wb"));
    }
    if (!file) {
      failure = std::string(std::strerror(errno)) + ": " + dest->string();
      return false;
    }
    archive_answer = true;
    if (*total && **total > max_bytes) {
      failure = "размер обновления " + std::to_string(**total) + " байт превышает предел " +
                std::to_string(max_bytes) + " байт";
      too_large = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    const std::size_t n = size * count;
    self->watchdog->touch();
    const std::string_view line(data, n);
    // A new status line opens a new block, after a redirect or an interim answer. Clearing the
    // fields keeps a redirect's Content-Length from being taken for the archive's. The three
    // characters after the first space are the code: "HTTP/1.1 206 Partial Content" gives 206.
    if (line.rfind("HTTP/", 0) == 0) {
      self->status = 0;
      self->content_length.reset();
      self->content_range.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        self->status = static_cast<long>(parse_decimal(line.substr(space + 1, 3)).value_or(0));
      }
      return n;
    }
    // Returning fewer bytes than were received is libcurl's signal to abort.
    if (line == "\r\n" || line == "\n") return self->headers_done() ? n : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = lower(common::strip(line.substr(0, colon)));
    if (name == "content-length") self->content_length = common::strip(line.substr(colon + 1));
    if (name == "content-range") self->content_range = common::strip(line.substr(colon + 1));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    const std::size_t n = size * count;
    self->watchdog->touch();
    if (!self->file) return n;  // not the archive's answer
    // Checked before writing, and `downloaded` includes resumed bytes, so the limit covers the
    // whole file, even when no size was announced. Exactly `max_bytes` still passes.
    if (self->downloaded + n > self->max_bytes) {
      self->failure = "размер обновления превышает предел " + std::to_string(self->max_bytes) + " байт";
      self->too_large = true;
      return 0;
    }
    if (n != 0 && std::fwrite(data, 1, n, self->file.get()) != n) {
      self->failure = std::string(std::strerror(errno)) + ": " + self->dest->string();
      return 0;
    }
    self->downloaded += n;
    *self->last_pct = _print_download_progress(*self->out, self->downloaded, *self->total, *self->last_pct);
    self->progress_shown = true;
    return n;
  }
};

// An attempt's failure, with the HTTP status when an error answer caused it.
struct AttemptError : std::runtime_error {
  // A status of 0 marks failures that no HTTP error answer caused.
  AttemptError(const std::string& text, long status) : std::runtime_error(text), http_status(status) {}
  long http_status;
};

}  // namespace

std::optional<std::uint64_t> _parse_content_range_total(std::string_view content_range) {
  const auto slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_decimal(common::strip(content_range.substr(slash + 1)));
}

int _print_download_progress(std::ostream& out, std::uint64_t downloaded,
                             std::optional<std::uint64_t> total, int last_pct) {
  if (total && *total > 0) {
    // Truncating keeps 100% for a complete file: 999 of 1000 bytes is 99.9 and shows as 99. The
    // line is redrawn only when the whole percent changes.
    const int pct = static_cast<int>(std::trunc(static_cast<double>(downloaded) * 100.0 /
                                                static_cast<double>(*total)));
    if (pct != last_pct) {
      char percent[16];
      std::snprintf(percent, sizeof percent, "%3d", pct);
      out << "\r    Загрузка: " << percent << "%  (" << megabytes(downloaded) << " / "
          << megabytes(*total) << " МБ)" << std::flush;
    }
    return pct;
  }
  // Without a total there is no percent to compare, so each call redraws and the remembered
  // percent stays as it was.
  out << "\r    Загрузка: " << megabytes(downloaded) << " МБ" << std::flush;
  return last_pct;
}

std::uint64_t _download_update(const std::string& url, const fs::path& dest, std::ostream& out,
                               const UpdateSleeper& sleep, const UpdateTransport& transport) {
  CurlHandle handle = make_handle();
  CURL* curl = handle.get();
  char error_buffer[CURL_ERROR_SIZE];
  Watchdog watchdog(transport.read_timeout);
  set_transport(curl, transport, error_buffer, &watchdog);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Turns HTTP answers of 400 and above into CURLE_HTTP_RETURNED_ERROR, which the checks after the
  // transfer rely on.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kUpdateChunk));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::on_body);

  std::optional<std::uint64_t> total;
  // Matches no real percent, so 0% is drawn too.
  int last_pct = -1;
  std::string last_err;

  for (int attempt = 1; attempt <= kUpdateMaxAttempts; ++attempt) {
    Attempt state;
    state.out = &out;
    state.dest = &dest;
    state.max_bytes = transport.max_bytes;
    state.total = &total;
    state.last_pct = &last_pct;
    state.watchdog = &watchdog;
    // The pause between attempts would otherwise count as silence and end the new attempt at once.
    watchdog.touch();
    watchdog.expired = false;
    state.downloaded = file_size_or_zero(dest);
    state.resumed = state.downloaded > 0;
    if (attempt > 1) {
      // A whole line after an empty one: the progress line below starts afresh.
      out << "\n    повтор " << attempt << "/" << kUpdateMaxAttempts << "...\n" << std::flush;
    }
    // libcurl sends this as "Range: bytes=<downloaded>-".
    const std::string range = std::to_string(state.downloaded) + "-";
    // The handle is reused, so a null value is needed to clear the range set by a previous
    // attempt.
    curl_easy_setopt(curl, CURLOPT_RANGE, state.resumed ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    error_buffer[0] = '\0';

    try {
      const CURLcode code = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // FileCloser ignores the result of fclose, so this explicit flush is what reveals a failed
      // buffered write. Closing comes next, before the file is truncated or measured below.
      const bool flushed = !state.file || std::fflush(state.file.get()) == 0;
      state.file.reset();
      if (state.too_large) {
        // No further attempt: close the progress line before the caller's failure line.
        if (state.progress_shown) out << "\n" << std::flush;
        throw std::runtime_error(state.failure);
      }
      // An emptied file has size 0, so the next attempt sends no Range header.
      if (state.start_over) {
        // Whatever the file holds cannot be trusted to line up: fetch it whole next time.
        std::FILE* truncate = std::fopen(dest.c_str(), "wb");
        if (truncate) std::fclose(truncate);
      }
      if (!state.failure.empty()) throw AttemptError(state.failure, 0);
      if (watchdog.expired) throw AttemptError(watchdog.text(), 0);
      // `total` may come from an earlier attempt, so it is compared only when this answer really
      // carried the archive. With 600 of 1000 bytes received the attempt fails, the 600 stay on
      // disk and the next one resumes there.
      const bool short_of_total = state.archive_answer && total && *total != 0 && state.downloaded < *total;
      if (short_of_total) {
        // The answer ended before its announced size, whatever the transfer called it.
        throw AttemptError("неполная загрузка: " + std::to_string(state.downloaded) + " / " +
                               std::to_string(*total) + " байт",
                           0);
      }
      if (code != CURLE_OK) {
        throw AttemptError(curl_error_text(code, error_buffer),
                           code == CURLE_HTTP_RETURNED_ERROR ? status : 0);
      }
      if (!flushed) throw AttemptError(std::string(std::strerror(errno)) + ": " + dest.string(), 0);
      // Covers statuses that libcurl does not count as errors, such as a 3xx it did not follow.
      if (status < 200 || status > 299) {
        throw AttemptError("The requested URL returned status " + std::to_string(status), status);
      }
      out << "\n" << std::flush;
      return (total && *total != 0) ? *total : state.downloaded;
    } catch (const AttemptError& error) {
      const std::uint64_t have = file_size_or_zero(dest);
      // A 416 says the range starts at or past the end of the remote file. With bytes on disk this
      // is taken as a finished download: a file of 1000 bytes asking for "1000-" returns 1000.
      if (error.http_status == 416 && have > 0) {
        out << "\n" << std::flush;
        return have;
      }
      last_err = error.what();
      out << "\n    ✗ Загрузка прервана: " << last_err << "\n" << std::flush;
      // No pause after the final attempt, since nothing follows it.
      if (attempt < kUpdateMaxAttempts) sleep(_update_retry_pause(attempt));
    }
  }
  throw std::runtime_error("Не удалось загрузить обновление после " +
                           std::to_string(kUpdateMaxAttempts) + " попыток: " + last_err);
}

std::uint64_t _download_update(const std::string& url, const fs::path& dest, std::ostream& out,
                               const UpdateSleeper& sleep) {
  return _download_update(url, dest, out, sleep, UpdateTransport{});
}

namespace {
struct SmallBody {
  std::string* body;
  std::size_t limit;
  Watchdog* watchdog;
  bool over = false;
};

std::size_t on_small_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<SmallBody*>(self_ptr);
  const std::size_t n = size * count;
  self->watchdog->touch();
  // Tested before appending, so the body never grows past `limit`; a body of exactly `limit` bytes
  // is accepted.
  if (self->body->size() + n > self->limit) {
    self->over = true;
    return 0;
  }
  self->body->append(data, n);
  return n;
}
}  // namespace

// Makes a single attempt and does not turn HTTP errors into exceptions: a 404 comes back as
// `status` with its body, so callers must look at the status before using the text.
SmallFetch fetch_small_file(const std::string& url, std::size_t limit, const UpdateTransport& transport) {
  CurlHandle handle = make_handle();
  CURL* curl = handle.get();
  char error_buffer[CURL_ERROR_SIZE];
  Watchdog watchdog(transport.read_timeout);
  set_transport(curl, transport, error_buffer, &watchdog);
  error_buffer[0] = '\0';
  SmallFetch result;
  SmallBody sink{&result.body, limit, &watchdog};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_small_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  // Comes before the code check because the refusal in on_small_body would otherwise be reported
  // as a plain write error.
  if (sink.over) throw std::runtime_error("ответ длиннее " + std::to_string(limit) + " байт: " + url);
  if (watchdog.expired) throw std::runtime_error(watchdog.text());
  if (code != CURLE_OK) throw std::runtime_error(curl_error_text(code, error_buffer));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace tavix::update
