/*
 * Answers the instance command with its not-built line, ignoring the ID.
 */
#include "cli/commands.hpp"

namespace tavix::cli {

void run_instance_command(CommandContext& ctx, const std::string&) { ctx.say(not_built_line(Command::instance)); }

}  // namespace tavix::cli
