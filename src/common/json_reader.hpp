#pragma once
// The two JSON readers behind parse_json: a fast one for the plain documents of every
// request, and the JSON library's own for everything else and for the error messages.

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace tavix::common {

// Reads `text` in one pass straight into the tree, building exactly the value the JSON
// library's reader (as parse_json sets it up) builds from it. Gives nullopt for anything
// it does not read in that exact way, and the caller then uses the library's reader,
// which also words the errors: malformed text, a byte-order mark, nesting deeper than
// kJsonMaxDepth, a repeated key in one object, an integer beyond 64 bits, and a number
// that is not a finite, normal-range double.
std::optional<Json> read_plain_json(std::string_view text);

// The JSON library's reader, set up as parse_json uses it: an integer beyond 64 bits is
// kept as its digits and nesting is bounded by kJsonMaxDepth. Throws JsonParseError with
// the reader's message.
Json read_json_with_library(std::string_view text);

}  // namespace tavix::common
