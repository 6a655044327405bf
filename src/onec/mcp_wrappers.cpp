// MCP requests and result parsers of the 1C service client.
#include "onec/mcp_wrappers.hpp"

#include "onec/onec_client.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"

#include <array>
#include <cctype>

namespace tavix::onec {

namespace {

using common::json_one_line;
using common::json_to_text;
using common::python_type_name;

// ---- Member access with the schema's type checks ----

// The member `key` of `object`, or null when absent.
const Json* find_member(const Json& object, const char* key) {
  // The pointer leads into `object`, so it is valid only while that value lives unchanged. A
  // member holding null still gives a non-null pointer, which lets callers tell null from absent.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string where(std::string_view record, std::string_view member) {
  return std::string(record) + "." + std::string(member);
}

// Puts the offending value itself into the message, after a path such as "Tool.name". Being
// noreturn, it can stand as the last statement of as_bool, which has no value to return there.
[[noreturn]] void fail_type(std::string_view record, std::string_view member, std::string_view expected,
                            const Json& value) {
  throw RecordValidationError(where(record, member) + ": expected " + std::string(expected) + ", got " +
                              python_type_name(value) + " " + json_one_line(value));
}

// Returns its argument, so a caller can check a value and bind a reference to it in one step
// without a copy. The reference lives no longer than the value passed in. `what` is the path shown
// in the error, for example "content[2]".
const Json& require_object(const Json& value, const std::string& what) {
  if (!value.is_object()) {
    throw ResultShapeError(what + ": expected an object, got " + python_type_name(value));
  }
  return value;
}

const Json& require_array(const Json& value, const std::string& what) {
  if (!value.is_array()) {
    throw ResultShapeError(what + ": expected a list, got " + python_type_name(value));
  }
  return value;
}

// The list under `key`, or an empty list when the member is absent.
const Json& list_member(const Json& object, const char* key, const std::string& what) {
  // Static, because the function returns a reference that must outlive the call. Only an absent
  // member gives this empty list; a member holding null goes to require_array and throws.
  static const Json kEmpty = Json::array();
  const Json* value = find_member(object, key);
  return value ? require_array(*value, what + "." + key) : kEmpty;
}

std::string as_text(const Json& value, std::string_view record, std::string_view member) {
  if (!value.is_string()) fail_type(record, member, "text", value);
  return value.get<std::string>();
}

std::optional<std::string> as_optional_text(const Json& value, std::string_view record,
                                            std::string_view member) {
  // Null is the one value that becomes nullopt. Callers choose the result for an absent member
  // through the fallback they give member_or.
  if (value.is_null()) return std::nullopt;
  return as_text(value, record, member);
}

// Lax boolean: true/false, 0/1, and the usual yes/no words.
bool as_bool(const Json& value, std::string_view record, std::string_view member) {
  if (value.is_boolean()) return value.get<bool>();
  // Compared as a double, so 1 and 1.0 both count as true. Another number, such as 2, matches
  // neither and falls through to the failure at the end.
  if (value.is_number()) {
    double number = value.get<double>();
    if (number == 0.0) return false;
    if (number == 1.0) return true;
  }
  if (value.is_string()) {
    std::string word;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F have where char is signed. The word is not trimmed, so " yes" is
    // rejected while "YES" passes.
    for (char ch : value.get<std::string>()) word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::array<const char*, 6> kFalse = {"0", "off", "f", "false", "n", "no"};
    static const std::array<const char*, 6> kTrue = {"1", "on", "t", "true", "y", "yes"};
    for (const char* w : kFalse)
      if (word == w) return false;
    for (const char* w : kTrue)
      if (word == w) return true;
  }
  fail_type(record, member, "a boolean", value);
}

std::optional<bool> as_optional_bool(const Json& value, std::string_view record, std::string_view member) {
  if (value.is_null()) return std::nullopt;
  return as_bool(value, record, member);
}

// scheme ":" rest, scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool looks_like_uri(const std::string& text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // The text ended without a colon, so it has no scheme.
  return false;
}

std::string as_uri(const Json& value, std::string_view record, std::string_view member) {
  // The type test must come first: get<std::string>() on a value that is not a string would throw
  // the JSON library's own error instead of RecordValidationError.
  if (!value.is_string() || !looks_like_uri(value.get<std::string>())) fail_type(record, member, "a URI", value);
  return value.get<std::string>();
}

const Json& required_member(const Json& object, const char* key, std::string_view record) {
  const Json* value = find_member(object, key);
  if (!value) throw MissingMemberError(std::string(record) + ": required member \"" + key + "\" is missing");
  return *value;
}

// The member's value, or `fallback` when the member is absent (null stays null).
Json member_or(const Json& object, const char* key, Json fallback) {
  // Returns a separate value, so a temporary fallback is fine and moving from the result leaves
  // `object` intact. Since a null member does not take the fallback, as_text then rejects it and
  // as_optional_text turns it into nullopt.
  const Json* value = find_member(object, key);
  return value ? *value : std::move(fallback);
}

// How a content type prints in messages: absent and null as "None", text bare.
std::string type_text(const Json* type) { return type ? json_to_text(*type) : "None"; }

std::string indexed(const char* list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

// ---- Lenient base64 ----

// Standard alphabet; characters outside it are skipped. "=" ends decoding only where
// it completes a group (two after two data characters, one after three); any other
// "=" is skipped. Leftover data characters at the end, or any non-ASCII character,
// make the text undecodable.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  auto value_of = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The whole text is checked before decoding starts, so a non-ASCII character fails it even when
  // it stands after the padding that would have ended the decoding.
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;

  std::vector<std::uint8_t> out;
  int quad_pos = 0;  // data characters in the current group
  int pads = 0;      // "=" seen since the last data character
  // Low bits of the previous data character that have not yet gone into an output byte.
  unsigned int left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // In "TQ==" two data characters are followed by "=": 2 + 1 = 3 goes on, 2 + 2 = 4 ends. In
      // "TWE=" 3 + 1 = 4 ends at once. With fewer than two data characters the left test fails
      // first and `pads` is not raised.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = value_of(c);
    if (v < 0) continue;
    // Padding counts only without data characters in between, so in "TQ=U" the earlier "=" is
    // forgotten. Skipped characters such as line breaks do not reach this line and leave the count
    // alone.
    pads = 0;
    // Four characters of 6 bits make three bytes. "TWFu" has the values 19, 22, 5, 46: 19 << 2 |
    // 22 >> 4 = 77 with 6 left, then 6 << 4 | 5 >> 2 = 97 with 1 left, then 1 << 6 | 46 = 110,
    // which is "Man".
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<std::uint8_t>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<std::uint8_t>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<std::uint8_t>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  // An open group discards the bytes already produced: "TQ" or "TQ=" fails although its first byte
  // is known. Empty text has no open group and decodes to zero bytes, not to nullopt.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

// A text or mimeType member that falls back to `fallback` when absent, null or empty
// (any value that counts as false); any other value must be text.
std::string text_or_default(const Json& item, const char* key, const char* fallback, std::string_view record) {
  const Json* value = find_member(item, key);
  // More forgiving than as_text(member_or(...)): there only an absent member takes the fallback, a
  // null one fails and an empty text is kept.
  if (!value || !common::json_truthy(*value)) return fallback;
  return as_text(*value, record, key);
}

}  // namespace

// ---- Requests ----

McpCall list_tools_request() { return {"tools/list", Json::object()}; }

McpCall call_tool_request(std::string_view name, const Json& arguments) {
  Json params = Json::object();
  params["name"] = std::string(name);
  // Copied in whatever JSON type it has; nothing here requires an object.
  params["arguments"] = arguments;
  return {"tools/call", std::move(params)};
}

McpCall list_resources_request() { return {"resources/list", Json::object()}; }

McpCall read_resource_request(std::string_view uri) {
  Json params = Json::object();
  params["uri"] = std::string(uri);
  return {"resources/read", std::move(params)};
}

McpCall list_prompts_request() { return {"prompts/list", Json::object()}; }

McpCall get_prompt_request(std::string_view name, const std::optional<PromptArguments>& arguments) {
  Json args = Json::object();
  if (arguments) {
    // When a key occurs twice in the list, the later pair overwrites the earlier one.
    for (const auto& [key, value] : *arguments) args[key] = value;
  }
  Json params = Json::object();
  params["name"] = std::string(name);
  params["arguments"] = std::move(args);
  return {"prompts/get", std::move(params)};
}

// ---- Parsers ----

std::vector<Tool> parse_list_tools(const Json& result) {
  require_object(result, "tools/list result");
  std::vector<Tool> tools;
  // An answer without "tools" is an empty list, not an error. One bad entry, however, throws out
  // of the loop, and the tools parsed before it are lost with the local vector.
  const Json& entries = list_member(result, "tools", "result");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = require_object(entries[i], indexed("tools", i));
    Tool tool;
    const Json& name = required_member(entry, "name", "Tool");
    tool.name = as_text(name, "Tool", "name");
    // An absent description becomes empty text, while an explicit null becomes nullopt; the two
    // stay distinguishable in the record.
    tool.description = as_optional_text(member_or(entry, "description", ""), "Tool", "description");
    // Taken as a copy, so it can be moved into the tool after the check. An absent schema becomes
    // {}, but null or a list fails.
    Json schema = member_or(entry, "inputSchema", Json::object());
    if (!schema.is_object()) fail_type("Tool", "inputSchema", "an object", schema);
    tool.inputSchema = std::move(schema);
    tools.push_back(std::move(tool));
  }
  return tools;
}

