#pragma once
// The machine id that binds stored records to this computer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavix::common {

// What the machine id is read from; tests point it at fixture files.
struct MachineIdSources {
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  // Hardware address of a network card as a 48-bit number; nullopt when none is found.
  std::function<std::optional<std::uint64_t>()> node_number;
  // Told why an existing machine-id file could not be used, before the node number is tried.
  std::function<void(const std::string& error)> on_file_error;
};

// The sources of this machine (the real files and network interfaces).
MachineIdSources system_machine_id_sources();

// The first of /etc/machine-id and /var/lib/dbus/machine-id that exists, read whole
// and stripped of surrounding white space (the second is read only when the first
// does not exist). When neither exists or the existing one cannot be read: the
// decimal text of a network card's hardware address. When there is none either,
// throws std::runtime_error: a random per-process value would make records
// undecryptable after a restart.
std::string get_machine_id(const MachineIdSources& sources);
std::string get_machine_id();

// The hardware address of a network card listed under `net_dir` (one directory per
// interface holding an "address" file, as /sys/class/net) as a 48-bit number: "lo",
// addresses that are not 6 bytes, all-zero and multicast addresses are skipped;
// universally administered addresses win over locally administered ones, and among
// equals the interface whose name sorts first. nullopt when there is none.
std::optional<std::uint64_t> node_number_from_sysfs(const std::filesystem::path& net_dir = "/sys/class/net");

}  // namespace tavix::common
