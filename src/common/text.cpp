/*
 * Lower-cases, trims, parses and escapes text held as UTF-8 bytes. Lower-casing and trimming go
 * through ICU, while number parsing and the visible-character check compare plain bytes. The log
 * form asks utf8_sequence_length how long the next sequence is and decodes only what that
 * accepted. No state is kept between calls.
 */
#include "common/text.hpp"

#include "common/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace tavix::common {

std::string utf8_lower(std::string_view text) {
  std::string out;
  // ICU maps the whole string at once, so context counts: a capital sigma ending a word gets its
  // final form. The root locale keeps "I" to "i" whatever the process locale is.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// The code point of the valid sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Keeps the payload bits of the lead byte; the loop then adds six bits per continuation byte. E2
  // 82 AC gives 0x2, 0x82, then 0x20AC. `len` must come from a successful validation, as nothing
  // is checked here.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Python's str.isspace for one code point.
bool is_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string strip(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    // U8_NEXT moves its index even past a character that is to stay, so a copy is advanced and
    // `begin` follows only after white space.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at `begin` makes text of white space alone come out empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !is_space(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::int64_t> parse_decimal(std::string_view text, bool* out_of_range) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Blank text and a lone sign end here; `out_of_range` is left untouched on every nullopt return.
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Once clamped, the remaining characters are still checked, so a huge number followed by a
    // letter is nullopt and not a clamped value.
    if (clamped) continue;
    // Accumulate towards the sign so that the most negative value fits too.
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10) {
      // The test runs before the multiplication, which therefore cannot overflow. With value
      // 922337203685477580, a digit 7 still fits, but 8 exceeds the limit (kMax - 8) / 10 =
      // 922337203685477579 and clamps.
      clamped = true;
      value = negative ? kMin : kMax;
    } else {
      value = negative ? value * 10 - digit : value * 10 + digit;
    }
  }
  if (out_of_range) *out_of_range = clamped;
  return value;
}

bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7E where it is
    // not.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Advancing a single byte lets decoding resume at the next possible start; a cut-off E2 82
      // yields two replacement characters.
      ++i;
      continue;
    }
    const char32_t cp = decode(text, i, len);
    // C1 controls arrive as two bytes: C2 85 decodes to 0x85 and is written as "\x85".
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      switch (cp) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[(cp >> 4) & 0xF];
          out += kHex[cp & 0xF];
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tavix::common
