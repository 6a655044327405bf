/*
 * Validates, measures, cuts and builds UTF-8. One strict check of a single sequence underlies the
 * validity test, the error position and the sequence length, so these agree on what is valid. The
 * Python-style message starts from that error and works out how many bytes to name. Counting and
 * cutting look only at continuation bits and do not validate.
 */
#include "common/utf8.hpp"

namespace tavix::common {

namespace {

struct Sequence {
  std::size_t length;  // 0: no valid sequence starts here
  const char* reason;  // why not, when length is 0
};

// `i` must lie inside `s`, as the first byte is read unchecked.
Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, nullptr};
  std::size_t len;
  // Narrowing the second byte is enough to shut out the bad forms: E0 80 80 fails because 0x80 is
  // below 0xA0. Two-byte overlong forms would need lead C0 or C1, which no branch accepts.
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
    // Bytes are judged in order, so the first problem decides the reason: E2 28 has an invalid
    // continuation byte, while E2 82 at the end of the text is unexpected end of data.
    if (i + k >= s.size()) return {0, "unexpected end of data"};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, "invalid continuation byte"};
  }
  return {len, nullptr};
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: skip them without decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Sequence seq = sequence_at(bytes, i);
    // The position is that of the start byte, even when a later byte is the one that broke the
    // sequence.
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
  // Counts the acceptable continuation bytes after the start byte. For E2 82 28 at position 0 it
  // reaches 1, giving "bytes in position 0-1"; for E0 80 it stays 0 and the start byte is named
  // alone.
  std::size_t good = 0;
  if (lead >= 0xC2 && lead <= 0xF4) {
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // These limits mirror the ones in sequence_at; the two must change together, or the range
    // named would not match the reason.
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


// Does not check `cp`: surrogates and values above U+10FFFF would be encoded as they are, so the
// caller has to exclude them. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) { return !utf8_error(s); }

std::optional<std::string> decode_python_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Working bytewise is enough, since in valid UTF-8 a 0x0D byte is never part of a longer
    // sequence. "a\r\n\rb" becomes "a\n\nb": the pair is consumed together, the lone "\r" by
    // itself.
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    // Takes one byte and then its continuation bytes, so the cut never falls inside a character.
    // Two characters of "aéb" are 3 bytes; a limit beyond the text returns all of it.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tavix::common
