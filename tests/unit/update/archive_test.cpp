/*
 * Tests how an update archive is verified and installed: the Ed25519 signature over the file's
 * bytes, the zip's structure, CRCs and unpacked size, the mapping of member names to paths, and
 * the extraction over an existing installation. Expected failures are mostly read as text through
 * one helper that turns a thrown exception into its message. The extraction tests share a fixture
 * with an old installation and a directory beside it that must stay untouched. A boolean selects
 * one of two ways to replace files, called roads here. Rollback tests take a snapshot of the
 * install tree before the run and compare it afterwards.
 */
#include "update/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "support/update_stand_in.hpp"

namespace tavix::update {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;

// 2^30 bytes, far more than the content of these small archives, so the size limit plays no part
// unless a test passes its own. The 64-bit operand makes the shift 64-bit too.
constexpr std::uint64_t kCap = std::uint64_t{1} << 30;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 drops
// the file type but keeps setuid, setgid and sticky, so a comparison with 0755 also proves that
// none of those bits is set. If lstat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Returns the message of a thrown std::exception, or an empty string when the action completes.
// Comparing with "" therefore means "did not throw", and any other expectation requires an
// exception with a non-empty message.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(UpdateSignature, AcceptsOnlyTheSignatureOfTheseBytesUnderThisKey) {
  test::TempDir dir;
  const std::string archive = test::make_zip({{"a.txt", "hello"}});
  test::write_text(dir / "a.zip", archive);
  test::SigningKey key;
  test::SigningKey other;
  const std::string good = key.sign(archive);
  std::string flipped = good;
  // Flipping one bit keeps the length at 64 bytes, so this row can fail only in the cryptographic
  // check and not in a length check.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  struct Case {
    std::string name;
    std::string signature;
    std::string public_key;
    bool valid;
  };
  // Rows after the first change one input of the good case. The short signature has 63 of
  // Ed25519's 64 bytes, and four base64 characters hold at most 3 bytes where a public key needs
  // 32. Malformed input must give false, just as a wrong signature does; an exception would fail
  // the test.
  const std::vector<Case> cases = {
      {"good", good, key.public_key_base64(), true},
      {"flipped bit", flipped, key.public_key_base64(), false},
      {"other key", good, other.public_key_base64(), false},
      {"signature of other bytes", key.sign(archive + "x"), key.public_key_base64(), false},
      {"short signature", good.substr(0, 63), key.public_key_base64(), false},
      {"empty signature", "", key.public_key_base64(), false},
      {"no key configured", good, "", false},
      {"key of wrong length", good, "AAAA", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_update_signature(dir / "a.zip", c.signature, c.public_key), c.valid) << c.name;
  }
  // An unreadable archive is also reported as false and not as an exception.
  EXPECT_FALSE(verify_update_signature(dir / "missing.zip", good, key.public_key_base64()));
}

// The README's recipe: a key pair and a signature made with the openssl command line.
TEST(UpdateSignature, VerifiesASignatureMadeWithTheOpensslCommandLine) {
  test::TempDir dir;
  test::write_text(dir / "a.zip", test::make_zip({{"a.txt", "hello"}}));
  const std::string d = dir.path().string();
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so tail cuts off the
  // header and leaves what the verifier expects in base64. With -rawin openssl signs the archive's
  // own bytes, not a digest prepared beforehand.
  const std::string script =
      "cd '" + d + "' && openssl genpkey -algorithm ed25519 -out key.pem && "
      "openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 > pub.b64 && "
      "openssl pkeyutl -sign -inkey key.pem -rawin -in a.zip -out a.zip.sig";
  ASSERT_EQ(std::system((script + " 2>/dev/null").c_str()), 0);
  // base64 ends its output with a newline; stripping it leaves just the 44 characters that encode
  // 32 bytes.
  std::string public_key = test::read_text(dir / "pub.b64");
  while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  const std::string signature = test::read_text(dir / "a.zip.sig");
  EXPECT_TRUE(verify_update_signature(dir / "a.zip", signature, public_key));
  // One letter of the content changes while the signature and key stay the same, so the earlier
  // success is shown to depend on the archive's bytes.
  test::write_text(dir / "a.zip", test::make_zip({{"a.txt", "hellO"}}));
  EXPECT_FALSE(verify_update_signature(dir / "a.zip", signature, public_key));
}

