/*
 * Turns log calls into timestamped records and passes them to the handlers of the calling logger
 * and, while propagation is on, of its parent. Loggers live in one registry; the registry, the
 * handler lists and each emission share one process-wide lock. Handlers format records themselves
 * and write to a stream, a rotating file or memory. A record passes two filters on the way: the
 * calling logger's effective level, then each handler's own level.
 */
#include "common/logging.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/utf8.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

// One lock for the registry and for every emission: records from different threads
// (tests, benchmarks) never interleave inside a line.
std::recursive_mutex& log_mutex() {
  // Recursive because get_logger, while holding it, calls itself to fetch the root; a plain mutex
  // would deadlock there. It also lets a handler log from inside emit.
  static std::recursive_mutex m;
  return m;
}

std::map<std::string, std::unique_ptr<Logger>>& registry() {
  // Built on first use, so a logger requested during static initialisation finds the map ready.
  // Entries are never erased here: callers keep references to the loggers, and parent_ points at
  // one.
  static std::map<std::string, std::unique_ptr<Logger>> r;
  return r;
}

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_line(const LogRecord& record, bool message_only) {
  return message_only ? record.message : format_standard(record);
}

class StreamHandler : public Handler {
 public:
  StreamHandler(std::FILE* stream, bool message_only) : stream_(stream), message_only_(message_only) {}
  void emit(const LogRecord& record) override {
    std::string line = format_line(record, message_only_);
    // The newline joins the text before the write, so that record and line end go out in a single
    // fwrite.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
  bool message_only_;
};

class RotatingFileHandler : public Handler {
 public:
  RotatingFileHandler(fs::path path, std::uint64_t max_bytes, int backups, bool bom, bool message_only)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups), bom_(bom), message_only_(message_only) {
    open();
  }
  ~RotatingFileHandler() override {
    if (file_) std::fclose(file_);
  }

  void emit(const LogRecord& record) override {
    std::string line = format_line(record, message_only_);
    line += '\n';
    // A failed open leaves file_ null, so every later record tries again and logging resumes once
    // the path can be opened.
    if (!file_) open();
    if (!file_) {
      std::fprintf(stderr, "--- Logging error: cannot open %s ---\n", path_.string().c_str());
      return;
    }
    if (max_bytes_ > 0) {
      // The position of a stream opened for append need not be the end before the first write, so
      // it is moved there to make ftell give the file size.
      std::fseek(file_, 0, SEEK_END);
      long pos = std::ftell(file_);
      // With max_bytes_ 100 and 80 bytes in the file, a 20-byte line (newline counted) rotates
      // first, while a 19-byte line is still appended. A file at position 0 is not rotated, as
      // there would be nothing to move away.
      if (pos > 0 && static_cast<std::uint64_t>(pos) + line.size() >= max_bytes_) rotate();
      // rotate() reopens the file and may fail, leaving file_ null, which must not reach fwrite.
      if (!file_) return;
    }
    // The flush belongs to the check: buffered data may only meet a full disk when it is pushed
    // out.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      std::fprintf(stderr, "--- Logging error: cannot write %s ---\n", path_.string().c_str());
    }
  }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) return;
    std::fseek(file_, 0, SEEK_END);
    // Only an empty file gets the mark; reopening a log that already has content must not put one
    // in its middle.
    if (bom_ && std::ftell(file_) == 0) {
      std::fwrite("\xEF\xBB\xBF", 1, 3, file_);
      std::fflush(file_);
    }
  }

  void rotate() {
    std::fclose(file_);
    // Cleared at once, so that neither emit nor the destructor touches the closed stream if
    // something below throws.
    file_ = nullptr;
    std::error_code ec;
    if (backups_ > 0) {
      // Goes from the oldest down so no backup is overwritten before it has moved: with backups_
      // 3, .2 becomes .3 (the old .3 is dropped), then .1 becomes .2, and the current file becomes
      // .1 after the loop.
      for (int i = backups_ - 1; i >= 1; --i) {
        fs::path src = path_.string() + "." + std::to_string(i);
        fs::path dst = path_.string() + "." + std::to_string(i + 1);
        if (fs::exists(src, ec)) {
          fs::remove(dst, ec);
          fs::rename(src, dst, ec);
        }
      }
      fs::path first = path_.string() + ".1";
      fs::remove(first, ec);
      fs::rename(path_, first, ec);
      // Each filesystem call resets ec, so this reports the final rename alone.
      if (ec) std::fprintf(stderr, "--- Logging error: cannot rotate %s ---\n", path_.string().c_str());
    } else {
      // Without backups the old content is discarded, and open() then finds an empty file and
      // writes the mark again if bom_ is set.
      fs::resize_file(path_, 0, ec);
    }
    open();
  }

  fs::path path_;
  std::uint64_t max_bytes_;
  int backups_;
  bool bom_;
  bool message_only_;
  std::FILE* file_ = nullptr;
};

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached only by a value cast to Level that matches no enumerator.
  return "NOTSET";
}

