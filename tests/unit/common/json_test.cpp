// The five JSON text forms against what Python's json module writes for the same values.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/test_env.hpp"

namespace tavix::common {
namespace {

// Each case is JSON text; Python parses it and prints all five forms, one per line
// (the pretty form with its line breaks escaped), and we compare byte for byte.
const char* kCases[] = {
    R"({"b": 1, "a": {"d": [1, 2, {"z": null, "y": true}], "c": []}, "e": {}})",
    R"({"текст": "Привет, мир", "ё": "Ё"})",
    R"(["\u0000\u001f\u007f", "\n\r\t\b\f", "quote \" backslash \\ slash /"])",
    R"({"emoji": "😀 𝄞", "bmp": "€"})",
    R"([2.0, 1e-05, 1e+16, 0.1, -0.0, 1e16, 123456789012345680000.0, 0.0001, 1.5e-07, 3.14159, 1e15, -2.5])",
    R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
    R"({"nested": [[[]], [{}], {"k": [{"m": {}}]}], "s": ""})",
    R"([true, false, null])",
    R"({"dup": 1, "Dup": 2, "_": 3, "a": 4, "Я": 5, "z": 6})",
    // more members than are put in order on the stack, and a nested object out of order
    R"({"r": 0, "q": 1, "p": 2, "o": 3, "n": 4, "m": 5, "l": 6, "k": 7, "j": 8, "i": 9, "h": 10, "g": 11, "f": 12, "e": 13, "d": 14, "c": 15, "b": 16, "a": 17, "nested": {"b": 1, "a": 2}})",
    // long texts: a character to escape at every place of an eight-byte word
    R"(["abcdefgh\"ijklmnop\\qrstuvwx\u0001yz0123456\u007fABCDEFGHЖIJKLMNOP😀QRSTUVWX\u001f", "12345678", )"
    R"("1234567\"", "\"1234567", "abcdefghabcdefgh\n", "ЖЖЖЖЖЖЖЖЖЖЖЖ", "abcdefg\u007f", "~~~~~~~~ !#[]{}"])",
};

// All cases go through one Python process: each is one input line, and the script answers with
// five output lines per case in a fixed order (pretty, one-line, ASCII, canonical, compact). The
// comparison at the end depends on that order, so the script's list of forms and the five
// expectations must change together.
TEST(JsonForms, MatchPythonByteForByte) {
  const char* script = R"PY(
import json, sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    v = json.loads(line)
    forms = [
        json.dumps(v, indent=2, ensure_ascii=False),
        json.dumps(v, ensure_ascii=False),
        json.dumps(v),
        json.dumps(v, sort_keys=True, ensure_ascii=False),
        json.dumps(v, separators=(",", ":"), ensure_ascii=False),
    ]
    for f in forms:
        sys.stdout.buffer.write(f.replace("\\", "\\\\").replace("\n", "\\n").encode("utf-8") + b"\n")
)PY";
  std::string input;
  // The line break ends a case for the script, so no case may hold a raw one. Escapes such as \n
  // inside the raw literals are still two characters here and do no harm.
  for (const char* c : kCases) input += std::string(c) + "\n";
  auto result = test::run_python(script, {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // Undoes the script's escaping. The script doubles backslashes before it turns line breaks into
  // \n, so a real line break at this point can only be the end of a form.
  std::vector<std::string> expected;
  std::string line;
  for (char ch : result.out) {
    if (ch == '\n') {
      std::string unescaped;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          // A pair is consumed as a whole, which keeps an escaped backslash before an n apart from
          // a line break. JSON text \n arrives as \\n: the first two characters give one
          // backslash, the skip passes the second, and the n follows as a plain letter.
          unescaped += line[i + 1] == 'n' ? '\n' : line[i + 1];
          ++i;
        } else {
          unescaped += line[i];
        }
      }
      expected.push_back(unescaped);
      line.clear();
    } else {
      line += ch;
    }
  }
  // A fatal check, because the loop below indexes expected without looking at its size. The 11
  // cases must give 55 forms.
  ASSERT_EQ(expected.size(), std::size(kCases) * 5);
  std::size_t k = 0;
  for (const char* c : kCases) {
    Json v = parse_json(c);
    EXPECT_EQ(json_pretty(v), expected[k++]) << "pretty: " << c;
    EXPECT_EQ(json_one_line(v), expected[k++]) << "one-line: " << c;
    EXPECT_EQ(json_ascii(v), expected[k++]) << "ascii: " << c;
    EXPECT_EQ(json_canonical(v), expected[k++]) << "canonical: " << c;
    EXPECT_EQ(json_compact(v), expected[k++]) << "compact: " << c;
  }
}

