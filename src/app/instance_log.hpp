#pragma once
// The log of an instance in service mode: every record to standard output and to
// CONFIG_DIR/<id>/logs/client.log (UTF-8, a byte-order mark at the start of each new
// file, rotated by size in bytes before the record that would reach the limit).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"

namespace tavix::app {

inline constexpr std::uint64_t kInstanceLogMaxBytes = 10485760;
inline constexpr int kInstanceLogBackups = 5;

// CONFIG_DIR/<id>/logs/client.log, the id unchanged.
std::filesystem::path instance_log_path(const std::string& instance_id);

// Creates the log directory, then, unless logging was set up before in this process,
// gives the root logger the level named by `level` (any case; an unknown name gives
// INFO), the shared line format and the two handlers. A directory that cannot be made
// or a log file that cannot be opened throws.
void setup_logging_for_instance(const std::string& instance_id, const std::string& level = "INFO");
// Same with another rotation size (tests).
void setup_logging_for_instance(const std::string& instance_id, const std::string& level, std::uint64_t max_bytes);

// The instance log of a start that does not hold its instance yet: until it is settled
// the records are kept in memory, so that nothing is made in the instance's folder by a
// start that turns out not to be the instance's. Settled once: open() when the start holds
// the instance, refused() when it does not (or when the object goes unsettled).
class PendingInstanceLog {
 public:
  // Unless logging was set up before in this process, gives the root logger the level
  // named by `level` and a handler that keeps every record.
  explicit PendingInstanceLog(std::string instance_id, const std::string& level = "INFO",
                              std::uint64_t max_bytes = kInstanceLogMaxBytes);
  ~PendingInstanceLog();
  PendingInstanceLog(const PendingInstanceLog&) = delete;
  PendingInstanceLog& operator=(const PendingInstanceLog&) = delete;

  // setup_logging_for_instance: the log directory and file are made, the root logger gets
  // the two handlers, and the kept records go through them first. Where the log cannot be
  // set up it throws, leaving logging as it was before (the kept records dropped).
  void open();
  // The kept records and every later one go to standard output, and to the instance log
  // only where the file is there already as a regular file with one name, reached through
  // no symbolic link (neither the file nor its folder a link) and opened without waiting:
  // neither the file nor its folder is made, and the file is never rotated.
  void refused();

  // How many records the pending logs of this process keep in memory at this moment: none
  // once every one is settled, whatever is logged after.
  static std::size_t records_kept();

 private:
  class Keeper;
  // Takes the keeping handler off the root logger, gives the root its earlier level back.
  void detach();
  // Puts `handlers` on the root logger in the keeping handler's place and passes them the
  // kept records.
  void hand_over(const std::vector<std::shared_ptr<common::Handler>>& handlers);

  std::string instance_id_;
  std::uint64_t max_bytes_;
  std::shared_ptr<Keeper> keeper_;  // set while records are kept
  common::Level earlier_level_ = common::Level::NOTSET;
  bool settled_ = false;
};

}  // namespace tavix::app
