#pragma once
// Files that hold secrets or state: written whole, owner-only from the first byte.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavix::common {

// Creates missing parent directories, writes `data` to a temporary file (mode 0600)
// in the same directory, flushes it to disk and renames it over `path`. On any
// failure the old file is left as it was and std::filesystem::filesystem_error
// (or std::system_error) is thrown.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Reads a whole file as bytes; throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tavix::common
