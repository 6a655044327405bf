/*
 * Keeps each instance's relay pool in a JSON file of its own and finds instances by their record
 * file names. Saving wraps the list in an object under "tunnel_pool", and loading unwraps it after
 * checking each layer. Both catch their failures and log them, so a broken cache costs callers
 * only the cached pool.
 */
#include "settings/pool_cache.hpp"

#include <set>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "settings/file_text.hpp"

namespace tavix::settings {

namespace fs = std::filesystem;
using common::Json;

namespace {

common::Logger& log() { return common::get_logger("activation"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

fs::path get_pool_cache_file(std::string_view instance_id) {
  return detail::in_config_dir("tunnel_pool_cache_" + common::safe_id(instance_id) + ".json");
}

void save_tunnel_pool_cache(std::string_view instance_id, const Json& pool) {
  // Returning here leaves an earlier cache file as it was, so an empty pool does not wipe the last
  // stored one.
  if (!common::json_truthy(pool)) return;
  try {
    common::check_instance_id(instance_id);
    Json data = Json::object();
    data["tunnel_pool"] = pool;
    common::write_private_file(get_pool_cache_file(instance_id), common::json_pretty(data));
  } catch (const std::exception& e) {
    log().warning("Не удалось сохранить tunnel_pool_cache: " + std::string(e.what()));
  }
}

Json load_tunnel_pool_cache(std::string_view instance_id) {
  try {
    common::check_instance_id(instance_id);
    fs::path path = get_pool_cache_file(instance_id);
    // A path that cannot be looked up does not count as absent; the read below then fails and is
    // logged.
    if (detail::absent(path)) return Json::array();
    std::string bytes = common::read_file(path);
    detail::require_utf8(bytes, path.string());
    Json data = common::parse_json(bytes, /*refuse_bom=*/true);
    if (!data.is_object()) {
      // Caught below, so a wrong top-level type ends as a warning and an empty list.
      throw std::invalid_argument("the cache holds a " + common::python_type_name(data) + ", not a JSON object");
    }
    auto it = data.find("tunnel_pool");
    if (it != data.end() && it->is_array()) return *it;
    return Json::array();
  } catch (const std::exception& e) {
    log().warning("Не удалось загрузить tunnel_pool_cache: " + common::log_safe(e.what()));
    return Json::array();
  }
}

std::vector<std::string> list_instances() {
  const fs::path& dir = common::config_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::set<std::string> ids;  // std::string orders by unsigned bytes: UTF-8 code-point order
  // An error while opening or advancing ends the loop without throwing, and the ids gathered so
  // far are returned.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("config_", 0) != 0) continue;
    for (std::string_view ext : {".json", ".enc"}) {
      if (ends_with(name, ext) && name.size() >= 7 + ext.size()) {
        // For "config_default.json", 19 characters less 7 for the prefix and 5 for the extension
        // leave the 7 of "default". An instance with both file kinds is inserted twice but kept
        // once by the set.
        ids.insert(name.substr(7, name.size() - 7 - ext.size()));
        break;
      }
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace tavix::settings
