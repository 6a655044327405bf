// The fast JSON reader against the JSON library's reader: whatever the fast one reads
// must be the very tree the library builds (kinds, member order, number types, bits of
// doubles), and whatever the library refuses the fast one must leave to it.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.hpp"

namespace tavix::common {
namespace {

bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_tree(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_tree(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

// The library's result, or nullopt when it refuses the text.
std::optional<Json> library(std::string_view text) {
  try {
    return read_json_with_library(text);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
}

// The one property: the fast reader never reads what the library refuses, and never
// reads anything differently.
::testing::AssertionResult agrees(std::string_view text) {
  auto fast = read_plain_json(text);
  if (!fast) return ::testing::AssertionSuccess();
  auto reference = library(text);
  if (!reference) return ::testing::AssertionFailure() << "read what the library refuses: " << text;
  if (!same_tree(*fast, *reference)) {
    return ::testing::AssertionFailure() << "read differently: " << text << "\n fast " << fast->dump()
                                         << "\n library " << reference->dump();
  }
  return ::testing::AssertionSuccess();
}

TEST(JsonReader, ReadsPlainDocumentsAsTheLibraryDoes) {
  const char* cases[] = {
      R"({"type":"rpc","request_id":"17","request":{"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"get_balance","arguments":{"account":"51","date":"2026-12-31"}}}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"ping"}]}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n",
      R"([0, -0, 1, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
      R"([0.0, -0.0, 1.5, -2.5e-3, 1E5, 1e+5, 1e-5, 12345678901234567890123.0, 1.7976931348623157e308, 5e-324, 2.2250738585072014e-308])",
      R"(["", "plain", "\"\\\/\b\f\n\r\t", "\u0000\u001f\u007f\u00e9\u20ac", "\ud83d\ude00", "\uD834\uDD1E", "\u0041bc"])",
      "[\"Привет, мир\", \"😀 𝄞 €\", \"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
      R"({"текст": {"ё": ["Ё", true, false, null]}})",
      R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})",
      "true", "false", "null", "7", "-7", "\"s\"", "[]", "{}", "[[[[[]]]]]",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(read_plain_json(text).has_value()) << "left to the library: " << text;
    EXPECT_TRUE(agrees(text));
  }
}

TEST(JsonReader, LeavesToTheLibraryWhatItDoesNotReadTheSameWay) {
  std::string deep_ok(kJsonMaxDepth, '[');
  deep_ok += std::string(kJsonMaxDepth, ']');
  std::string too_deep = "[" + deep_ok + "]";
  const std::string cases[] = {
      // the library reads these, differently or at its own limits
      "\xEF\xBB\xBF{}",                               // byte-order mark, skipped by the library
      R"({"a": 1, "b": 2, "a": 3})",                  // repeated key: first place, last value
      "18446744073709551616", "-9223372036854775809",  // integers beyond 64 bits keep their digits
      "[1e400]", "[-1e400]", "[1e-400]",              // out of a double's range
      too_deep,
      // malformed
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}", "{,}", "{\"a\":1,}", "{1:2}", "[1 2]",
      "01", "-", "-01", "1.", ".5", "1e", "1e+", "+1", "0x10", "NaN", "Infinity", "-Infinity", "tru", "nul",
      "truex", "[true false]", "\"unterminated", "\"a\nb\"", "\"tab\there\"", "\"\\x\"", "\"\\u12\"",
      "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "'single'",
      "\"\xff\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\"",
      "[1]x", "{} {}", std::string("[1,\0 2]", 7), std::string("\"a\0b\"", 5),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_plain_json(text).has_value()) << "read: " << text;
  }
  EXPECT_TRUE(read_plain_json(deep_ok).has_value());
  EXPECT_TRUE(agrees(deep_ok));
}

// Random documents in the shapes relay frames and 1C answers take, written by the library
// in varied spacing, then cut short and damaged byte by byte.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Json value(int depth) {
    switch (pick(depth > 4 ? 7 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_()) * 65536;
      case 3: return static_cast<std::uint64_t>(rng_()) << pick(33);
      case 4: {
        const double values[] = {0.5, -0.0, 1e-7, 3.14159, 1e300, -2.5e-308, 123456.789, 1e16};
        return values[pick(8)] * (1 + pick(3));
      }
      case 5:
      case 6: return text();
      case 7: {
        Json a = Json::array();
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int n = pick(5); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  std::string text() {
    static const char* pieces[] = {"a", "id", "params", "Ж", "ё", "€", "😀", "\"", "\\", "/", "\n", "\t",
                                   "\x01", "\x1f", "\x7f", " ", "tools/call", "0"};
    std::string s;
    for (int n = pick(6); n > 0; --n) s += pieces[pick(sizeof pieces / sizeof *pieces)];
    return s;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

 private:
  std::mt19937 rng_;
};

TEST(JsonReader, AgreesWithTheLibraryOnRandomAndDamagedDocuments) {
  Generator gen(20261217);
  const char damage[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '-', '.', 'e', '0', 'u', ' ', '\x00', '\x1f',
                         '\xc3', '\xa9', '\xff', '\xed', '\xf4'};
  int read_fast = 0;
  for (int round = 0; round < 400; ++round) {
    const Json doc = gen.value(0);
    for (const auto& text : {doc.dump(), doc.dump(1), doc.dump(-1, ' ', true)}) {
      ASSERT_TRUE(agrees(text));
      read_fast += read_plain_json(text).has_value();
      for (int k = 0; k < 6 && !text.empty(); ++k) {
        std::string cut = text.substr(0, static_cast<std::size_t>(gen.pick(static_cast<int>(text.size()))));
        ASSERT_TRUE(agrees(cut));
        std::string changed = text;
        changed[static_cast<std::size_t>(gen.pick(static_cast<int>(text.size())))] =
            damage[gen.pick(sizeof damage)];
        ASSERT_TRUE(agrees(changed));
        std::string inserted = text;
        inserted.insert(static_cast<std::size_t>(gen.pick(static_cast<int>(text.size()))), 1,
                        damage[gen.pick(sizeof damage)]);
        ASSERT_TRUE(agrees(inserted));
      }
    }
  }
  // Documents without repeated keys are all read by the fast reader (the library's own
  // output has no repeated keys).
  EXPECT_EQ(read_fast, 1200);
}

}  // namespace
}  // namespace tavix::common
