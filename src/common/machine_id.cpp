#include "common/machine_id.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/private_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tavix::common {

namespace fs = std::filesystem;

namespace {

// The file's bytes as Python's read_text() gives them in a UTF-8 locale: strict
// UTF-8 (nullopt otherwise), "\r\n" and lone "\r" turned into "\n".
std::optional<std::string> decode_text(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

enum class FileState { missing, present };

// Whether a path exists as Python's Path.exists() decides it; other stat errors throw.
FileState file_state(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::present;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return FileState::missing;
  throw std::system_error(err, std::generic_category(), "cannot stat " + path.string());
}

// The stripped text of the first machine-id file that exists; nullopt when none
// exists or the existing one cannot be read (the caller then uses the node number).
std::optional<std::string> machine_id_from_files(const MachineIdSources& sources) {
  try {
    for (const fs::path* path : {&sources.etc_machine_id, &sources.dbus_machine_id}) {
      if (file_state(*path) == FileState::missing) continue;
      auto text = decode_text(read_file(*path));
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

// The registry value as stored; nullopt when it cannot be read (on_error is told why).
std::optional<std::string> machine_id_from_registry(const Platform& platform, const MachineIdSources& sources) {
  try {
    return platform.machine_guid();
  } catch (const std::exception& e) {
    if (sources.on_error) sources.on_error(e.what());
  }
  return std::nullopt;
}

// Of the first line of `text` that holds "IOPlatformUUID", the text between its last two
// double quotes; nullopt when no line holds it. Throws PlatformError when that line has
// fewer than two double quotes.
std::optional<std::string> ioreg_platform_uuid(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      std::size_t last = line.rfind('"');
      std::size_t before = std::string_view::npos;
      if (last != std::string_view::npos && last > 0) before = line.rfind('"', last - 1);
      if (before == std::string_view::npos) {
        throw PlatformError("ioreg: the IOPlatformUUID line holds no quoted value: " + std::string(line));
      }
      return std::string(line.substr(before + 1, last - before - 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// The platform UUID from ioreg's output; nullopt when no line names it, or when the run or
// its matching line fails (on_error is told why).
std::optional<std::string> machine_id_from_ioreg(Platform& platform, const MachineIdSources& sources) {
  try {
    RunResult run = platform.run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, RunOptions{});
    if (run.timed_out) {
      throw PlatformError("ioreg did not end within " +
                          std::to_string(RunOptions{}.timeout.count() / 1000) + " s and was ended");
    }
    // Read as text: strict UTF-8 with "\r\n" and lone "\r" taken as line ends.
    auto text = decode_text(run.out);
    if (!text) throw PlatformError("ioreg: " + utf8_decode_problem(run.out).value_or("output is not UTF-8"));
    return ioreg_platform_uuid(*text);
  } catch (const std::exception& e) {
    if (sources.on_error) sources.on_error(e.what());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_mac(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // "xx:xx:xx:xx:xx:xx"
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = text[i];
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
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> node_number_from_sysfs(const fs::path& net_dir) {
  constexpr std::uint64_t kMulticastBit = std::uint64_t{1} << 40;
  constexpr std::uint64_t kLocalBit = std::uint64_t{1} << 41;
  std::map<std::string, std::uint64_t> universal;
  std::map<std::string, std::uint64_t> local;
  std::error_code ec;
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "lo") continue;
    std::optional<std::uint64_t> mac;
    try {
      mac = parse_mac(read_file(it->path() / "address"));
    } catch (const std::exception&) {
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
    static std::optional<std::uint64_t> cached;
    std::lock_guard lock(mutex);
    if (!cached) cached = node_number_from_sysfs();
    return cached;
  };
  return sources;
}

std::string get_machine_id(const MachineIdSources& sources) {
  Platform& platform = sources.platform ? *sources.platform : real_platform();
  std::optional<std::string> id;
  std::string tried;
  if (platform.is_windows()) {
    id = machine_id_from_registry(platform, sources);
    tried = "значение реестра MachineGuid не дало его";
  } else if (platform.is_macos()) {
    id = machine_id_from_ioreg(platform, sources);
    tried = "ioreg не дал IOPlatformUUID";
  } else {
    id = machine_id_from_files(sources);
    tried = sources.etc_machine_id.string() + " и " + sources.dbus_machine_id.string() + " не дали его";
  }
  if (id) return *id;
  std::optional<std::uint64_t> node;
  if (sources.node_number) node = sources.node_number();
  if (node) return std::to_string(*node);
  throw std::runtime_error("Не удалось определить идентификатор машины: " + tried +
                           ", а аппаратный адрес сетевой карты не найден");
}

std::string get_machine_id() { return get_machine_id(system_machine_id_sources()); }

}  // namespace tavix::common
