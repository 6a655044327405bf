#pragma once
// Small UTF-8 building blocks shared by the text decoders and the console screens.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::common {

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Whether the bytes are strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of characters (code points) of UTF-8 text: every byte but a continuation byte.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tavix::common