// The rows sit on both sides of the points where the notation changes: 0.0001 is written out but
// 1e-05 has an exponent, 1e15 is written out with a trailing .0 but 1e+16 is not. Exponents have a
// sign and at least two digits, negative zero keeps its sign, and 0.30000000000000004 needs all
// its 17 digits to read back as the same double.
TEST(JsonForms, FloatReprTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},     {1e-05, "1e-05"},    {1e+16, "1e+16"},     {0.1, "0.1"},
      {-0.0, "-0.0"},   {0.0001, "0.0001"},  {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"}, {123.456, "123.456"}, {1e300, "1e+300"}, {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(python_float_repr(c.value), c.text) << c.text;
}

// By default the mark is skipped and the document is read; with true as the second argument the
// same bytes are an error. Truncated text raises the same exception type, so a caller needs one
// handler for both.
TEST(JsonParse, ByteOrderMarkRefusedOnlyWhenAsked) {
  std::string with_bom = "\xEF\xBB\xBF{\"a\": 1}";
  EXPECT_EQ(parse_json(with_bom)["a"], 1);
  EXPECT_THROW(parse_json(with_bom, true), JsonParseError);
  EXPECT_THROW(parse_json("{\"a\": "), JsonParseError);
}

// Wraps inner in depth copies of open and close: depth 2 with "[", "]" and "1" gives [[1]]. Each
// close must undo one whole open, so a step that opens an array and then an object closes as }].
std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Arrays and objects count alike towards the limit, and a mixed step counts for two levels. With
// the limit at 512 the first two rows take 512 steps and the third 256; one step more makes 513 or
// 514 levels and must be refused.
TEST(JsonParse, NestingIsBoundedAtTheLimit) {
  struct Case {
    std::string open, close;
    std::size_t levels_per_step;
  } cases[] = {{"[", "]", 1}, {"{\"a\":", "}", 1}, {"[{\"k\":", "}]", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    const std::size_t steps_at_limit = kJsonMaxDepth / c.levels_per_step;
    const std::string text = nested(steps_at_limit, c.open, c.close, "1");
    // The built text has no spaces, so it is already in the compact form and must come back
    // unchanged.
    EXPECT_EQ(json_compact(parse_json(text)), text);
    EXPECT_THROW(parse_json(nested(steps_at_limit + 1, c.open, c.close, "1")), JsonParseError);
    // Far deeper documents, as a hostile peer sends them, fail the same way instead of
    // exhausting the stack; unclosed ones too.
    EXPECT_THROW(parse_json(nested(100000, c.open, c.close, "1")), JsonParseError);
    EXPECT_THROW(parse_json(std::string(200000, c.open[0])), JsonParseError);
  }
}

// Uses try and catch because the message matters as well as the type. The text names the number,
// so a new value of kJsonMaxDepth needs a change here too.
TEST(JsonParse, TooDeepDocumentSaysWhy) {
  try {
    parse_json(nested(kJsonMaxDepth + 1, "[", "]", ""));
    FAIL() << "a document one level too deep was accepted";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(std::string(e.what()), "document nested deeper than 512 levels");
  }
}

// The digits must come out bare in every form checked, without quotes, rounding or an exponent,
// and the value must still behave as an integer: its type name is int and it is truthy. The last
// two rows lie exactly one step outside the unsigned and signed 64-bit ranges.
TEST(JsonParse, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  const char* cases[] = {
      "123456789012345678901234567890",
      "-123456789012345678901234567890",
      "18446744073709551616",   // 2**64
      "-9223372036854775809",   // one below the smallest 64-bit integer
  };
  for (const char* digits : cases) {
    SCOPED_TRACE(digits);
    Json v = parse_json(std::string("{\"n\": [") + digits + "]}");
    EXPECT_TRUE(is_big_integer(v["n"][0]));
    EXPECT_EQ(json_compact(v), std::string("{\"n\":[") + digits + "]}");
    EXPECT_EQ(json_ascii(v), std::string("{\"n\": [") + digits + "]}");
    EXPECT_EQ(json_canonical(v["n"][0]), digits);
    EXPECT_EQ(json_to_text(v["n"][0]), digits);
    EXPECT_EQ(python_type_name(v["n"][0]), "int");
    EXPECT_TRUE(json_truthy(v["n"][0]));
  }
  // Numbers that fit stay ordinary numbers, and floats stay floats.
  EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse_json("-9223372036854775808").is_number_integer());
  // The decimal point or exponent makes these floats whatever their size, so the second one is
  // rounded to the nearest double and does not keep its digits.
  EXPECT_EQ(json_compact(parse_json("[1.5e30, 12345678901234567890123.0]")), "[1.5e+30,1.2345678901234568e+22]");
  // A float literal beyond the double range is refused as unparseable input, not thrown as another error.
  EXPECT_THROW(parse_json("[1e400]"), JsonParseError);
}

