#pragma once
// Where the program keeps its files, and the rules that turn ids into file names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::common {

// Value of an environment variable; nullopt when unset (an empty value is a value).
std::optional<std::string> get_env(const char* name);

// The account's home directory (HOME, else the password database).
std::filesystem::path home_dir();

// TAVIX_CONFIG_DIR when set (an empty value names the working directory), else
// ~/.mcp-client; read from the environment at every call.
std::filesystem::path resolve_config_dir();
// The configuration directory, fixed at its first use for the rest of the process.
const std::filesystem::path& config_dir();
// Tests only: forget the fixed directory so the next config_dir() reads the environment again.
void reset_config_dir_for_tests();

// Every character that is not a Unicode letter/number (str.isalnum), "_" or "-" becomes "_".
std::string safe_id(std::string_view instance_id);

// Refuses an instance id that would change what a path means: one holding "/", "\",
// NUL or another control character, or one that is "." or "..". Throws
// std::invalid_argument with a message naming the id's problem.
void check_instance_id(std::string_view instance_id);
// Same rule as a predicate.
bool is_valid_instance_id(std::string_view instance_id);

}  // namespace tavix::common
