/*
 * Turns Json trees into text and text into Json trees, with Python's spellings for numbers and
 * type names. The writers share one recursive function that appends to a single string, and a
 * small set of layout options decides spacing, escaping and key order. Parsing tries the plain
 * reader first and hands the whole text to the library's reader when that one gives up. Integers
 * beyond 64 bits travel as tagged binary values, so code that switches on a value's type has to
 * treat binary as a possible number.
 */
#include "common/json.hpp"

#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace tavix::common {

namespace {

// Layout options for one call of the writer. The public functions fill this by position, so
// reordering the fields would silently change their output.
struct Form {
  int indent = -1;                 // -1: one line
  std::string_view item_sep = ", ";
  std::string_view key_sep = ": ";
  bool ensure_ascii = false;
  bool sort_keys = false;
};

void append_u_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; the parser only hands us valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many continuation bytes follow, each adding six bits: C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  // The size test keeps a sequence cut off at the end of the text from being read past its last
  // byte.
  for (int k = 0; k < extra && i + 1 < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
  }
  ++i;
  return cp;
}

// Whether a byte can be copied as it is.
bool plain_byte(unsigned char c, bool ensure_ascii) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  // Outside the ASCII form, bytes from 0x80 up pass, so multi-byte characters are copied whole
  // without being decoded.
  return !ensure_ascii || c < 0x7F;
}

// Whether any of the eight bytes of `w` is below 0x20, a quote or a backslash, or, in the
// ASCII form, 0x7F or above (bit tricks that are exact for "any").
bool word_needs_escaping(std::uint64_t w, bool ensure_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting one makes a zero byte borrow and sets its high bit, while ~v rules out bytes whose
  // high bit was already set. A borrow may also mark the byte above a zero one, which is harmless
  // because a real hit exists by then.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return true;  // a byte below 0x20
  // The XOR turns a byte equal to the sought character into zero, which has_zero then finds.
  if (has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'))) return true;
  return ensure_ascii && ((w & kHigh) != 0 || has_zero(w ^ (kOnes * 0x7F)));
}

// End of the run of bytes from `i` on that are copied as they are.
std::size_t plain_run_end(std::string_view s, std::size_t i, bool ensure_ascii) {
  // Skips eight bytes at a time and stops at the first word holding a special byte. The byte loop
  // below then finds its exact place, and also covers a tail shorter than eight.
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word without requiring aligned text; byte order does not matter, since the
    // test asks about the word as a whole.
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escaping(w, ensure_ascii)) break;
  }
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]), ensure_ascii)) ++i;
  return i;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    const std::size_t run = plain_run_end(s, i, ensure_ascii);
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);  // other control characters, and DEL in ASCII form
      }
      ++i;
      continue;
    }
    // Non-ASCII in the ASCII form: \uXXXX, with a surrogate pair above U+FFFF.
    char32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void write_number_float(std::string& out, double d) {
  // Handled before python_float_repr, which would spell these nan and inf, whereas Python's json
  // module writes NaN and Infinity.
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += python_float_repr(d);
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer n) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Call this only with an indent of 0 or more: -1 would make the product negative and the cast to
// size_t enormous.
void newline(std::string& out, const Form& form, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(form.indent * depth), ' ');
}

void write_value(std::string& out, const Json& v, const Form& form, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: write_number_float(out, v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), form.ensure_ascii); return;
    case Json::value_t::binary:
      // The digits are written unquoted, so the number reads as a number again; other binary data
      // has no JSON form and becomes null.
      if (is_big_integer(v)) {
        const auto& digits = v.get_binary();
        out.append(digits.begin(), digits.end());
      } else {
        out += "null";
      }
      return;
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::array: {
      // Empty containers stay closed on one line even in the indented form.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += form.item_sep;
        first = false;
        // The break follows the separator, so commas end their lines; the closing bracket goes
        // back to the parent's depth.
        if (form.indent >= 0) newline(out, form, depth + 1);
        write_value(out, item, form, depth + 1);
      }
      if (form.indent >= 0) newline(out, form, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      const auto& object = v.get_ref<const Json::object_t&>();
      out += '{';
      bool first = true;
      auto write_member = [&](const Json::object_t::value_type& m) {
        if (!first) out += form.item_sep;
        first = false;
        if (form.indent >= 0) newline(out, form, depth + 1);
        write_string(out, m.first, form.ensure_ascii);
        out += form.key_sep;
        write_value(out, m.second, form, depth + 1);
      };
      // std::string compares bytes as unsigned, which for UTF-8 equals code point order, the order
      // in which Python sorts strings.
      const auto key_less = [](const auto& a, const auto& b) { return a.first < b.first; };
      // Objects already in order skip the pointer table and are written straight from the tree.
      if (form.sort_keys && !std::is_sorted(object.begin(), object.end(), key_less)) {
        // Small objects are put in order on the stack, larger ones in a vector; keys are
        // unique, so any sort gives the one order.
        constexpr std::size_t kOnStack = 16;
        std::array<const Json::object_t::value_type*, kOnStack> on_stack;
        std::vector<const Json::object_t::value_type*> on_heap;
        std::span<const Json::object_t::value_type*> members;
        if (object.size() <= kOnStack) {
          members = std::span(on_stack.data(), object.size());
        } else {
          on_heap.resize(object.size());
          members = on_heap;
        }
        std::size_t i = 0;
        // Pointers are sorted rather than members, so the const tree keeps its order and no key or
        // value is copied.
        for (const auto& member : object) members[i++] = &member;
        std::sort(members.begin(), members.end(), [&](const auto* a, const auto* b) { return key_less(*a, *b); });
        for (const auto* m : members) write_member(*m);
      } else {
        for (const auto& m : object) write_member(m);
      }
      if (form.indent >= 0) newline(out, form, depth);
      out += '}';
      return;
    }
  }
}

