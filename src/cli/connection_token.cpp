/*
 * Turns the pasted text into an activation record in stages: strip, alphabet check, padding,
 * decoding and parsing, member checks, then the copy into a record that starts out empty. Each
 * stage that fails gives the same empty result, so a caller cannot tell which one refused the
 * token. The small helpers test a member's type before reading it, because they run outside the
 * try block.
 */
#include "cli/connection_token.hpp"

#include <exception>
#include <string>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tavix::cli {

namespace {

using common::Json;

// A missing key, a value of another type and an empty string all give false.
bool non_empty_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The token and the connection id go into the relay's HTTP headers: visible ASCII only.
bool header_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && common::is_visible_ascii(it->get_ref<const std::string&>());
}

bool usable_pool(const Json& object) {
  auto it = object.find("tunnel_pool");
  if (it == object.end() || !it->is_array() || it->empty()) return false;
  for (const Json& entry : *it) {
    // One bad entry rejects the whole list, even when the others are usable.
    if (!entry.is_object() || !non_empty_text(entry, "url")) return false;
  }
  return true;
}

}  // namespace

std::optional<settings::ActivationData> decode_connection_token(std::string_view token,
                                                                std::string_view default_activation_url) {
  std::string text = common::strip(token);
  if (text.empty()) return std::nullopt;
  // Only the URL-safe alphabet and its padding; anything else is no token of ours.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '=';
    if (!ok) return std::nullopt;
  }
  while (text.size() % 4 != 0) text += '=';
  // Padding is complete by now: 10 typed characters, for example, have become 12 with two '='.
  Json object;
  try {
    object = common::parse_json(common::base64url_decode(text), /*refuse_bom=*/true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  if (!header_text(object, "token") || !header_text(object, "connection_id") ||
      !non_empty_text(object, "connection_secret") || !usable_pool(object)) {
    return std::nullopt;
  }
  settings::ActivationData record("", "", "", "");
  // Names that are no record field come back null and are dropped. Values are copied whatever
  // their type, hence the string test on activation_url below.
  for (const auto& [key, value] : object.items()) {
    if (Json* field = record.field(key)) *field = value;
  }
  if (!record.activation_url.is_string() || record.activation_url.get_ref<const std::string&>().empty()) {
    record.activation_url = std::string(default_activation_url);
  }
  return record;
}

}  // namespace tavix::cli
