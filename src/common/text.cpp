#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavix::common {

std::string utf8_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

struct Sequence {
  std::size_t length;  // 0: no valid sequence starts here
  const char* reason;  // why not, when length is 0
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, nullptr};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, "invalid start byte"};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, "unexpected end of data"};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, "invalid continuation byte"};
  }
  return {len, nullptr};
}

// The code point of the valid sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Length of the character at s[i]: its valid sequence, else one byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t len = sequence_at(s, i).length;
  return len == 0 ? 1 : len;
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
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !is_space(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: skip them without decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Sequence seq = sequence_at(bytes, i);
    if (seq.length == 0) return Utf8Error{i, seq.reason};
    i += seq.length;
  }
  return std::nullopt;
}

std::optional<std::string> utf8_decode_problem(std::string_view bytes) {
  auto error = utf8_error(bytes);
  if (!error) return std::nullopt;
  // Python names the start byte alone, or the range of the start byte and the
  // continuation bytes that were still acceptable before the sequence broke off.
  const std::size_t at = error->position;
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t good = 0;
  if (lead >= 0xC2 && lead <= 0xF4) {
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    while (good + 1 < length && at + good + 1 < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[at + good + 1]);
      if (c < (good == 0 ? lo : 0x80) || c > (good == 0 ? hi : 0xBF)) break;
      ++good;
    }
  }
  static const char* const hex = "0123456789abcdef";
  std::string where = good == 0 ? std::string("byte 0x") + hex[lead >> 4] + hex[lead & 0xF] + " in position " +
                                      std::to_string(at)
                                : "bytes in position " + std::to_string(at) + "-" + std::to_string(at + good);
  return "'utf-8' codec can't decode " + where + ": " + error->reason;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  return i < bytes.size() ? sequence_at(bytes, i).length : 0;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += char_length(text, i);
  return std::string(text.substr(0, i));
}

bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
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
    std::size_t len = sequence_at(text, i).length;
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    const char32_t cp = decode(text, i, len);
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
