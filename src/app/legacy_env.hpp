#pragma once
// Legacy settings files: earlier deployments kept an instance's 1C settings in a .env
// file of MCP_ variables. The service-mode start searches a fixed list of places for
// the first such file that names a 1C URL and completes the record from it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::common {
class Platform;
}

namespace tavix::app {

// The MCP_ pairs of one legacy settings file; a later line replaces an earlier one.
using LegacySettings = std::map<std::string, std::string>;

// Folders of earlier deployments, relative to each drive root ("C:", "D:") and to the
// home directory.
extern const std::vector<std::string> kLegacyDriveFolders;  // 4
extern const std::vector<std::string> kLegacyHomeFolders;   // 3

// The 22 candidates in search order: .env in the working directory, in
// CONFIG_DIR/<id>, in CONFIG_DIR; per drive and folder the folder's .env and the one
// a level up ("C:/<folder>/../.env"); the home folders' .env. Written with back-slashes
// on Windows.
std::vector<std::filesystem::path> legacy_env_candidates(std::string_view instance_id,
                                                         const std::filesystem::path& working_dir,
                                                         const std::filesystem::path& config_dir,
                                                         const std::filesystem::path& home_dir, bool windows);

// The MCP_ pairs of a .env text: lines stripped, blank and "#" lines and lines without
// "=" skipped, split at the first "=", key and value stripped, then double and single
// quotes removed from both ends of the value; nothing else interpreted.
LegacySettings parse_legacy_env(std::string_view text);

// The settings of the first candidate that exists, can be read as UTF-8 and holds a
// non-empty MCP_ONEC_URL; nothing when none does. Logs through the "__main__" logger.
// An existence test that fails for another reason than absence throws.
std::optional<LegacySettings> discover_env_file(const std::vector<std::filesystem::path>& candidates);

// discover_env_file over this process's candidates (working directory, CONFIG_DIR, the
// platform's home directory).
std::optional<LegacySettings> _discover_env_file(const std::string& instance_id, common::Platform& platform);

}  // namespace tavix::app
