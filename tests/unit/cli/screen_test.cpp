/*
 * Checks the text blocks that command line screens are built from: the logo, horizontal rules,
 * padded columns and single lines. Widths are measured in characters, not bytes, because the texts
 * mix ASCII with Cyrillic and box-drawing characters that take two or three bytes in UTF-8.
 */
#include "cli/screen.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tavix::cli {
namespace {

// Returns the lines without their line breaks. Text after the last break is not returned but fails
// the calling test.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "text does not end with a line break";
  return lines;
}

TEST(ScreenTest, LogoScreenIsSixBlockLinesThenTaglineAndVersion) {
  const std::vector<std::string> lines = split_lines(logo_screen());
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "");
  for (std::size_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE(lines[i]);
    // The 54 characters include the four-space indent.
    EXPECT_EQ(common::utf8_length(lines[i]), 54u);
    EXPECT_EQ(lines[i].substr(0, 4), "    ");
    EXPECT_NE(lines[i][4], ' ');
    EXPECT_NE(lines[i].back(), ' ');
    // Only spaces, block and box-drawing characters (U+2500..U+259F, three bytes each).
    for (std::size_t b = 4; b < lines[i].size();) {
      if (lines[i][b] == ' ') {
        ++b;
        continue;
      }
      // Has to stop the test: after a byte of another kind, steps of three would no longer land on
      // the start of a character.
      ASSERT_EQ(static_cast<unsigned char>(lines[i][b]), 0xE2u);
      const unsigned second = static_cast<unsigned char>(lines[i][b + 1]);
      EXPECT_TRUE(second == 0x94 || second == 0x95 || second == 0x96) << b;
      b += 3;
    }
  }
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], std::string(20, ' ') + "1C  ←→  MCP");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], std::string(20, ' ') + "v1.6.7");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(logo_screen(), std::string(kLogo) + "\n" + std::string(20, ' ') + "v1.6.7\n\n");

  std::ostringstream out;
  print_logo(out);
  EXPECT_EQ(out.str(), logo_screen());
}

TEST(ScreenTest, RulesAreCountedInCharacters) {
  EXPECT_EQ(rule(0), "");
  EXPECT_EQ(rule(3), "═══");
  EXPECT_EQ(common::utf8_length(rule(kWideRule)), 70u);
  // Each "═" takes three bytes, so 56 characters make 168 bytes.
  EXPECT_EQ(rule(kNarrowRule).size(), 56u * 3);
}

TEST(ScreenTest, PaddingCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // "Имя" is three characters in six bytes: width 6 must add three spaces, where counting bytes
  // would add none.
  const std::vector<Case> cases{
      {"ID", 12, "ID          "},
      {"Имя", 6, "Имя   "},
      {"Склад №1 ✓", 12, "Склад №1 ✓  "},
      {"abc", 3, "abc"},
      {"Длинное имя", 4, "Длинное имя"},  // longer text stays whole
      {"", 2, "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pad_right(c.text, c.width), c.expected) << c.text;
  }
  EXPECT_EQ(common::utf8_length("ёЁ—"), 3u);
  EXPECT_EQ(common::utf8_length("a\xF0\x9F\x99\x82"), 2u);  // a four-byte character
}

TEST(ScreenTest, PrintLineEndsEveryLine) {
  std::ostringstream out;
  print_line(out, "  ✓ Готово");
  print_line(out);
  EXPECT_EQ(out.str(), "  ✓ Готово\n\n");
}

}  // namespace
}  // namespace tavix::cli
