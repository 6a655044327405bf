#include "common/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <system_error>

#include "support/test_env.hpp"

namespace tavix::common {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets the umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WritePrivateFile, CreatesParentsWritesBytesOwnerOnly) {
  test::TempDir tmp;
  const fs::path target = tmp / "a/b/secret.bin";
  const std::string data("key\0bytes\xff\n", 11);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    write_private_file(target, data);
    EXPECT_EQ(test::read_text(target), data);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"secret.bin"});  // no temporary left
  }
}

TEST(WritePrivateFile, ReplacesExistingFileAndItsMode) {
  test::TempDir tmp;
  const fs::path target = tmp / "config.json";
  test::write_text(target, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  write_private_file(target, "new");
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  write_private_file(target, "");
  EXPECT_EQ(test::read_text(target), "");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"config.json"});
}

TEST(WritePrivateFile, RelativePathInWorkingDirectory) {
  test::TempDir tmp;
  fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  write_private_file("plain.txt", "x");
  fs::current_path(old_cwd);
  EXPECT_EQ(test::read_text(tmp / "plain.txt"), "x");
}

TEST(WritePrivateFile, TargetThatIsADirectoryFailsAndLeavesNoTemporary) {
  test::TempDir tmp;
  const fs::path target = tmp / "target";
  test::write_text(target / "inside.txt", "kept");
  EXPECT_THROW(write_private_file(target, "data"), std::system_error);
  EXPECT_EQ(test::read_text(target / "inside.txt"), "kept");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"target"});
}

TEST(WritePrivateFile, ReadOnlyDirectoryKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  test::TempDir tmp;
  const fs::path dir = tmp / "ro";
  const fs::path target = dir / "secret";
  test::write_text(target, "old");
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  EXPECT_THROW(write_private_file(target, "new"), std::system_error);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(test::read_text(target), "old");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"secret"});
}

// A write that fails part-way (file size limit, which holds for root as well) leaves the
// old file and no temporary. Run in a child process so the limit does not leak into other tests.
TEST(WritePrivateFile, FailedWriteKeepsOldFile) {
  test::TempDir tmp;
  const fs::path target = tmp / "secret";
  test::write_text(target, "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write_private_file(target, std::string(100000, 'n'));
    } catch (const std::system_error&) {
      ::_exit(42);
    } catch (...) {
      ::_exit(43);
    }
    ::_exit(0);
  }
  const std::optional<int> status = test::wait_child(pid);
  ASSERT_TRUE(status) << "the writing child did not end within " << test::kWaitLimit << " s";
  ASSERT_TRUE(WIFEXITED(*status)) << test::wait_status_text(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 42);
  EXPECT_EQ(test::read_text(target), "old content");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"secret"});
}

TEST(WritePrivateFile, ParentThatIsAFileThrows) {
  test::TempDir tmp;
  test::write_text(tmp / "file", "x");
  EXPECT_THROW(write_private_file(tmp / "file" / "child", "data"), std::system_error);
  EXPECT_EQ(test::read_text(tmp / "file"), "x");
}

TEST(ReadFile, ReadsBytesAndReportsFailures) {
  test::TempDir tmp;
  const std::string data("\xef\xbb\xbf" "a\0b\r\n", 8);
  test::write_text(tmp / "f", data);
  EXPECT_EQ(read_file(tmp / "f"), data);
  test::write_text(tmp / "empty", "");
  EXPECT_EQ(read_file(tmp / "empty"), "");
  std::string big(300000, 'q');
  big[123456] = 'X';
  test::write_text(tmp / "big", big);
  EXPECT_EQ(read_file(tmp / "big"), big);
  EXPECT_THROW(read_file(tmp / "missing"), std::system_error);
  EXPECT_THROW(read_file(tmp.path()), std::system_error);
}

}  // namespace
}  // namespace tavix::common