Level level_from_name(std::string_view name) {
  std::string upper(name);
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DEBUG") return Level::DEBUG;
  if (upper == "INFO") return Level::INFO;
  if (upper == "WARNING" || upper == "WARN") return Level::WARNING;
  if (upper == "ERROR") return Level::ERROR;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::CRITICAL;
  if (upper == "NOTSET") return Level::NOTSET;
  return Level::INFO;
}

std::string format_standard(const LogRecord& record) {
  std::time_t secs = static_cast<std::time_t>(record.unix_ms / 1000);
  std::tm tm{};
  // Fills a local struct, unlike localtime, whose shared buffer another thread could overwrite.
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  // Padded to three digits: unix_ms 1700000000007 gives 1700000000 seconds and ",007".
  std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(record.unix_ms % 1000));
  std::string out = stamp;
  out += ms;
  out += " - ";
  out += record.logger;
  out += " - ";
  out += level_name(record.level);
  out += " - ";
  out += record.message;
  return out;
}

std::shared_ptr<Handler> make_stream_handler(std::FILE* stream, bool message_only) {
  return std::make_shared<StreamHandler>(stream, message_only);
}

std::shared_ptr<Handler> make_rotating_file_handler(const fs::path& path, std::uint64_t max_bytes,
                                                    int backup_count, bool bom, bool message_only) {
  return std::make_shared<RotatingFileHandler>(path, max_bytes, backup_count, bom, message_only);
}

void MemoryHandler::emit(const LogRecord& record) {
  // Readers do not take the logging lock, so the records need a mutex of their own against
  // emissions from other threads.
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryHandler::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemoryHandler::messages(std::string_view logger, Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if ((logger.empty() || r.logger == logger) && r.level >= level) out.push_back(r.message);
  }
  return out;
}

bool MemoryHandler::contains(std::string_view substring) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const LogRecord& r) { return r.message.find(substring) != std::string::npos; });
}

void MemoryHandler::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

Level Logger::effective_level() const {
  // The nearest level that is set wins: a NOTSET logger under a WARNING root drops INFO. The walk
  // ignores propagate_, which affects handlers only.
  for (const Logger* l = this; l; l = l->parent_) {
    if (l->level_ != Level::NOTSET) return l->level_;
  }
  return Level::NOTSET;
}

bool Logger::is_enabled_for(Level level) const { return level >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(log_mutex());
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(log_mutex());
  // Compares by pointer and removes every occurrence; a handler that was not added changes
  // nothing.
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

void Logger::log(Level level, std::string_view message) {
  if (!is_enabled_for(level)) return;
  LogRecord record{name_, level, std::string(message), now_unix_ms()};
  std::lock_guard lock(log_mutex());
  bool found = false;
  // Ancestors contribute their handlers only; their own levels are not checked again.
  for (Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr) {
    for (const auto& h : l->handlers_) {
      // Set before the handler's level test, so a record that a handler filters out does not fall
      // through to standard error.
      found = true;
      if (level >= h->level) h->emit(record);
    }
  }
  // Nothing configured: WARNING and above still reach standard error, as the bare message.
  if (!found && level >= Level::WARNING) {
    std::string line = record.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

Logger& root_logger() { return get_logger(""); }

Logger& get_logger(const std::string& name) {
  std::lock_guard lock(log_mutex());
  auto& reg = registry();
  auto it = reg.find(name);
  if (it != reg.end()) return *it->second;
  auto logger = std::make_unique<Logger>(name);
  if (name.empty()) {
    logger->level_ = Level::WARNING;
  } else {
    // The parent of every named logger is the root itself: "a.b" does not inherit from "a".
    logger->parent_ = &get_logger("");
  }
  return *reg.emplace(name, std::move(logger)).first->second;
}

bool logging_configured() { return root_logger().has_handlers(); }

void reset_logging() {
  std::lock_guard lock(log_mutex());
  // Resets the loggers in place rather than clearing the map, which would leave callers'
  // references dangling.
  for (auto& [name, logger] : registry()) {
    logger->handlers_.clear();
    logger->level_ = name.empty() ? Level::WARNING : Level::NOTSET;
    logger->propagate_ = true;
  }
}

LogCapture::LogCapture() : handler_(std::make_shared<MemoryHandler>()) {
  saved_root_level_ = root_logger().level();
  // Loggers with a level of their own still filter by it; only those left at NOTSET now pass
  // DEBUG.
  root_logger().set_level(Level::DEBUG);
  root_logger().add_handler(handler_);
}

LogCapture::~LogCapture() {
  root_logger().remove_handler(handler_);
  // Overlapping captures must end in reverse order of creation, or the root is left with the level
  // of the wrong one.
  root_logger().set_level(saved_root_level_);
}

std::string short_id(std::string_view id) { return utf8_prefix(id, 8) + "..."; }

}  // namespace tavix::common
