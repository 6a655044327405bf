#pragma once
// Machine-id sources for record tests that never touch the real machine: no machine-id
// files under `dir`, only a network-card address.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/machine_id.hpp"

namespace tavix::test {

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
