/*
 * Checks that InstanceId accepts and refuses the same texts as check_instance_id. Accepted ids
 * must come back unchanged through str() and string_view. For refused ones, the free function's
 * exception text is captured first and the constructor must throw the same text.
 */
#include "common/instance_id.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.hpp"

namespace tavix::common {
namespace {

// The refusal a checked id gives: check_instance_id's exception and text, or "" when accepted.
std::string refusal_of_check(const std::string& id) {
  try {
    check_instance_id(id);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(CheckedInstanceId, KeepsAnAcceptedIdByteForByte) {
  // Dots are refused only as the whole id, so "a..b" and ".hidden" pass; the empty id passes too.
  for (std::string id : {"", "default", "Склад №1", "a..b", "x y", ".hidden"}) {
    SCOPED_TRACE(id);
    const InstanceId from_text(id);
    EXPECT_EQ(from_text.str(), id);
    EXPECT_EQ(std::string_view(from_text), id);
    const InstanceId from_view{std::string_view(id)};
    EXPECT_EQ(from_view.str(), id);
  }
  const InstanceId from_literal = "main";
  EXPECT_EQ(from_literal.str(), "main");
}

TEST(CheckedInstanceId, RefusesWhatCheckInstanceIdRefusesWithTheSameText) {
  // The explicit length 3 keeps the embedded NUL; without it the string would stop at "a".
  const std::vector<std::string> refused = {"/", "a/b", "../etc", "a\\b", std::string("a\0b", 3), "a\nb", ".", ".."};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    const std::string expected = refusal_of_check(id);
    // An empty text means the id was accepted, leaving no refusal to compare with.
    ASSERT_FALSE(expected.empty());
    try {
      InstanceId checked(id);
      ADD_FAILURE() << "accepted: " << checked.str();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// A text is checked where it is handed to a function that takes a checked id.
TEST(CheckedInstanceId, TextPassedWhereACheckedIdIsExpectedIsCheckedAtTheCall) {
  auto take = [](const InstanceId& id) { return id.str(); };
  EXPECT_EQ(take("default"), "default");
  EXPECT_EQ(take(std::string("main")), "main");
  // The implicit conversion throws before the lambda body runs.
  EXPECT_THROW(take(".."), std::invalid_argument);
  EXPECT_THROW(take(std::string("a/b")), std::invalid_argument);
}

}  // namespace
}  // namespace tavix::common
