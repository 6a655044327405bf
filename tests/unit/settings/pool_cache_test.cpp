/*
 * Checks the per-instance JSON cache of tunnel pools and the listing of instances by the file
 * names in the config directory. Each test prepares files in a scoped directory, calls the store
 * and compares results, file bytes and log lines. Cache failures must end in a warning and an
 * empty pool, not in an exception, so several tests count the warnings exactly.
 */
#include "settings/pool_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/test_env.hpp"

namespace tavix::settings {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Level;

// Only the fixed beginnings of the two warnings; what follows depends on the error, so tests
// compare just the start of a line.
const char* kLoadWarning = "Не удалось загрузить tunnel_pool_cache: ";
const char* kSaveWarning = "Не удалось сохранить tunnel_pool_cache: ";

class PoolCacheTest : public ::testing::Test {
 protected:
  // Takes the name as it stands in the file name. For an id with a space the caller passes the
  // changed form: "склад 1" is looked for as "склад_1".
  fs::path cache_file(const std::string& name = "default") const {
    return config_.path() / ("tunnel_pool_cache_" + name + ".json");
  }
  // The listing goes by file names, so the same small content serves for every file.
  void touch(const std::string& name) { test::write_text(config_.path() / name, "{}"); }

  test::ScopedConfigDir config_;
};

// The expected bytes come from Python's json.dumps with an indent of 2 and unescaped Cyrillic.
// Comparing whole files also rules out a trailing newline, which json.dumps does not write.
TEST_F(PoolCacheTest, SavedPoolHasPythonsLayoutAndLoadsBack) {
  // Mixes Cyrillic, a whole number, a fraction and an empty list, since serialisers tend to differ
  // in how they print these.
  const Json pool = Json::parse(R"([{"url": "wss://r1.example/ws/tunnel", "kind": "основной", "weight": 2},
                                    {"url": "wss://r2.example/ws/tunnel", "kind": "reserve", "weight": 0.5, "x": []}])");
  common::LogCapture capture;
  save_tunnel_pool_cache("склад 1", pool);
  const fs::path file = cache_file("склад_1");
  ASSERT_TRUE(fs::exists(file));
  auto expected = test::run_python(
      "import json, sys\n"
      "pool = [{'url': 'wss://r1.example/ws/tunnel', 'kind': 'основной', 'weight': 2},\n"
      "        {'url': 'wss://r2.example/ws/tunnel', 'kind': 'reserve', 'weight': 0.5, 'x': []}]\n"
      "sys.stdout.buffer.write(json.dumps({'tunnel_pool': pool}, indent=2, ensure_ascii=False).encode())\n");
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  EXPECT_EQ(test::read_text(file), expected.out);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_tunnel_pool_cache("склад 1"), pool);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(get_pool_cache_file("склад 1"), file);
  EXPECT_EQ(get_pool_cache_file(), cache_file());
}