TEST(UpdateArchiveCheck, NamesTheFirstMemberWhoseCrcFails) {
  test::TempDir dir;
  std::string archive = test::make_zip({{"ok.txt", "fine data"}, {"bad.bin", "PAYLOAD-PAYLOAD"}});
  // Offset 3 turns the first "PAYLOAD" into "PAYXOAD". The length and the zip headers stay as they
  // were, so the recorded CRC is the only thing that no longer fits. The sound member before it
  // shows that the message names the failing one.
  archive[archive.find("PAYLOAD-PAYLOAD") + 3] = 'X';  // stored uncompressed: the data itself
  test::write_text(dir / "a.zip", archive);
  EXPECT_EQ(error_of([&] { check_update_archive(dir / "a.zip", kCap); }), "Повреждён архив (CRC): bad.bin");

  // The same check passes on an undamaged archive, including a member in a subdirectory, so the
  // error above comes from the altered byte.
  test::write_text(dir / "b.zip", test::make_zip({{"ok.txt", "fine data"}, {"x/y.bin", "PAYLOAD"}}));
  EXPECT_EQ(error_of([&] { check_update_archive(dir / "b.zip", kCap); }), "");
}

TEST(UpdateArchiveCheck, RefusesWhatIsNotAnArchiveAndContentOverTheCap) {
  test::TempDir dir;
  test::write_text(dir / "empty.zip", "");
  test::write_text(dir / "text.zip", "this is not a zip archive at all");
  // Two members of 600 bytes unpack to 1200 in total. A cap of 1000 refuses them although each one
  // fits by itself, so the limit applies to the sum; a cap of exactly 1200 is accepted, so it is
  // inclusive.
  test::write_text(dir / "big.zip", test::make_zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}));
  EXPECT_NE(error_of([&] { check_update_archive(dir / "empty.zip", kCap); }), "");
  EXPECT_EQ(error_of([&] { check_update_archive(dir / "text.zip", kCap); }), "Not a zip archive");
  EXPECT_NE(error_of([&] { check_update_archive(dir / "big.zip", 1000); }).find("1000"), std::string::npos);
  EXPECT_EQ(error_of([&] { check_update_archive(dir / "big.zip", 1200); }), "");
}

TEST(UpdateMemberNames, KeepsEveryTargetInsideTheInstallDirectory) {
  // Each name maps to a normalised relative path, or to nullopt when it must not be used.
  // Backslashes count as separators, and a drive prefix is refused even without a slash after it.
  // Dots are resolved before judging: "a/../b" stays inside as "b", while "a/../../evil" climbs
  // one level too far. The explicit length 3 keeps the NUL byte inside the name. "a/.." is not
  // refused but gives an empty path, the install directory itself.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tavix-mcp.exe", "tavix-mcp.exe"},
      {"lib/x.dll", "lib/x.dll"},
      {"lib\\sub\\x.dll", "lib/sub/x.dll"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/", "a"},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"..\\evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"C:/Windows/evil.dll", std::nullopt},
      {"C:evil", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a/..", ""},
  };
  for (const auto& [name, expected] : cases) {
    const auto target = member_target(name);
    // Must be an ASSERT: the comparison below dereferences target, which is valid only once both
    // optionals are known to agree.
    ASSERT_EQ(target.has_value(), expected.has_value()) << name;
    if (expected) {
      EXPECT_EQ(target->generic_string(), *expected) << name;
    }
  }
}

