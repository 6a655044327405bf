#pragma once
// Small UTF-8 building blocks shared by the text decoders and the console screens.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::common {

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Where and why bytes stop being strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); `reason` in the words of Python's decoder ("invalid start byte",
// "invalid continuation byte", "unexpected end of data").
struct Utf8Error {
  std::size_t position;
  const char* reason;
};

// The first place where `bytes` breaks strict UTF-8, or nullopt when all of it is valid.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// Why `bytes` is not strict UTF-8 in the words Python's decoder reports it with
// ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"), or nothing
// when it is valid.
std::optional<std::string> utf8_decode_problem(std::string_view bytes);

// Bytes read as text the way Python reads them in a UTF-8 locale: strict UTF-8 (nullopt
// otherwise), with "\r\n" and a lone "\r" turned into "\n".
std::optional<std::string> decode_python_text(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at bytes[i], 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Whether the bytes are strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of characters (code points) of UTF-8 text: every byte but a continuation byte.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tavix::common
