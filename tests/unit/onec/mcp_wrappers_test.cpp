// MCP requests and the parsing of 1C results into MCP records: defaults, type checks,
// content fallbacks, the lenient base64 of resource blobs and the one WARNING line.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "onec/mcp_wrappers.hpp"
#include "support/test_env.hpp"

#include <functional>

namespace tavix::onec {

// Readable failure output for the records.
inline std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "null"; }
void PrintTo(const ReadResourceContents& r, std::ostream* os) {
  if (const auto* text = std::get_if<std::string>(&r.content)) {
    *os << "text \"" << *text << "\"";
  } else {
    *os << "bytes[";
    for (auto b : std::get<std::vector<std::uint8_t>>(r.content)) *os << int(b) << ' ';
    *os << "]";
  }
  *os << " (" << r.mime_type << ")";
}
void PrintTo(const Tool& t, std::ostream* os) {
  *os << "Tool{" << t.name << ", " << show(t.description) << ", " << common::json_one_line(t.inputSchema) << "}";
}
void PrintTo(const Resource& r, std::ostream* os) {
  *os << "Resource{" << r.uri << ", " << r.name << ", " << show(r.description) << ", " << show(r.mimeType) << "}";
}
void PrintTo(const Content& c, std::ostream* os) {
  if (const auto* t = std::get_if<TextContent>(&c)) {
    *os << "Text{" << t->type << ", " << t->text << "}";
  } else {
    const auto& i = std::get<ImageContent>(c);
    *os << "Image{" << i.type << ", " << i.data << ", " << i.mimeType << "}";
  }
}
void PrintTo(const CallToolResult& r, std::ostream* os) {
  *os << "CallToolResult{isError=" << r.isError << ", [";
  for (const auto& c : r.content) PrintTo(c, os), *os << "; ";
  *os << "]}";
}
void PrintTo(const Prompt& p, std::ostream* os) {
  *os << "Prompt{" << p.name << ", " << show(p.description) << ", [";
  for (const auto& a : p.arguments)
    *os << a.name << " " << show(a.description) << " " << (a.required ? (*a.required ? "true" : "false") : "null")
        << "; ";
  *os << "]}";
}
void PrintTo(const GetPromptResult& r, std::ostream* os) {
  *os << "GetPromptResult{" << show(r.description) << ", [";
  for (const auto& m : r.messages) *os << m.role << ": " << m.content.type << " " << m.content.text << "; ";
  *os << "]}";
}

