#pragma once
// The machine id that binds stored records to this computer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/platform.hpp"

namespace tavix::common {

// What the machine id is read from; tests point it at fixture files and injected systems.
struct MachineIdSources {
  // The system the id is read on: it says which road is taken, and it reads the registry
  // value and runs ioreg. nullptr: the running system.
  Platform* platform = nullptr;
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  // Hardware address of a network card as a 48-bit number; nullopt when none is found.
  std::function<std::optional<std::uint64_t>()> node_number;
  // Told why a source that should have given the id failed (an existing machine-id file,
  // the registry value, the ioreg run or its matching line), before the node number is tried.
  std::function<void(const std::string& error)> on_error;
};

// The sources of this machine (the running system, its files and network interfaces).
MachineIdSources system_machine_id_sources();

// The machine id, by the system the platform says it is:
// - Windows: the registry value MachineGuid (Platform::machine_guid), as stored.
// - macOS: `ioreg -rd1 -c IOPlatformExpertDevice` run with its output captured (the exit
//   status is not looked at; ended after the usual child time-out); of the first output
//   line that holds "IOPlatformUUID", the text between its last two double quotes.
// - Otherwise: the first of /etc/machine-id and /var/lib/dbus/machine-id that exists, read
//   whole and stripped of surrounding white space (the second is read only when the first
//   does not exist).
// When that gives nothing (no file, no matching line) or fails (on_error is told why): the
// decimal text of a network card's hardware address. When there is none either, throws
// std::runtime_error: a random per-process value would make records undecryptable after a
// restart.
std::string get_machine_id(const MachineIdSources& sources);
std::string get_machine_id();

// The Linux road alone: the stripped text of the first machine-id file that exists (as
// get_machine_id reads it); nullopt when neither exists or the existing one cannot be read
// (on_error is told why).
std::optional<std::string> machine_id_from_files(const MachineIdSources& sources);

// The hardware address of a network card listed under `net_dir` (one directory per
// interface holding an "address" file, as /sys/class/net) as a 48-bit number: "lo",
// addresses that are not 6 bytes, all-zero and multicast addresses are skipped;
// universally administered addresses win over locally administered ones, and among
// equals the interface whose name sorts first. nullopt when there is none.
std::optional<std::uint64_t> node_number_from_sysfs(const std::filesystem::path& net_dir = "/sys/class/net");

}  // namespace tavix::common
