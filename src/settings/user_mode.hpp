#pragma once
// The user mode of an instance: read once from its text where a setting, a stored record
// or a wizard answer gives it, and written as that text again only where it is shown.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::settings {

// How the instance reaches 1C: anonymously ("noauth"), as the one stored 1C user
// ("single"), or as each user of the admin console ("multi").
enum class UserMode { noauth, single, multi };

// Every mode, in the order the settings name them when they refuse another text.
inline constexpr std::array<UserMode, 3> kUserModes{UserMode::noauth, UserMode::single, UserMode::multi};

// The mode a text names, letter for letter (case counts, no blanks); nothing for any
// other text.
std::optional<UserMode> parse_user_mode(std::string_view text);

// The mode's text: "noauth", "single" or "multi".
std::string user_mode_text(UserMode mode);

}  // namespace tavix::settings
