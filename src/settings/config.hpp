#pragma once
// Settings of the one instance a connector process runs, read from MCP_* variables
// of the process environment and from the .env file of the working directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "settings/user_mode.hpp"

namespace tavix::settings {

// The settings of one running instance; every field as read and converted.
struct Config {
  std::string instance_id = "default";
  UserMode user_mode = UserMode::single;
  std::string erp_type;                      // required
  std::int64_t admin_port = 8088;
  std::string onec_url;                      // required
  std::optional<std::string> onec_username;  // absent differs from empty
  std::optional<std::string> onec_password;
  std::string onec_service_root = "mcp";
  std::string log_level = "INFO";
  std::string activation_url = build::kControlServiceUrl;
  std::optional<std::string> display_name;
  std::string tunnel_url = build::kRelayUrl;  // legacy: accepted, read by nothing
  std::int64_t tunnel_reconnect_delay = 5;     // seconds
  std::int64_t tunnel_max_reconnect_delay = 60;
  std::int64_t tunnel_ping_interval = 30;
  std::int64_t tunnel_ping_timeout = 10;
};

// One failed setting: the field (or the .env entry) and why, never the value read.
struct SettingFailure {
  std::string name;
  std::string reason;
};

// The settings could not be built. what() names the record ("Config") and every
// failure; it never holds a value that was read.
class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(std::vector<SettingFailure> failures);
  // A failure of the whole record (the credentials rule), not of one setting.
  explicit SettingsError(const std::string& message);
  const std::vector<SettingFailure>& failures() const { return failures_; }

 private:
  std::vector<SettingFailure> failures_;
};

// .env exists but cannot be read, or is not valid UTF-8.
class DotenvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A port the admin console can listen on and be found at: 1-65535 (0 would bind a
// port nobody is told about). The settings refuse another `admin_port` only in multi
// mode, the one mode that runs the console.
constexpr bool is_console_port(std::int64_t port) { return port >= 1 && port <= 65535; }

// The single-mode credentials message.
extern const char* const kSingleModeCredentialsMessage;

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Name-value entries of a .env text in the common dotenv form: KEY=VALUE lines, blank
// and "#" comment lines skipped, an optional "export " prefix, values in single or
// double quotes taken without the quotes (double quotes decode \\ \" \n \t and the
// like, and may span lines), and an inline comment (" #...") after an unquoted value
// removed. A line without "=" names no value and gives no entry. Variable references
// are not expanded.
EnvEntries parse_dotenv(std::string_view text);

// Builds the settings from environment entries (name, value) and .env entries, the
// environment winning; throws SettingsError listing every failure, then applies
// validate_credentials.
Config build_config(const EnvEntries& environment, const EnvEntries& dotenv);

// Reads the process environment and ./.env (when it exists) now and builds the settings.
// Throws SettingsError or DotenvError.
Config get_config();

// The record-wide rule, run after every field was read: single mode needs a non-empty
// 1C user name and password (SettingsError otherwise); noauth mode logs an INFO notice
// through the "config" logger; multi mode needs nothing. Returns the settings unchanged.
const Config& validate_credentials(const Config& config);

}  // namespace tavix::settings
