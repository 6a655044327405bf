#include "common/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavix::common
