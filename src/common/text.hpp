#pragma once
// Text helpers shared by every module, with Python's str semantics where Python's are
// meant: lower-casing, strip and whole numbers, and the forms in which outside values enter log lines and HTTP headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::common {

// str.lower(): the Unicode default lower-case mapping (no locale) of UTF-8 text.
std::string utf8_lower(std::string_view text);

// str.strip(): leading and trailing white space removed (the str.isspace characters,
// Unicode included); a malformed UTF-8 byte is never white space.
std::string strip(std::string_view text);

// A whole decimal number in text: optional ASCII white space, an optional sign, ASCII
// digits, optional white space. Values beyond the 64-bit range are clamped to it and
// `out_of_range` is set; nullopt when the text is no such number.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool* out_of_range = nullptr);

// A non-empty text of visible ASCII characters only (0x21-0x7E): safe as an HTTP header value.
bool is_visible_ascii(std::string_view text);

// A value from outside made safe for one log line: control characters written as escapes
// ("\n", "\r", "\t", else "\xHH"; C1 controls too), bytes that are not UTF-8 replaced by
// U+FFFD, so that no peer can start a forged line or break the log's encoding.
std::string log_safe(std::string_view text);

}  // namespace tavix::common
