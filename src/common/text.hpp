#pragma once
// Unicode text helpers on ICU, with Python's str semantics.

#include <string>
#include <string_view>

namespace tavix::common {

// str.lower(): the Unicode default lower-case mapping (no locale) of UTF-8 text.
std::string utf8_lower(std::string_view text);

}  // namespace tavix::common