namespace {

using common::Level;
using common::LogCapture;

Json J(const char* text) { return common::parse_json(text); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- Requests ----

TEST(McpRequests, MethodAndParamsTable) {
  struct Case {
    const char* label;
    McpCall call;
    const char* method;
    const char* params;  // compared as JSON text, member order included
  };
  const Case cases[] = {
      {"list_tools", list_tools_request(), "tools/list", "{}"},
      {"list_resources", list_resources_request(), "resources/list", "{}"},
      {"list_prompts", list_prompts_request(), "prompts/list", "{}"},
      {"call_tool keeps arguments unchanged",
       call_tool_request("run", J(R"({"z": [1, {"b": null, "a": "ё"}], "a": 2.5})")), "tools/call",
       R"({"name": "run", "arguments": {"z": [1, {"b": null, "a": "ё"}], "a": 2.5}})"},
      {"call_tool with empty arguments", call_tool_request("t", Json::object()), "tools/call",
       R"({"name": "t", "arguments": {}})"},
      {"read_resource sends the text unchecked", read_resource_request("not a uri"), "resources/read",
       R"({"uri": "not a uri"})"},
      {"read_resource", read_resource_request("e1c://base/Справочник"), "resources/read",
       R"({"uri": "e1c://base/Справочник"})"},
      {"get_prompt without arguments", get_prompt_request("p"), "prompts/get",
       R"({"name": "p", "arguments": {}})"},
      {"get_prompt with empty arguments", get_prompt_request("p", PromptArguments{}), "prompts/get",
       R"({"name": "p", "arguments": {}})"},
      {"get_prompt keeps argument order", get_prompt_request("p", PromptArguments{{"z", "1"}, {"a", "два"}}),
       "prompts/get", R"({"name": "p", "arguments": {"z": "1", "a": "два"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call.method, c.method) << c.label;
    EXPECT_EQ(common::json_one_line(c.call.params), c.params) << c.label;
  }
}

// ---- tools/list ----

TEST(ParseListTools, Table) {
  struct Case {
    const char* label;
    const char* result;
    std::vector<Tool> expected;
  };
  const Case cases[] = {
      {"empty result (also what an answer without result gives)", "{}", {}},
      {"empty list", R"({"tools": []})", {}},
      {"only a name: empty description, empty schema",
       R"({"tools": [{"name": "a"}]})",
       {Tool{"a", std::string(""), Json::object()}}},
      {"all members, order kept, extra members dropped",
       R"({"tools": [{"name": "b", "description": "Поиск", "inputSchema": {"type": "object"},
                      "annotations": {"x": 1}},
                     {"name": "a", "description": "d"}], "nextCursor": "c"})",
       {Tool{"b", std::string("Поиск"), J(R"({"type": "object"})")}, Tool{"a", std::string("d"), Json::object()}}},
      {"null description is taken as null", R"({"tools": [{"name": "a", "description": null}]})",
       {Tool{"a", std::nullopt, Json::object()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_list_tools(J(c.result)), c.expected) << c.label;
  }
}

// ---- tools/call ----

TEST(ParseCallTool, Table) {
  struct Case {
    const char* label;
    const char* result;
    CallToolResult expected;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no content", "{}", {{}, false}, {}},
      {"isError true, empty content", R"({"isError": true, "content": []})", {{}, true}, {}},
      {"text and image in answer order",
       R"({"content": [{"type": "text", "text": "один"}, {"type": "image", "data": "iVBO=="},
                       {"type": "image", "data": "R0lG", "mimeType": "image/gif"}, {"type": "text"}],
           "structuredContent": {"a": 1}})",
       {{TextContent{"text", "один"}, ImageContent{"image", "iVBO==", "image/png"},
         ImageContent{"image", "R0lG", "image/gif"}, TextContent{"text", ""}},
        false},
       {}},
      {"image without data", R"({"content": [{"type": "image"}]})",
       {{ImageContent{"image", "", "image/png"}}, false}, {}},
      {"audio without text: whole item as text",
       R"({"content": [{"type": "audio", "data": "AAA", "mimeType": "audio/wav", "note": "звук"}]})",
       {{TextContent{"text", R"({"type": "audio", "data": "AAA", "mimeType": "audio/wav", "note": "звук"})"}},
        false},
       {"Неизвестный тип контента: audio, обрабатываем как текст"}},
      {"no type, text hi", R"({"content": [{"text": "hi"}]})", {{TextContent{"text", "hi"}}, false},
       {"Неизвестный тип контента: None, обрабатываем как текст"}},
      {"null type prints None", R"({"content": [{"type": null, "text": "x"}]})",
       {{TextContent{"text", "x"}}, false}, {"Неизвестный тип контента: None, обрабатываем как текст"}},
      {"non-text text member converted", R"({"content": [{"type": "resource", "text": {"k": [1, true]}}]})",
       {{TextContent{"text", R"({"k": [1, true]})"}}, false},
       {"Неизвестный тип контента: resource, обрабатываем как текст"}},
      {"non-text type, numeric text", R"({"content": [{"type": 7, "text": 3}]})",
       {{TextContent{"text", "3"}}, false}, {"Неизвестный тип контента: 7, обрабатываем как текст"}},
      {"one warning per unknown item, known items between",
       R"({"content": [{"type": "a", "text": "1"}, {"type": "text", "text": "2"}, {"type": "b", "text": "3"}]})",
       {{TextContent{"text", "1"}, TextContent{"text", "2"}, TextContent{"text", "3"}}, false},
       {"Неизвестный тип контента: a, обрабатываем как текст",
        "Неизвестный тип контента: b, обрабатываем как текст"}},
      {"isError as 1", R"({"isError": 1})", {{}, true}, {}},
      {"isError as \"False\"", R"({"isError": "False"})", {{}, false}, {}},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(parse_call_tool(J(c.result)), c.expected) << c.label;
    EXPECT_EQ(capture.messages("onec_client", Level::WARNING), c.warnings) << c.label;
    // The warning is the only line the parsers write.
    EXPECT_EQ(capture.messages().size(), c.warnings.size()) << c.label;
  }
}

