/*
 * Exercises get_config, which builds the settings from MCP_ environment variables and a .env file
 * in the working directory, and parse_dotenv, which splits such a file into entries. The fixture
 * changes the working directory and the environment of the whole process, so each change is
 * recorded and undone. A typical test starts from a small valid environment, alters one thing, and
 * checks either the resulting Config or the names and text of the SettingsError. Error texts are
 * checked for what they must leave out as well, above all the refused values. The last tests pass
 * text straight to parse_dotenv and need no fixture.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/logging.hpp"
#include "support/test_env.hpp"

// The fixture walks this array, up to its null end, to find variables whose names it cannot know
// beforehand.
extern char** environ;

namespace tavix::settings {
namespace {

namespace fs = std::filesystem;

// The texts the settings must produce, as operators see them.
const std::string kCredentialsMessage =
    "В режиме 'single' обязательны MCP_ONEC_USERNAME и MCP_ONEC_PASSWORD. Для анонимного доступа используйте MCP_USER_MODE=noauth";
// Compared with the whole log message, while the credentials text above is only looked for inside
// a longer error.
const std::string kNoauthNotice =
    "Режим 'noauth': анонимный доступ к 1С без учётных данных. Убедитесь, что 1С настроен для работы без аутентификации.";

// Every test runs in a fresh working directory with no MCP_* variable in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  // The old directory is noted before the move, because TearDown has to leave dir_ before the
  // fixture's members are destroyed.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    reset_env();
  }
  void TearDown() override {
    restore_env();
    fs::current_path(saved_cwd_);
  }

  // Restores every variable a test changed, latest change first.
  void restore_env() {
    while (!scoped_.empty()) scoped_.pop_back();
  }
  // Back to the environment of the process less its MCP_* variables.
  void reset_env() {
    // Undoes the test's own changes first, so that the walk below sees the environment of the
    // process and a loop over cases does not pile up changes.
    restore_env();
    // Names are gathered first and unset afterwards, since removing a variable while walking
    // environ could shift the array under the loop.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string lower = name;
      // Setting names are matched without regard to case, so a variable such as Mcp_Onec_Url must
      // be caught too. The name is kept as spelt, because unsetting it needs the exact spelling.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("mcp_", 0) == 0) names.push_back(name);
    }
    for (const auto& name : names) env(name, std::nullopt);
  }

  // An empty optional unsets the variable, which differs from setting it to an empty text: several
  // settings treat the two differently.
  void env(const std::string& name, std::optional<std::string> value) {
    scoped_.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
  }
  // The smallest environment that gives valid settings without credentials.
  void valid_noauth_env() {
    env("MCP_ERP_TYPE", "8dot3bukh");
    env("MCP_ONEC_URL", "http://onec.local/base");
    env("MCP_USER_MODE", "noauth");
  }
  // A fresh environment without .env that gives valid settings in every mode but the
  // user mode itself (single by default).
  void valid_env_for_every_mode() {
    reset_env();
    // reset_env does not touch files, so without this a .env written by one case would still be
    // read in the next.
    std::filesystem::remove(dir_ / ".env");
    env("MCP_ERP_TYPE", "8dot3bukh");
    env("MCP_ONEC_URL", "http://onec.local/base");
    env("MCP_ONEC_USERNAME", "u");
    env("MCP_ONEC_PASSWORD", "p");
  }
  // Each call replaces the file, so a test can go through several versions of it.
  void dotenv(const std::string& text) { test::write_text(dir_ / ".env", text); }

  // Names of the failed settings of a SettingsError, or a test failure when none is thrown.
  std::vector<std::string> failed_names(std::string* text = nullptr) {
    // Only SettingsError is caught. Any other exception passes through and fails the test, and the
    // names come back in the order in which the error lists them.
    try {
      get_config();
    } catch (const SettingsError& e) {
      if (text) *text = e.what();
      std::vector<std::string> names;
      for (const auto& f : e.failures()) names.push_back(f.name);
      return names;
    }
    ADD_FAILURE() << "no SettingsError";
    return {};
  }

  test::TempDir dir_;
  fs::path saved_cwd_;
  // Works as a stack, because one variable may be changed several times in a test. If
  // MCP_USER_MODE is set to "noauth" and then to "multi", undoing the latest first brings back the
  // value from before both.
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped_;
};

// Failures are collected, not reported one at a time, so a first start shows everything that is
// missing.
TEST_F(ConfigTest, NothingSetNamesBothRequiredSettingsInOneError) {
  std::string text;
  EXPECT_EQ(failed_names(&text), (std::vector<std::string>{"erp_type", "onec_url"}));
  EXPECT_NE(text.find("Config"), std::string::npos) << text;
  EXPECT_NE(text.find("missing"), std::string::npos) << text;
  // The credentials rule runs only on otherwise valid settings.
  EXPECT_EQ(text.find(kCredentialsMessage), std::string::npos) << text;
}

// The credentials are needed even here, because the mode defaults to single. The two service
// addresses come from the build configuration, and display_name has no default at all.
TEST_F(ConfigTest, DefaultsWhenOnlyRequiredSettingsGiven) {
  env("MCP_ERP_TYPE", "8dot3upravlavto2");
  env("MCP_ONEC_URL", "http://onec");
  env("MCP_ONEC_USERNAME", "u");
  env("MCP_ONEC_PASSWORD", "p");
  Config c = get_config();
  EXPECT_EQ(c.instance_id, "default");
  EXPECT_EQ(c.user_mode, UserMode::single);
  EXPECT_EQ(c.erp_type, "8dot3upravlavto2");
  EXPECT_EQ(c.admin_port, 8088);
  EXPECT_EQ(c.onec_service_root, "mcp");
  EXPECT_EQ(c.log_level, "INFO");
  EXPECT_EQ(c.activation_url, std::string(build::kControlServiceUrl));
  EXPECT_EQ(c.tunnel_url, std::string(build::kRelayUrl));
  EXPECT_FALSE(c.display_name.has_value());
  EXPECT_EQ(c.tunnel_reconnect_delay, 5);
  EXPECT_EQ(c.tunnel_max_reconnect_delay, 60);
  EXPECT_EQ(c.tunnel_ping_interval, 30);
  EXPECT_EQ(c.tunnel_ping_timeout, 10);
}

TEST_F(ConfigTest, InvalidValuesNameTheirSettingAndReasonWithoutTheValue) {
  struct Case {
    const char* variable;
    const char* value;
    const char* field;
    const char* reason;
    // Most rows run in noauth, where no credentials are needed. The rows about the port range name
    // multi, because the range is enforced only there.
    const char* mode = "noauth";
  };
  // Allowed values are matched with case, so "Single" is refused. The number rows separate two
  // failures: 99999999999999999999 does not fit in 64 bits and is "not an integer", while
  // 99999999999 does fit and is only "not a port".
  const Case cases[] = {
      {"MCP_USER_MODE", "MULTI", "user_mode", "not one of the allowed values"},
      {"MCP_USER_MODE", "Single", "user_mode", "not one of the allowed values"},
      {"MCP_USER_MODE", "", "user_mode", "not one of the allowed values"},
      {"MCP_ERP_TYPE", "", "erp_type", "not one of the allowed values"},
      {"MCP_ERP_TYPE", "8DOT3BUKH", "erp_type", "not one of the allowed values"},
      {"MCP_ADMIN_PORT", "80a", "admin_port", "not an integer"},
      {"MCP_ADMIN_PORT", "", "admin_port", "not an integer"},
      {"MCP_ADMIN_PORT", "0x1F", "admin_port", "not an integer"},
      {"MCP_TUNNEL_PING_TIMEOUT", "1.5", "tunnel_ping_timeout", "not an integer"},
      {"MCP_TUNNEL_RECONNECT_DELAY", "- 5", "tunnel_reconnect_delay", "not an integer"},
      {"MCP_TUNNEL_MAX_RECONNECT_DELAY", "99999999999999999999", "tunnel_max_reconnect_delay", "not an integer"},
      {"MCP_TUNNEL_PING_INTERVAL", "1_000", "tunnel_ping_interval", "not an integer"},
      {"MCP_ADMIN_PORT", "0", "admin_port", "not a port (an integer from 1 to 65535 is expected)", "multi"},
      {"MCP_ADMIN_PORT", "-1", "admin_port", "not a port", "multi"},
      {"MCP_ADMIN_PORT", "65536", "admin_port", "not a port", "multi"},
      {"MCP_ADMIN_PORT", "99999999999", "admin_port", "not a port", "multi"},
      {"MCP_ADMIN_PORT", "порт", "admin_port", "not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    reset_env();
    valid_noauth_env();
    // The order of these two matters: the variable under test is set last, so a row about
    // MCP_USER_MODE keeps its bad value instead of the row's mode.
    env("MCP_USER_MODE", c.mode);
    env(c.variable, c.value);
    std::string text;
    EXPECT_EQ(failed_names(&text), std::vector<std::string>{c.field});
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // Very short values such as "0" or "-1" could turn up in ordinary message text by chance, so
    // only longer ones are searched for.
    if (std::string(c.value).size() > 2) {
      EXPECT_EQ(text.find(c.value), std::string::npos) << text;
    }
  }
}

// The mode is taken from its text where the settings are read, from the environment or
// .env alike; any other text is refused with the allowed ones named, never the value.
TEST_F(ConfigTest, UserModeIsReadFromItsTextAndAnyOtherTextIsRefused) {
  // The whole text is compared, which rules out a second failure and any mention of the refused
  // value.
  const std::string refusal =
      "1 validation error for Config\nuser_mode\n  not one of the allowed values 'noauth', 'single' or 'multi'";
  struct Case {
    std::optional<std::string> text;  // nothing: the variable is not set
    std::optional<UserMode> mode;     // nothing: the settings are refused
  };
  const Case cases[] = {
      {std::nullopt, UserMode::single}, {"noauth", UserMode::noauth}, {"single", UserMode::single},
      {"multi", UserMode::multi},       {"Multi", std::nullopt},      {"multi ", std::nullopt},
      {"", std::nullopt},               {"singl\xD0\xB5", std::nullopt}, {"3", std::nullopt},  // a Cyrillic "е"
  };
  for (const auto& c : cases) {
    for (const bool from_dotenv : {false, true}) {
      SCOPED_TRACE(c.text.value_or("<unset>") + (from_dotenv ? " (.env)" : ""));
      valid_env_for_every_mode();
      // An unset variable has no .env form, so that case takes the environment branch in both
      // rounds.
      if (from_dotenv && c.text) {
        // The quotes keep the trailing space of "multi ". Without them the parser would trim it,
        // and the text would become an allowed mode.
        dotenv("MCP_USER_MODE=\"" + *c.text + "\"\n");
      } else {
        env("MCP_USER_MODE", c.text);
      }
      if (c.mode) {
        EXPECT_EQ(get_config().user_mode, *c.mode);
        continue;
      }
      try {
        get_config();
        ADD_FAILURE() << "accepted";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
  }
}

// Leading zeros do not mean octal: "007" is 7. Zero and negative numbers are accepted for this
// setting, so the reading of integers applies no range here.
TEST_F(ConfigTest, IntegersAreDecimalWithOptionalSignAndSurroundingSpace) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8089", 8089}, {"0", 0}, {"-3", -3}, {"+7", 7}, {" 42\t", 42}, {"007", 7}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    reset_env();
    valid_noauth_env();
    env("MCP_TUNNEL_PING_INTERVAL", text);
    EXPECT_EQ(get_config().tunnel_ping_interval, expected);
  }
}

// Covers both ends of the range, and shows that the port is read by the same rules as other
// integers: spaces and a plus sign are accepted, and "0080" gives 80.
TEST_F(ConfigTest, AdminPortTakesEveryPortFrom1To65535) {
  const std::pair<const char*, std::int64_t> cases[] = {{"1", 1}, {" 8089 ", 8089}, {"+65535", 65535}, {"0080", 80}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    reset_env();
    valid_noauth_env();
    env("MCP_ADMIN_PORT", text);
    EXPECT_EQ(get_config().admin_port, expected);
  }
}

// The port is the console's: a record kept from an earlier set-up with a port nobody can
// listen on still starts in the modes that run no console. A value that is no number at
// all stays an error in every mode.
TEST_F(ConfigTest, AdminPortOutsideThePortRangeIsAnErrorOnlyInMultiMode) {
  struct Case {
    const char* mode;
    const char* port;
    const char* reason;  // nullptr: the settings are accepted with that port
  };
  const Case cases[] = {
      {"single", "99999", nullptr},     {"noauth", "99999", nullptr},         {"single", "0", nullptr},
      {"noauth", "-1", nullptr},        {"multi", "99999", "not a port"},      {"multi", "0", "not a port"},
      {"single", "80a", "not an integer"}, {"noauth", "", "not an integer"}, {"multi", "8090", nullptr},
  };
  for (const auto& c : cases) {
    for (const bool from_dotenv : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + " port " + c.port + (from_dotenv ? " (.env)" : ""));
      valid_env_for_every_mode();
      // The port always comes from the environment while the mode may come from .env, so the range
      // rule has to look at the mode after both sources are merged.
      env("MCP_ADMIN_PORT", c.port);
      if (from_dotenv) {
        dotenv(std::string("MCP_USER_MODE=") + c.mode + "\n");
      } else {
        env("MCP_USER_MODE", c.mode);
      }
      if (c.reason == nullptr) {
        const Config config = get_config();
        EXPECT_EQ(user_mode_text(config.user_mode), c.mode);
        // Turning the number back into text shows that an out-of-range port is kept and not
        // clamped: "-1" stays -1. This works because the accepted rows are written without plus
        // signs, spaces or leading zeros.
        EXPECT_EQ(std::to_string(config.admin_port), c.port);
      } else {
        std::string text;
        EXPECT_EQ(failed_names(&text), std::vector<std::string>{"admin_port"});
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      }
    }
  }
}

// For credentials an empty value counts the same as an unset one, and both are needed: either one
// alone gives the credentials error. Leaving the mode unset has to trigger the rule as well, since
// single is the default.
TEST_F(ConfigTest, SingleModeNeedsNonEmptyUserNameAndPassword) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt mode, user, password;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, "admin", std::nullopt, false},  // single by default
      {"single", "admin", "", false},
      {"single", "", "secret", false},
      {"single", std::nullopt, "secret", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"single", "admin", "secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>") + " " + c.user.value_or("<unset>") + " " + c.password.value_or("<unset>"));
    reset_env();
    env("MCP_ERP_TYPE", "8dot3bukh");
    env("MCP_ONEC_URL", "http://onec");
    env("MCP_USER_MODE", c.mode);
    env("MCP_ONEC_USERNAME", c.user);
    env("MCP_ONEC_PASSWORD", c.password);
    if (c.accepted) {
      Config config = get_config();
      EXPECT_EQ(config.onec_username, c.user);
      EXPECT_EQ(config.onec_password, c.password);
      continue;
    }
    try {
      get_config();
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(kCredentialsMessage), std::string::npos) << e.what();
    }
  }
}

// The notice is expected once, at INFO level, from the "config" logger. Each half has a capture of
// its own, so the notice of the first cannot be mistaken for output of the second.
TEST_F(ConfigTest, NoauthAcceptedWithNoticeMultiSilently) {
  {
    common::LogCapture capture;
    valid_noauth_env();
    Config c = get_config();
    EXPECT_EQ(c.user_mode, UserMode::noauth);
    EXPECT_FALSE(c.onec_username.has_value());
    EXPECT_EQ(capture.messages("config"), std::vector<std::string>{kNoauthNotice});
    EXPECT_EQ(capture.handler().records().at(0).level, common::Level::INFO);
  }
  {
    common::LogCapture capture;
    // Only the mode changes; the rest still stands from the first half. Multi mode therefore also
    // passes without a user name or password.
    env("MCP_USER_MODE", "multi");
    EXPECT_EQ(get_config().user_mode, UserMode::multi);
    EXPECT_TRUE(capture.messages().empty());
  }
}

// Precedence is tested per setting: the address comes from the environment although the file has
// one, while the name, absent from the environment, is taken from the file.
TEST_F(ConfigTest, EnvironmentWinsOverDotenvAndNamesIgnoreCase) {
  valid_noauth_env();
  dotenv("MCP_ONEC_URL=http://from-file\nmcp_display_name=Файл\n");
  Config c = get_config();
  EXPECT_EQ(c.onec_url, "http://onec.local/base");
  EXPECT_EQ(c.display_name, "Файл");

  // The exact spelling is removed first, so that only the mixed-case one is left. The file still
  // holds its own address, so the result also shows that a mixed-case variable wins over .env.
  env("MCP_ONEC_URL", std::nullopt);
  env("Mcp_Onec_Url", "http://mixed-case");
  EXPECT_EQ(get_config().onec_url, "http://mixed-case");
}

TEST_F(ConfigTest, DotenvEntriesJudgedOneByOne) {
  // The address is left out of the environment on purpose, so whether it is found depends on the
  // .env entries alone.
  env("MCP_ERP_TYPE", "8dot3bukh");
  env("MCP_USER_MODE", "noauth");
  // Lower-case setting name used; bare field name ignored; unknown entry with an empty value ignored.
  dotenv("mcp_onec_url=http://lower\nonec_service_root=ignored\nOTHER=\nmcp_tunnel_url=wss://legacy/ws/tunnel\n");
  Config c = get_config();
  EXPECT_EQ(c.onec_url, "http://lower");
  EXPECT_EQ(c.onec_service_root, "mcp");
  EXPECT_EQ(c.tunnel_url, "wss://legacy/ws/tunnel");

  // A bare field name does not supply a required setting.
  dotenv("onec_url=http://bare\n");
  EXPECT_EQ(failed_names(), std::vector<std::string>{"onec_url"});

  // Entries that name no setting but carry a value are refused, misspelt MCP_ names included.
  dotenv("MCP_ONEC_URL=http://x\nOTHER=1\nMCP_ONEC_URLL=http://typo\nPATH=/usr/bin\n");
  std::string text;
  // All three unknown entries are reported at once and in file order. The names help to find the
  // line, but the values are kept out of the text, as the checks below confirm.
  EXPECT_EQ(failed_names(&text), (std::vector<std::string>{"OTHER", "MCP_ONEC_URLL", "PATH"}));
  EXPECT_NE(text.find("extra input not permitted"), std::string::npos) << text;
  EXPECT_EQ(text.find("http://typo"), std::string::npos) << text;
  EXPECT_EQ(text.find("/usr/bin"), std::string::npos) << text;

  // The last entry of one name counts: an emptied unknown entry is ignored.
  dotenv("MCP_ONEC_URL=http://x\nOTHER=1\nOTHER=\n");
  EXPECT_EQ(get_config().onec_url, "http://x");
}

// Stricter treatment would not work here as it does for .env: the environment also holds variables
// of other programs. Neither an unknown MCP_ name nor a bare field name has any effect.
TEST_F(ConfigTest, EnvironmentVariablesThatNameNoSettingAreIgnored) {
  valid_noauth_env();
  env("MCP_NOT_A_SETTING", "1");
  env("ONEC_URL", "http://bare");
  EXPECT_EQ(get_config().onec_url, "http://onec.local/base");
}

// An empty value counts as given: it replaces the default "mcp" instead of bringing it back, and
// it makes the optional present. Code that tests display_name must therefore tell empty from
// absent.
TEST_F(ConfigTest, EmptyValueGivesEmptyTextAndPresentOptional) {
  valid_noauth_env();
  env("MCP_ONEC_SERVICE_ROOT", "");
  env("MCP_DISPLAY_NAME", "");
  Config c = get_config();
  EXPECT_EQ(c.onec_service_root, "");
  ASSERT_TRUE(c.display_name.has_value());
  EXPECT_EQ(*c.display_name, "");
}

// Nothing is cached between calls, for the environment or for .env. The first Config is a snapshot
// and keeps port 9001 after the variable has become 9002.
TEST_F(ConfigTest, EveryCallReadsAgain) {
  valid_noauth_env();
  env("MCP_ADMIN_PORT", "9001");
  Config first = get_config();
  env("MCP_ADMIN_PORT", "9002");
  dotenv("MCP_LOG_LEVEL=DEBUG\n");
  Config second = get_config();
  EXPECT_EQ(first.admin_port, 9001);
  EXPECT_EQ(first.log_level, "INFO");
  EXPECT_EQ(second.admin_port, 9002);
  EXPECT_EQ(second.log_level, "DEBUG");
}

TEST_F(ConfigTest, PasswordNeverReachesErrorTextOrLog) {
  const std::string password = "Пароль-s3cr3t-42";
  common::LogCapture capture;
  std::vector<std::string> texts;
  // Takes any standard exception, so the password check holds for whatever error type the call
  // throws, and a call that succeeds is itself a failure.
  auto collect = [&] {
    try {
      get_config();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  };
  // The password set but the user name empty: the credentials error.
  env("MCP_ERP_TYPE", "8dot3bukh");
  env("MCP_ONEC_URL", "http://onec");
  env("MCP_ONEC_USERNAME", "");
  env("MCP_ONEC_PASSWORD", password);
  collect();
  // The password pasted where another setting belongs, and as an unknown .env entry.
  env("MCP_USER_MODE", password);
  env("MCP_ADMIN_PORT", password);
  // The "/x" makes the instance id invalid, so that this setting fails too and its error text can
  // be examined.
  dotenv("SOME_PASSWORD=" + password + "\nMCP_INSTANCE_ID=" + password + "/x\n");
  collect();
  // Guards the index below and shows that both calls failed with an error.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[1].find("user_mode"), std::string::npos);
  EXPECT_NE(texts[1].find("admin_port"), std::string::npos);
  EXPECT_NE(texts[1].find("SOME_PASSWORD"), std::string::npos);
  EXPECT_NE(texts[1].find("instance_id"), std::string::npos);
  // Searches for the ASCII middle of the password, so a text that shortened it or escaped its
  // Cyrillic part would still be caught.
  for (const auto& t : texts) EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
  for (const auto& r : capture.handler().records()) EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos);
}

// Separators, control characters and the names "." and ".." are refused. Dots inside a longer id
// are harmless to a path, so "a.b" and "..x" pass, and so does a space.
TEST_F(ConfigTest, InstanceIdThatChangesPathsIsRefused) {
  for (const char* id : {"../evil", "a/b", "a\\b", "..", ".", "tab\there"}) {
    SCOPED_TRACE(id);
    reset_env();
    valid_noauth_env();
    env("MCP_INSTANCE_ID", id);
    std::string text;
    EXPECT_EQ(failed_names(&text), std::vector<std::string>{"instance_id"});
    // The ids "." and ".." are skipped, because dots may occur in the message for other reasons.
    if (std::string(id).size() > 2) {
      EXPECT_EQ(text.find(id), std::string::npos) << text;
    }
  }
  for (const char* id : {"default", "склад 2", "a.b", "..x"}) {
    reset_env();
    valid_noauth_env();
    env("MCP_INSTANCE_ID", id);
    EXPECT_EQ(get_config().instance_id, id);
  }
}

// The environment is complete and valid, so the file alone causes the error. Bytes that are not
// UTF-8 and a directory in the file's place both give DotenvError, which callers can tell from a
// refused setting.
TEST_F(ConfigTest, DotenvThatCannotBeReadIsAnErrorOfItsOwn) {
  valid_noauth_env();
  dotenv("MCP_ONEC_URL=http://a\xff\xfe\n");
  EXPECT_THROW(get_config(), DotenvError);
  // The file has to go first, since a directory cannot be created under a name that is in use.
  fs::remove(dir_ / ".env");
  fs::create_directory(dir_ / ".env");
  EXPECT_THROW(get_config(), DotenvError);
}

TEST(DotenvSyntax, Entries) {
  // The lines come in contrasting pairs. A hash starts a comment only after white space, so D
  // loses its tail and E keeps it. Double quotes turn \n into a line break, while single quotes
  // resolve only an escaped quote or backslash, so K keeps \n as two characters. "I=" gives an
  // empty value, but a bare NOVALUE gives no entry.
  const std::string text =
      "# comment line\n"
      "\n"
      "   \n"
      "A=plain\n"
      "export B=exported\n"
      "C = spaced value  \n"
      "D=value # inline comment\n"
      "E=value#not-a-comment\n"
      "F='single # quoted'  # comment\n"
      "G=\"double \\\"q\\\" \\n done\"\n"
      "H=\"multi\nline\"\n"
      "I=\r\n"
      "J=crlf\r\n"
      "NOVALUE\n"
      "K='a\\'b\\\\c\\n'\n"
      "A=second\n";
  // Both A entries are expected: the parser keeps duplicates in file order, and get_config then
  // lets the last one count.
  EnvEntries expected = {{"A", "plain"},
                         {"B", "exported"},
                         {"C", "spaced value"},
                         {"D", "value"},
                         {"E", "value#not-a-comment"},
                         {"F", "single # quoted"},
                         {"G", "double \"q\" \n done"},
                         {"H", "multi\nline"},
                         {"I", ""},
                         {"J", "crlf"},
                         {"K", "a'b\\c\\n"},
                         {"A", "second"}};
  EXPECT_EQ(parse_dotenv(text), expected);
}

// A tab before the hash works like a space. A quote that is never closed drops the entry without
// an exception, so the result is simply empty.
TEST(DotenvSyntax, QuotesKeepHashesAndUnterminatedQuoteGivesNoEntry) {
  EXPECT_EQ(parse_dotenv("X=\"a # b\" # c\n"), (EnvEntries{{"X", "a # b"}}));
  EXPECT_EQ(parse_dotenv("X=a\t# c\n"), (EnvEntries{{"X", "a"}}));
  EXPECT_EQ(parse_dotenv("X=\"unterminated\n"), EnvEntries{});
}

}  // namespace
}  // namespace tavix::settings
