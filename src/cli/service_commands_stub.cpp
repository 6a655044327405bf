// Placeholder entry of the service commands until they are wired to the service
// control; the file that wires them defines run_service_command instead of this one.
#include "cli/commands.hpp"

namespace tavix::cli {

void run_service_command(CommandContext& ctx, Command command, const std::string&) {
  ctx.say(not_built_line(command));
}

}  // namespace tavix::cli
