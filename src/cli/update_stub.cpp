// Placeholder entry of the self-update until it is built; the file that builds it
// defines run_update_command instead of this one.
#include "cli/commands.hpp"

namespace tavix::cli {

void run_update_command(CommandContext& ctx) { ctx.say(not_built_line(Command::update)); }

}  // namespace tavix::cli
