#pragma once
// The commands of the command line and what every one of them is handed.
//
// The dispatch (cli.cpp) parses the options and calls the entry of one command group
// with the chosen command and its ID ("" for a flag). Contract of an entry: it runs the
// command to its end and returns normally (exit status 0), also after printing a
// failure line. A different exit status is asked for by throwing app::SystemExit;
// any other exception that escapes is an unexpected failure: the dispatch prints
// "Ошибка: <what()>" on standard error and ends with status 1. The dispatch has already
// refused an ID that would change what a path means, so entries get safe ids only.
// An asynchronous command runs its coroutine on an event loop of its own.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "cli/options.hpp"

namespace tavix::common {
class Platform;
}

namespace tavix::cli {

// Where --update fetches the release archive and what it trusts: the build settings. Only
// a test program names others (an update storage stand-in with its own CA and key).
struct UpdateSource {
  std::string url = build::kUpdateUrl;
  std::string public_key = build::kUpdatePublicKey;  // base64 of the raw Ed25519 key
  std::string ca_file = build::kCaBundle;
};

// What a command works with; nothing else is global.
struct CommandContext {
  common::Platform& platform;
  std::istream& in;   // the operator's answers
  std::ostream& out;  // console lines: flush after every line (say() does)
  std::ostream& err;
  std::function<void(std::chrono::milliseconds)> sleep;  // pauses between service steps
  UpdateSource update{};

  // Writes one line and a line break to `out` and flushes.
  void say(std::string_view line = {}) const;
};

// --instance ID: the service-mode start (app/run_instance, run on a loop of its own).
void run_instance_command(CommandContext& ctx, const std::string& instance_id);

// --activate, --reconfigure ID, --test ID, --deactivate ID; any other command does nothing here.
void run_operator_command(CommandContext& ctx, Command command, const std::string& instance_id);

// --list, --status ID, --commands, --version, --install.
void run_info_command(CommandContext& ctx, Command command, const std::string& instance_id);

// --start ID, --stop ID, --restart ID, --stop-all, --start-all, --restart-all.
void run_service_command(CommandContext& ctx, Command command, const std::string& instance_id);

// --update.
void run_update_command(CommandContext& ctx);

}  // namespace tavix::cli