CallToolResult parse_call_tool(const Json& result) {
  require_object(result, "tools/call result");
  CallToolResult out;
  const Json& items = list_member(result, "content", "result");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = require_object(items[i], indexed("content", i));
    const Json* type = find_member(item, "type");
    // The comparison is between JSON values, so a type that is a number or null simply does not
    // match and reaches the last branch instead of throwing.
    if (type && *type == "text") {
      TextContent text;
      text.text = as_text(member_or(item, "text", ""), "TextContent", "text");
      out.content.emplace_back(std::move(text));
    } else if (type && *type == "image") {
      ImageContent image;
      image.data = as_text(member_or(item, "data", ""), "ImageContent", "data");
      // "image/png" stands in only for an absent member; an empty mimeType is kept as it is and
      // null fails the call.
      image.mimeType = as_text(member_or(item, "mimeType", "image/png"), "ImageContent", "mimeType");
      out.content.emplace_back(std::move(image));
    } else {
      common::get_logger("onec_client")
          .warning("Неизвестный тип контента: " + type_text(type) + ", обрабатываем как текст");
      // The text member printed as text, or the whole item when it has none.
      const Json* text_member = find_member(item, "text");
      // Unlike the "text" branch, this one does not require the member to be a string: a number
      // there is printed, so an unknown item does not fail the call over its text.
      TextContent text;
      text.text = json_to_text(text_member ? *text_member : item);
      out.content.emplace_back(std::move(text));
    }
  }
  // Read after the content, so when both are malformed the error names the content item.
  out.isError = as_bool(member_or(result, "isError", false), "CallToolResult", "isError");
  return out;
}

