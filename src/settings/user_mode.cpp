/*
 * Converts user modes to and from text; parsing compares against user_mode_text, so the spellings
 * live in one place.
 */
#include "settings/user_mode.hpp"

namespace tavix::settings {

std::optional<UserMode> parse_user_mode(std::string_view text) {
  // A mode missing from kUserModes would never be parsed.
  for (const UserMode mode : kUserModes) {
    if (text == user_mode_text(mode)) return mode;
  }
  return std::nullopt;
}

std::string user_mode_text(UserMode mode) {
  switch (mode) {
    case UserMode::noauth:
      return "noauth";
    case UserMode::single:
      return "single";
    case UserMode::multi:
      return "multi";
  }
  return "single";  // not reached: the switch names every mode
}

}  // namespace tavix::settings
