#pragma once
// Typed MCP interface over the 1C service's JSON-RPC: the MCP records, the request
// (method and params) of each of the six MCP methods, and the parsers that turn the
// JSON-RPC "result" into records. The parsers are pure; they check every member they
// read against the type the MCP schema declares and fail the whole call otherwise.
//
// Member names follow the MCP schema (camelCase where the schema has it).

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavix::onec {

using common::Json;

// ---- Records -------------------------------------------------------------------

// A text content block.
struct TextContent {
  std::string type = "text";
  std::string text;
  bool operator==(const TextContent&) const = default;
};

// An image content block; `data` is the base64 text as received, never decoded.
struct ImageContent {
  std::string type = "image";
  std::string data;
  std::string mimeType;
  bool operator==(const ImageContent&) const = default;
};

using Content = std::variant<TextContent, ImageContent>;

// A tool the 1C service offers. description is nullopt only when the answer held null.
struct Tool {
  std::string name;
  std::optional<std::string> description;
  Json inputSchema = Json::object();
  bool operator==(const Tool&) const = default;
};

// The outcome of one tool call, content in answer order.
struct CallToolResult {
  std::vector<Content> content;
  bool isError = false;
  bool operator==(const CallToolResult&) const = default;
};

// A resource the 1C service offers. `uri` is kept as received (checked, not normalised).
struct Resource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mimeType;
  bool operator==(const Resource&) const = default;
};

// One part of a read resource: text, or the bytes of a decoded blob.
struct ReadResourceContents {
  std::variant<std::string, std::vector<std::uint8_t>> content;
  std::string mime_type;
  bool operator==(const ReadResourceContents&) const = default;
};

// One declared argument of a prompt.
struct PromptArgument {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> required;
  bool operator==(const PromptArgument&) const = default;
};

// A prompt the 1C service offers; `arguments` is always filled (empty when none).
struct Prompt {
  std::string name;
  std::optional<std::string> description;
  std::vector<PromptArgument> arguments;
  bool operator==(const Prompt&) const = default;
};

// One message of a rendered prompt; role is "user" or "assistant".
struct PromptMessage {
  std::string role = "user";
  TextContent content;
  bool operator==(const PromptMessage&) const = default;
};

// A rendered prompt.
struct GetPromptResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
  bool operator==(const GetPromptResult&) const = default;
};

// ---- Errors --------------------------------------------------------------------

// A result that does not fit the MCP records; the whole call fails with it.
class McpResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entry lacks a required member ("name" or "uri").
class MissingMemberError : public McpResultError {
 public:
  using McpResultError::McpResultError;
};

// A member's value cannot be taken as the type the record declares.
class RecordValidationError : public McpResultError {
 public:
  using McpResultError::McpResultError;
};

// The result, a list or an item has another shape than expected (null, not an object, not a list).
class ResultShapeError : public McpResultError {
 public:
  using McpResultError::McpResultError;
};

// ---- Requests ------------------------------------------------------------------

// One JSON-RPC call: the MCP method name and its params.
struct McpCall {
  std::string method;
  Json params;
  bool operator==(const McpCall&) const = default;
};

// Prompt arguments in the caller's order (a map of text to text).
using PromptArguments = std::vector<std::pair<std::string, std::string>>;

// "tools/list", {}
McpCall list_tools_request();
// "tools/call", {"name": name, "arguments": arguments} with the arguments unchanged.
McpCall call_tool_request(std::string_view name, const Json& arguments);
// "resources/list", {}
McpCall list_resources_request();
// "resources/read", {"uri": uri}; the text is sent as given, not checked.
McpCall read_resource_request(std::string_view uri);
// "prompts/list", {}
McpCall list_prompts_request();
// "prompts/get", {"name": name, "arguments": {...}}; {} when the arguments are absent or empty.
McpCall get_prompt_request(std::string_view name,
                           const std::optional<PromptArguments>& arguments = std::nullopt);

// ---- Result parsers ------------------------------------------------------------
// Each takes what call_rpc returned (the answer's "result", {} when it had none).
// Type checks, as the MCP schema declares them:
//  - text members take JSON strings only (a number is not text);
//  - boolean members take true/false, the numbers 0 and 1, and the texts
//    "0","off","f","false","n","no","1","on","t","true","y","yes" in any case;
//  - a URI is text that starts with a scheme (an ASCII letter, then letters,
//    digits, "+", "-" or ".") followed by ":", as in "file:///x" or "e1c://base/doc";
//  - a member present with null is null: accepted where the schema allows null
//    (descriptions, Resource.mimeType, PromptArgument.required), a failure elsewhere.

std::vector<Tool> parse_list_tools(const Json& result);
// Logs a WARNING on logger "onec_client" for every content item of an unknown type.
CallToolResult parse_call_tool(const Json& result);
std::vector<Resource> parse_list_resources(const Json& result);
// Absorbs blobs that are not base64 (a text item instead); without "contents" the
// whole result becomes one "application/json" item.
std::vector<ReadResourceContents> parse_read_resource(const Json& result);
std::vector<Prompt> parse_list_prompts(const Json& result);
GetPromptResult parse_get_prompt(const Json& result);

}  // namespace tavix::onec
