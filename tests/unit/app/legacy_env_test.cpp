// Legacy settings files: the line rules, the candidate list and the search.
#include "app/legacy_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/test_env.hpp"

namespace tavix::app {
namespace {

namespace fs = std::filesystem;

// expected is the whole parse result, so a stray key fails a case just as a missing one does.
struct LineCase {
  const char* text;
  LegacySettings expected;
};

// Double quotes are stripped from the ends before single ones: "'y'" loses both kinds, while '"z"'
// loses only the single quotes and keeps the double. The value starts after the first equals sign,
// so a=b=c survives whole. A byte-order mark hides the key on the first line only; the lines after
// it still count.
TEST(LegacyEnv, LineRules) {
  const std::vector<LineCase> cases = {
      {"MCP_ONEC_URL=http://a\n", {{"MCP_ONEC_URL", "http://a"}}},
      {"  MCP_ONEC_URL  =  \"http://a\"  \n", {{"MCP_ONEC_URL", "http://a"}}},
      {"MCP_A='x'\nMCP_B=\"'y'\"\nMCP_C='\"z\"'\n", {{"MCP_A", "x"}, {"MCP_B", "y"}, {"MCP_C", "\"z\""}}},
      {"MCP_A=\"\"x\"\"\n", {{"MCP_A", "x"}}},
      {"MCP_A=value # comment\n", {{"MCP_A", "value # comment"}}},
      {"MCP_A=a=b=c\n", {{"MCP_A", "a=b=c"}}},
      {"MCP_A=\nMCP_B=\"\"\n", {{"MCP_A", ""}, {"MCP_B", ""}}},
      {"mcp_onec_url=http://a\nMcp_X=1\n", {}},
      {"export MCP_ONEC_URL=http://a\n", {}},
      {"MCP_ONEC_URL\n", {}},
      {"# MCP_A=1\n   # MCP_B=2\n\n   \n", {}},
      {"OTHER=1\nMCP_A=1\n", {{"MCP_A", "1"}}},
      {"MCP_A=1\nMCP_A=2\n", {{"MCP_A", "2"}}},
      {"\xEF\xBB\xBFMCP_ONEC_URL=http://a\nMCP_B=2\n", {{"MCP_B", "2"}}},
      {"MCP_A=\\n\\t$HOME\n", {{"MCP_A", "\\n\\t$HOME"}}},
      {"\xC2\xA0MCP_A=x\xE3\x80\x80\n", {{"MCP_A", "x"}}},
      {"MCP_A=1", {{"MCP_A", "1"}}},
      {"MCP_A=x\rMCP_B=y", {{"MCP_A", "x\rMCP_B=y"}}},  // the reader turns "\r" into a line end first
  };
  for (const auto& c : cases) EXPECT_EQ(parse_legacy_env(c.text), c.expected) << c.text;
}

TEST(LegacyEnv, CandidateList) {
  auto list = legacy_env_candidates("inst 1", "/work", "/cfg", "/home/u", false);
  std::vector<std::string> texts;
  for (const auto& p : list) texts.push_back(p.string());
  std::vector<std::string> expected = {"/work/.env", "/cfg/inst 1/.env", "/cfg/.env"};
  for (const char* drive : {"C:", "D:"}) {
    for (const auto& folder : kLegacyDriveFolders) {
      expected.push_back(std::string(drive) + "/" + folder + "/.env");
      // The parent folder stays spelled with "..": the comparison is on text, so a normalized path
      // would not match.
      expected.push_back(std::string(drive) + "/" + folder + "/../.env");
    }
  }
  for (const auto& folder : kLegacyHomeFolders) expected.push_back("/home/u/" + folder + "/.env");
  EXPECT_EQ(texts, expected);
  // 3 fixed places, 2 drives with 4 folders and 2 paths each, and 3 home folders: 3 + 16 + 3 = 22.
  EXPECT_EQ(texts.size(), 22u);
  // The total alone would not pin the two lists: 3 drive folders and 7 home folders also make 3 +
  // 12 + 7 = 22.
  EXPECT_EQ(kLegacyDriveFolders.size(), 4u);
  EXPECT_EQ(kLegacyHomeFolders.size(), 3u);

  auto windows = legacy_env_candidates("x", "C:\\work", "C:\\Users\\u\\.mcp-client", "C:\\Users\\u", true);
  // Turns every slash of the expected text, including one inside a folder name, into the separator
  // the Windows form must use.
  auto backslashed = [](std::string text) {
    for (char& ch : text) {
      if (ch == '/') ch = '\\';
    }
    return text;
  };
  EXPECT_EQ(windows[0].string(), "C:\\work\\.env");
  // Indexes 0 to 2 are the working, instance and configuration folders, so 3 is the first drive
  // folder and 4 its parent.
  EXPECT_EQ(windows[3].string(), backslashed("C:/" + kLegacyDriveFolders[0] + "/.env"));
  EXPECT_EQ(windows[4].string().substr(windows[4].string().size() - 8), "\\..\\.env");
  for (const auto& p : windows) EXPECT_EQ(p.string().find('/'), std::string::npos) << p.string();
}

// Each test gets its own folder and log capture, so the exact lists of log lines hold nothing from
// another test.
class Search : public ::testing::Test {
 protected:
  test::TempDir dir;
  common::LogCapture log;

