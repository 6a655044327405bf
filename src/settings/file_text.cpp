/*
 * Reports broken UTF-8 by byte position, tells missing paths from unreadable ones and builds paths
 * under the configuration directory.
 */
#include "settings/file_text.hpp"

#include <cstdint>
#include <stdexcept>

#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace tavix::settings::detail {

namespace fs = std::filesystem;

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  if (const auto error = common::utf8_error(bytes)) return error->position;
  return std::nullopt;
}

void require_utf8(std::string_view bytes, std::string_view what) {
  if (auto offset = utf8_error_offset(bytes)) {
    throw std::runtime_error(std::string(what) + " is not valid UTF-8 (invalid byte at position " +
                             std::to_string(*offset) + ")");
  }
}

bool absent(const fs::path& path) {
  // A missing path gives not_found, while other errors give a different type, so ec itself needs
  // no check.
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

fs::path in_config_dir(const std::string& name) {
  fs::path out;
  for (const auto& part : common::config_dir()) {
    // "./conf/" becomes "conf/<name>": the empty last component left by a trailing slash is
    // dropped too.
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out / name;
}

}  // namespace tavix::settings::detail
