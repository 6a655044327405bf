#pragma once
// Text helpers shared by every module, with Python's str semantics where Python's are
// meant: lower-casing and strip, strict UTF-8 checks, prefixes counted in characters, and
// the forms in which outside values enter log lines and HTTP headers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::common {

// str.lower(): the Unicode default lower-case mapping (no locale) of UTF-8 text.
std::string utf8_lower(std::string_view text);

// str.strip(): leading and trailing white space removed (the str.isspace characters,
// Unicode included); a malformed UTF-8 byte is never white space.
std::string strip(std::string_view text);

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

// Length of the valid UTF-8 sequence that starts at bytes[i], 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The first `count` characters (code points) of UTF-8 text; the whole text when shorter.
std::string first_chars(std::string_view text, std::size_t count);

// A non-empty text of visible ASCII characters only (0x21-0x7E): safe as an HTTP header value.
bool is_visible_ascii(std::string_view text);

// A value from outside made safe for one log line: control characters written as escapes
// ("\n", "\r", "\t", else "\xHH"; C1 controls too), bytes that are not UTF-8 replaced by
// U+FFFD, so that no peer can start a forged line or break the log's encoding.
std::string log_safe(std::string_view text);

}  // namespace tavix::common