// Builds an old installation of two files with the modes 0750 and 0600. The archives in these
// tests carry other modes for them, so a mode taken from the archive instead of the replaced file
// would show up.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    fs::create_directories(install);
    test::write_text(install / "tavix-mcp.exe", "old exe");
    ::chmod((install / "tavix-mcp.exe").c_str(), 0750);
    test::write_text(install / "config.json", "{\"old\": true}");
    ::chmod((install / "config.json").c_str(), 0600);
    fs::create_directories(outside);
  }
  // The zip is written next to the install directory, not into it, so listings and snapshots of
  // the installation never contain it. Tests that need a callback build their own ExtractOptions
  // instead.
  void extract(const std::vector<ZipMember>& members, bool windows) {
    test::write_zip(dir / "u.zip", members);
    extract_update(dir / "u.zip", install, ExtractOptions{windows, kCap, {}, {}});
  }

  // Must stay the first member: the initialisers of install and outside use it, and members are
  // initialised in order of declaration.
  test::TempDir dir;
  fs::path install = dir / "install";
  fs::path outside = dir / "outside";
};

TEST_F(ExtractTest, ReplacesFilesKeepingTheirModesAndLeavesNoOldOrTemporaryFile) {
  // The fixture is constructed once per test, not once per pass, so the loop body has to rebuild
  // the old installation before the second road runs.
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows road" : "rename road");
    test::write_text(install / "stale.dll.old", "left by an earlier update");
    extract({{"tavix-mcp.exe", "new exe", 0100777},
             {"config.json", "{}", 0100644},
             {"bin/", "", 040755, true},
             {"bin/tool", "tool v2", 0104777},
             {"docs/readme.txt", "read me", 0}},
            windows);
    EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), "new exe");
    // The archive says 0777, but a replaced file keeps the mode it had on disk.
    EXPECT_EQ(mode_of(install / "tavix-mcp.exe"), 0750u);
    EXPECT_EQ(test::read_text(install / "config.json"), "{}");
    EXPECT_EQ(mode_of(install / "config.json"), 0600u);
    EXPECT_EQ(test::read_text(install / "bin/tool"), "tool v2");
    // For a new file the archive's mode counts, without the setuid bit and without write
    // permission for group and others.
    EXPECT_EQ(mode_of(install / "bin/tool"), 0755u);
    // The archive records mode 0 for this member; taken literally, nobody could read the file, so
    // 0644 is used instead.
    EXPECT_EQ(mode_of(install / "docs/readme.txt"), 0644u);
    // Comparing the complete listing, not just the expected files, is what exposes a leftover
    // temporary file or set-aside copy. It is sorted because directory iteration has no defined
    // order.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      names.push_back(fs::relative(entry.path(), install).string());
    }
    std::sort(names.begin(), names.end());
    // An ".old" file that is no member's copy is the operator's: it stays on both roads.
    EXPECT_EQ(names, (std::vector<std::string>{"bin", "bin/tool", "config.json", "docs", "docs/readme.txt",
                                               "stale.dll.old", "tavix-mcp.exe"}));
    // The next road starts from the same old installation.
    fs::remove_all(install);
    fs::create_directories(install);
    test::write_text(install / "tavix-mcp.exe", "old exe");
    ::chmod((install / "tavix-mcp.exe").c_str(), 0750);
    test::write_text(install / "config.json", "{\"old\": true}");
    ::chmod((install / "config.json").c_str(), 0600);
  }
}

