#pragma once
// Small UTF-8 building blocks shared by the text decoders.

#include <string>
#include <string_view>

namespace tavix::common {

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Whether the bytes are strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tavix::common