// ---- resources/list ----

TEST(ParseListResources, Table) {
  struct Case {
    const char* label;
    const char* result;
    std::vector<Resource> expected;
  };
  const Case cases[] = {
      {"empty", "{}", {}},
      {"only a uri: empty name and description, no mimeType",
       R"({"resources": [{"uri": "file:///a.txt"}]})",
       {Resource{"file:///a.txt", "", std::string(""), std::nullopt}}},
      {"all members, order kept",
       R"({"resources": [{"uri": "e1c://base/doc", "name": "Док", "description": "d", "mimeType": "text/html",
                          "size": 10},
                         {"uri": "urn:isbn:0451450523", "mimeType": null, "description": null}]})",
       {Resource{"e1c://base/doc", "Док", std::string("d"), std::string("text/html")},
        Resource{"urn:isbn:0451450523", "", std::nullopt, std::nullopt}}},
      {"scheme with digits, plus, dot and minus", R"({"resources": [{"uri": "a1+b.c-d:x"}]})",
       {Resource{"a1+b.c-d:x", "", std::string(""), std::nullopt}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_list_resources(J(c.result)), c.expected) << c.label;
  }
}

// ---- resources/read ----

ReadResourceContents text_item(std::string text, std::string mime) { return {std::move(text), std::move(mime)}; }
ReadResourceContents blob_item(std::string_view data, std::string mime) { return {bytes(data), std::move(mime)}; }

