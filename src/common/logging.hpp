#pragma once
// Named loggers with Python-logging semantics: levels, handlers, propagation to the
// root, "%(asctime)s - %(name)s - %(levelname)s - %(message)s", and, when nothing
// has been configured, WARNING and above to standard error as the bare message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::common {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(Level level);
// DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL, NOTSET (any case); anything else gives INFO.
Level level_from_name(std::string_view name);

struct LogRecord {
  std::string logger;
  Level level;
  std::string message;
  std::int64_t unix_ms;  // wall clock, milliseconds
};

// "2026-12-16 22:19:41,123 - name - INFO - message" (local time).
std::string format_standard(const LogRecord& record);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void emit(const LogRecord& record) = 0;
  Level level = Level::NOTSET;
};

// Writes formatted lines to a FILE* (stdout, stderr), flushing after each record.
std::shared_ptr<Handler> make_stream_handler(std::FILE* stream, bool message_only = false);

// Size-rotating file like Python's RotatingFileHandler: path, path.1 ... path.N.
// Rotates before a record that would make the file reach max_bytes; writes a UTF-8
// byte-order mark at the start of every new (empty) file when `bom` is set.
std::shared_ptr<Handler> make_rotating_file_handler(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes, int backup_count,
                                                    bool bom, bool message_only);

// Collects records in memory; for tests and diagnostics.
class MemoryHandler : public Handler {
 public:
  void emit(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // Messages (in order) of records at `level` or above from `logger` ("" = any).
  std::vector<std::string> messages(std::string_view logger = "", Level level = Level::NOTSET) const;
  bool contains(std::string_view substring) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  Level effective_level() const;
  bool is_enabled_for(Level level) const;
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  bool has_handlers() const { return !handlers_.empty(); }
  void set_propagate(bool propagate) { propagate_ = propagate; }

  void log(Level level, std::string_view message);
  void debug(std::string_view m) { log(Level::DEBUG, m); }
  void info(std::string_view m) { log(Level::INFO, m); }
  void warning(std::string_view m) { log(Level::WARNING, m); }
  void error(std::string_view m) { log(Level::ERROR, m); }
  void critical(std::string_view m) { log(Level::CRITICAL, m); }

 private:
  friend Logger& get_logger(const std::string& name);
  friend void reset_logging();
  std::string name_;
  Level level_ = Level::NOTSET;
  bool propagate_ = true;
  Logger* parent_ = nullptr;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that name, created on first use; "" is the root (level WARNING).
// Loggers live for the whole process, like Python's.
Logger& get_logger(const std::string& name);
Logger& root_logger();

// Whether the root logger has any handler (Python's "logging configured").
bool logging_configured();

// Removes every handler of every logger and restores default levels; tests use it.
void reset_logging();

// Installs a MemoryHandler on the root at DEBUG and removes it again on destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  MemoryHandler& handler() { return *handler_; }
  std::vector<std::string> messages(std::string_view logger = "", Level level = Level::NOTSET) const {
    return handler_->messages(logger, level);
  }
  bool contains(std::string_view s) const { return handler_->contains(s); }

 private:
  std::shared_ptr<MemoryHandler> handler_;
  Level saved_root_level_;
};

// Cuts an id for log lines: the first 8 characters followed by "..." (whole id when shorter).
std::string short_id(std::string_view id);

}  // namespace tavix::common
