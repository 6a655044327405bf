/*
 * Finds one usable settings file among many places by building an ordered list of paths, then
 * testing, reading and parsing them one at a time. List order is priority: the search stops at the
 * first file with a non-empty MCP_ONEC_URL, and values from different files are not merged. A file
 * that fails to read is logged and passed over, while a failed existence check ends the whole
 * search with an exception.
 */
#include "app/legacy_env.hpp"

#include <cerrno>
#include <system_error>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tavix::app {

namespace fs = std::filesystem;

const std::vector<std::string> kLegacyDriveFolders{"Tavix/MCP", "Tavix/mcp-client", "TavixMCP", "tavix-mcp"};
const std::vector<std::string> kLegacyHomeFolders{".tavix", "tavix-mcp", "Tavix/MCP"};

namespace {

common::Logger& logger() { return common::get_logger("__main__"); }

// str.strip(ch): every `ch` removed from both ends.
std::string_view strip_char(std::string_view s, char ch) {
  while (!s.empty() && s.front() == ch) s.remove_prefix(1);
  while (!s.empty() && s.back() == ch) s.remove_suffix(1);
  return s;
}

// Whether something exists at `path`. Absence (also of a drive or a parent, or a parent
// that is a file) is false; any other failure of the look-up is thrown.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!ec) return fs::exists(st);
  const int err = ec.value();
  // An absent path can also set the error code, so absence is sorted out here; a link loop counts
  // as absent, while a denied look-up (EACCES) throws.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return false;
  throw fs::filesystem_error("cannot check " + path.string(), path, ec);
}

// The text of a file as Python's text mode reads it: strict UTF-8, "\r\n" and "\r"
// turned into "\n". Throws with Python's error text.
std::string read_text(const fs::path& path) {
  std::string bytes;
  try {
    bytes = common::read_file(path);
  } catch (const std::system_error& e) {
    // The number and path go into the message because discover_env_file logs only what().
    throw std::runtime_error("[Errno " + std::to_string(e.code().value()) + "] " + e.code().message() + ": '" +
                             path.string() + "'");
  }
  if (auto text = common::decode_python_text(bytes)) return *std::move(text);
  throw std::runtime_error(common::utf8_decode_problem(bytes).value_or("not UTF-8"));
}

}  // namespace

std::vector<fs::path> legacy_env_candidates(std::string_view instance_id, const fs::path& working_dir,
                                            const fs::path& config_dir, const fs::path& home_dir, bool windows) {
  std::vector<std::string> texts;
  texts.push_back((working_dir / ".env").string());
  texts.push_back((config_dir / std::string(instance_id) / ".env").string());
  texts.push_back((config_dir / ".env").string());
  // Two drives with four folders and two paths each give 16 entries, between the 3 before and the
  // 3 home ones.
  for (const char* drive : {"C:", "D:"}) {
    for (const auto& folder : kLegacyDriveFolders) {
      texts.push_back(std::string(drive) + "/" + folder + "/.env");
      texts.push_back(std::string(drive) + "/" + folder + "/../.env");
    }
  }
  for (const auto& folder : kLegacyHomeFolders) texts.push_back((home_dir / folder / ".env").string());
  std::vector<fs::path> candidates;
  for (auto& text : texts) {
    if (windows) {
      for (char& ch : text) {
        if (ch == '/') ch = '\\';
      }
    }
    candidates.emplace_back(text);
  }
  return candidates;
}

LegacySettings parse_legacy_env(std::string_view text) {
  LegacySettings settings;
  std::size_t start = 0;
  // Using <= lets start equal the size, where substr still gives an empty line; the last pass sets
  // start to size + 1, which ends the loop even for empty text.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string stripped = common::strip(text.substr(start, end - start));
    // This view points into stripped, which must outlive it.
    std::string_view line = stripped;
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = common::strip(line.substr(0, eq));
    const std::string value = common::strip(line.substr(eq + 1));
    // The prefix is case-sensitive and must open the key, so "export MCP_X=1" is skipped. Double
    // quotes go before single ones: "'x'" becomes x, but '"x"' keeps its double quotes. Quotes
    // need not be paired.
    if (key.rfind("MCP_", 0) == 0) settings[key] = std::string(strip_char(strip_char(value, '"'), '\''));
  }
  return settings;
}

std::optional<LegacySettings> discover_env_file(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    // Outside the try below, so its exception reaches the caller.
    if (!path_exists(path)) continue;
    logger().info("Найден .env файл: " + path.string());
    LegacySettings settings;
    try {
      settings = parse_legacy_env(read_text(path));
    } catch (const std::exception& e) {
      logger().warning("Не удалось прочитать " + path.string() + ": " + e.what());
      continue;
    }
    auto url = settings.find("MCP_ONEC_URL");
    // A value written as "" is already empty after quote removal, so such a file does not end the
    // search.
    if (url != settings.end() && !url->second.empty()) {
      logger().info("Найдена конфигурация 1С в " + path.string());
      return settings;
    }
    logger().debug(path.string() + " не содержит MCP_ONEC_URL");
  }
  return std::nullopt;
}

std::optional<LegacySettings> _discover_env_file(const std::string& instance_id, common::Platform& platform) {
  std::error_code ec;
  // On failure this gives an empty path, leaving the first candidate as a relative ".env" instead
  // of throwing.
  fs::path cwd = fs::current_path(ec);
  return discover_env_file(
      legacy_env_candidates(instance_id, cwd, common::config_dir(), platform.home_dir(), platform.is_windows()));
}

}  // namespace tavix::app