std::vector<Resource> parse_list_resources(const Json& result) {
  require_object(result, "resources/list result");
  std::vector<Resource> resources;
  const Json& entries = list_member(result, "resources", "result");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = require_object(entries[i], indexed("resources", i));
    Resource resource;
    // The one member a resource must have; the others have fallbacks.
    resource.uri = as_uri(required_member(entry, "uri", "Resource"), "Resource", "uri");
    resource.name = as_text(member_or(entry, "name", ""), "Resource", "name");
    resource.description = as_optional_text(member_or(entry, "description", ""), "Resource", "description");
    // The null fallback makes an absent mimeType nullopt, whereas an absent description above
    // becomes empty text.
    resource.mimeType = as_optional_text(member_or(entry, "mimeType", nullptr), "Resource", "mimeType");
    resources.push_back(std::move(resource));
  }
  return resources;
}

std::vector<ReadResourceContents> parse_read_resource(const Json& result) {
  require_object(result, "resources/read result");
  std::vector<ReadResourceContents> out;
  const Json* contents = find_member(result, "contents");
  if (!contents) {
    out.push_back({json_one_line(result), "application/json"});
    return out;
  }
  // Only a missing "contents" takes the whole-result path above; a null or other value that is not
  // a list fails the call.
  require_array(*contents, "result.contents");
  for (std::size_t i = 0; i < contents->size(); ++i) {
    const Json& item = require_object((*contents)[i], indexed("contents", i));
    const Json* type = find_member(item, "type");
    if (type && *type == "text") {
      std::string text = as_text(member_or(item, "text", ""), "ReadResourceContents", "text");
      out.push_back({std::move(text), text_or_default(item, "mimeType", "text/plain", "ReadResourceContents")});
    } else if (type && *type == "blob") {
      std::string blob;
      const Json* blob_member = find_member(item, "blob");
      // An absent, null or otherwise false blob leaves `blob` empty, which decodes successfully to
      // zero bytes, so the item comes out as empty binary content rather than as an error text.
      if (blob_member && common::json_truthy(*blob_member)) blob = as_text(*blob_member, "ReadResourceContents", "blob");
      if (auto bytes = decode_base64_lenient(blob)) {
        out.push_back({std::move(*bytes),
                       text_or_default(item, "mimeType", "application/octet-stream", "ReadResourceContents")});
      } else {
        // The item's own mimeType is dropped here, because the content is now a message and no
        // longer the resource's data.
        out.push_back({"Invalid base64 blob: length=" + std::to_string(common::utf8_length(blob)), "text/plain"});
      }
    } else {
      // An item without a type also lands here, since the content is chosen by "type" alone and
      // not by which of "text" or "blob" is present.
      out.push_back({"Unknown resource content type '" + type_text(type) + "': " + json_one_line(item),
                     "text/plain"});
    }
  }
  return out;
}