// An empty or null pool neither creates a cache nor replaces one, so the last usable pool survives
// an answer without entries.
TEST_F(PoolCacheTest, EmptyPoolWritesNothing) {
  save_tunnel_pool_cache("default", Json::array());
  EXPECT_FALSE(fs::exists(cache_file()));
  save_tunnel_pool_cache("default", Json::parse(R"([{"url": "wss://a"}])"));
  const std::string before = test::read_text(cache_file());
  common::LogCapture capture;
  save_tunnel_pool_cache("default", Json::array());
  save_tunnel_pool_cache("default", nullptr);
  EXPECT_EQ(test::read_text(cache_file()), before);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PoolCacheTest, UnwritableConfigDirLogsOneWarning) {
  // A regular file in the directory's place makes every path below it unusable, for root as well.
  // remove() works here because the directory is still empty.
  fs::remove(config_.path());
  test::write_text(config_.path(), "a regular file");
  common::LogCapture capture;
  EXPECT_NO_THROW(save_tunnel_pool_cache("default", Json::parse(R"([{"url": "wss://a"}])")));
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kSaveWarning, 0), 0u) << lines[0];
  EXPECT_EQ(capture.handler().records()[0].level, Level::WARNING);
  EXPECT_EQ(capture.handler().records()[0].logger, "activation");
  // Puts a directory back at the path before the fixture's config_ is destroyed.
  fs::remove(config_.path());
  fs::create_directory(config_.path());
}

// Save and load both turn a refused id into one warning, and their lines come in the order of the
// calls. The empty directory at the end shows that nothing was written for either id.
TEST_F(PoolCacheTest, RefusedIdIsLoggedNotThrown) {
  common::LogCapture capture;
  EXPECT_NO_THROW(save_tunnel_pool_cache("../x", Json::parse(R"([{"url": "wss://a"}])")));
  EXPECT_EQ(load_tunnel_pool_cache("a/b"), Json::array());
  auto lines = capture.messages("activation", Level::WARNING);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(kSaveWarning, 0), 0u);
  EXPECT_EQ(lines[1].rfind(kLoadWarning, 0), 0u);
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

TEST_F(PoolCacheTest, LoadCases) {
  // One content of the cache file with the pool it must load as and whether a warning is due.
  // `file` is optional because a missing file is a different case from an empty one.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    const char* expected;
    bool warning;
  };
  // The line between silence and a warning: an object whose "tunnel_pool" is missing or no list
  // gives an empty pool quietly, while a file that does not parse or has no object at the top
  // gives a warning too. Entries within a list are passed on unchecked, as the 7 and "x" show.
  const Case cases[] = {
      {"missing file", std::nullopt, "[]", false},
      {"tunnel_pool is an object", R"({"tunnel_pool": {"url": "wss://a"}})", "[]", false},
      {"tunnel_pool missing", R"({"other": [1]})", "[]", false},
      {"tunnel_pool null", R"({"tunnel_pool": null})", "[]", false},
      {"entries unchecked", R"({"tunnel_pool": [{"kind": "no url"}, 7, "x"]})", R"([{"kind": "no url"}, 7, "x"])",
       false},
      {"list at top level", R"([{"url": "wss://a"}])", "[]", true},
      {"byte-order mark", "\xef\xbb\xbf{\"tunnel_pool\": [{\"url\": \"wss://a\"}]}", "[]", true},
      {"not json", "{\"tunnel_pool\": [", "[]", true},
      {"not utf-8", "{\"tunnel_pool\": [\"\xff\"]}", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works in the first round.
    fs::remove(cache_file());
    if (c.file) test::write_text(cache_file(), *c.file);
    common::LogCapture capture;
    EXPECT_EQ(load_tunnel_pool_cache(), Json::parse(c.expected));
    auto lines = capture.messages();
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(kLoadWarning, 0), 0u) << lines[0];
      EXPECT_EQ(capture.handler().records()[0].level, Level::WARNING);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A cache file that is a directory cannot be read.
  fs::remove(cache_file());
  // Reading a directory fails whatever the user's rights, so this case behaves the same under
  // root.
  fs::create_directory(cache_file());
  common::LogCapture capture;
  EXPECT_EQ(load_tunnel_pool_cache(), Json::array());
  EXPECT_EQ(capture.messages().size(), 1u);
}

// An id is what remains after the leading "config_" and the final ".json" or ".enc". Only the
// first prefix goes, so "config_config_x.json" gives "config_x".
TEST_F(PoolCacheTest, ListInstancesFromRecordFileNames) {
  for (const char* name : {
           "config_beta.json", "config_beta.enc",          // both forms: listed once
           "config_склад.json",                            // Cyrillic after every Latin id
           "config_Zulu.enc", "config_alpha.enc",          // capitals first
           "config_my_shop.json", "config_my shop.enc",    // the space id, listed twice
           "config_config_x.json",                         // an inner "config_" kept
           "config_a.b.enc",                               // dots kept from the encrypted name
           "tunnel_pool_cache_beta.json",                  // pool caches are no records
           "config_old.json.bak", "config_old.enc.1",      // further extensions
           "myconfig_x.json", "config_x.JSON",             // other names
       }) {
    touch(name);
  }
  fs::create_directories(config_.path() / "inner");
  touch("inner/config_nested.json");  // inside an instance's sub-directory
  // A directory named like an instance must not add a second "beta" to the list.
  fs::create_directories(config_.path() / "beta");
  // The order is by bytes: 'Z' (0x5A) precedes 'a' (0x61), '.' precedes 'l', and a space (0x20)
  // precedes '_' (0x5F). Cyrillic letters begin with bytes above 0x7F in UTF-8 and so come last.
  EXPECT_EQ(list_instances(), (std::vector<std::string>{"Zulu", "a.b", "alpha", "beta", "config_x", "my shop",
                                                        "my_shop", "склад"}));
}

// Listing only reads: a missing directory counts as no instances and must not be created on the
// way.
TEST_F(PoolCacheTest, ListInstancesWithoutConfigDir) {
  fs::remove_all(config_.path());
  EXPECT_TRUE(list_instances().empty());
  EXPECT_FALSE(fs::exists(config_.path()));
}

}  // namespace
}  // namespace tavix::settings