TEST_F(ExtractTest, ANewFileTakesTheArchiveModeMaskedTo0755) {
  // The mask only takes bits away: 06777 & 0755 gives 0755, losing setuid and setgid, while 0600 &
  // 0755 stays 0600 and gains no read permission for others.
  extract({{"run.sh", "#!/bin/sh", 0106777}, {"data.bin", "x", 0100600}}, false);
  EXPECT_EQ(mode_of(install / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(install / "data.bin"), 0600u);
}

TEST_F(ExtractTest, SkipsUnsafeNamesAndSymbolicLinksAndWritesTheRest) {
  // The link already exists in the installation and leads outside, so a member named below it has
  // a harmless-looking name yet would land in the other directory. That makes the check for an
  // empty outside directory cover it, at one level and deeper.
  fs::create_symlink(outside, install / "via-link");
  // Type bits 0120000 mark a symbolic link, whose content is its target. "sub/../../escaped2.txt"
  // would resolve to a file beside the install directory, which is where its absence is checked.
  extract({{"../escaped.txt", "x"},
           {"sub/../../escaped2.txt", "x"},
           {(outside / "absolute.txt").string(), "x"},
           {"link", outside.string(), 0120777},
           {"via-link/planted.txt", "x"},
           {"via-link/deeper/planted.txt", "x"},
           {"good.txt", "good", 0100644}},
          false);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(install / "link"));
  EXPECT_TRUE(fs::is_symlink(install / "via-link"));
  EXPECT_EQ(test::read_text(install / "good.txt"), "good");
}

// Here the last path component is the link, not a parent directory. The member is skipped: the
// file behind the link keeps its content and the link itself is not replaced by a regular file.
TEST_F(ExtractTest, ASymbolicLinkAtTheTargetIsNotWrittenThrough) {
  test::write_text(outside / "victim.txt", "untouched");
  fs::create_symlink(outside / "victim.txt", install / "victim.txt");
  extract({{"victim.txt", "overwritten"}}, false);
  EXPECT_EQ(test::read_text(outside / "victim.txt"), "untouched");
  EXPECT_TRUE(fs::is_symlink(install / "victim.txt"));
}

TEST_F(ExtractTest, AFailureWhileWritingLeavesTheInstallDirectoryAsItWas) {
  test::write_text(install / "blocker", "a file where the archive wants a directory");
  const auto before = test::snapshot_tree(install);
  const std::string error = error_of([&] {
    // The third member needs a directory where a regular file stands. The two before it are valid,
    // so whatever was created for them, including newdir, has to be gone again afterwards.
    extract({{"tavix-mcp.exe", "new exe"}, {"newdir/a.txt", "a"}, {"blocker/inner.txt", "b"}}, false);
  });
  EXPECT_NE(error, "");
  EXPECT_EQ(test::snapshot_tree(install), before);
}

TEST_F(ExtractTest, WindowsRoadMovesAStaleOldCopyOutOfTheWayAndRemovesOnlyMembersOldCopies) {
  // A stale copy that cannot be removed (a directory of that name) must not stop the update.
  fs::create_directories(install / "tavix-mcp.exe.old");
  test::write_text(install / "deep/x/notes.old", "any old file");
  test::write_text(install / "x.old", "the operator's");
  // A numbered name such as config.json.2.old also counts as an old copy of the member config.json
  // and is removed. x.old and deep/x/notes.old correspond to no member of the archive and must
  // survive.
  test::write_text(install / "config.json.2.old", "left by an earlier update");
  extract({{"tavix-mcp.exe", "new exe"}, {"NSSM.EXE", "nssm"}, {"config.json", "{}"}}, true);
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), "new exe");
  EXPECT_EQ(test::read_text(install / "deep/x/notes.old"), "any old file");
  EXPECT_EQ(test::read_text(install / "x.old"), "the operator's");
  EXPECT_FALSE(fs::exists(install / "config.json.2.old"));
  // With the plain .old name taken by a directory, a copy set aside under the next numbered name
  // must not remain either.
  EXPECT_FALSE(fs::exists(install / "tavix-mcp.exe.1.old"));
  // A second update in a row also succeeds.
  extract({{"tavix-mcp.exe", "newer exe"}}, true);
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), "newer exe");
}

TEST_F(ExtractTest, OffWindowsNoFileOfTheInstallDirectoryIsRemoved) {
  test::write_text(install / "x.old", "the operator's notes");
  // This name is exactly a member's name plus ".old", which the Windows road would treat as its
  // own leftover. On the other road it has to stay.
  test::write_text(install / "tavix-mcp.exe.old", "kept by the operator");
  test::write_text(install / "sub/y.old", "more notes");
  extract({{"tavix-mcp.exe", "new exe"}, {"sub/z.txt", "z"}}, false);
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe"), "new exe");
  EXPECT_EQ(test::read_text(install / "x.old"), "the operator's notes");
  EXPECT_EQ(test::read_text(install / "tavix-mcp.exe.old"), "kept by the operator");
  EXPECT_EQ(test::read_text(install / "sub/y.old"), "more notes");
}

