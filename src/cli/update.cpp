// --update: the self-update on the real system (service control, install directory,
// update storage, its CA and the release key as the command context names them).
#include <chrono>
#include <cmath>
#include <type_traits>

#include "cli/commands.hpp"
#include "cli/instance_services.hpp"
#include "cli/self_update.hpp"
#include "service/service_manager.hpp"

namespace tavix::cli {

namespace {

// Hands a pause in seconds to the command line's sleeper, whatever unit it takes.
template <class Sleep>
void pause_for(const Sleep& sleep, double seconds) {
  if constexpr (std::is_invocable_v<const Sleep&, double>) {
    sleep(seconds);
  } else {
    sleep(std::chrono::milliseconds(std::llround(seconds * 1000)));
  }
}

}  // namespace

void run_update_command(CommandContext& ctx) {
  SystemInstanceServices services(ctx.platform);
  UpdateDeps deps(ctx.platform, services, ctx.out);
  deps.sleep = [&ctx](double seconds) { pause_for(ctx.sleep, seconds); };
  deps.monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  deps.install_dir = service::install_dir(ctx.platform);
  deps.binary_path = service::binary_path(ctx.platform);
  deps.url = ctx.update.url;
  deps.public_key = ctx.update.public_key;
  deps.transport.ca_file = ctx.update.ca_file;
  run_update(deps);
}

}  // namespace tavix::cli
