#pragma once
// The command line of tavix-mcp: the option table, a parser that behaves like the
// standard argparse parser of a mutually exclusive group (same help screen, usage
// and error lines), and the choice of the one command to run.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::cli {

// What a start of the executable runs.
enum class Command {
  tunnel,  // no option (or an ID option given an empty text)
  instance,
  activate,
  deactivate,
  reconfigure,
  list,
  start,
  stop,
  restart,
  stop_all,
  start_all,
  restart_all,
  update,
  status,
  test,
  install,
  version,
  commands,
};

// One option of the group, in help order.
struct OptionSpec {
  const char* name;  // "--instance"
  bool takes_id;     // an ID option takes exactly one argument, a flag none
  const char* help;
  Command command;
};

inline constexpr std::size_t kOptionCount = 17;
const std::array<OptionSpec, kOptionCount>& option_table();

// One option as given: a flag or an ID option that appeared, with the ID text.
struct OptionValue {
  bool given = false;
  std::string id;
};

// The parsed command line: one entry per row of option_table(), same order.
struct ParsedOptions {
  std::array<OptionValue, kOptionCount> values;
  const OptionValue& operator[](Command command) const;
};

struct ParseResult {
  enum class Kind { options, help, usage_error };
  Kind kind = Kind::options;
  ParsedOptions options;
  std::string error;  // the reason of a usage error ("argument --stop: not allowed with argument --start")
};

// Parses the arguments (without the program name). Never throws for bad input.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The usage lines ("usage: tavix-mcp [-h]\n                 [--instance ID | ...]\n").
std::string usage_text();
// The whole help screen.
std::string help_text();
// What a usage error writes to standard error: the usage and "tavix-mcp: error: <reason>".
std::string usage_error_text(std::string_view reason);

// The command to run and its ID: the first option that counts as given (a flag that
// appeared, an ID option with a non-empty text) in dispatch order; Command::tunnel when none does.
struct CommandChoice {
  Command command = Command::tunnel;
  std::string id;
};
CommandChoice choose_command(const ParsedOptions& options);

}  // namespace tavix::cli