TEST(ParseReadResource, Table) {
  struct Case {
    const char* label;
    const char* result;
    std::vector<ReadResourceContents> expected;
  };
  const Case cases[] = {
      {"no contents: whole result as JSON", "{}", {text_item("{}", "application/json")}},
      {"no contents, members in order, non-ASCII unescaped",
       R"({"b": [1, 2.0], "a": "Привет", "c": null})",
       {text_item(R"({"b": [1, 2.0], "a": "Привет", "c": null})", "application/json")}},
      {"empty contents", R"({"contents": []})", {}},
      {"text item", R"({"contents": [{"type": "text", "text": "x", "mimeType": "text/markdown"}]})",
       {text_item("x", "text/markdown")}},
      {"text item defaults", R"({"contents": [{"type": "text"}]})", {text_item("", "text/plain")}},
      {"text item with empty mimeType", R"({"contents": [{"type": "text", "text": "x", "mimeType": ""}]})",
       {text_item("x", "text/plain")}},
      {"text item with null mimeType", R"({"contents": [{"type": "text", "text": "x", "mimeType": null}]})",
       {text_item("x", "text/plain")}},
      {"blob abc", R"({"contents": [{"type": "blob", "blob": "YWJj"}]})",
       {blob_item("abc", "application/octet-stream")}},
      {"blob with its mimeType", R"({"contents": [{"type": "blob", "blob": "YWJj", "mimeType": "image/png"}]})",
       {blob_item("abc", "image/png")}},
      {"blob of three letters without padding", R"({"contents": [{"type": "blob", "blob": "YWJ"}]})",
       {text_item("Invalid base64 blob: length=3", "text/plain")}},
      {"bad blob keeps its mimeType out",
       R"({"contents": [{"type": "blob", "blob": "Y", "mimeType": "image/png"}]})",
       {text_item("Invalid base64 blob: length=1", "text/plain")}},
      {"blob length counts characters, not bytes", R"({"contents": [{"type": "blob", "blob": "YWJjЖЖ"}]})",
       {text_item("Invalid base64 blob: length=6", "text/plain")}},
      {"no blob member: empty bytes", R"({"contents": [{"type": "blob"}]})",
       {blob_item("", "application/octet-stream")}},
      {"null blob: empty bytes", R"({"contents": [{"type": "blob", "blob": null, "mimeType": ""}]})",
       {blob_item("", "application/octet-stream")}},
      {"item without type",
       R"({"contents": [{"uri": "u", "text": "x"}]})",
       {text_item(R"(Unknown resource content type 'None': {"uri": "u", "text": "x"})", "text/plain")}},
      {"item of another type, non-ASCII unescaped",
       R"({"contents": [{"type": "видео", "mimeType": "video/mp4", "n": [1, {}]}]})",
       {text_item(R"(Unknown resource content type 'видео': {"type": "видео", "mimeType": "video/mp4", "n": [1, {}]})",
                  "text/plain")}},
      {"items in order, loop goes on after a bad blob",
       R"({"contents": [{"type": "blob", "blob": "Y!"}, {"type": "text", "text": "t"},
                        {"type": "blob", "blob": "aGk="}]})",
       {text_item("Invalid base64 blob: length=2", "text/plain"), text_item("t", "text/plain"),
        blob_item("hi", "application/octet-stream")}},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(parse_read_resource(J(c.result)), c.expected) << c.label;
    EXPECT_TRUE(capture.messages().empty()) << c.label;
  }
}

// The lenient base64 reading of blobs: each case is checked through the parser and,
// independently, against Python's base64.b64decode (which reads the same way).
struct Base64Case {
  const char* blob;
  std::optional<std::string> decoded;  // nullopt: not base64
};

const Base64Case kBase64Cases[] = {
    {"", std::string("")},
    {"YWJj", std::string("abc")},
    {"YWJjZA==", std::string("abcd")},
    {"YWJjZGU=", std::string("abcde")},
    {"YQ==", std::string("a")},
    {"YWJ", std::nullopt},                             // group of three without "="
    {"YQ", std::nullopt},                              // group of two without "="
    {"YQ=", std::nullopt},                             // one "=" after two data characters
    {"Y", std::nullopt},                               // single leftover
    {"YWJjZ", std::nullopt},                           // leftover after a full group
    {"YW Jj\n", std::string("abc")},                   // outside characters skipped
    {"Y!W#J\tj", std::string("abc")},
    {"=YWJj", std::string("abc")},                     // "=" before any data skipped
    {"Y=WJj", std::string("abc")},                     // "=" after one data character skipped
    {"====", std::string("")},
    {"YQ==YWJj", std::string("a")},                    // decoding ends at the completing "="
    {"YWI=Zm9v", std::string("ab")},
    {"YWJ=Y", std::string("ab")},
    {"YQ=\n=", std::string("a")},                      // outside characters between the two "="
    {"YW=J=j", std::string("ab")},                     // lone "=" after two skipped; then one after three ends
    {"YW=JjZA=", std::nullopt},                        // "=" counts only since the last data character
    {"YWJjZA=x=", std::string("abcd\x0c")},
    {"YWJjZA===", std::string("abcd")},
    {"-_-_", std::string("")},                         // URL-safe letters are outside the alphabet: skipped
    {"+/+/", std::string("\xfb\xff\xbf", 3)},
    {"YWJjé", std::nullopt},                           // non-ASCII
    {"é", std::nullopt},
    {"AAAA", std::string("\0\0\0", 3)},
};

