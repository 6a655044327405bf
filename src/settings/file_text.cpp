#include "settings/file_text.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

#include "common/paths.hpp"

namespace tavix::settings::detail {

namespace fs = std::filesystem;

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return std::nullopt;
}

void require_utf8(std::string_view bytes, std::string_view what) {
  if (auto offset = utf8_error_offset(bytes)) {
    throw std::runtime_error(std::string(what) + " is not valid UTF-8 (invalid byte at position " +
                             std::to_string(*offset) + ")");
  }
}

bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

fs::path in_config_dir(const std::string& name) {
  fs::path out;
  for (const auto& part : common::config_dir()) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out / name;
}

}  // namespace tavix::settings::detail
