/*
 * Finds the home and configuration directories from the environment and checks or rewrites
 * instance ids for use in paths. The configuration directory is resolved once, under a mutex, and
 * then served from a process-wide variable, so later changes to the environment go unnoticed. Ids
 * can take two roads: safe_id replaces characters and always gives a result, while
 * check_instance_id rejects the id with an exception.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tavix::common {

namespace fs = std::filesystem;

std::optional<std::string> get_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

namespace {

// Trailing "/" removed, an empty result meaning the root (os.path.expanduser("~")).
fs::path home_from(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return fs::path("/");
  return fs::path(dir);
}

// Guards both variables below; the path means something only while the flag is true.
std::mutex g_config_dir_mutex;
fs::path g_config_dir;
bool g_config_dir_fixed = false;

// Python's str.isalnum for one code point: a letter (Lu, Ll, Lt, Lm, Lo) or a
// character with a numeric value (Nd, Nl, No).
bool is_alnum(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Makes control bytes visible for an error message: a tab becomes \x09. Bytes from 0x80 up pass
// unchanged, so Cyrillic ids stay readable.
std::string printable(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Why the id is refused, or an empty text when it is acceptable.
std::string instance_id_problem(std::string_view id) {
  if (id == "." || id == "..") return "«.» и «..» обозначают каталоги и не могут быть идентификатором";
  for (unsigned char c : id) {
    if (c == '/') return "содержит символ «/»";
    if (c == '\\') return "содержит символ «\\»";
    // Tested before the control range, which also covers 0 and would give the less exact message.
    if (c == 0) return "содержит нулевой символ";
    if (c < 0x20 || c == 0x7f) return "содержит управляющий символ";
  }
  return {};
}

}  // namespace

fs::path home_dir() {
  if (auto home = get_env("HOME")) return home_from(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) buf.resize(buf.size() * 2);
  // No entry for the account leaves `result` null even when the call itself succeeds.
  if (result == nullptr || result->pw_dir == nullptr) throw std::runtime_error("Could not determine home directory.");
  // pw_dir points into `buf`, so it is copied into a string before the buffer goes.
  return home_from(result->pw_dir);
}

fs::path resolve_config_dir() {
  if (auto dir = get_env("TAVIX_CONFIG_DIR")) {
    if (dir->empty()) return fs::path(".");
    return fs::path(*dir);
  }
  return home_dir() / ".mcp-client";
}

const fs::path& config_dir() {
  std::lock_guard lock(g_config_dir_mutex);
  if (!g_config_dir_fixed) {
    g_config_dir = resolve_config_dir();
    // Set only after the resolve succeeded: if that throws, the next call tries again.
    g_config_dir_fixed = true;
  }
  return g_config_dir;
}

void reset_config_dir_for_tests() {
  std::lock_guard lock(g_config_dir_mutex);
  g_config_dir_fixed = false;
}

// Different ids can give the same name: "a.b" and "a_b" both become "a_b". The result is never
// longer than the input, since a replaced character shrinks to one byte.
std::string safe_id(std::string_view instance_id) {
  std::string out;
  out.reserve(instance_id.size());
  const auto* s = reinterpret_cast<const uint8_t*>(instance_id.data());
  const auto length = static_cast<int32_t>(instance_id.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past one code point and sets `c` negative on malformed input, so the bytes from
    // `start` to `i` are what this round handles.
    U8_NEXT(s, i, length, c);
    if (c == '_' || c == '-' || (c >= 0 && is_alnum(c))) {
      out.append(instance_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (c < 0) {
      // Each byte of a malformed UTF-8 sequence counts as one character.
      out.append(static_cast<std::size_t>(i - start), '_');
    } else {
      out += '_';
    }
  }
  return out;
}

void check_instance_id(std::string_view instance_id) {
  std::string problem = instance_id_problem(instance_id);
  if (!problem.empty()) {
    throw std::invalid_argument("Недопустимый идентификатор экземпляра \"" + printable(instance_id) +
                                "\": " + problem);
  }
}

bool is_valid_instance_id(std::string_view instance_id) { return instance_id_problem(instance_id).empty(); }

}  // namespace tavix::common
