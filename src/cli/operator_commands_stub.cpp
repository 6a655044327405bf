// Placeholder entry of the wizards, the removal and the connection test until they are
// built; the file that builds them defines run_operator_command instead of this one.
#include "cli/commands.hpp"

namespace tavix::cli {

void run_operator_command(CommandContext& ctx, Command command, const std::string&) {
  ctx.say(not_built_line(command));
}

}  // namespace tavix::cli