std::string dump(const Json& v, const Form& form) {
  std::string out;
  write_value(out, v, form, 0);
  return out;
}

}  // namespace

// The item separator has no trailing space here because a line break follows it.
std::string json_pretty(const Json& value) { return dump(value, Form{2, ",", ": ", false, false}); }
std::string json_one_line(const Json& value) { return dump(value, Form{-1, ", ", ": ", false, false}); }
std::string json_ascii(const Json& value) { return dump(value, Form{-1, ", ", ": ", true, false}); }
std::string json_quoted(std::string_view text) {
  std::string out;
  write_string(out, text, false);
  return out;
}
// Text already in the string is kept, so a caller can build a larger message around the value.
void append_json_ascii(std::string& out, const Json& value) { write_value(out, value, Form{-1, ", ", ": ", true, false}, 0); }
// Objects with the same members in a different order give the same text; arrays keep their order.
std::string json_canonical(const Json& value) { return dump(value, Form{-1, ", ", ": ", false, true}); }
std::string json_compact(const Json& value) { return dump(value, Form{-1, ",", ":", false, false}); }

// Takes the shortest digits that read back as the same double, then lays them out by Python's
// rules for choosing between fixed and exponent notation.
std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. "-1.25e+02"
  bool negative = false;
  // Taking the sign from the text rather than comparing with zero keeps negative zero, which comes
  // out as -0.0.
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars refuses a leading plus, so it is stepped over; a minus is left in place to be read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 125.0 the text is 1.25e+02: digits 125, exponent 2, decpt 3.
  int decpt = exponent + 1;  // value = 0.DIGITS x 10^decpt
  std::string out = negative ? "-" : "";
  // 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and becomes 1e-05; 1e15 stays fixed, while
  // 1e16 has 17 and becomes 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    // For 0.0001, three zeros go between the point and the digit 1.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    // Zeros fill up to the decimal point, and the final .0 keeps a whole value recognisable as a
    // float.
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits 125 and decpt 2.
    out += digits.substr(0, static_cast<std::size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string seconds_text(double seconds) {
  // The cast drops the fraction: 30.0 equals its integer 30, while 0.5 becomes 0 and goes on as a
  // float.
  if (seconds == static_cast<double>(static_cast<std::int64_t>(seconds))) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  return python_float_repr(seconds);
}

Json parse_json(std::string_view text, bool refuse_bom) {
  // Must come before both readers, as the library would skip the mark without reporting it.
  if (refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw JsonParseError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // An empty result means only that the plain reader gave up, as it does on a repeated key. The
  // library then starts from the beginning and either accepts the text or supplies the error
  // message.
  if (auto plain = read_plain_json(text)) return std::move(*plain);
  return read_json_with_library(text);
}

bool is_big_integer(const Json& value) {
  // The type test comes first because get_binary throws for a value of another kind.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

Json take_member(Json& object, const char* name, Json fallback) {
  const auto it = object.find(name);
  // A member that is present but null is returned as null, not as the fallback; so is one that was
  // already taken.
  return it == object.end() ? std::move(fallback) : std::move(*it);
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return is_big_integer(value);  // never zero: it lies beyond 64 bits
    default: return false;
  }
}

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    // The parser stores non-negative integers as unsigned and negative ones as signed; Python has
    // one type for both.
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return is_big_integer(value) ? "int" : "bytes";
    default: return "object";
  }
}

std::string json_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Python's spellings apply to the outermost value only: a lone null gives None, but [null, true]
  // stays [null, true], with nested strings quoted.
  return json_one_line(value);
}

}  // namespace tavix::common
