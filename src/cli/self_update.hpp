#pragma once
// The --update command: stop the instance services, fetch and verify the release
// archive and write it over the install directory (update/install), start the services again.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/instance_services.hpp"
#include "update/download.hpp"
#include "common/platform.hpp"

namespace tavix::cli {

// What the update needs of the rest of the program, passed in so tests can put
// stand-ins in place.
struct UpdateDeps {
  UpdateDeps(common::Platform& platform_, InstanceServices& services_, std::ostream& out_)
      : platform(platform_), services(services_), out(out_) {}

  common::Platform& platform;
  InstanceServices& services;  // the instance list and the service control
  std::ostream& out;
  update::UpdateSleeper sleep;
  std::function<double()> monotonic;  // seconds; the wait for stopped services reads it
  std::filesystem::path install_dir;
  std::filesystem::path binary_path;
  std::string url = update::kUpdateUrl;
  std::string public_key = build::kUpdatePublicKey;
  update::UpdateTransport transport;
  // Called at each named step of the install (update::InstallRequest::at_step; tests).
  std::function<bool(std::string_view step)> at_step;
};

// Runs the whole update, telling every step on `deps.out`; never throws for a failed
// update (the failure is printed and the stopped services are started again). While
// another update of the same install directory runs, it prints one failure line and
// touches nothing.
void run_update(const UpdateDeps& deps);

}  // namespace tavix::cli
