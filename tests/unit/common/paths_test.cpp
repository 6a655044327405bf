/*
 * Checks how ids are reduced to letters, digits, "_" and "-", which instance ids are refused, and
 * how the home and configuration directories follow the environment. The id tests are tables plus
 * one sweep of Unicode against Python. config_dir() keeps its first answer, so the tests that call
 * it reset it before relying on a new value and again at their end. resolve_config_dir() reads the
 * environment afresh and needs no reset.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace tavix::common {
namespace {

namespace fs = std::filesystem;

// Encodes one code point as one to four UTF-8 bytes: the lead byte carries the length and the top
// bits, each later byte six more bits. U+20AC gives 0x20AC >> 12 = 2, so E2, then 82 and AC.
// Surrogates and values above U+10FFFF are not checked for, so the caller has to leave them out.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

TEST(SafeId, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default", "default"},
      {"", ""},
      {"my id", "my_id"},
      {"a.b", "a_b"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"..", "__"},
      {"e\xcc\x81", "e_"},  // e + combining acute accent U+0301: the mark alone is replaced
      {"Склад-1_Ёж", "Склад-1_Ёж"},
      {"0123456789", "0123456789"},
      {"x_y-z", "x_y-z"},
      {"A²", "A²"},      // superscript two (No)
      {"Ⅻ", "Ⅻ"},        // roman numeral twelve (Nl)
      {"٣", "٣"},        // Arabic-Indic digit three (Nd)
      {"中文", "中文"},
      {"a😀b", "a_b"},   // one "_" per code point, not per byte
      {"a—b", "a_b"},    // em dash
      {"tab\there", "tab_here"},
      {"Ab:C*?", "Ab_C__"},
      {"\xc2\xa0", "_"},  // no-break space
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(safe_id(id), expected);
  }
}

TEST(SafeId, MalformedUtf8BytesBecomeOneUnderscoreEach) {
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(safe_id("a\xff" "b"), "a_b");
  EXPECT_EQ(safe_id("a\xe2\x82"), "a__");  // truncated three-byte sequence
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at "a".
  EXPECT_EQ(safe_id(std::string("a\0b", 3)), "a_b");
}

// Every code point that Python's Unicode database knows, one at a time, against str.isalnum.
TEST(SafeId, MatchesPythonIsalnumForAllAssignedCodePoints) {
  // Prints one character per code point, so the offset in the output is the code point itself: "1"
  // kept, "0" replaced, "u" not compared. "_" and "-" are added by hand because isalnum refuses
  // them.
  const char* script =
      "import unicodedata, sys\n"
      "out = []\n"
      "for c in range(0x110000):\n"
      "    ch = chr(c)\n"
      "    if 0xD800 <= c <= 0xDFFF or unicodedata.category(ch) == 'Cn':\n"
      "        out.append('u')\n"
      "    else:\n"
      "        out.append('1' if (ch.isalnum() or ch in '_-') else '0')\n"
      "sys.stdout.write(''.join(out))\n";
  auto r = test::run_python(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The loop below indexes the output by code point, so a shorter answer must stop the test here.
  ASSERT_EQ(r.out.size(), 0x110000u);
  int checked = 0;
  int mismatches = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    char expected = r.out[c];
    // Surrogates have no valid UTF-8 form, and a code point unassigned in this Python may be
    // assigned in the tables behind safe_id.
    if (expected == 'u') continue;
    std::string ch = utf8(c);
    bool kept = safe_id(ch) == ch;
    ++checked;
    if (kept != (expected == '1')) {
      // Every mismatch is counted but only the first 20 are printed, so a wholesale disagreement
      // does not flood the log.
      if (++mismatches <= 20) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      continue;
    }
    if (!kept) {
      EXPECT_EQ(safe_id(ch), "_");
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against a pass that compared next to nothing, as when Python marks nearly everything
  // "u".
  EXPECT_GT(checked, 100000);
}

TEST(InstanceId, AcceptedIds) {
  // Validity is looser than safe_id: blanks, dots and ":" pass here though safe_id replaces them,
  // and only exactly "." and ".." are refused, not "..." or "a..b".
  for (std::string id : {"", "default", "my inst", "...", ".hidden", "a..b", "Склад №1", "-x-", "a:b"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_valid_instance_id(id));
    EXPECT_NO_THROW(check_instance_id(id));
  }
}

TEST(InstanceId, RefusedIdsNameTheProblem) {
  struct Case {
    std::string id;
    std::string reason_part;
  };
  const std::vector<Case> cases = {
      {"/", "«/»"},
      {"a/b", "«/»"},
      {"../etc", "«/»"},
      {"a\\b", "«\\»"},
      {std::string("a\0b", 3), "нулевой"},
      {"a\nb", "управляющий"},
      {"\t", "управляющий"},
      {"x\x1f", "управляющий"},
      {"x\x7f", "управляющий"},
      {".", "«.»"},
      {"..", "«..»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(is_valid_instance_id(c.id));
    try {
      check_instance_id(c.id);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      std::string msg = e.what();
      // rfind from position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(msg.rfind("Недопустимый идентификатор экземпляра", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.reason_part), std::string::npos) << msg;
      // Control characters are shown escaped, never written raw into the message.
      for (char ch : msg) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << msg;
    }
  }
}

TEST(Env, UnsetIsNulloptEmptyIsAValue) {
  test::ScopedEnv unset("TAVIX_TEST_ENV_VAR", std::nullopt);
  EXPECT_EQ(get_env("TAVIX_TEST_ENV_VAR"), std::nullopt);
  test::ScopedEnv empty("TAVIX_TEST_ENV_VAR", "");
  EXPECT_EQ(get_env("TAVIX_TEST_ENV_VAR"), std::optional<std::string>(""));
}

TEST(HomeDir, FromHomeElsePasswordDatabase) {
  {
    test::ScopedEnv home("HOME", "/some/where/");
    EXPECT_EQ(home_dir(), fs::path("/some/where"));
  }
  {
    // As Python's Path.home(): an empty HOME means the root directory.
    test::ScopedEnv home("HOME", "");
    EXPECT_EQ(home_dir(), fs::path("/"));
  }
  {
    test::ScopedEnv home("HOME", std::nullopt);
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Copied before home_dir() runs, since getpwuid returns storage that a later call may
    // overwrite.
    std::string expected = pw->pw_dir;
    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(home_dir(), fs::path(expected));
  }
}

TEST(ConfigDir, ResolvedFromEnvironment) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  {
    test::ScopedEnv env("TAVIX_CONFIG_DIR", "/srv/tavix conf");
    EXPECT_EQ(resolve_config_dir(), fs::path("/srv/tavix conf"));
  }
  {
    // An empty value counts as set: it means the current directory, not the default under HOME.
    test::ScopedEnv env("TAVIX_CONFIG_DIR", "");
    fs::path dir = resolve_config_dir();
    EXPECT_FALSE(dir.empty());
    // The appended "" gives the expected path a trailing slash, as normalizing "/work/." gives
    // "/work/"; path comparison tells "/work" and "/work/" apart.
    EXPECT_EQ(fs::absolute(dir).lexically_normal(), (fs::current_path() / "").lexically_normal());
    EXPECT_EQ(fs::equivalent(dir, fs::current_path()), true);
  }
  {
    test::ScopedEnv env("TAVIX_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(resolve_config_dir(), home.path() / ".mcp-client");
  }
}

TEST(ConfigDir, FixedAtFirstUseUntilReset) {
  test::ScopedEnv first("TAVIX_CONFIG_DIR", "/first");
  // An earlier call in this process may already have fixed another directory.
  reset_config_dir_for_tests();
  EXPECT_EQ(config_dir(), fs::path("/first"));
  {
    test::ScopedEnv second("TAVIX_CONFIG_DIR", "/second");
    EXPECT_EQ(config_dir(), fs::path("/first"));
    EXPECT_EQ(resolve_config_dir(), fs::path("/second"));
    reset_config_dir_for_tests();
    EXPECT_EQ(config_dir(), fs::path("/second"));
  }
  reset_config_dir_for_tests();
}

// Naming the directory creates nothing: each writer creates it right before it writes.
TEST(ConfigDir, NamingTheDirectoryCreatesNothing) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // Two missing levels, so that creating even the parent alone would show in the final check.
  const fs::path named = home.path() / "not" / "yet";
  {
    test::ScopedEnv env("TAVIX_CONFIG_DIR", named.string());
    reset_config_dir_for_tests();
    EXPECT_EQ(config_dir(), named);
    EXPECT_EQ(resolve_config_dir(), named);
  }
  {
    test::ScopedEnv env("TAVIX_CONFIG_DIR", std::nullopt);
    reset_config_dir_for_tests();
    EXPECT_EQ(config_dir(), home.path() / ".mcp-client");
  }
  reset_config_dir_for_tests();
  EXPECT_TRUE(fs::is_empty(home.path())) << "neither " << named << " nor ~/.mcp-client may be created";
}

}  // namespace
}  // namespace tavix::common
