#include "common/text.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace tavix::common {
namespace {

TEST(Strip, RemovesPythonWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x1c\x1f", "x"},
      {"\xc2\xa0" "buh" "\xe3\x80\x80", "buh"},      // no-break space, ideographic space
      {"\xe2\x80\x80x\xe2\x80\xa8", "x"},            // en quad, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},            // zero-width space is no white space
      {"\xd0\x94 ", "\xd0\x94"},                      // Д
      {" \xff ", "\xff"},                             // a malformed byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Utf8Lower, UsesUnicodeCaseMapping) {
  EXPECT_EQ(utf8_lower("Д"), "д");
  EXPECT_EQ(utf8_lower("Y"), "y");
  EXPECT_EQ(utf8_lower("8DOT3BUKH"), "8dot3bukh");
  EXPECT_EQ(utf8_lower("ЁЖ Ab"), "ёж ab");
  EXPECT_EQ(utf8_lower(""), "");
}

TEST(Utf8Error, FindsTheFirstBadByteAndSaysWhy) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> position;
    std::string reason;
  } cases[] = {
      {"plain ascii", std::nullopt, ""},
      {"Привет, ё € 😀", std::nullopt, ""},
      {"ab\xff", 2, "invalid start byte"},
      {"a\xc0\xaf", 1, "invalid start byte"},          // overlong "/"
      {"\xe0\x80\xaf", 0, "invalid continuation byte"},  // overlong three-byte form
      {"x\xed\xa0\x80", 1, "invalid continuation byte"},  // a surrogate
      {"\xf4\x90\x80\x80", 0, "invalid continuation byte"},  // above U+10FFFF
      {"ok\xd0", 2, "unexpected end of data"},
      {"\xe2\x82", 0, "unexpected end of data"},
      {"\xd0\x41", 0, "invalid continuation byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto error = utf8_error(c.bytes);
    ASSERT_EQ(error.has_value(), c.position.has_value());
    if (error) {
      EXPECT_EQ(error->position, *c.position);
      EXPECT_EQ(std::string(error->reason), c.reason);
    }
  }
}

// The message Python's own decoder gives for each case.
TEST(Utf8DecodeProblem, SameWordsAsPython) {
  const std::vector<std::string> cases = {
      "plain ascii", "ab\xff", "\xe2\x82", "\xc3(", "\xe2\x82(", "\xf0\x9f\x98", "\xed\xa0\x80", "\xe0\x80",
      "\xf4\x90\x80\x80", "\xc0\xaf", "ok \xd0\xbf\xd1", "\xf0\x9f\x98\x80 fine \x80", "\xef\xbb\xbf\xfe"};
  std::string input;
  for (const auto& c : cases) input += c + std::string("\x00", 1);
  auto py = test::run_python(R"PY(
import sys
for case in sys.stdin.buffer.read().split(b'\0')[:-1]:
    try:
        case.decode('utf-8')
        print('valid')
    except UnicodeDecodeError as e:
        print(e)
)PY",
                             {}, input);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::string ours;
  for (const auto& c : cases) ours += common::utf8_decode_problem(c).value_or("valid") + "\n";
  EXPECT_EQ(ours, py.out);
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("abcdefghij", 8), "abcdefgh");
  EXPECT_EQ(utf8_prefix("ёжикёжикёжик", 8), "ёжикёжик");
  EXPECT_EQ(utf8_prefix("😀😀😀", 2), "😀😀");
  EXPECT_EQ(utf8_prefix("", 8), "");
  EXPECT_EQ(utf8_prefix("ab\xff\xfe", 3), "ab\xff");  // a bad byte counts as one character
  EXPECT_EQ(utf8_prefix("a\xd0", 5), "a\xd0");        // a cut sequence never reads past the end
}

TEST(ParseDecimal, WholeNumbersWithBlanksAndSignClampedTo64Bits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    bool out_of_range;
  } cases[] = {
      {"42", 42, false},
      {"  -12 \t\n", -12, false},
      {"+7", 7, false},
      {"0007", 7, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", INT64_MAX, true},
      {"-123456789012345678901234567890", INT64_MIN, true},
      {"", std::nullopt, false},
      {"-", std::nullopt, false},
      {"3.0", std::nullopt, false},
      {"1 2", std::nullopt, false},
      {"abc", std::nullopt, false},
      {"\xd9\xa3", std::nullopt, false},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    bool out_of_range = false;
    EXPECT_EQ(parse_decimal(c.text, &out_of_range), c.value) << c.text;
    if (c.value) {
      EXPECT_EQ(out_of_range, c.out_of_range) << c.text;
    }
  }
}

TEST(VisibleAscii, OnlyPrintableAsciiWithoutSpaces) {
  EXPECT_TRUE(is_visible_ascii("eyJhbGciOi.J9-_~+/="));
  EXPECT_TRUE(is_visible_ascii("!~"));
  for (std::string bad : {std::string(""), std::string("a b"), std::string("a\r\nB: c"), std::string("a\nb"),
                          std::string("a\0b", 3), std::string("a\tb"), std::string("a\x7f"), std::string("тк")}) {
    EXPECT_FALSE(is_visible_ascii(bad)) << bad;
  }
}

TEST(LogSafe, EscapesControlsAndReplacesBadBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ordinary text, ёжик €", "ordinary text, ёжик €"},
      {"x\n2026-12-17 00:00:00,000 - main - INFO - forged", "x\\n2026-12-17 00:00:00,000 - main - INFO - forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b\x1b[31m\x7f", 9), "a\\x00b\\x1b[31m\\x7f"},
      {"next\xc2\x85line", "next\\x85line"},  // NEL, a C1 control
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xd0", "cut \xef\xbf\xbd"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.in), c.out);
    EXPECT_FALSE(utf8_error(log_safe(c.in)).has_value());
  }
}

}  // namespace
}  // namespace tavix::common
