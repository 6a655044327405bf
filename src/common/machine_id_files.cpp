// The Linux sources of the machine id: the machine-id files and the network cards listed
// under /sys/class/net.
#include "common/machine_id.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/private_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

enum class FileState { missing, present };

// Whether a path exists as Python's Path.exists() decides it; other stat errors throw.
FileState file_state(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::present;
  // Saved at once, since later calls may change errno.
  int err = errno;
  // A path component that is not a directory, or a symlink loop, also counts as missing, so the
  // caller moves on to the next file. Other errors, such as denied permission, throw.
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return FileState::missing;
  throw std::system_error(err, std::generic_category(), "cannot stat " + path.string());
}

// Gives the 48-bit number of an address in text form, or nullopt for any other length, separator
// or non-hex character. Seventeen characters are six digit pairs and five colons.
std::optional<std::uint64_t> parse_mac(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // "xx:xx:xx:xx:xx:xx"
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = text[i];
    // Positions 2, 5, 8, 11 and 14 must be colons.
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Twelve digits of four bits fill 48 bits, with the first byte ending in bits 40 to 47.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<std::string> machine_id_from_files(const MachineIdSources& sources) {
  try {
    for (const fs::path* path : {&sources.etc_machine_id, &sources.dbus_machine_id}) {
      // Only a missing file leads to the next one; a file that exists but cannot be read or
      // decoded ends the search with nullopt.
      if (file_state(*path) == FileState::missing) continue;
      auto text = decode_python_text(read_file(*path));
      if (!text) {
        if (sources.on_error) sources.on_error("'utf-8' codec can't decode " + path->string());
        return std::nullopt;
      }
      return strip(*text);
    }
  } catch (const std::exception& e) {
    if (sources.on_error) sources.on_error(e.what());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> node_number_from_sysfs(const fs::path& net_dir) {
  // Both flags are the lowest bits of the first byte: an address starting 01 sets bit 40, one
  // starting 02 sets bit 41.
  constexpr std::uint64_t kMulticastBit = std::uint64_t{1} << 40;
  constexpr std::uint64_t kLocalBit = std::uint64_t{1} << 41;
  // Directory order is unspecified, so the maps sort by interface name to give the same choice on
  // each run: of eth0 and wlan0 in one map, eth0 is taken.
  std::map<std::string, std::uint64_t> universal;
  std::map<std::string, std::uint64_t> local;
  std::error_code ec;
  // With ec nothing throws here: a missing directory yields no entries, and an error midway keeps
  // the cards found so far.
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "lo") continue;
    std::optional<std::uint64_t> mac;
    try {
      mac = parse_mac(read_file(it->path() / "address"));
    } catch (const std::exception&) {
      // An interface without a readable address is passed over, so it cannot spoil the search for
      // the others.
      continue;
    }
    if (!mac || *mac == 0 || (*mac & kMulticastBit) != 0) continue;
    ((*mac & kLocalBit) != 0 ? local : universal)[name] = *mac;
  }
  if (!universal.empty()) return universal.begin()->second;
  if (!local.empty()) return local.begin()->second;
  return std::nullopt;
}

MachineIdSources system_machine_id_sources() {
  MachineIdSources sources;
  sources.node_number = []() -> std::optional<std::uint64_t> {
    // Determined once per process; a search that found nothing is repeated next time.
    static std::mutex mutex;
    // Shared by all sources made here, so the number stays the same while interfaces come and go
    // during the process.
    static std::optional<std::uint64_t> cached;
    std::lock_guard lock(mutex);
    if (!cached) cached = node_number_from_sysfs();
    return cached;
  };
  return sources;
}

std::string get_machine_id() { return get_machine_id(system_machine_id_sources()); }

}  // namespace tavix::common
