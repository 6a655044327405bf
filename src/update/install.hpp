#pragma once
// The install of an update: the archive downloaded into a private temporary directory,
// its size, detached signature and CRCs checked, then extracted over the install
// directory; a stop signal removes the partial download, and during the extraction waits
// until what was written is undone.

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "common/directory_lock.hpp"
#include "update/download.hpp"

namespace tavix::update {

// What the install works with.
struct InstallRequest {
  explicit InstallRequest(std::ostream& out_) : out(out_) {}

  std::ostream& out;  // the progress lines
  UpdateSleeper sleep;
  std::filesystem::path install_dir;
  std::string url = kUpdateUrl;
  std::string public_key = build::kUpdatePublicKey;
  UpdateTransport transport;
  bool windows = false;  // the Windows road of the extraction
  // Called at each named step (tests): "downloaded", "checked", the extraction's "write
  // <member>" and "move <member>" (true there stops it as Ctrl+C does), "extracted" and
  // "removing download". Empty: never.
  std::function<bool(std::string_view step)> at_step;
};

// A failed install whose extraction could not put every replaced file back: `notes()`
// are the lines that must follow the failure line (each such file with where its old copy
// is, then that the install directory mixes versions).
class InstallFailure : public std::runtime_error {
 public:
  InstallFailure(const std::string& what, std::vector<std::string> notes)
      : std::runtime_error(what), notes_(std::move(notes)) {}
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<std::string> notes_;
};

// Takes the lock of one update of `install_dir`, held while the result lives: a lock on the
// directory itself, so nothing is left behind. Throws std::runtime_error with "каталог
// установки уже обновляется другим процессом" while another update holds it, or with the
// system's text when the directory cannot be locked.
common::DirectoryLock lock_install_dir(const std::filesystem::path& install_dir);

// Downloads, checks and extracts the archive, with the install directory's lock held by the
// caller (lock_install_dir), telling each step on `request.out`; throws
// with the text of the first failure (the install directory is then as it was, except for
// the files an InstallFailure names). Removes first the downloads that killed runs left
// in the temporary area. A stop signal (SIGINT, SIGHUP, SIGTERM) ends the process by that
// signal with the download removed; during the extraction it waits until the install
// directory holds one whole version.
void download_and_install(const InstallRequest& request);

}  // namespace tavix::update
