// Entry of the instance commands: --activate, --reconfigure ID, --test ID, --deactivate ID.

#include <iostream>

#include "cli/commands.hpp"
#include "cli/console_input.hpp"
#include "cli/instance_admin.hpp"
#include "cli/wizards.hpp"

namespace tavix::cli {

void run_operator_command(CommandContext& ctx, Command command, const std::string& instance_id) {
  // Secrets go unechoed only when the answers come from the terminal itself.
  const int terminal = &ctx.in == &std::cin ? ConsoleInput::standard_input_terminal() : -1;
  ConsoleInput input(ctx.in, ctx.out, terminal);
  std::unique_ptr<InstanceAdmin> instances = system_instance_admin(ctx.platform);
  Console console{input, ctx.out, *instances};
  switch (command) {
    case Command::activate:
      cmd_activate(console);
      break;
    case Command::reconfigure:
      cmd_reconfigure(console, instance_id);
      break;
    case Command::test:
      cmd_test(console, instance_id);
      break;
    case Command::deactivate:
      cmd_deactivate(console, instance_id);
      break;
    default:
      ctx.say(not_built_line(command));
  }
}

}  // namespace tavix::cli
