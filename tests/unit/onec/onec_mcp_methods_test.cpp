// The typed MCP methods of OneCClient over the wire: the JSON-RPC request each one
// sends and the records it makes of the stand-in's answer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <string>

#include "onec/onec_client.hpp"
#include "support/http_stand_in.hpp"

namespace tavix::onec {
namespace {

using test::HttpStandIn;
using test::json_answer;
using test::run_sync;
using test::StandInRequest;

// One canned "result" per MCP method.
const std::map<std::string, std::string> kResults = {
    {"tools/list", R"({"tools": [{"name": "get_balance", "description": "Остатки"}, {"name": "bare"}]})"},
    {"tools/call", R"({"content": [{"type": "text", "text": "42"}, {"type": "image", "data": "AAA="}], "isError": true})"},
    {"resources/list", R"({"resources": [{"uri": "e1c://base/doc", "name": "doc"}]})"},
    {"resources/read", R"({"contents": [{"type": "blob", "blob": "YWJj"}]})"},
    {"prompts/list", R"({"prompts": [{"name": "p", "arguments": [{"name": "a", "required": true}]}]})"},
    {"prompts/get", R"({"description": "d", "messages": [{"role": "assistant", "content": {"type": "text", "text": "hi"}}]})"},
};

class OneCMcpMethodsTest : public ::testing::Test {
 protected:
  HttpStandIn server{[](const StandInRequest& r) {
    // A body without "method" gives an empty string, and at() throws for any method that has no
    // entry in the table, so an unexpected call gets no canned answer.
    const auto method = common::parse_json(r.body).value("method", "");
    // The table holds finished JSON text, so it is spliced in without quotes. The id is 1 whatever
    // the request carried.
    return json_answer("{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": " + kResults.at(method) + "}");
  }};
  boost::asio::io_context ioc;
  OneCClient client{ioc.get_executor(), server.url(""), "", ""};

  // The body of the last request the stand-in saw, parsed.
  Json last_request() { return common::parse_json(server.requests().back().body); }
};

TEST_F(OneCMcpMethodsTest, ListsAndReadsThroughOneRpcEach) {
  auto tools = run_sync(ioc, client.list_tools());
  EXPECT_EQ(last_request()["method"], "tools/list");
  // A listing sends an empty object as params; a left-out key would read as null here and fail.
  EXPECT_EQ(last_request()["params"], Json::object());
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "get_balance");
  EXPECT_EQ(tools[0].description, "Остатки");
  // The "bare" entry has only a name: its missing description becomes an empty string and its
  // missing schema an empty object.
  EXPECT_EQ(tools[1].description, "");
  EXPECT_EQ(tools[1].inputSchema, Json::object());

  auto resources = run_sync(ioc, client.list_resources());
  EXPECT_EQ(last_request()["method"], "resources/list");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].uri, "e1c://base/doc");

  auto contents = run_sync(ioc, client.read_resource("e1c://base/doc"));
  EXPECT_EQ(last_request()["params"], Json({{"uri", "e1c://base/doc"}}));
  ASSERT_EQ(contents.size(), 1u);
  // The blob arrives as base64 text and must come out decoded, four characters giving three bytes.
  // std::get throws if the content holds another alternative.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(contents[0].content), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // The canned entry names no MIME type, so this is the fallback.
  EXPECT_EQ(contents[0].mime_type, "application/octet-stream");

  auto prompts = run_sync(ioc, client.list_prompts());
  EXPECT_EQ(last_request()["method"], "prompts/list");
  ASSERT_EQ(prompts.size(), 1u);
  ASSERT_EQ(prompts[0].arguments.size(), 1u);
  EXPECT_TRUE(prompts[0].arguments[0].required);
}

TEST_F(OneCMcpMethodsTest, CallsAToolAndGetsAPrompt) {
  Json arguments = {{"account", "51"}, {"дата", "2026-12-16"}};
  auto called = run_sync(ioc, client.call_tool("get_balance", arguments));
  EXPECT_EQ(last_request()["params"], Json({{"name", "get_balance"}, {"arguments", arguments}}));
  // A tool's own failure comes back as a flag beside its content, not as an exception.
  EXPECT_TRUE(called.isError);
  ASSERT_EQ(called.content.size(), 2u);
  EXPECT_EQ(std::get<TextContent>(called.content[0]).text, "42");
  // The item's "type" picks the alternative; its MIME type is absent from the answer and gets a
  // default.
  EXPECT_EQ(std::get<ImageContent>(called.content[1]).mimeType, "image/png");

  auto prompt = run_sync(ioc, client.get_prompt("p"));
  // Without arguments the key is still sent, as an empty object.
  EXPECT_EQ(last_request()["params"], Json({{"name", "p"}, {"arguments", Json::object()}}));
  EXPECT_EQ(prompt.description, "d");
  ASSERT_EQ(prompt.messages.size(), 1u);
  EXPECT_EQ(prompt.messages[0].role, "assistant");
  EXPECT_EQ(prompt.messages[0].content.text, "hi");

  run_sync(ioc, client.get_prompt("p", PromptArguments{{"b", "2"}, {"a", "1"}}));
  // Compared as text so that key order counts: "b" was given first and stays before "a", where
  // sorted keys would swap them.
  EXPECT_EQ(common::json_compact(last_request()["params"]), R"({"name":"p","arguments":{"b":"2","a":"1"}})");
}

}  // namespace
}  // namespace tavix::onec
