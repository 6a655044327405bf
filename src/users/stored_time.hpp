#pragma once
// The time form the user and credential stores write: local wall-clock time in ISO 8601
// without an offset, e.g. 2025-03-07T09:05:02.031500 (no fraction when it is zero).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::users {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// `unix_seconds` (as common::Clock::wall gives it) in the stored form.
std::string local_iso_time(double unix_seconds);

// Reads a stored time: YYYY-MM-DD, optionally followed by "T" or a space and
// HH:MM[:SS[.f...]] (1 to 6 fraction digits). nullopt for anything else.
std::optional<LocalTime> parse_local_iso_time(std::string_view text);

}  // namespace tavix::users
