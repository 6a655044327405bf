#include "app/instance_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "common/paths.hpp"

namespace tavix::app {

namespace fs = std::filesystem;

namespace {

// A folder opened only to reach an entry in it: no read access to its listing is needed.
#ifdef O_PATH
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

// The records kept in memory by every keeping handler alive.
std::atomic<std::size_t> g_records_kept{0};

// Appends records to a log file that was there already; never makes one, never rotates.
class ExistingFileHandler : public common::Handler {
 public:
  explicit ExistingFileHandler(int fd) : fd_(fd) {}
  ~ExistingFileHandler() override { ::close(fd_); }
  ExistingFileHandler(const ExistingFileHandler&) = delete;
  ExistingFileHandler& operator=(const ExistingFileHandler&) = delete;

  // The file at `path` opened for appending, or nullptr where it is not there or is not a
  // regular file with one name. Neither the file nor its folder is reached through a
  // symbolic link (a link there could lead the lines into any file the account may write),
  // the open never waits (a FIFO or a device with nobody at the other end would hold the
  // start for ever), and O_CREAT is never given, so nothing is made.
  static std::shared_ptr<common::Handler> open_existing(const fs::path& path) {
    const int folder = ::open(path.parent_path().c_str(), kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return nullptr;
    const int fd =
        ::openat(folder, path.filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ::close(folder);
    if (fd < 0) return nullptr;
    struct stat st{};
    // A second name would be another file's: the lines would land in it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return nullptr;
    }
    // A regular file: its writes may wait as any file's do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto handler = std::make_shared<ExistingFileHandler>(fd);
    // An empty file starts with the byte-order mark, as every new log file does.
    if (st.st_size == 0) handler->write("\xEF\xBB\xBF");
    return handler;
  }

  void emit(const common::LogRecord& record) override { write(common::format_standard(record) + "\n"); }

 private:
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a refused start's lines still reach standard output
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_;
};

}  // namespace

// Keeps every record until the log they belong to is settled.
class PendingInstanceLog::Keeper : public common::Handler {
 public:
  ~Keeper() override { g_records_kept -= records_.size(); }
  void emit(const common::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    ++g_records_kept;
  }
  std::vector<common::LogRecord> take() {
    std::lock_guard lock(mutex_);
    g_records_kept -= records_.size();
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<common::LogRecord> records_;
};

std::size_t PendingInstanceLog::records_kept() { return g_records_kept; }

fs::path instance_log_path(const std::string& instance_id) {
  return common::config_dir() / instance_id / "logs" / "client.log";
}

void setup_logging_for_instance(const std::string& instance_id, const std::string& level) {
  setup_logging_for_instance(instance_id, level, kInstanceLogMaxBytes);
}

void setup_logging_for_instance(const std::string& instance_id, const std::string& level, std::uint64_t max_bytes) {
  PendingInstanceLog(instance_id, level, max_bytes).open();
}

PendingInstanceLog::PendingInstanceLog(std::string instance_id, const std::string& level, std::uint64_t max_bytes)
    : instance_id_(std::move(instance_id)), max_bytes_(max_bytes) {
  if (common::logging_configured()) return;
  auto& root = common::root_logger();
  earlier_level_ = root.level();
  root.set_level(common::level_from_name(level));
  keeper_ = std::make_shared<Keeper>();
  root.add_handler(keeper_);
}

PendingInstanceLog::~PendingInstanceLog() {
  if (settled_) return;
  try {
    refused();
  } catch (...) {
    // Going away while an error unwinds: the kept records are lost, nothing is made.
  }
}

void PendingInstanceLog::detach() {
  common::root_logger().remove_handler(keeper_);
  common::root_logger().set_level(earlier_level_);
  keeper_.reset();
}

void PendingInstanceLog::hand_over(const std::vector<std::shared_ptr<common::Handler>>& handlers) {
  auto& root = common::root_logger();
  root.remove_handler(keeper_);
  for (const auto& handler : handlers) root.add_handler(handler);
  const std::vector<common::LogRecord> kept = keeper_->take();
  keeper_.reset();
  for (const auto& handler : handlers) {
    for (const auto& record : kept) handler->emit(record);
  }
}

void PendingInstanceLog::open() {
  settled_ = true;
  const fs::path path = instance_log_path(instance_id_);
  try {
    fs::create_directories(path.parent_path());
  } catch (...) {
    if (keeper_) detach();
    throw;
  }
  if (!keeper_) return;
  // The handler would only complain per record; a log that cannot be written ends the start instead.
  if (std::FILE* probe = std::fopen(path.c_str(), "ab")) {
    std::fclose(probe);
  } else {
    const int err = errno;
    detach();
    throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
  }
  hand_over({common::make_stream_handler(stdout),
             common::make_rotating_file_handler(path, max_bytes_, kInstanceLogBackups, /*bom=*/true,
                                                /*message_only=*/false)});
}

void PendingInstanceLog::refused() {
  settled_ = true;
  if (!keeper_) return;
  std::vector<std::shared_ptr<common::Handler>> handlers = {common::make_stream_handler(stdout)};
  if (auto existing = ExistingFileHandler::open_existing(instance_log_path(instance_id_))) {
    handlers.push_back(std::move(existing));
  }
  hand_over(handlers);
}

}  // namespace tavix::app
