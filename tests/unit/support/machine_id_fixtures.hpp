#pragma once
// Machine-id sources for record tests that never touch the real machine: no machine-id
// files under `dir`, only a network-card address.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/machine_id.hpp"
#include "common/platform.hpp"

namespace tavix::test {

// A system that the machine id is read on without being this one: it says Windows or macOS,
// keeps the registry value MachineGuid (none: reading it fails as on a key without the
// value), and answers every child run (ioreg) with `ioreg`, or cannot start it; each run
// is recorded with its options.
class MachineIdSystem : public common::PosixPlatform {
 public:
  enum class Kind { windows, macos };
  explicit MachineIdSystem(Kind kind) : kind_(kind) {}

  bool is_windows() const override { return kind_ == Kind::windows; }
  bool is_macos() const override { return kind_ == Kind::macos; }
  std::string machine_guid() const override {
    if (!guid) throw common::PlatformError("[WinError 2] The system cannot find the file specified");
    return *guid;
  }
  common::RunResult run(const std::vector<std::string>& argv, const common::RunOptions& options = {}) override {
    runs.push_back({argv, options});
    if (!ioreg_starts) throw common::StartError(argv.at(0) + ": No such file or directory");
    return ioreg;
  }

  struct Run {
    std::vector<std::string> argv;
    common::RunOptions options;
  };
  std::optional<std::string> guid;
  common::RunResult ioreg;
  bool ioreg_starts = true;
  std::vector<Run> runs;

 private:
  Kind kind_;
};

inline constexpr std::uint64_t kFixtureNodeNumber = 0x0123456789abULL;

// Always offers the fixture network-card address.
inline common::MachineIdSources machine_id_from_network_card(const std::filesystem::path& dir) {
  common::MachineIdSources sources;
  sources.etc_machine_id = dir / "none-1";
  sources.dbus_machine_id = dir / "none-2";
  sources.node_number = [] { return std::optional<std::uint64_t>(kFixtureNodeNumber); };
  return sources;
}

// Offers the same address to the first look-up only: a record written under it still
// loads, and the save that follows fails for want of a machine id.
inline common::MachineIdSources machine_id_lost_after_first_lookup(const std::filesystem::path& dir) {
  auto sources = machine_id_from_network_card(dir);
  auto calls = std::make_shared<int>(0);
  sources.node_number = [calls]() -> std::optional<std::uint64_t> {
    if ((*calls)++ == 0) return kFixtureNodeNumber;
    return std::nullopt;
  };
  return sources;
}

}  // namespace tavix::test
