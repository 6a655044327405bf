#include "tunnel/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace tavix::tunnel {

namespace fs = std::filesystem;

namespace {

// str(OSError) as Python writes it: "[Errno 2] No such file or directory: '/path'".
std::string os_error_text(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

// ---------------------------------------------------------------- file writer helpers

// Writes all of `bytes`; `done` counts what got out, also when a write fails.
bool write_all(int fd, std::string_view bytes, int& err, std::size_t& done) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------- recovery helpers

// The last line of `text` that is not empty after stripping; lines end at LF, CR LF or CR.
std::optional<std::string_view> last_nonblank_line(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = text.size();
      next = end;
    } else {
      next = end + 1;
      if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    }
    const std::string_view raw = text.substr(start, end - start);
    const std::string stripped = common::strip(raw);
    // strip() only removes at the ends: the stripped line is a piece of `raw`.
    const std::string_view line = raw.substr(raw.find(stripped), stripped.size());
    if (!line.empty()) last = line;
    start = next;
  }
  return last;
}

class RecoveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file, or nothing for a device, pipe or directory (which never holds records).
std::optional<std::string> read_regular_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && !fs::is_regular_file(status)) return std::nullopt;
  try {
    return common::read_file(path);
  } catch (const std::system_error& e) {
    throw RecoveryError(os_error_text(e.code().value(), path));
  }
}

}  // namespace

// ---------------------------------------------------------------- AuditFileWriter

AuditFileWriter::AuditFileWriter(fs::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!open_file()) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), os_error_text(err, path_));
  }
}

AuditFileWriter::~AuditFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool AuditFileWriter::open_file() {
  // Read access as well, to look at the last byte before appending; a file that may only
  // be written is still used.
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  readable_ = fd_ >= 0;
  if (fd_ < 0 && (errno == EACCES || errno == EPERM)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  size_known_ = false;
  check_last_byte_ = true;
  return fd_ >= 0;
}

void AuditFileWriter::report(const std::string& what, int err) const {
  std::string line = "--- Audit log error: " + what + ": " + os_error_text(err, path_) + " ---\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool AuditFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  std::error_code ec;
  auto fail = [&](const char* what) {
    report(what, ec.value());
    return false;
  };
  // As Python's handler: any failure abandons the rotation and the line; the file stays
  // closed, so the next line reopens it and tries the rotation again.
  if (backup_count_ > 0) {
    for (int i = backup_count_ - 1; i >= 1; --i) {
      fs::path src = numbered(i), dst = numbered(i + 1);
      if (!fs::exists(src, ec)) continue;
      if (fs::exists(dst, ec) && !fs::remove(dst, ec)) return fail("cannot rotate");
      fs::rename(src, dst, ec);
      if (ec) return fail("cannot rotate");
    }
    fs::path first = numbered(1);
    if (fs::exists(first, ec) && !fs::remove(first, ec)) return fail("cannot rotate");
    fs::rename(path_, first, ec);
    if (ec) return fail("cannot rotate");
  }
  if (!open_file()) {
    ec = std::error_code(errno, std::generic_category());
    return fail("cannot open");
  }
  return true;
}

bool AuditFileWriter::learn_size() {
  if (size_known_) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  size_known_ = true;
  return true;
}

bool AuditFileWriter::write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_lines(line) == line.size();
}

std::size_t AuditFileWriter::write_lines(std::string_view lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    if (fd_ < 0 && !open_file()) {
      report("cannot open", errno);
      return written;
    }
    if (!learn_size()) {
      report("cannot write", errno);
      return written;
    }
    // The whole lines that fit before the next rotation: a line that would make the file
    // reach the size starts a new file, unless the file is empty.
    const std::string_view rest = lines.substr(written);
    std::size_t take = 0;
    while (take < rest.size()) {
      std::size_t end = rest.find('\n', take);
      end = end == std::string_view::npos ? rest.size() : end + 1;
      if (regular_ && max_bytes_ > 0 && size_ + take > 0 && size_ + end >= max_bytes_) break;
      take = end;
    }
    if (take == 0) {
      if (!rotate()) return written;
      continue;
    }
    std::string_view out = rest.substr(0, take);
    // A line left without its end (an interrupted write) is closed first, so that these
    // records start on a line of their own.
    std::string closed;
    std::size_t prefix = 0;
    if (check_last_byte_ && regular_ && size_ > 0 && readable_) {
      char last = '\n';
      if (::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n') {
        closed.reserve(out.size() + 1);
        closed += '\n';
        closed += out;
        out = closed;
        prefix = 1;
      }
    }
    int err = 0;
    std::size_t done = 0;
    const bool complete = write_all(fd_, out, err, done);
    written += done > prefix ? done - prefix : 0;
    if (!complete) {
      size_known_ = false;
      check_last_byte_ = true;
      report("cannot write", err);
      return written;
    }
    size_ += out.size();
    check_last_byte_ = false;
  }
  return written;
}