std::vector<Prompt> parse_list_prompts(const Json& result) {
  require_object(result, "prompts/list result");
  std::vector<Prompt> prompts;
  const Json& entries = list_member(result, "prompts", "result");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = require_object(entries[i], indexed("prompts", i));
    Prompt prompt;
    // Arguments are parsed before the prompt's name, so if both are faulty the error reported is
    // the one about the arguments. A prompt without this member gets an empty vector.
    const Json& args = list_member(entry, "arguments", indexed("prompts", i));
    for (std::size_t k = 0; k < args.size(); ++k) {
      const Json& arg = require_object(args[k], indexed("prompts", i) + "." + indexed("arguments", k));
      PromptArgument argument;
      argument.name = as_text(required_member(arg, "name", "PromptArgument"), "PromptArgument", "name");
      argument.description =
          as_optional_text(member_or(arg, "description", ""), "PromptArgument", "description");
      // Three outcomes: absent gives false, null gives nullopt, and anything else must pass
      // as_bool.
      argument.required = as_optional_bool(member_or(arg, "required", false), "PromptArgument", "required");
      prompt.arguments.push_back(std::move(argument));
    }
    prompt.name = as_text(required_member(entry, "name", "Prompt"), "Prompt", "name");
    prompt.description = as_optional_text(member_or(entry, "description", ""), "Prompt", "description");
    prompts.push_back(std::move(prompt));
  }
  return prompts;
}

GetPromptResult parse_get_prompt(const Json& result) {
  require_object(result, "prompts/get result");
  GetPromptResult out;
  const Json& messages = list_member(result, "messages", "result");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& item = require_object(messages[i], indexed("messages", i));
    // The text of the content whatever its type; empty when content or text is absent.
    Json content = member_or(item, "content", Json::object());
    // A null or a list of blocks fails here; only a single content object is accepted.
    require_object(content, indexed("messages", i) + ".content");
    PromptMessage message;
    message.content.text = as_text(member_or(content, "text", ""), "TextContent", "text");
    Json role = member_or(item, "role", "user");
    // Comparing JSON values also rejects a role that is not a string, so the get<std::string>()
    // below cannot meet another type.
    if (role != "user" && role != "assistant") fail_type("PromptMessage", "role", "\"user\" or \"assistant\"", role);
    message.role = role.get<std::string>();
    out.messages.push_back(std::move(message));
  }
  // Checked after the messages, so a malformed message is reported first.
  out.description = as_optional_text(member_or(result, "description", ""), "GetPromptResult", "description");
  return out;
}

// ---- OneCClient's typed methods ------------------------------------------------
// Each sends one MCP method through call_rpc; every error of the call passes through.

Awaitable<std::vector<Tool>> OneCClient::list_tools() {
  McpCall call = list_tools_request();
  Json result = co_await call_rpc(call.method, call.params);
  // A malformed result throws from here, after the call itself succeeded, so callers can see an
  // McpResultError as well as the errors of call_rpc.
  co_return parse_list_tools(result);
}

// The parameters are taken by value because a coroutine keeps such copies in its own frame;
// references could dangle once the caller's temporaries are gone.
Awaitable<CallToolResult> OneCClient::call_tool(std::string name, Json arguments) {
  McpCall call = call_tool_request(name, arguments);
  Json result = co_await call_rpc(call.method, call.params);
  co_return parse_call_tool(result);
}

Awaitable<std::vector<Resource>> OneCClient::list_resources() {
  McpCall call = list_resources_request();
  Json result = co_await call_rpc(call.method, call.params);
  co_return parse_list_resources(result);
}

Awaitable<std::vector<ReadResourceContents>> OneCClient::read_resource(std::string uri) {
  McpCall call = read_resource_request(uri);
  Json result = co_await call_rpc(call.method, call.params);
  co_return parse_read_resource(result);
}

Awaitable<std::vector<Prompt>> OneCClient::list_prompts() {
  McpCall call = list_prompts_request();
  Json result = co_await call_rpc(call.method, call.params);
  co_return parse_list_prompts(result);
}

Awaitable<GetPromptResult> OneCClient::get_prompt(std::string name, std::optional<PromptArguments> arguments) {
  // Absent and empty arguments produce the same request, so the service cannot tell them apart.
  McpCall call = get_prompt_request(name, arguments);
  Json result = co_await call_rpc(call.method, call.params);
  co_return parse_get_prompt(result);
}

}  // namespace tavix::onec
