// The machine id by the system the platform says it is: the registry value, ioreg's
// platform UUID or the Linux machine-id files, then the node number. Free of POSIX and ICU
// headers, so the Windows test program builds it as it is.
#include "common/machine_id.hpp"

#include <stdexcept>
#include <string_view>

#include "common/utf8.hpp"

namespace tavix::common {

namespace {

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
    // By its full path, as every system tool: never one found first through PATH.
    RunResult run = platform.run({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, RunOptions{});
    if (run.timed_out) {
      throw PlatformError("ioreg did not end within " +
                          std::to_string(RunOptions{}.timeout.count() / 1000) + " s and was ended");
    }
    // Read as text: strict UTF-8 with "\r\n" and lone "\r" taken as line ends.
    auto text = decode_python_text(run.out);
    if (!text) throw PlatformError("ioreg: " + utf8_decode_problem(run.out).value_or("output is not UTF-8"));
    return ioreg_platform_uuid(*text);
  } catch (const std::exception& e) {
    if (sources.on_error) sources.on_error(e.what());
  }
  return std::nullopt;
}

}  // namespace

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

}  // namespace tavix::common
