#pragma once
// Hash-chained audit log of the requests forwarded to 1C: one JSON line per request in
// <config dir>/<instance id>/audit.log, rotated by size, the chain running on across
// restarts and across rotated files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"

namespace tavix::tunnel {

// Previous chain hash of the first record of every chain.
inline constexpr std::string_view AUDIT_GENESIS = "0000000000000000000000000000000000000000000000000000000000000000";
// The audit file is rotated before a line that would make it reach this many bytes.
inline constexpr std::uint64_t AUDIT_MAX_BYTES = 10485760;
// Backups audit.log.1 (newest) to audit.log.5 (oldest).
inline constexpr int AUDIT_BACKUP_COUNT = 5;

// Appends whole lines to one file and rotates it by size as Python's RotatingFileHandler
// does (path.1 newest ... path.N oldest), telling the caller how much got written.
class AuditFileWriter : public common::Handler {
 public:
  // Opens `path` for appending, creating it empty; throws std::system_error when it cannot.
  AuditFileWriter(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
  ~AuditFileWriter() override;
  AuditFileWriter(const AuditFileWriter&) = delete;
  AuditFileWriter& operator=(const AuditFileWriter&) = delete;

  // Appends `text` and a line end, rotating first when due. False (and a report on the
  // standard error stream) when the line did not reach the file completely.
  bool write_line(std::string_view text);
  // Appends `lines` (whole lines, each ending with a line end) in as few writes as rotation
  // allows: one, unless a line is due to start a new file. Returns how many leading bytes of
  // `lines` reached the file; whatever follows a failure is dropped (and reported).
  std::size_t write_lines(std::string_view lines);
  // Records given to the audit channel: their message as one line.
  void emit(const common::LogRecord& record) override { write_line(record.message); }

 private:
  bool open_file();
  bool rotate();
  bool learn_size();
  bool append(std::string_view bytes, std::size_t& written);
  void report(const std::string& what, int err) const;

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
  bool readable_ = false;  // whether fd_ can be read back (to look at the file's last byte)
  // What fstat told after opening or after a failed write; our own complete writes keep
  // size_ up to date without asking the file again.
  bool size_known_ = false;
  bool regular_ = false;  // devices and pipes are never rotated or read back
  std::uint64_t size_ = 0;
  // Whether the file may end inside a line (it was just opened, or a write broke off):
  // then its last byte is looked at before the next line.
  bool check_last_byte_ = true;
};

// What a test may change; the program uses the defaults.
struct AuditLogOptions {
  common::Clock clock = common::Clock::system();       // "ts" of the records (wall clock)
  std::uint64_t max_bytes = AUDIT_MAX_BYTES;           // rotation size
  std::optional<std::filesystem::path> log_path;       // another file instead of <instance dir>/audit.log
  // Runs a function once the current turn of the event loop is over. Given one, the records
  // made in one turn are written together; without one, each record is written at once.
  std::function<void(std::function<void()>)> defer;
};

// One instance's audit chain: writes one record per forwarded request, takes the chain over
// from the existing file at construction and reports the chain's state to the relay.
class AuditLog {
 public:
  // Creates the instance directory and opens audit.log (errors reach the caller), then
  // recovers the chain from the file's last record.
  explicit AuditLog(const std::string& instance_id = "default", AuditLogOptions options = {});
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Makes one record and writes it, at once or (with `defer`) together with the other records
  // of this turn. The sequence number and the chain hash advance only when the line was
  // written; a failed write is reported on standard error and otherwise dropped.
  void log(const common::Json& tool, const std::optional<std::string>& user_id, const common::Json& args,
           bool success, std::int64_t latency_ms, const std::optional<std::string>& error = std::nullopt);
  // The same with the arguments' hash (audit_args_hash) taken beforehand, so that the
  // arguments need not be kept until the request has ended.
  void log_hashed(const common::Json& tool, const std::optional<std::string>& user_id, std::string args_hash,
                  bool success, std::int64_t latency_ms, const std::optional<std::string>& error = std::nullopt);

  // Chain hash of the last record (the genesis value when there is none), once the records
  // waiting for the end of the turn were written.
  const std::string& latest_hash() {
    flush();
    return _chain_hash;
  }
  // Sequence number of the last record (0 when there is none), likewise.
  std::int64_t entry_count() {
    flush();
    return _seq;
  }
  // True once after a start that took the chain over from an existing file or failed to.
  bool chain_reset();
  // Writes the records still waiting for the end of the turn.
  void flush();

  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  void _recover_chain();
  // The record time "YYYY-MM-DDTHH:MM:SSZ" in quotes, made once per second.
  const std::string& quoted_timestamp(double wall_seconds);

  std::filesystem::path log_path_;
  std::shared_ptr<AuditFileWriter> _handler;
  common::Logger* _audit_logger = nullptr;
  std::int64_t _seq = 0;             // last written record
  std::string _chain_hash;           // chain hash of the last written record
  bool _chain_reset = false;
  common::Clock clock_;
  std::function<void(std::function<void()>)> defer_;
  double timestamp_second_ = -1;
  std::string timestamp_text_;
  // Records made but not yet written: their lines, where each line ends, and the chain
  // state after the last of them (which the next record chains on).
  std::string pending_lines_;
  std::vector<std::size_t> pending_ends_;
  std::vector<std::string> pending_hashes_;
  bool flush_scheduled_ = false;
  // Expires with this object, so that a deferred flush that runs later does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The canonical JSON of `args` hashed: lowercase hex SHA-256 of its UTF-8 bytes.
std::string audit_args_hash(const common::Json& args);

}  // namespace tavix::tunnel
