/*
 * Turns the process arguments into one command and its outcome into an exit status. The run
 * overloads set up the signal, console and streams, pack them into a CommandContext and hand it to
 * dispatch, which parses, checks the ID and calls one command group. Entries report failure by
 * exception, so a normal return means status 0; the tunnel mode alone returns its own status.
 */
#include "cli/cli.hpp"

#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>
#include <utility>

#include "app/run_instance.hpp"
#include "app/tunnel_mode.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "cli/wizards.hpp"
#include "common/async.hpp"
#include "common/event_loop.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"

namespace tavix::cli {

void run_instance_command(CommandContext& ctx, const std::string& instance_id) {
  // A stop request cancels the start-up, which stops the tunnel in order and returns;
  // nothing is logged for it here. Windows has no such signals: Ctrl+C ends the process there.
  if (ctx.platform.is_windows()) {
    common::run_until_complete(app::cmd_run_instance(instance_id, ctx.platform));
  } else {
    common::run_until_stopped(app::cmd_run_instance(instance_id, ctx.platform), {});
  }
}

namespace {

void run_command(CommandContext& ctx, const CommandChoice& choice) {
  // A new Command needs a case here: with no default, an unlisted one would do nothing and
  // dispatch would still return 0.
  switch (choice.command) {
    case Command::tunnel:
      // Not reached from dispatch, which returns app::run() for this command before calling here.
      break;
    case Command::instance:
      run_instance_command(ctx, choice.id);
      break;
    case Command::activate:
    case Command::deactivate:
    case Command::reconfigure:
    case Command::test:
      run_operator_command(ctx, choice.command, choice.id);
      break;
    case Command::list:
    case Command::status:
    case Command::commands:
    case Command::version:
    case Command::install:
      run_info_command(ctx, choice.command, choice.id);
      break;
    case Command::start:
    case Command::stop:
    case Command::restart:
    case Command::stop_all:
    case Command::start_all:
    case Command::restart_all:
      run_service_command(ctx, choice.command, choice.id);
      break;
    case Command::update:
      run_update_command(ctx);
      break;
  }
}

}  // namespace

void CommandContext::say(std::string_view line) const {
  out << line << '\n';
  out.flush();
}

int dispatch(const std::vector<std::string>& args, CommandContext& ctx) {
  const ParseResult parsed = parse_command_line(args);
  if (parsed.kind == ParseResult::Kind::help) {
    ctx.out << help_text();
    ctx.out.flush();
    return 0;
  }
  if (parsed.kind == ParseResult::Kind::usage_error) {
    ctx.err << usage_error_text(parsed.error);
    ctx.err.flush();
    return 2;
  }
  const CommandChoice choice = choose_command(parsed.options);
  try {
    if (choice.command == Command::tunnel) return app::run();
    // An empty ID belongs to a command given as a flag, so it skips the check.
    if (!choice.id.empty() && !common::is_valid_instance_id(choice.id)) {
      // Refused before anything is read or written under that name.
      ctx.say(instance_id_refused_line(choice.id));
      // With the same refused ID, --instance ends with 1 so that its service sees a failed start,
      // while --status ends with 0, as commands do after printing a failure line.
      return choice.command == Command::instance ? 1 : 0;
    }
    run_command(ctx, choice);
    return 0;
  } catch (const app::SystemExit& e) {
    ctx.out.flush();
    return e.status;
  } catch (...) {
    // Flushed before the error is written, so that the command's earlier lines come out ahead of
    // it.
    ctx.out.flush();
    ctx.err << "Ошибка: " << common::exception_text(std::current_exception()) << '\n';
    ctx.err.flush();
    return 1;
  }
}

int run(int argc, char** argv, common::Platform& platform) {
  // The omitted update argument takes its default from the header, the build's own update
  // settings.
  return run(argc, argv, platform, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

int run(int argc, char** argv, common::Platform& platform, std::function<void(std::chrono::milliseconds)> sleep,
        UpdateSource update) {
  // A vanished reader of standard output must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  platform.set_console_utf8();
  std::vector<std::string> args;
  // Starts at 1 because dispatch expects the arguments without the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandContext ctx{platform, std::cin, std::cout, std::cerr, std::move(sleep), std::move(update)};
  return dispatch(args, ctx);
}

int main(int argc, char** argv) { return run(argc, argv, common::real_platform()); }

}  // namespace tavix::cli
