/*
 * Typed port answers run through parse_port_answer in two tables, one of accepted spellings with
 * their numbers and one of answers that must throw.
 */
#include "cli/wizards.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavix::cli {
namespace {

// Outer blanks, a plus sign, leading zeros, single underscores between digits and non-ASCII
// decimal digits are accepted: "+0_1" gives 1.
TEST(PortAnswer, ReadsDecimalIntegersAsPythonsIntDoes) {
  struct Case {
    const char* answer;
    std::int64_t port;
  } cases[] = {{"8088", 8088}, {" 9100\t", 9100}, {"+80", 80}, {"1", 1},     {"65535", 65535}, {"007", 7},
               {"10_000", 10000}, {"８０８０", 8080}, {"٨٠", 80}, {"+0_1", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_port_answer(c.answer), c.port) << c.answer;
}

// The 20-digit answer overflows 64 bits and must still throw std::invalid_argument.
TEST(PortAnswer, RefusesEverythingElse) {
  for (const char* answer : {"", "-", "+", "80a", "1.5", "0x10", "1__0", "_1", "1_", "8 0", "1e3", "²",
                             "99999999999999999999",
                             // Numbers, but no port the console could be found at.
                             "0", "-0", "-1", "65536", "99999", "99999999"}) {
    EXPECT_THROW(parse_port_answer(answer), std::invalid_argument) << answer;
  }
}

}  // namespace
}  // namespace tavix::cli
