// Entry of the information commands. --commands, --version and --install need nothing
// but the program's constants; --list and --status wait for the service control and
// answer with a placeholder line until the file that wires them replaces this one.
#include "cli/commands.hpp"
#include "cli/info_commands.hpp"

namespace tavix::cli {

void run_info_command(CommandContext& ctx, Command command, const std::string&) {
  switch (command) {
    case Command::commands:
      cmd_commands(ctx.out);
      break;
    case Command::version:
      cmd_version(ctx.out);
      break;
    case Command::install:
      cmd_install(ctx.out);
      break;
    default:
      ctx.say(not_built_line(command));
      break;
  }
}

}  // namespace tavix::cli
