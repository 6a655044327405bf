/*
 * Checks that the three user modes convert to their texts and back, and that no other text is
 * accepted.
 */
#include "settings/user_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace tavix::settings {
namespace {

TEST(UserModeTest, OnlyTheThreeTextsLetterForLetterNameAMode) {
  // The near misses vary case, outer spaces and length. The last one ends in the Cyrillic letter
  // U+0435, bytes D0 B5, which looks like a Latin 'e', so only a comparison of bytes tells it from
  // "single".
  const std::pair<const char*, std::optional<UserMode>> cases[] = {
      {"noauth", UserMode::noauth}, {"single", UserMode::single}, {"multi", UserMode::multi},
      {"Multi", std::nullopt},      {"NOAUTH", std::nullopt},     {" single", std::nullopt},
      {"single ", std::nullopt},    {"", std::nullopt},           {"mult", std::nullopt},
      {"multiple", std::nullopt},   {"2", std::nullopt},          {"singl\xD0\xB5", std::nullopt},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_user_mode(text), mode);
  }
}

TEST(UserModeTest, EveryModeIsWrittenAsTheTextThatNamesIt) {
  const std::pair<UserMode, const char*> cases[] = {
      {UserMode::noauth, "noauth"}, {UserMode::single, "single"}, {UserMode::multi, "multi"}};
  for (const auto& [mode, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(user_mode_text(mode), text);
    // The round trip ties both directions together: a mode added to one alone would not come back.
    EXPECT_EQ(parse_user_mode(user_mode_text(mode)), mode);
  }
  // The list the settings name in their refusal: each mode once, in this order.
  EXPECT_EQ(kUserModes, (std::array<UserMode, 3>{UserMode::noauth, UserMode::single, UserMode::multi}));
}

}  // namespace
}  // namespace tavix::settings
