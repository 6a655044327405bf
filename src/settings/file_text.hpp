#pragma once
// Small helpers shared by the record and settings readers: UTF-8 checks and the
// way file paths are written into log lines and error texts.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::settings::detail {

// Offset of the first byte that breaks strict UTF-8 (overlong forms and surrogates
// included), or nullopt when the whole text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// Throws std::runtime_error naming the offending byte position when `bytes` is not
// valid UTF-8; `what` names the text being decoded.
void require_utf8(std::string_view bytes, std::string_view what);

// True when nothing exists at `path` (a missing parent counts as missing); any
// other error of the look-up gives false, so that the read that follows reports it.
bool absent(const std::filesystem::path& path);

// A file directly in the configuration directory. "." components are left out, so a
// configuration directory given as an empty value or "." yields the bare file name,
// the way the files are named in log lines.
std::filesystem::path in_config_dir(const std::string& name);

}  // namespace tavix::settings::detail