TEST_F(ExtractTest, EverySkippedMemberIsNamed) {
  test::write_text(outside / "real-exe", "the real one");
  // Replacing the installed exe with a link makes the first member a skipped one too, although its
  // name is perfectly valid.
  fs::remove(install / "tavix-mcp.exe");
  fs::create_symlink(outside / "real-exe", install / "tavix-mcp.exe");
  fs::create_symlink(outside, install / "via-link");
  test::write_zip(dir / "u.zip", {{"tavix-mcp.exe", "new exe"},
                                  {"../escaped.txt", "x"},
                                  {"C:/drive.txt", "x"},
                                  {"link", outside.string(), 0120777},
                                  {"via-link/planted.txt", "x"},
                                  {"good.txt", "good"}});
  std::vector<std::string> skipped;
  ExtractOptions options{false, kCap, {}, {}};
  // The callback receives the names as the archive spells them, in archive order, whatever the
  // reason for skipping. The extraction still goes on to write good.txt.
  options.skipped = [&](const std::string& name) { skipped.push_back(name); };
  extract_update(dir / "u.zip", install, options);
  EXPECT_EQ(skipped, (std::vector<std::string>{"tavix-mcp.exe", "../escaped.txt", "C:/drive.txt", "link",
                                               "via-link/planted.txt"}));
  EXPECT_EQ(test::read_text(outside / "real-exe"), "the real one");
  EXPECT_EQ(test::read_text(install / "good.txt"), "good");
}

// The first of the install directory's temporary files for `member` (".<name>.update-XXXXXX").
fs::path temp_file_of(const fs::path& install, const std::string& member) {
  const fs::path target = install / member;
  // For config.json the prefix is ".config.json.update-". Names continuing with "keep-" are passed
  // over, because callers want the file holding the new content. An empty path means that none was
  // found.
  const std::string prefix = "." + target.filename().string() + ".update-";
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.starts_with(prefix + "keep-")) return entry.path();
  }
  return {};
}

// Each row stops the extraction at the step it names: an interruption (as Ctrl+C) while
// files are written, one after the first and one after the second file was moved into
// place, a move into place that fails after two replaced files, and a file that cannot be
// replaced (its new content vanished before the move). The install directory must come out
// byte-identical with no temporary file and no copy set aside, on both roads.
TEST_F(ExtractTest, AnInterruptionOrAFailingMoveLeavesTheInstallDirectoryAsItWas) {
  // interrupt makes the callback ask for a stop. The other two faults damage the file system and
  // let the run continue, so the failure comes from the move itself.
  enum class Fault { interrupt, plant_directory, lose_new_content };
  struct Case {
    std::string name;
    std::string stop_at;  // the step that stops the extraction
    Fault fault;
  };
  // The callback is asked before a step is carried out, so stopping at "move config.json" leaves
  // one file replaced and stopping at "move newdir/new.txt" leaves two.
  const std::vector<Case> cases = {
      {"interrupted while writing", "write config.json", Fault::interrupt},
      {"interrupted after the first replaced file", "move config.json", Fault::interrupt},
      {"interrupted after the second replaced file", "move newdir/new.txt", Fault::interrupt},
      {"a failing move after two replaced files", "move newdir/new.txt", Fault::plant_directory},
      {"a file that cannot be replaced", "move config.json", Fault::lose_new_content},
  };
  for (const bool windows : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (windows ? " (windows road)" : ""));
      // All ten runs use the same install directory. Each one has to restore it fully, which also
      // gives the next run its starting point.
      const auto before = test::snapshot_tree(install);
      test::write_zip(dir / "u.zip", {{"tavix-mcp.exe", "new exe", 0100755},
                                      {"config.json", "{}", 0100644},
                                      {"newdir/new.txt", "new", 0100644}});
      ExtractOptions options{windows, kCap, {}, {}};
      std::vector<std::string> steps;
      const fs::path planted = install / "newdir/new.txt";
      options.interrupted = [&](std::string_view step) {
        steps.emplace_back(step);
        if (step != c.stop_at) return false;
        switch (c.fault) {
          case Fault::interrupt:
            return true;
          case Fault::plant_directory:
            fs::create_directories(planted / "inside");  // the move of new.txt now fails
            return false;
          case Fault::lose_new_content:
            // Without its temporary file the move has no source, so it fails while the exe before
            // it has already been replaced.
            fs::remove(temp_file_of(install, "config.json"));
            return false;
        }
        return false;
      };
      const std::string error = error_of([&] { extract_update(dir / "u.zip", install, options); });
      EXPECT_NE(error, "");
      ASSERT_FALSE(steps.empty());
      // The failing step is the last one reported, so undoing the changes does not ask the
      // callback again and cannot be interrupted by it.
      EXPECT_EQ(steps.back(), c.stop_at);
      if (c.fault == Fault::plant_directory) {
        EXPECT_NE(error.find("newdir/new.txt"), std::string::npos) << error;
        // Must go before the comparison: the test planted this directory, so the extraction is not
        // expected to clear it away.
        fs::remove_all(install / "newdir");  // the test's own directory
      }
      EXPECT_EQ(test::snapshot_tree(install), before);
    }
  }
}