// ---------------------------------------------------------------- AuditLog

std::string audit_args_hash(const common::Json& args) { return common::sha256_hex(common::json_canonical(args)); }

AuditLog::AuditLog(const std::string& instance_id, AuditLogOptions options)
    : clock_(std::move(options.clock)), defer_(std::move(options.defer)) {
  // The configuration directory is read from the environment here, not the process's fixed one.
  if (options.log_path) {
    log_path_ = *options.log_path;
  } else {
    fs::path instance_dir = common::resolve_config_dir() / instance_id;  // the id unchanged
    fs::create_directories(instance_dir);
    log_path_ = instance_dir / "audit.log";
  }
  _handler = std::make_shared<AuditFileWriter>(log_path_, options.max_bytes, AUDIT_BACKUP_COUNT);

  // The audit channel: its only output is the audit file, nothing reaches other log outputs.
  _audit_logger = &common::get_logger("audit." + instance_id);
  _audit_logger->set_level(common::Level::INFO);
  _audit_logger->add_handler(_handler);
  _audit_logger->set_propagate(false);

  _seq = 0;
  _chain_hash = std::string(AUDIT_GENESIS);
  _chain_reset = false;
  _recover_chain();
}

AuditLog::~AuditLog() {
  flush();
  // Detach the file from the channel so that a later AuditLog of the same instance is its only output.
  if (_audit_logger) _audit_logger->remove_handler(_handler);
}

void AuditLog::_recover_chain() {
  auto& log = common::get_logger("tunnel_client");
  std::error_code ec;
  if (!fs::exists(log_path_, ec)) return;
  try {
    auto data = read_regular_file(log_path_);
    if (!data) return;
    if (auto problem = common::utf8_decode_problem(*data)) throw RecoveryError(*problem);
    auto line = last_nonblank_line(*data);
    if (!line) return;

    common::Json record;
    try {
      // A byte-order mark is refused, as Python's json.loads refuses one in text.
      record = common::parse_json(*line, /*refuse_bom=*/true);
    } catch (const std::exception& e) {
      throw RecoveryError(e.what());
    }
    if (!record.is_object()) throw RecoveryError("last audit record is not a JSON object");

    std::int64_t seq = 0;
    if (auto it = record.find("seq"); it != record.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        seq = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        seq = static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        throw RecoveryError("seq of the last audit record is not an integer: " + common::json_one_line(*it));
      }
    }
    std::string chain_hash(AUDIT_GENESIS);
    if (auto it = record.find("chain_hash"); it != record.end()) {
      if (!it->is_string()) {
        throw RecoveryError("chain_hash of the last audit record is not a string: " + common::json_one_line(*it));
      }
      chain_hash = it->get<std::string>();
    }

    _seq = seq;
    _chain_hash = std::move(chain_hash);
    _chain_reset = true;
    log.info("Audit chain recovered: seq=" + std::to_string(_seq) + ", hash=" + common::utf8_prefix(_chain_hash, 16) +
             "...");
  } catch (const std::exception& e) {
    _seq = 0;
    _chain_hash = std::string(AUDIT_GENESIS);
    _chain_reset = true;
    log.warning(std::string("Audit chain recovery failed: ") + e.what());
  }
}

