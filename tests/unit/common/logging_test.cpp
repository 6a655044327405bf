// Python-logging-compatible behaviour: format, levels, propagation, rotation, BOM, last resort.
#include <gtest/gtest.h>

#include <regex>

#include "common/logging.hpp"
#include "support/test_env.hpp"

namespace tavix::common {
namespace {

// Loggers, their levels and handlers are shared by the whole process. The reset before a test
// drops what earlier tests set up, and the one after it keeps this test's handlers from receiving
// later records.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }
};

// The date and time are matched by shape only, but the milliseconds are fixed: 1'700'000'000'123
// leaves 123 after the whole seconds. The match covers the whole line, so a trailing line break
// would fail it.
TEST_F(LoggingTest, StandardFormat) {
  LogRecord r{"tunnel_client", Level::WARNING, "Соединение закрыто", 1'700'000'000'123};
  std::string line = format_standard(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,123 - tunnel_client - WARNING - Соединение закрыто)")))
      << line;
}

// Case is ignored, and warn and FATAL are second names for WARNING and CRITICAL. An unknown or
// empty name gives INFO, whereas notset is a known name and keeps its own level.
TEST_F(LoggingTest, LevelNamesAndParsing) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {{"debug", Level::DEBUG},     {"INFO", Level::INFO},         {"Warning", Level::WARNING},
               {"warn", Level::WARNING},    {"ERROR", Level::ERROR},       {"critical", Level::CRITICAL},
               {"FATAL", Level::CRITICAL},  {"notset", Level::NOTSET},     {"verbose", Level::INFO},
               {"", Level::INFO}};
  for (const auto& c : cases) EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
  EXPECT_STREQ(level_name(Level::WARNING), "WARNING");
  EXPECT_STREQ(level_name(Level::CRITICAL), "CRITICAL");
}

TEST_F(LoggingTest, RootLevelFiltersAndChildrenPropagate) {
  auto mem = std::make_shared<MemoryHandler>();
  root_logger().add_handler(mem);
  root_logger().set_level(Level::INFO);
  get_logger("main").debug("hidden");
  get_logger("main").info("shown");
  // This record passes its own logger's level, so only the switched-off propagation keeps it from
  // the root's handler.
  get_logger("audit.x").set_propagate(false);
  get_logger("audit.x").set_level(Level::INFO);
  get_logger("audit.x").info("not propagated");
  EXPECT_EQ(mem->messages(), std::vector<std::string>{"shown"});
  // The record keeps the name of the logger it was written to, although the handler hangs on the
  // root.
  EXPECT_EQ(mem->records()[0].logger, "main");
}

TEST_F(LoggingTest, LastResortWritesBareWarningsToStderr) {
  // The bare output to stderr is what happens when no handler is set, so the test means nothing
  // once logging is configured.
  ASSERT_FALSE(logging_configured());
  testing::internal::CaptureStderr();
  get_logger("config").info("info is dropped");
  get_logger("config").warning("Предупреждение");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Предупреждение\n");
}

TEST_F(LoggingTest, RotatingFileWithBomAndPythonBackupNames) {
  test::TempDir dir;
  auto path = dir / "client.log";
  // 3 bytes of BOM + lines of 10 bytes ("message-N\n"); a line that would make the
  // file reach 40 bytes rotates first.
  auto handler = make_rotating_file_handler(path, 40, 2, /*bom=*/true, /*message_only=*/true);
  auto& logger = get_logger("rot");
  logger.set_level(Level::INFO);
  logger.set_propagate(false);
  logger.add_handler(handler);
  // Three lines make 3 + 30 = 33 bytes, and a fourth would make 43, so messages 3 and 6 each start
  // a new file. After two rotations .1 holds the newer backup and .2 the older one.
  for (int i = 0; i < 8; ++i) logger.info("message-" + std::to_string(i));
  std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(test::read_text(path), bom + "message-6\nmessage-7\n");
  EXPECT_EQ(test::read_text(dir / "client.log.1"), bom + "message-3\nmessage-4\nmessage-5\n");
  EXPECT_EQ(test::read_text(dir / "client.log.2"), bom + "message-0\nmessage-1\nmessage-2\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "client.log.3"));
}

// The file already holds text, so a mark written now would land in the middle of it. The size
// limit of 0 does not rotate the old line away either.
TEST_F(LoggingTest, BomOnlyIntoEmptyFile) {
  test::TempDir dir;
  auto path = dir / "x.log";
  test::write_text(path, "old\n");
  auto handler = make_rotating_file_handler(path, 0, 5, /*bom=*/true, /*message_only=*/true);
  LogRecord r{"x", Level::INFO, "new", 0};
  handler->emit(r);
  EXPECT_EQ(test::read_text(path), "old\nnew\n");
}

// The cut is after eight characters, not bytes: the Cyrillic word keeps eight letters, which take
// 16 bytes in UTF-8. The dots are added even when nothing was cut.
TEST_F(LoggingTest, ShortId) {
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567...");
  EXPECT_EQ(short_id("abc"), "abc...");
  EXPECT_EQ(short_id("пользователь"), "пользова...");
}

}  // namespace
}  // namespace tavix::common
