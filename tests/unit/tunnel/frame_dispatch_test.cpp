// Relay frames handled by the tunnel client, as far as their log lines go: values a
// peer controls never start a line of their own nor break the log's UTF-8.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "tunnel/relay_connection.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {
namespace {

using common::Json;
using common::Level;

// The client is never connected to 1C or to the relay: each message goes straight into
// message_handler, and the tests look only at the log lines it leaves.
class FrameDispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<TunnelClient> make_client() {
    TunnelClientArgs args;
    args.config = test::tunnel_config("acme", "http://127.0.0.1:9/base");
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args));
  }
  // Handles one message; an answer finds no connection, which ends the handler with
  // the connection-closed error after its log line.
  void handle(TunnelClient& client, std::string message) {
    try {
      // Messages that are merely logged return normally, so both endings are accepted. An
      // exception of another type still fails the test.
      test::run_sync(io_, client.message_handler(std::move(message)));
    } catch (const ConnectionClosed&) {
    }
  }

  test::ScopedConfigDir config_dir_;
  boost::asio::io_context io_;
};

TEST_F(FrameDispatchTest, PeerValuesInLogLinesAreEscaped) {
  // The messages are raw strings, so the JSON parser turns their escapes into real control
  // characters, and the log has to turn them back into visible text. In the second case U+0000,
  // U+001B and U+0085 become \x00, \x1b and \x85, while the printable "[31m" stays as it is.
  struct Case {
    std::string message;
    Level level;
    std::string line;
  } cases[] = {
      {R"({"type": "x\n2026-12-17 00:00:00,000 - main - INFO - forged"})", Level::WARNING,
       "Неизвестный тип сообщения: x\\n2026-12-17 00:00:00,000 - main - INFO - forged"},
      {R"({"type": "a\u0000b\u001b[31m\u0085"})", Level::WARNING, "Неизвестный тип сообщения: a\\x00b\\x1b[31m\\x85"},
      {R"({"type": "rpc", "request": {"id": 1, "method": "m\r\nforged"}})", Level::ERROR,
       "Ошибка выполнения m\\r\\nforged: 1C client is not connected"},
      {R"({"type": "token_rotate", "new_token": "t\nX: y", "expires_at": "x"})", Level::ERROR,
       "Не удалось сохранить новый токен на диск: токен должен быть текстом из видимых символов ASCII"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One capture per case, so a line from an earlier message cannot satisfy a later check.
    common::LogCapture capture;
    handle(*client, c.message);
    EXPECT_TRUE(test::has_line_starting(test::lines_at(capture, c.level), c.line));
  }
}

TEST_F(FrameDispatchTest, ParseErrorOfRawBytesIsValidUtf8OnOneLine) {
  auto client = make_client();
  // Three ways to fail: bytes that never occur in UTF-8, an overlong encoding inside a string, and
  // a real line break inside a string, which JSON forbids. The last is valid UTF-8 and tests the
  // one-line rule.
  const std::string messages[] = {"\xff\xfe{not json", "{\"type\": \"a\xc0\xaf\"}", "{\"t\": \"x\n\"}"};
  for (const auto& message : messages) {
    common::LogCapture capture;
    handle(*client, message);
    auto errors = test::lines_at(capture, Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Ошибка парсинга JSON: ")) << errors[0];
    EXPECT_FALSE(common::utf8_error(errors[0]).has_value()) << errors[0];
    EXPECT_EQ(errors[0].find_first_of("\r\n"), std::string::npos) << errors[0];
  }
}

TEST_F(FrameDispatchTest, EveryLineOfAHostileBurstStaysOneValidLine) {
  auto client = make_client();
  // One capture spans the whole burst, and the records are checked at every level, so side
  // messages count as well as the main line.
  common::LogCapture capture;
  for (const char* message : {R"({"type": "\r\n\r\n"})", R"({"type": "rpc", "user_id": "u\nv", "request": {"method": "\n"}})",
                              "\x80", R"({"type": "health", "request_id": "\n"})"}) {
    handle(*client, message);
  }
  auto records = capture.handler().records();
  // Without any record the loop below would pass without checking anything.
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find_first_of("\r\n"), std::string::npos) << record.message;
    EXPECT_FALSE(common::utf8_error(record.message).has_value()) << record.message;
  }
}

TEST(RpcResponseText, IsTheFrameAsJsonAsciiWritesIt) {
  // A request id may be any JSON value and has to come back with its type kept. The text one
  // combines quotes, a line break, Cyrillic and an emoji, which needs a surrogate pair when
  // written in ASCII.
  const Json ids[] = {"req-1", nullptr, 17, "Ид \"кавычки\" \n 😀", Json::array({1, "x"})};
  const Json users[] = {nullptr, "0123456789abcdef0123456789abcdef", "пользователь"};
  const Json responses[] = {
      common::parse_json(R"({"jsonrpc": "2.0", "id": 1, "result": {"text": "Привет", "n": [1.5, -0.0, null]}})"),
      common::parse_json(R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32603, "message": "Ошибка"}})"),
      Json::object()};
  for (const auto& request_id : ids) {
    for (const auto& user_id : users) {
      for (const auto& response : responses) {
        Json frame{{"type", "rpc_response"}, {"request_id", request_id}, {"user_id", user_id}};
        frame["response"] = response;
        // Compared as text over all 5 x 3 x 3 = 45 combinations, so member order, spacing and
        // number format have to match too, not just the parsed content.
        EXPECT_EQ(rpc_response_text(request_id, user_id, response), common::json_ascii(frame));
      }
    }
  }
}

}  // namespace
}  // namespace tavix::tunnel