// The Windows road writes a file in place when it cannot be renamed over (here: its new
// content cannot be renamed, being immutable); a later failure puts its old content back.
TEST_F(ExtractTest, WindowsRoadPutsBackAFileItWroteInPlace) {
  test::write_zip(dir / "u.zip", {{"tavix-mcp.exe", "new exe", 0100755},
                                  {"config.json", "{}", 0100644},
                                  {"newdir/new.txt", "new", 0100644}});
  const auto before = test::snapshot_tree(install);
  ExtractOptions options{true, kCap, {}, {}};
  fs::path stuck;  // the new config.json's temporary file, made immutable
  std::error_code refused;
  std::string written_in_place;
  options.interrupted = [&](std::string_view step) {
    if (step == "move config.json") {
      stuck = temp_file_of(install, "config.json");
      // The error is kept, not asserted, because setting the flag needs privileges and file system
      // support that a test machine may lack.
      refused = test::set_immutable(stuck, true);
    }
    if (step == "move newdir/new.txt") {
      // Read just before the following move. The new content is already there although its
      // temporary file could not be renamed, which shows it was written in place.
      written_in_place = test::read_text(install / "config.json");
      fs::create_directories(install / "newdir/new.txt/inside");  // the move of new.txt now fails
    }
    return false;
  };
  std::optional<test::MutableAtEnd> made_mutable_at_the_end;
  const std::string error = error_of([&] {
    extract_update(dir / "u.zip", install, options);
  });
  // Clears the flag even if a later assertion or the skip leaves the test early; otherwise the
  // temporary directory could not be deleted.
  if (!stuck.empty()) made_mutable_at_the_end.emplace(stuck);
  if (refused) {
    GTEST_SKIP() << "chattr +i is not permitted on " << install << " (" << refused.message()
                 << "): no file that cannot be renamed can be made here";
  }
  EXPECT_NE(error.find("newdir/new.txt"), std::string::npos) << error;
  EXPECT_EQ(written_in_place, "{}");
  // Linux refuses to unlink an immutable file, so the flag has to be cleared before the removal
  // below.
  test::set_immutable(stuck, false);
  fs::remove(stuck);  // the temporary file the extraction could not remove
  fs::remove_all(install / "newdir");  // the test's own directory
  EXPECT_EQ(test::snapshot_tree(install), before);
}

}  // namespace
}  // namespace tavix::update