  // Makes the folders in name first, and returns the full path, which serves both as a candidate
  // and in the expected log lines.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    test::write_text(p, text);
    return p;
  }
  // Keeps the order of logging and drops other loggers, so callers can compare the complete list.
  std::vector<std::string> lines(common::Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.handler().records()) {
      if (r.level == level && r.logger == "__main__") out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(Search, FirstCandidateWithAUrlWinsAndIsLogged) {
  auto a = write("work/.env", "MCP_ONEC_URL=http://work\nMCP_ERP_TYPE=x\n");
  auto b = write("cfg/inst/.env", "MCP_ONEC_URL=http://instance\n");
  // The absent first candidate is passed over without an INFO line, and b, though usable, is never
  // reported because a already ended the search.
  auto found = discover_env_file({dir / "absent/.env", a, b});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LegacySettings{{"MCP_ONEC_URL", "http://work"}, {"MCP_ERP_TYPE", "x"}}));
  EXPECT_EQ(lines(common::Level::INFO),
            (std::vector<std::string>{"Найден .env файл: " + a.string(), "Найдена конфигурация 1С в " + a.string()}));
}

TEST_F(Search, FilesWithoutAUsableUrlAreSkipped) {
  auto empty = write("1/.env", "MCP_ONEC_URL=\n");
  auto quotes = write("2/.env", "MCP_ONEC_URL=\"\"\n");
  auto bom = write("3/.env", "\xEF\xBB\xBFMCP_ONEC_URL=http://bom\n");
  // The marked first line is lost, but the later one supplies the URL, so this file is usable
  // where the one before it is not. The empty MCP_X is kept: only the URL has to be non-empty.
  auto late = write("4/.env", "\xEF\xBB\xBFMCP_ONEC_URL=http://first\n# again\nMCP_ONEC_URL=http://again\nMCP_X=\n");
  auto found = discover_env_file({empty, quotes, bom, late});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LegacySettings{{"MCP_ONEC_URL", "http://again"}, {"MCP_X", ""}}));
  EXPECT_EQ(lines(common::Level::DEBUG),
            (std::vector<std::string>{empty.string() + " не содержит MCP_ONEC_URL",
                                      quotes.string() + " не содержит MCP_ONEC_URL",
                                      bom.string() + " не содержит MCP_ONEC_URL"}));
}

TEST_F(Search, UnreadableCandidatesAreWarnedAboutAndSkipped) {
  fs::create_directories(dir / "dir/.env");  // a directory of that name
  // The text up to and including the line end takes 22 bytes, offsets 0 to 21, so the bad byte
  // sits at position 22. It spoils the whole file, even though the URL line before it is readable.
  auto binary = write("bin/.env", std::string("MCP_ONEC_URL=http://x\n\xFF\n"));
  auto good = write("good/.env", "MCP_ONEC_URL=http://good\n");
  auto found = discover_env_file({dir / "dir/.env", binary, good});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("MCP_ONEC_URL"), "http://good");
  const fs::path d = dir / "dir/.env";
  EXPECT_EQ(lines(common::Level::WARNING),
            (std::vector<std::string>{
                "Не удалось прочитать " + d.string() + ": [Errno 21] Is a directory: '" + d.string() + "'",
                "Не удалось прочитать " + binary.string() +
                    ": 'utf-8' codec can't decode byte 0xff in position 22: invalid start byte"}));
}

TEST_F(Search, NothingFound) {
  auto none = write("x/.env", "MCP_OTHER=1\n");
  EXPECT_FALSE(discover_env_file({dir / "a/.env", none, dir / "file/.env/deeper"}));
  // With "file" now a regular file, looking below it fails differently from looking for a missing
  // folder, yet this too counts as absence and gives no warning.
  write("file", "not a directory");
  EXPECT_FALSE(discover_env_file({dir / "file/.env"}));
  EXPECT_TRUE(lines(common::Level::WARNING).empty());
}

TEST_F(Search, AnExistenceTestThatFailsOtherwiseEndsTheSearch) {
  // A name longer than the file system allows is no absence: the look-up itself fails.
  auto good = write("good/.env", "MCP_ONEC_URL=http://good\n");
  EXPECT_THROW(discover_env_file({dir / std::string(300, 'n') / ".env", good}), fs::filesystem_error);
  // The usable second candidate would have left INFO lines had the search gone on to it.
  EXPECT_TRUE(lines(common::Level::INFO).empty());
}

}  // namespace
}  // namespace tavix::app