// Members come out as they were read; a container sorted by key would give a, m, z.
TEST(JsonParse, KeepsMemberOrder) {
  Json v = parse_json(R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(json_one_line(v), R"({"z": 1, "a": 2, "m": 3})");
}

// A null member and a missing one must stay distinct: id gives null and not the fallback 7, while
// method gives its fallback. The last line also shows that asking for a missing member does not
// add it to the object.
TEST(JsonTakeMember, MovesTheValueOutOrGivesTheFallback) {
  Json v = parse_json(R"({"params": {"name": "get_balance", "arguments": [1, 2]}, "id": null})");
  EXPECT_EQ(json_compact(take_member(v, "params", "fallback")), R"({"name":"get_balance","arguments":[1,2]})");
  EXPECT_TRUE(v["params"].is_null());  // moved out; the member itself stays
  EXPECT_TRUE(take_member(v, "id", 7).is_null());  // a null member is a value, not a missing one
  EXPECT_EQ(take_member(v, "method", "none"), Json("none"));
  EXPECT_EQ(json_one_line(v), R"({"params": null, "id": null})");
}

TEST(JsonTruthy, PythonTruthiness) {
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truthy(parse_json(falsy))) << falsy;
  }
  // A container counts by its size and not by its contents, so [0] and an object whose only member
  // is null are both truthy.
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(json_truthy(parse_json(truthy))) << truthy;
  }
}

// Booleans must be told apart from numbers, since in Python bool is a subclass of int but has its
// own type name.
TEST(JsonTypeName, AsPythonNamesThem) {
  EXPECT_EQ(python_type_name(parse_json("{}")), "dict");
  EXPECT_EQ(python_type_name(parse_json("[]")), "list");
  EXPECT_EQ(python_type_name(parse_json("\"s\"")), "str");
  EXPECT_EQ(python_type_name(parse_json("1")), "int");
  EXPECT_EQ(python_type_name(parse_json("1.5")), "float");
  EXPECT_EQ(python_type_name(parse_json("true")), "bool");
  EXPECT_EQ(python_type_name(parse_json("null")), "NoneType");
}

}  // namespace
}  // namespace tavix::common
