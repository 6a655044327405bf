#pragma once
// The operator's instance commands: the new-instance wizard (--activate), the
// reconfiguration wizard (--reconfigure ID), the 1C connection test (--test ID) and
// the removal of an instance (--deactivate ID). Each talks to the operator through the
// console it is given; unexpected failures (the end of input, a port that is no number,
// a record that cannot be written) are thrown to the caller.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tavix::cli {

class ConsoleInput;
class InstanceAdmin;
class InstanceServices;

// The operator's console and the instances a command works on.
struct Console {
  ConsoleInput& input;
  std::ostream& out;
  InstanceAdmin& instances;
};

void cmd_activate(Console& console);
void cmd_reconfigure(Console& console, const std::string& instance_id);
void cmd_test(Console& console, const std::string& instance_id);
void cmd_deactivate(Console& console, const std::string& instance_id);

// The lowest admin port from 8088 up that no stored instance's record holds as an
// integer admin_port.
std::int64_t _next_admin_port(InstanceServices& instances);

// A port answer as a decimal integer (sign and "_" between digits allowed, as Python's
// int() reads it); throws std::invalid_argument for anything else.
std::int64_t parse_port_answer(std::string_view answer);

}  // namespace tavix::cli

namespace tavix::cli {

// "  ✗ Недопустимый ID экземпляра: <id>"
std::string instance_id_refused_line(std::string_view instance_id);

// A record member as text: `fallback` when absent, "" for null, a string as it is,
// anything else as its JSON text.
std::string record_text(const common::Json& record, const char* key, std::string_view fallback);

}  // namespace tavix::cli
