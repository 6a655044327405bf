// The dispatch: help, usage errors, refused ids and the exit statuses, with the
// console streams in memory.
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "common/platform.hpp"
#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

// What one run of the command line left behind; both streams are kept whole so that tests can
// compare them exactly.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs dispatch inside the test process on string streams. The pause callback does nothing, so a
// command that asks for a wait goes on at once. The platform is the real one, so a test whose
// arguments reach the stored configuration sets up a ScopedConfigDir first.
Outcome run_cli(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  CommandContext ctx{common::real_platform(), in, out, err, [](std::chrono::milliseconds) {}};
  int status = dispatch(args, ctx);
  return {status, out.str(), err.str()};
}

TEST(Dispatch, HelpGoesToStandardOutputWithStatusZero) {
  // "--he" is accepted because just one option begins with it; compare "--st" below, which fits
  // five and is refused.
  for (const auto& flag : {"-h", "--help", "--he"}) {
    auto r = run_cli({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--start", "A", "--stop", "B"}, "argument --stop: not allowed with argument --start"},
      {{"--st"}, "ambiguous option: --st could match --start, --stop, --stop-all, --start-all, --status"},
      {{"--instance"}, "argument --instance: expected one argument"},
      {{"--list=x"}, "argument --list: ignored explicit argument 'x'"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"main"}, "unrecognized arguments: main"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole text is compared: usage first, then one line with the reason.
    EXPECT_EQ(r.err, usage_text() + "tavix-mcp: error: " + c.reason + "\n");
  }
}

TEST(Dispatch, VersionLine) {
  auto r = run_cli({"--version"});
  EXPECT_EQ(r.status, 0);
  // The number is spelled out, so a version change has to be made here too.
  EXPECT_EQ(r.out, "tavix-mcp v1.6.7\n");
  auto prefix = run_cli({"--ver"});
  EXPECT_EQ(prefix.out, "tavix-mcp v1.6.7\n");
}

TEST(Dispatch, IdsThatChangeWhatAPathMeansAreRefusedBeforeAnythingIsTouched) {
  test::ScopedConfigDir config;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The same refusal line ends with status 1 for --instance but 0 for the management commands.
  const std::vector<Case> cases = {
      {{"--instance", "../x"}, 1}, {{"--instance", ".."}, 1},     {{"--instance", "a\\b"}, 1},
      {{"--instance", "a\nb"}, 1}, {{"--status", "a/b"}, 0},      {{"--test", "."}, 0},
      {{"--reconfigure", "../etc"}, 0}, {{"--deactivate", "x/.."}, 0}, {{"--start", "a/b"}, 0},
      {{"--stop", "a/b"}, 0},      {{"--restart", "a/b"}, 0},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    // The id is printed as given, so "a\nb" spreads the message over two lines.
    EXPECT_EQ(r.out, "  ✗ Недопустимый ID экземпляра: " + c.args[1] + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(config.path()));
}

}  // namespace
}  // namespace tavix::cli

namespace tavix::cli {
namespace {

TEST(Dispatch, AnUnexpectedFailureIsOneErrorLineWithStatusOne) {
  test::ScopedConfigDir config;
  // A file where the instance's log directory would be: its log cannot be set up.
  test::write_text(config.path() / "main" / "logs", "x");
  auto r = run_cli({"--instance", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // This must stop the test on a mismatch: with empty text, find below would give npos and size()
  // - 1 would wrap to the same value, so the one-line check would pass.
  ASSERT_EQ(r.err.rfind("Ошибка: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_NE(r.err.find((config.path() / "main").string()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavix::cli
