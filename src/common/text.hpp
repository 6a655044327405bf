#pragma once
// Unicode text helpers on ICU, with Python's str semantics.

#include <string>
#include <string_view>

namespace tavix::common {

// str.lower(): the Unicode default lower-case mapping (no locale) of UTF-8 text.
std::string utf8_lower(std::string_view text);

// str.strip(): leading and trailing white space removed (the str.isspace characters,
// Unicode included); a malformed UTF-8 byte is never white space.
std::string strip(std::string_view text);

}  // namespace tavix::common