TEST(ParseReadResource, LenientBase64Table) {
  for (const auto& c : kBase64Cases) {
    Json result = Json::object();
    result["contents"] = Json::array({Json{{"type", "blob"}, {"blob", c.blob}}});
    auto items = parse_read_resource(result);
    ASSERT_EQ(items.size(), 1u) << c.blob;
    if (c.decoded) {
      EXPECT_EQ(items[0], blob_item(*c.decoded, "application/octet-stream")) << c.blob;
    } else {
      std::size_t chars = 0;
      for (unsigned char ch : std::string_view(c.blob)) chars += (ch & 0xC0) != 0x80;
      EXPECT_EQ(items[0], text_item("Invalid base64 blob: length=" + std::to_string(chars), "text/plain"))
          << c.blob;
    }
  }
}

TEST(ParseReadResource, Base64TableAgreesWithPython) {
  const char* script = R"PY(
import base64, sys
for line in sys.stdin.buffer.read().decode("utf-8").split("\n")[:-1]:
    text = bytes.fromhex(line).decode("utf-8")
    try:
        print(base64.b64decode(text).hex())
    except (ValueError, TypeError):
        print("ERR")
)PY";
  auto hex = [](std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) {
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  };
  std::string input;
  for (const auto& c : kBase64Cases) input += hex(c.blob) + "\n";
  auto result = test::run_python(script, {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string expected;
  for (const auto& c : kBase64Cases) expected += (c.decoded ? hex(*c.decoded) : "ERR") + "\n";
  EXPECT_EQ(result.out, expected);
}

// ---- prompts/list ----

TEST(ParseListPrompts, Table) {
  struct Case {
    const char* label;
    const char* result;
    std::vector<Prompt> expected;
  };
  const Case cases[] = {
      {"empty", "{}", {}},
      {"no arguments member: empty list", R"({"prompts": [{"name": "p"}]})", {Prompt{"p", std::string(""), {}}}},
      {"argument defaults: empty description, required false",
       R"({"prompts": [{"name": "p", "description": "Отчёт", "arguments": [{"name": "a"}]}]})",
       {Prompt{"p", std::string("Отчёт"), {PromptArgument{"a", std::string(""), false}}}}},
      {"arguments in order, nulls where allowed",
       R"({"prompts": [{"name": "p", "description": null,
                        "arguments": [{"name": "b", "description": "d", "required": true},
                                      {"name": "a", "description": null, "required": null}]},
                       {"name": "q", "arguments": []}]})",
       {Prompt{"p", std::nullopt,
               {PromptArgument{"b", std::string("d"), true}, PromptArgument{"a", std::nullopt, std::nullopt}}},
        Prompt{"q", std::string(""), {}}}},
      {"required as 0 and \"yes\"",
       R"({"prompts": [{"name": "p", "arguments": [{"name": "a", "required": 0}, {"name": "b", "required": "YES"}]}]})",
       {Prompt{"p", std::string(""),
               {PromptArgument{"a", std::string(""), false}, PromptArgument{"b", std::string(""), true}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_list_prompts(J(c.result)), c.expected) << c.label;
  }
}

// ---- prompts/get ----

TEST(ParseGetPrompt, Table) {
  struct Case {
    const char* label;
    const char* result;
    GetPromptResult expected;
  };
  const Case cases[] = {
      {"empty", "{}", {std::string(""), {}}},
      {"messages in order, roles kept",
       R"({"description": "Описание", "messages": [
            {"role": "assistant", "content": {"type": "text", "text": "привет"}},
            {"role": "user", "content": {"type": "text", "text": "b"}}]})",
       {std::string("Описание"),
        {PromptMessage{"assistant", TextContent{"text", "привет"}}, PromptMessage{"user", TextContent{"text", "b"}}}}},
      {"image content gives empty text",
       R"({"messages": [{"role": "user", "content": {"type": "image", "data": "AAAA", "mimeType": "image/png"}}]})",
       {std::string(""), {PromptMessage{"user", TextContent{"text", ""}}}}},
      {"text taken whatever the content type",
       R"({"messages": [{"role": "user", "content": {"type": "resource", "text": "r"}}]})",
       {std::string(""), {PromptMessage{"user", TextContent{"text", "r"}}}}},
      {"no role gives user, no content gives empty text", R"({"messages": [{}]})",
       {std::string(""), {PromptMessage{"user", TextContent{"text", ""}}}}},
      {"null description", R"({"description": null})", {std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_get_prompt(J(c.result)), c.expected) << c.label;
  }
}