void AuditLog::log(const common::Json& tool, const std::optional<std::string>& user_id, const common::Json& args,
                   bool success, std::int64_t latency_ms, const std::optional<std::string>& error) {
  log_hashed(tool, user_id, audit_args_hash(args), success, latency_ms, error);
}

const std::string& AuditLog::quoted_timestamp(double wall_seconds) {
  const double second = std::floor(wall_seconds);
  if (second != timestamp_second_) {
    timestamp_second_ = second;
    timestamp_text_ = "\"" + common::utc_timestamp(second) + "\"";
  }
  return timestamp_text_;
}

void AuditLog::log_hashed(const common::Json& tool, const std::optional<std::string>& user_id,
                          std::string args_hash, bool success, std::int64_t latency_ms,
                          const std::optional<std::string>& error) {
  // A record chains on the last one made, which may still wait to be written.
  const std::int64_t seq = _seq + 1 + static_cast<std::int64_t>(pending_ends_.size());
  const std::string& previous_hash = pending_hashes_.empty() ? _chain_hash : pending_hashes_.back();
  // Each member's value is written once: the record's canonical form (keys sorted) feeds the
  // chain, its line keeps the members in record order and ends with the chain hash.
  const std::string& ts = quoted_timestamp(clock_.wall());
  const std::string seq_text = std::to_string(seq);
  const std::string user = user_id ? common::json_quoted(*user_id) : std::string("null");
  const std::string hash = common::json_quoted(args_hash);
  const char* const ok = success ? "true" : "false";
  const std::string latency = std::to_string(latency_ms);
  const std::string failure = error ? common::json_quoted(*error) : std::string("null");

  std::string canonical;
  canonical.reserve(256);
  canonical.append("{\"args_hash\": ").append(hash);
  canonical.append(", \"error\": ").append(failure);
  canonical.append(", \"latency_ms\": ").append(latency);
  canonical.append(", \"seq\": ").append(seq_text);
  canonical.append(", \"success\": ").append(ok);
  canonical.append(", \"tool\": ").append(common::json_canonical(tool));
  canonical.append(", \"ts\": ").append(ts);
  canonical.append(", \"user_id\": ").append(user).append("}");
  // The chain input: the previous chain hash immediately followed by the record's canonical JSON.
  std::string chain_hash = common::sha256_hex(previous_hash, canonical);

  std::string& line = pending_lines_;
  line.append("{\"ts\": ").append(ts);
  line.append(", \"seq\": ").append(seq_text);
  line.append(", \"tool\": ").append(common::json_one_line(tool));
  line.append(", \"user_id\": ").append(user);
  line.append(", \"args_hash\": ").append(hash);
  line.append(", \"success\": ").append(ok);
  line.append(", \"latency_ms\": ").append(latency);
  line.append(", \"error\": ").append(failure);
  line.append(", \"chain_hash\": \"").append(chain_hash).append("\"}\n");
  pending_ends_.push_back(pending_lines_.size());
  pending_hashes_.push_back(std::move(chain_hash));
  if (!defer_) {
    flush();
  } else if (!flush_scheduled_) {
    // One deferred write at a time: records written earlier by another flush (before the
    // answers leave) do not start a second one while this one is still on its way.
    flush_scheduled_ = true;
    defer_([this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.lock()) return;
      flush_scheduled_ = false;
      flush();
    });
  }
}

void AuditLog::flush() {
  if (pending_ends_.empty()) return;
  // Written straight through the channel's file writer: the chain advances over the
  // records whose lines are in the file, so a dropped line leaves no gap in the numbering
  // or the chain (the records after it are dropped too and the next ones chain on).
  const std::size_t written = _handler->write_lines(pending_lines_);
  std::size_t complete = 0;
  while (complete < pending_ends_.size() && pending_ends_[complete] <= written) ++complete;
  if (complete > 0) {
    _seq += static_cast<std::int64_t>(complete);
    _chain_hash = std::move(pending_hashes_[complete - 1]);
  }
  pending_lines_.clear();
  pending_ends_.clear();
  pending_hashes_.clear();
}

bool AuditLog::chain_reset() {
  bool value = _chain_reset;
  _chain_reset = false;
  return value;
}

}  // namespace tavix::tunnel
