#pragma once
// The install of an update: the archive downloaded into a private temporary directory,
// its size, detached signature and CRCs checked, then extracted over the install
// directory; Ctrl+C removes the partial download, and during the extraction waits until
// what was written is undone.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "build_config.hpp"
#include "update/download.hpp"

namespace tavix::update {

// What the install works with.
struct InstallRequest {
  explicit InstallRequest(std::ostream& out_) : out(out_) {}

  std::ostream& out;  // the progress lines
  UpdateSleeper sleep;
  std::filesystem::path install_dir;
  std::string url = _UPDATE_URL;
  std::string public_key = build::kUpdatePublicKey;
  UpdateTransport transport;
  bool windows = false;  // the Windows road of the extraction
  // Asked during the extraction; true stops it as Ctrl+C does (empty: never).
  std::function<bool()> interrupted;
};

// Downloads, checks and extracts the archive, telling each step on `request.out`; throws
// with the text of the first failure (the install directory is then as it was).
void download_and_install(const InstallRequest& request);

}  // namespace tavix::update
