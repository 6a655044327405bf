// Answer bodies: header look-up, charset decoding to UTF-8 text, JSON with
// encoding detection, and the status check.

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/utf8.hpp"

namespace tavix::common {

namespace {

// The size test must come first: the three-iterator std::equal reads as many characters of b as a
// has. The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
// values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string byte_hex(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Builds the one error text that the UTF-8, UTF-16 and UTF-32 paths share, for example "'utf-8'
// codec can't decode byte 0xff in position 0: ...". A position at or past the end has no byte to
// show, so only the number is given.
[[noreturn]] void decode_failure(const std::string& codec, std::size_t position, const std::string& reason,
                                 std::string_view bytes) {
  std::string what = "'" + codec + "' codec can't decode ";
  if (position < bytes.size()) {
    what += "byte " + byte_hex(static_cast<unsigned char>(bytes[position])) + " in position " +
            std::to_string(position);
  } else {
    what += "bytes in position " + std::to_string(position);
  }
  throw UnicodeDecodeError(what + ": " + reason);
}

// Checks that bytes[start..] are strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); positions in the error count from the body's start.
void validate_utf8(std::string_view bytes, std::size_t start) {
  if (const auto error = utf8_error(bytes.substr(start))) {
    // The checker saw only the part after start, so start is added back: with a 3-byte mark
    // skipped, an error at 2 is reported at 5.
    decode_failure("utf-8", start + error->position, error->reason, bytes);
  }
}

std::string decode_utf16(std::string_view bytes, std::size_t start, bool big_endian, const std::string& codec) {
  // An even byte count from start is what lets unit() read pos + 1 without a bounds check.
  if ((bytes.size() - start) % 2 != 0) decode_failure(codec, bytes.size() - 1, "truncated data", bytes);
  auto unit = [&](std::size_t pos) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[pos]);
    const auto b = static_cast<unsigned char>(bytes[pos + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::string out;
  for (std::size_t i = start; i < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner to read; this test must precede unit(i +
      // 2).
      if (i + 2 >= bytes.size()) decode_failure(codec, i, "unexpected end of data", bytes);
      const char16_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) decode_failure(codec, i, "illegal UTF-16 surrogate", bytes);
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
      // Skips the low half just used; the loop's own step skips the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      decode_failure(codec, i, "illegal encoding", bytes);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_utf32(std::string_view bytes, std::size_t start, bool big_endian, const std::string& codec) {
  // The reported position is where the incomplete unit begins: 10 bytes with start 4 leave 2 over,
  // so position 8.
  if ((bytes.size() - start) % 4 != 0) decode_failure(codec, bytes.size() - (bytes.size() - start) % 4, "truncated data", bytes);
  std::string out;
  for (std::size_t i = start; i < bytes.size(); i += 4) {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      // Bytes are taken most significant first in either order, so the shift below builds the same
      // value: index k for big-endian, 3 - k for little-endian.
      const auto b = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
      cp = (cp << 8) | b;
    }
    if (cp > 0x10FFFF) decode_failure(codec, i, "code point not in range(0x110000)", bytes);
    if (cp >= 0xD800 && cp <= 0xDFFF) decode_failure(codec, i, "code point in surrogate code point range(0xd800, 0xe000)", bytes);
    append_utf8(out, cp);
  }
  return out;
}

// substr cuts the length to what s has, so a shorter s just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The reader's message without the "last read" excerpt of the body: the text says
// what was expected and where, and holds no body bytes.
std::string reader_message(std::string what) {
  const auto pos = what.find("; last read: '");
  if (pos == std::string::npos) return what;
  // 14 is the length of the marker searched for above, so this search begins inside the excerpt.
  const auto expected = what.find("'; expected ", pos + 14);
  if (expected == std::string::npos) return what.substr(0, pos);
  // The + 1 drops the excerpt's closing quote and keeps "; expected ..." joined to the text before
  // it.
  return what.substr(0, pos) + what.substr(expected + 1);
}

}  // namespace

std::string basic_authorization(const BasicAuth& auth) {
  return "Basic " + base64_encode(auth.username + ":" + auth.password);
}

// Names match without regard to case. With repeated headers the first one in the list wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Walks the parts of Content-Type between semicolons; the media type has no '=' and is passed
// over. `text/html; Charset="Windows-1251"` gives windows-1251. An empty result means no charset
// was named, which text() takes as UTF-8.
std::string HttpResponse::charset() const {
  const auto content_type = header("Content-Type");
  if (!content_type) return "";
  std::string_view rest = *content_type;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view part = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos || !iequals(trim(part.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(part.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(value);
  }
  return "";
}

// Converts the body to UTF-16 and then to UTF-8 through ICU. A charset ICU cannot open is read as
// UTF-8, and if a conversion fails the body is returned as received.
std::string HttpResponse::text() const {
  std::string name = charset();
  if (name.empty()) name = "utf-8";
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU calls return at once when handed a failed status, so it is cleared before the next try.
    status = U_ZERO_ERROR;
    conv = ucnv_open("utf-8", &status);
    if (U_FAILURE(status)) return body;
  }
  const UChar sub[] = {0xFFFD};
  ucnv_setSubstString(conv, sub, 1, &status);
  // A failure to set the substitute is dropped here; otherwise it would stop the conversion below.
  status = U_ZERO_ERROR;
  std::u16string wide(body.size() * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                  body.data(), static_cast<int32_t>(body.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return body;
  wide.resize(static_cast<std::size_t>(n));
  // A UTF-16 unit needs at most 3 UTF-8 bytes (a surrogate pair takes 4 for its two units); the
  // extra byte leaves room for a terminator.
  std::string out(wide.size() * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len,
                     reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return body;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// The charset in Content-Type plays no part here: the encoding is found from the bytes alone.
Json HttpResponse::json() const { return decode_json_body(body); }

void raise_for_status(const HttpResponse& response) {
  if (response.is_success()) return;
  std::string location;
  // Only a 3xx answer passes its Location on to the error; a missing header gives an empty string.
  if (response.status / 100 == 3) location = response.header("Location").value_or("");
  throw HttpStatusError(response.status, response.reason, response.method, response.url, location);
}

// Picks the encoding from a byte order mark, else from where zero bytes fall among the first four,
// as JSON text begins with ASCII characters. An empty body takes the last branch and reaches the
// parser as empty text. Decoding errors are thrown outside the try, so they leave as they are.
Json decode_json_body(std::string_view bytes) {
  // The lengths are given because these literals hold zero bytes, at which a plain C string would
  // end.
  static constexpr std::string_view kBom32Le("\xFF\xFE\x00\x00", 4), kBom32Be("\x00\x00\xFE\xFF", 4);
  static constexpr std::string_view kBom16Le("\xFF\xFE", 2), kBom16Be("\xFE\xFF", 2);
  static constexpr std::string_view kBom8("\xEF\xBB\xBF", 3);
  std::string text;
  // The 4-byte marks must be tried first: FF FE 00 00 also begins with the UTF-16 mark FF FE.
  if (starts_with(bytes, kBom32Le) || starts_with(bytes, kBom32Be)) {
    text = decode_utf32(bytes, 4, starts_with(bytes, kBom32Be), "utf-32");
  } else if (starts_with(bytes, kBom16Le) || starts_with(bytes, kBom16Be)) {
    text = decode_utf16(bytes, 2, starts_with(bytes, kBom16Be), "utf-16");
  } else if (starts_with(bytes, kBom8)) {
    validate_utf8(bytes, 3);
    text = bytes.substr(3);
  } else if (bytes.size() >= 4 && bytes[0] == 0) {
    // 00 7B 00 22 has a non-zero second byte and is UTF-16; 00 00 00 7B is UTF-32.
    text = bytes[1] ? decode_utf16(bytes, 0, true, "utf-16-be") : decode_utf32(bytes, 0, true, "utf-32-be");
  } else if (bytes.size() >= 4 && bytes[1] == 0) {
    // 7B 00 22 00 is UTF-16, 7B 00 00 00 is UTF-32. Both later bytes are tested because a UTF-16
    // unit may have a zero low byte.
    text = (bytes[2] || bytes[3]) ? decode_utf16(bytes, 0, false, "utf-16-le")
                                  : decode_utf32(bytes, 0, false, "utf-32-le");
  } else if (bytes.size() == 2 && bytes[0] == 0) {
    // Two bytes can hold just one UTF-16 character, such as the digit in 00 31.
    text = decode_utf16(bytes, 0, true, "utf-16-be");
  } else if (bytes.size() == 2 && bytes[1] == 0) {
    text = decode_utf16(bytes, 0, false, "utf-16-le");
  } else {
    validate_utf8(bytes, 0);
    text = bytes;
  }
  try {
    return parse_json(text, /*refuse_bom=*/true);
  } catch (const JsonParseError& e) {
    throw JsonDecodeError(reader_message(e.what()));
  }
}

}  // namespace tavix::common
