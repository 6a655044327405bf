#pragma once
// JSON value type and the five text forms the program writes (each matches what
// Python's json module produces for the same settings, byte for byte).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::common {

using Json = nlohmann::ordered_json;

// indent 2, "," at line ends, ": " after keys, non-ASCII as is, no final newline
// (json.dumps(v, indent=2, ensure_ascii=False)).
std::string json_pretty(const Json& value);
// One line, ", " and ": ", non-ASCII as is (json.dumps(v, ensure_ascii=False)).
std::string json_one_line(const Json& value);
// One line, ", " and ": ", every non-ASCII character as \uXXXX (json.dumps(v)).
std::string json_ascii(const Json& value);
// A text as a JSON string in json_one_line's form: quoted, escaped, non-ASCII as is.
std::string json_quoted(std::string_view text);
// json_ascii's form appended to `out`.
void append_json_ascii(std::string& out, const Json& value);
// One line, keys sorted at every level, non-ASCII as is
// (json.dumps(v, sort_keys=True, ensure_ascii=False)).
std::string json_canonical(const Json& value);
// No spaces at all, non-ASCII as is (json.dumps(v, separators=(",", ":"), ensure_ascii=False)).
std::string json_compact(const Json& value);

// A double as Python's repr() writes it: 2.0, 0.1, 1e-05, 1e+16, -0.0, inf.
std::string python_float_repr(double value);

// A number of seconds as Python prints the setting it came from: whole values as
// integers ("30"), others as floats ("0.5").
std::string seconds_text(double seconds);

// Thrown by parse_json; what() is the reader's message.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects parse_json accepts; everything that walks a
// parsed document (copies, writers) recurses at most this deep.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Parses JSON text. nlohmann skips a UTF-8 byte-order mark silently; with
// refuse_bom set, a leading BOM is an error instead (as in Python's json.loads).
// A document nested deeper than kJsonMaxDepth is refused like a syntax error.
Json parse_json(std::string_view text, bool refuse_bom = false);

// An integer literal beyond the 64-bit range (Python reads those exactly) is kept as
// its decimal digits in a binary value of this subtype; the writers print the digits,
// so such a number leaves the program as it came in.
inline constexpr std::uint8_t kBigIntegerSubtype = 0x49;
bool is_big_integer(const Json& value);

// Python truthiness of a JSON value: false for null, false, 0, 0.0, "", [] and {}.
bool json_truthy(const Json& value);

// The value of member `name` of an object, moved out of it (the member stays, null), or
// `fallback` when there is none. For an object that is not read for that member again.
Json take_member(Json& object, const char* name, Json fallback);

// Name of the JSON kind as Python calls it: dict, list, str, int, float, bool, NoneType.
std::string python_type_name(const Json& value);

// str() of a value as Python would print it inside a message: strings bare,
// everything else as one-line JSON.
std::string json_to_text(const Json& value);

}  // namespace tavix::common