// ---- Failures ----

enum class Kind { Missing, Validation, Shape };

TEST(McpParsers, FailureTable) {
  using Parser = std::function<void(const Json&)>;
  const Parser tools = [](const Json& r) { parse_list_tools(r); };
  const Parser call = [](const Json& r) { parse_call_tool(r); };
  const Parser resources = [](const Json& r) { parse_list_resources(r); };
  const Parser read = [](const Json& r) { parse_read_resource(r); };
  const Parser prompts = [](const Json& r) { parse_list_prompts(r); };
  const Parser get = [](const Json& r) { parse_get_prompt(r); };
  struct Case {
    const char* label;
    const Parser* parser;
    const char* result;
    Kind kind;
  };
  const Case cases[] = {
      // required members; the valid entry before the bad one does not save the call
      {"tool without name", &tools, R"({"tools": [{"name": "ok"}, {"description": "d"}]})", Kind::Missing},
      {"resource without uri", &resources, R"({"resources": [{"name": "n"}]})", Kind::Missing},
      {"prompt without name", &prompts, R"({"prompts": [{"description": "d"}]})", Kind::Missing},
      {"prompt argument without name", &prompts, R"({"prompts": [{"name": "p", "arguments": [{}]}]})",
       Kind::Missing},
      // values that do not fit the record
      {"tool name not text", &tools, R"({"tools": [{"name": 5}]})", Kind::Validation},
      {"tool name null", &tools, R"({"tools": [{"name": null}]})", Kind::Validation},
      {"tool description a number", &tools, R"({"tools": [{"name": "a", "description": 1}]})", Kind::Validation},
      {"tool inputSchema null", &tools, R"({"tools": [{"name": "a", "inputSchema": null}]})", Kind::Validation},
      {"tool inputSchema a list", &tools, R"({"tools": [{"name": "a", "inputSchema": []}]})", Kind::Validation},
      {"text content with null text", &call, R"({"content": [{"type": "text", "text": null}]})",
       Kind::Validation},
      {"text content with numeric text", &call, R"({"content": [{"type": "text", "text": 1}]})",
       Kind::Validation},
      {"image with null mimeType", &call, R"({"content": [{"type": "image", "data": "x", "mimeType": null}]})",
       Kind::Validation},
      {"image with null data", &call, R"({"content": [{"type": "image", "data": null}]})", Kind::Validation},
      {"isError null", &call, R"({"isError": null})", Kind::Validation},
      {"isError 2", &call, R"({"isError": 2})", Kind::Validation},
      {"isError \"maybe\"", &call, R"({"isError": "maybe"})", Kind::Validation},
      {"uri without scheme", &resources, R"({"resources": [{"uri": "u"}]})", Kind::Validation},
      {"uri with empty scheme", &resources, R"({"resources": [{"uri": ":x"}]})", Kind::Validation},
      {"uri scheme starting with a digit", &resources, R"({"resources": [{"uri": "1a:x"}]})", Kind::Validation},
      {"uri scheme with a bad character", &resources, R"({"resources": [{"uri": "a_b:x"}]})", Kind::Validation},
      {"uri not text", &resources, R"({"resources": [{"uri": 7}]})", Kind::Validation},
      {"resource name null", &resources, R"({"resources": [{"uri": "a:b", "name": null}]})", Kind::Validation},
      {"resource mimeType a number", &resources, R"({"resources": [{"uri": "a:b", "mimeType": 1}]})",
       Kind::Validation},
      {"read text item with null text", &read, R"({"contents": [{"type": "text", "text": null}]})",
       Kind::Validation},
      {"read text item with numeric mimeType", &read, R"({"contents": [{"type": "text", "mimeType": 5}]})",
       Kind::Validation},
      {"read blob not text", &read, R"({"contents": [{"type": "blob", "blob": 5}]})", Kind::Validation},
      {"prompt name not text", &prompts, R"({"prompts": [{"name": []}]})", Kind::Validation},
      {"argument required \"perhaps\"", &prompts,
       R"({"prompts": [{"name": "p", "arguments": [{"name": "a", "required": "perhaps"}]}]})", Kind::Validation},
      {"role system", &get, R"({"messages": [{"role": "system", "content": {"text": "x"}}]})", Kind::Validation},
      {"role null", &get, R"({"messages": [{"role": null}]})", Kind::Validation},
      {"role wrong case", &get, R"({"messages": [{"role": "User"}]})", Kind::Validation},
      {"message text null", &get, R"({"messages": [{"content": {"text": null}}]})", Kind::Validation},
      {"prompt description a number", &get, R"({"description": 3})", Kind::Validation},
      // results, lists and items of another shape
      {"tools result null", &tools, "null", Kind::Shape},
      {"call result a list", &call, "[]", Kind::Shape},
      {"resources result text", &resources, R"("x")", Kind::Shape},
      {"read result null", &read, "null", Kind::Shape},
      {"prompts result a number", &prompts, "1", Kind::Shape},
      {"get result null", &get, "null", Kind::Shape},
      {"tools not a list", &tools, R"({"tools": {}})", Kind::Shape},
      {"tools null", &tools, R"({"tools": null})", Kind::Shape},
      {"tool entry not an object", &tools, R"({"tools": ["a"]})", Kind::Shape},
      {"content null", &call, R"({"content": null})", Kind::Shape},
      {"content item text", &call, R"({"content": ["hi"]})", Kind::Shape},
      {"resources not a list", &resources, R"({"resources": "x"})", Kind::Shape},
      {"contents not a list", &read, R"({"contents": {}})", Kind::Shape},
      {"contents item a number", &read, R"({"contents": [1]})", Kind::Shape},
      {"prompt arguments null", &prompts, R"({"prompts": [{"name": "p", "arguments": null}]})", Kind::Shape},
      {"prompt argument not an object", &prompts, R"({"prompts": [{"name": "p", "arguments": ["a"]}]})",
       Kind::Shape},
      {"messages not a list", &get, R"({"messages": {}})", Kind::Shape},
      {"message content text", &get, R"({"messages": [{"content": "x"}]})", Kind::Shape},
      {"message content null", &get, R"({"messages": [{"content": null}]})", Kind::Shape},
  };
  for (const auto& c : cases) {
    Json result = J(c.result);
    switch (c.kind) {
      case Kind::Missing:
        EXPECT_THROW((*c.parser)(result), MissingMemberError) << c.label;
        break;
      case Kind::Validation:
        EXPECT_THROW((*c.parser)(result), RecordValidationError) << c.label;
        break;
      case Kind::Shape:
        EXPECT_THROW((*c.parser)(result), ResultShapeError) << c.label;
        break;
    }
  }
}

TEST(McpParsers, ErrorTextsNameTheMember) {
  try {
    parse_list_tools(J(R"({"tools": [{"name": "a"}, {"description": "d"}]})"));
    FAIL() << "no error";
  } catch (const MissingMemberError& e) {
    EXPECT_NE(std::string(e.what()).find("\"name\""), std::string::npos) << e.what();
  }
  try {
    parse_get_prompt(J(R"({"messages": [{"role": "system"}]})"));
    FAIL() << "no error";
  } catch (const RecordValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("role"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("system"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavix::onec
