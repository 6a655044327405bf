#pragma once
// The relay URL pool cache of each instance (CONFIG_DIR/tunnel_pool_cache_<safe_id>.json)
// and the list of instances that have a stored connection record.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavix::settings {

// CONFIG_DIR / ("tunnel_pool_cache_" + safe_id + ".json"); touches no file.
std::filesystem::path get_pool_cache_file(std::string_view instance_id = "default");

// Writes {"tunnel_pool": pool} (owner-only, replaced in one step). An empty pool (or
// null) writes nothing. Never throws: a failure is logged as a warning.
void save_tunnel_pool_cache(std::string_view instance_id, const common::Json& pool);

// The cached pool as stored (entries unchecked), or an empty list: silently for a
// missing file or a tunnel_pool that is missing or no list, with a warning for a file
// that cannot be read or parsed or holds no object. Never throws.
common::Json load_tunnel_pool_cache(std::string_view instance_id = "default");

// Ids taken from the names of config_*.json and config_*.enc directly in CONFIG_DIR,
// without duplicates, in code-point order; empty when CONFIG_DIR does not exist.
std::vector<std::string> list_instances();

}  // namespace tavix::settings
