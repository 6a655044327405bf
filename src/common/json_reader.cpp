#include "common/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tavix::common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the text. Every method returns false at the first thing it does
// not read exactly as the library would, and the whole read is then abandoned.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // `depth`: the number of arrays and objects around this value.
  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out = Json(Json::value_t::string);
        return string(out.get_ref<std::string&>());
      case 't': out = true; return word("true");
      case 'f': out = false; return word("false");
      case 'n': out = nullptr; return word("null");
      default: return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      // A repeated key keeps its first place with the last value in the library's tree:
      // left to the library.
      for (const auto& member : members) {
        if (member.first == key) return false;
      }
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      // Room for a few members at once: growing one at a time costs an allocation and a
      // copy of every key for each doubling.
      if (members.empty()) members.reserve(4);
      members.emplace_back(std::move(key), Json());
      if (!value(members.back().second, depth)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    items.reserve(4);
    for (;;) {
      skip_space();
      if (!value(items.emplace_back(), depth)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  // At the opening quote; decodes into `out`.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      const std::size_t length = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (length == 0) return false;
      out.append(p_, length);
      p_ += length;
    }
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(*p_++);
      if (digit < 0) return false;
      out = out * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  // At the backslash.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {               // a high one needs its low one next
      unsigned low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; integers as the library types them
  // (non-negative: unsigned, negative: signed), fractions and exponents as doubles.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool fraction_or_exponent = false;
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (fraction_or_exponent) {
      double d = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, d);
      if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
      out = d;
      return true;
    }
    if (negative) {
      std::int64_t n = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, n);
      if (ec != std::errc() || ptr != p_) return false;
      out = n;
      return true;
    }
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, n);
    if (ec != std::errc() || ptr != p_) return false;
    out = n;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The library's document builder with a bound on nesting: a deeper document stops the
// parse (sax_parse then reports false) before anything deep has been built.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  using Base::Base;
  bool start_object(std::size_t elements) { return ++depth_ <= kJsonMaxDepth && Base::start_object(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) { return ++depth_ <= kJsonMaxDepth && Base::start_array(elements); }
  // The library reads an integer literal beyond 64 bits as a float; its digits are kept instead.
  bool number_float(double value, const std::string& literal) {
    if (literal.find_first_of(".eE") != std::string::npos) return Base::number_float(value, literal);
    Json::binary_t digits(std::vector<std::uint8_t>(literal.begin(), literal.end()), kBigIntegerSubtype);
    return Base::binary(digits);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

Json read_json_with_library(std::string_view text) {
  try {
    Json result;
    DepthLimitedBuilder builder(result);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      throw JsonParseError("document nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }
    return result;
  } catch (const Json::exception& e) {  // syntax errors, and numbers too large for a double
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix: the rest reads as a message.
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    throw JsonParseError(what);
  }
}

std::optional<Json> read_plain_json(std::string_view text) {
  Json out;
  PlainReader reader(text);
  if (!reader.document(out)) return std::nullopt;
  return out;
}

}  // namespace tavix::common
