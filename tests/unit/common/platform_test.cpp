#include "common/platform.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace {
// What a test stages between a lock file's opening and its locking: run once, by the next
// exclusive flock of this process, with the descriptor about to be locked.
std::function<void()> g_before_exclusive_flock;
}  // namespace

// flock of this test binary: the system's, after whatever a test staged.
extern "C" int flock(int fd, int operation) {
  static const auto system_flock = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if ((operation & LOCK_EX) && g_before_exclusive_flock) {
    auto stage = std::move(g_before_exclusive_flock);
    g_before_exclusive_flock = nullptr;
    stage();
  }
  return system_flock(fd, operation);
}

namespace tavix::common {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PosixRun, CapturesBothStreamsAndTheExitCode) {
  PosixPlatform p;
  RunResult r = p.run({"/bin/sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
  EXPECT_FALSE(r.timed_out);
}

TEST(PosixRun, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  PosixPlatform p;
  // Searched on PATH; the blanks, "$" and ";" are not interpreted by anyone.
  RunResult r = p.run({"printf", "[%s]", "a b", "$HOME;echo x", "", "\"q\""});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[a b][$HOME;echo x][][\"q\"]");
}

TEST(PosixRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  PosixPlatform p;
  // Standard error is filled first: a reader that waits for the end of standard output
  // before reading standard error would hang here.
  RunResult r = p.run({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_EQ(r.out.size(), 700000u);
}

TEST(PosixRun, AProgramThatCannotStartIsAStartError) {
  PosixPlatform p;
  test::TempDir dir;
  const auto not_executable = dir / "tool";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);
  for (const std::string& program :
       {(dir / "missing").string(), not_executable.string(), std::string("tavix-no-such-tool-anywhere")}) {
    EXPECT_THROW(p.run({program, "x"}), StartError) << program;
  }
  // A program that starts and fails is no start error.
  EXPECT_EQ(p.run({"/bin/sh", "-c", "exit 1"}).exit_code, 1);
}

TEST(PosixRun, TimeOutEndsTheChildAndWhatItStarted) {
  PosixPlatform p;
  RunOptions options;
  // Long enough for the shell to print under a fully loaded machine (the parallel test run).
  options.timeout = 1500ms;
  // The background child keeps the output pipes open: it has to be ended too.
  RunResult r = p.run({"/bin/sh", "-c", "printf early; sleep 60 & sleep 60"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "early");

  options.capture = false;
  options.timeout = 300ms;
  RunResult quiet = p.run({"/bin/sh", "-c", "sleep 60"}, options);
  EXPECT_TRUE(quiet.timed_out);
}

TEST(PosixRun, UncapturedRunStillGivesTheExitCode) {
  PosixPlatform p;
  RunOptions options;
  options.capture = false;
  RunResult r = p.run({"/bin/sh", "-c", "exit 7"}, options);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_TRUE(r.out.empty());
}

TEST(PosixProcesses, ListsThisProcessWithItsArgumentsAndSkipsZombies) {
  PosixPlatform p;
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

  auto list = p.processes();
  auto self = std::find_if(list.begin(), list.end(), [&](const ProcessInfo& i) { return i.pid == p.own_pid(); });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->name, p.executable_path().filename().string());
  ASSERT_FALSE(self->args.empty());
  EXPECT_EQ(self->args[0].find("unit_common_platform_test") != std::string::npos, true) << self->args[0];
  EXPECT_TRUE(p.process_running(p.own_pid()));

  EXPECT_FALSE(std::any_of(list.begin(), list.end(), [&](const ProcessInfo& i) { return i.pid == zombie; }));
  EXPECT_FALSE(p.process_running(zombie));
  ::waitpid(zombie, nullptr, 0);
}

// A process that ends while the walk reads it: its files still open but their read fails (as
// /proc's files of an ended process fail with ESRCH; a folder in a file's place fails its read
// with EISDIR the same way). The process is left out and the walk goes on to the others.
TEST(PosixProcesses, AProcessThatCanNoLongerBeReadIsLeftOutAndTheWalkGoesOn) {
  test::TempDir proc;
  const auto process = [&](const std::string& pid, bool stat_readable, bool cmdline_readable) {
    const fs::path dir = proc.path() / pid;
    fs::create_directories(dir);
    if (stat_readable) {
      std::ofstream(dir / "stat") << pid << " (tavix-mcp) S 1 1 1 0";
    } else {
      fs::create_directory(dir / "stat");
    }
    if (cmdline_readable) {
      std::ofstream(dir / "cmdline", std::ios::binary) << std::string("tavix-mcp\0--instance\0shop\0", 26);
    } else {
      fs::create_directory(dir / "cmdline");
    }
    std::ofstream(dir / "comm") << "tavix-mcp\n";
  };
  process("100", true, true);
  process("200", false, true);
  process("300", true, false);
  process("400", true, true);
  fs::create_directories(proc.path() / "self");

  PosixPlatform p(proc.path());
  std::vector<ProcessInfo> list;
  ASSERT_NO_THROW(list = p.processes());
  std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].pid, i == 0 ? 100 : 400);
    EXPECT_EQ(list[i].name, "tavix-mcp");
    EXPECT_EQ(list[i].args, (std::vector<std::string>{"tavix-mcp", "--instance", "shop"}));
  }
  EXPECT_TRUE(p.process_running(100));
  EXPECT_FALSE(p.process_running(200));
  EXPECT_FALSE(p.process_running(999));
}

TEST(FileLockTest, OneHolderAtATimeWithItsTextReadableToOthers) {
  test::TempDir dir;
  const auto path = dir.path() / "instance.lock";
  {
    auto first = FileLock::try_lock(path);
    ASSERT_TRUE(first.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "created owner-only";
    first->write_text("123456");
    first->write_text("42");  // replaces, no leftover digits
    EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "a second holder is refused";
    EXPECT_EQ(test::read_text(path), "42");
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "a moved lock is still held";
  }
  EXPECT_TRUE(FileLock::try_lock(path).has_value()) << "released with its holder";
  EXPECT_THROW(FileLock::try_lock(dir.path() / "no-such-dir" / "x.lock"), PlatformError);
}

TEST(FileLockTest, AKilledHolderLeavesTheLockFree) {
  test::TempDir dir;
  const auto path = dir.path() / "instance.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = FileLock::try_lock(path);
    const char flag = lock ? 'y' : 'n';
    (void)::write(ready[1], &flag, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char flag = 0;
  ASSERT_EQ(::read(ready[0], &flag, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(flag, 'y');
  EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "held by the child";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(FileLock::try_lock(path).has_value()) << "the system released it with the killed child";
}

// What lies at a lock file's path when it is not a plain file the account may write:
// refused without anything written through a link, or (read-only) locked all the same.
TEST(FileLockTest, OnlyARegularFileIsALockFileAndNothingIsWrittenThroughALink) {
  test::TempDir dir;
  const auto path = dir.path() / "instance.lock";
  const auto other = dir.path() / "other.txt";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool not_regular;  // refused as not a regular file (else: cannot be opened)
  };
  const std::vector<Case> cases = {
      {"a link to another file", [&] { fs::create_symlink(other, path); }, true},
      {"a second name of another file", [&] { fs::create_hard_link(other, path); }, true},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "missing.txt", path); }, true},
      {"a directory", [&] { fs::create_directory(path); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"a path through a file", [&] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    fs::remove(dir.path() / "missing.txt");
    test::write_text(other, "keep me");
    c.arrange();
    const auto lock_path = c.not_regular ? path : other / "instance.lock";
    for (const auto missing : {FileLock::Missing::create, FileLock::Missing::refuse}) {
      try {
        FileLock::try_lock(lock_path, nullptr, missing);
        ADD_FAILURE() << "locked";
      } catch (const FileLockError& e) {
        EXPECT_EQ(e.not_regular_file(), c.not_regular) << e.what();
      }
    }
    EXPECT_EQ(test::read_text(other), "keep me");
    EXPECT_FALSE(fs::exists(dir.path() / "missing.txt")) << "no file made at a link's target";
  }
}

// A lock of an existing file only (the removal of a folder locks the lock files it finds):
// a missing one is refused with the system's word and made nowhere, folder or file.
TEST(FileLockTest, ALockOfAnExistingFileOnlyCreatesNothing) {
  test::TempDir dir;
  const auto path = dir.path() / "sub" / "instance.lock";
  const auto lock_existing = [&](std::string* holder_text = nullptr) {
    return FileLock::try_lock(path, holder_text, FileLock::Missing::refuse);
  };
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "no file" : "no folder");
    if (folder) fs::create_directory(dir.path() / "sub");
    try {
      lock_existing();
      ADD_FAILURE() << "locked";
    } catch (const FileLockError& e) {
      EXPECT_STREQ(e.what(), "No such file or directory");
      EXPECT_FALSE(e.not_regular_file());
    }
    EXPECT_EQ(fs::exists(dir.path() / "sub"), folder) << "no folder made";
    EXPECT_FALSE(fs::exists(path)) << "no file made";
  }
  {
    auto holder = FileLock::try_lock(path);
    ASSERT_TRUE(holder.has_value());
    holder->write_text("4242\n");
    std::string holder_text;
    EXPECT_FALSE(lock_existing(&holder_text).has_value()) << "held by another";
    EXPECT_EQ(holder_text, "4242\n") << "the holder's text read through the refused descriptor";
  }
  auto lock = lock_existing();
  ASSERT_TRUE(lock.has_value()) << "free once its holder let it go";
  EXPECT_TRUE(lock->writable());
  EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "held like any other lock";
  EXPECT_EQ(test::read_text(path), "4242\n") << "taking it writes nothing";
}

// An account that may only read the lock file (for root: a child that drops to another
// account, since root may write any file whatever its mode).
TEST(FileLockTest, AFileTheAccountMayOnlyReadIsLockedReadOnly) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto path = dir.path() / "instance.lock";
  test::write_text(path, "old text\n");
  ::chmod(path.c_str(), 0444);
  int report[2];
  int done[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(done[1]);
    char flag = 'n';
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      try {
        auto lock = FileLock::try_lock(path);
        bool write_refused = false;
        try {
          if (lock) lock->write_text("1\n");
        } catch (const PlatformError&) {
          write_refused = true;
        }
        if (lock && !lock->writable() && write_refused) flag = 'y';
        (void)::write(report[1], &flag, 1);
        (void)::read(done[0], &flag, 1);  // holds the lock until the parent has looked
        ::_exit(0);
      } catch (...) {
      }
    }
    (void)::write(report[1], &flag, 1);
    ::_exit(1);
  }
  ::close(report[1]);
  ::close(done[0]);
  char flag = 0;
  ASSERT_EQ(::read(report[0], &flag, 1), 1);
  EXPECT_EQ(flag, 'y') << "locked through a read-only descriptor, nothing written";
  std::string holder_text;
  EXPECT_FALSE(FileLock::try_lock(path, &holder_text, FileLock::Missing::refuse).has_value());
  EXPECT_EQ(holder_text, "old text\n");
  EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "held by the read-only holder";
  ::close(done[1]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(test::read_text(path), "old text\n");
}

// A removal unlinks a lock file it holds and then lets it go. A start that opened the file
// before that and locks it after must not take that lock for the lock file: the path names
// another file by then, or none. Staged between the start's open and its lock.
TEST(FileLockTest, ALockFileRemovedBetweenItsOpeningAndItsLockingIsNotTheLock) {
  test::TempDir dir;
  const auto path = dir.path() / "instance.lock";
  std::optional<FileLock> removal;  // the removal's lock, then a later start's
  struct Case {
    const char* name;
    bool later_start_holds_it;  // a start made a new lock file and holds it by then
  };
  for (const Case c : {Case{"the path names no file", false}, Case{"the path names a new, held file", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    removal = FileLock::try_lock(path);
    ASSERT_TRUE(removal.has_value());
    g_before_exclusive_flock = [&] {
      fs::remove(path);
      removal.reset();
      if (c.later_start_holds_it) {
        removal = FileLock::try_lock(path);
        ASSERT_TRUE(removal.has_value());
        removal->write_text("4242\n");
      }
    };
    std::string holder_text;
    auto lock = FileLock::try_lock(path, &holder_text);
    EXPECT_FALSE(g_before_exclusive_flock) << "staged";
    if (c.later_start_holds_it) {
      EXPECT_FALSE(lock.has_value()) << "the new file's holder has the lock";
      EXPECT_EQ(holder_text, "4242\n");
    } else {
      ASSERT_TRUE(lock.has_value());
      EXPECT_TRUE(fs::exists(path)) << "the lock is on a file the path names";
      EXPECT_FALSE(FileLock::try_lock(path, nullptr, FileLock::Missing::refuse).has_value()) << "and it is held";
    }
    removal.reset();
  }
}

TEST(PlatformPaths, SeparatorsAndExecutableNamesFollowTheSystem) {
  struct FakeWindows : PosixPlatform {
    bool is_windows() const override { return true; }
  } windows;
  PosixPlatform linux_platform;
  EXPECT_EQ(windows.join("D:\\Svc", "nssm.exe"), "D:\\Svc\\nssm.exe");
  EXPECT_EQ(windows.join("D:\\Svc\\", "nssm.exe"), "D:\\Svc\\nssm.exe");
  EXPECT_EQ(windows.executable_name("tavix-mcp"), "tavix-mcp.exe");
  EXPECT_EQ(windows.default_install_dir().string(), "C:\\Tavix\\MCP");
  EXPECT_EQ(linux_platform.join("/opt/x", "tavix-mcp"), "/opt/x/tavix-mcp");
  EXPECT_EQ(linux_platform.join("/opt/x/", "a"), "/opt/x/a");
  EXPECT_EQ(linux_platform.executable_name("tavix-mcp"), "tavix-mcp");
  EXPECT_EQ(linux_platform.default_install_dir(), linux_platform.executable_path().parent_path());
  EXPECT_FALSE(real_platform().is_windows());
  EXPECT_FALSE(real_platform().is_macos());  // the Linux build keeps the Linux machine-id road
}

TEST(WindowsCommandLine, QuotingTableAndRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop", "shop"},
      {"", "\"\""},
      {"my shop", "\"my shop\""},
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},            // no blank: back-slashes stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // before the closing quote they are doubled
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"Склад №1", "\"Склад №1\""},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(quote_windows_arg(arg), quoted) << arg;
    auto split = split_windows_command_line("prog.exe --instance " + quote_windows_arg(arg));
    ASSERT_EQ(split.size(), 3u) << arg;
    EXPECT_EQ(split[2], arg);
  }
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\x.exe", "a b", "c"}), "\"C:\\Program Files\\x.exe\" \"a b\" c");
}

TEST(WindowsCommandLine, SplitTable) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"C:\\Tavix\\MCP\\tavix-mcp.exe\" --instance shop", {"C:\\Tavix\\MCP\\tavix-mcp.exe", "--instance", "shop"}},
      {"C:\\x\\tavix-mcp.exe  --instance\t\"my shop\"", {"C:\\x\\tavix-mcp.exe", "--instance", "my shop"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p a\\b", {"p", "a\\b"}},
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},  // the program name takes back-slashes literally
      {"   ", {}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(split_windows_command_line(line), args) << line;
}

TEST(WindowsTools, WmicListSample) {
  // As "wmic process get CommandLine,Name,ProcessId /format:list" prints it.
  const std::string sample =
      "\r\r\n\r\r\nCommandLine=\r\r\nName=System Idle Process\r\r\nProcessId=0\r\r\n\r\r\n\r\r\n"
      "CommandLine=\"C:\\Tavix\\MCP\\tavix-mcp.exe\" --instance shop\r\r\nName=tavix-mcp.exe\r\r\n"
      "ProcessId= 4242 \r\r\n\r\r\n\r\r\n"
      "CommandLine=C:\\Windows\\system32\\wbem\\wmic.exe process get CommandLine,Name,ProcessId "
      "/format:list\r\r\nName=WMIC.exe\r\r\nProcessId=77\r\r\n\r\r\n"
      "CommandLine=x\r\r\nName=broken\r\r\nProcessId=\r\r\n\r\r\n";
  auto list = parse_wmic_process_list(sample);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].pid, 0);
  EXPECT_EQ(list[0].name, "System Idle Process");
  EXPECT_TRUE(list[0].args.empty());
  EXPECT_EQ(list[1].pid, 4242);
  EXPECT_EQ(list[1].name, "tavix-mcp.exe");
  EXPECT_EQ(list[1].args, (std::vector<std::string>{"C:\\Tavix\\MCP\\tavix-mcp.exe", "--instance", "shop"}));
  EXPECT_EQ(list[2].pid, 77);
  EXPECT_EQ(list[2].name, "WMIC.exe");
}

TEST(WindowsTools, TasklistAnswerTable) {
  struct Case {
    int exit_code;
    std::string out;
    bool shown;
  };
  const std::vector<Case> cases = {
      {0, "tavix-mcp.exe                 4242 Console                    1     12,345 K\r\n", true},
      {0, "INFO: No tasks are running which match the specified criteria.\r\n", false},
      {0, "info: NO TASKS are running\r\n", false},
      {1, "tavix-mcp.exe                 4242 Console\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tasklist_shows_process(c.exit_code, c.out), c.shown) << c.out;
}

TEST(WindowsTools, QueriesThroughTheRunnerWithCapturedAnswers) {
  struct Recording : PosixPlatform {
    bool is_windows() const override { return true; }
    // The tools must be named by their place in the system directory, never by bare name.
    std::string system_tool(std::string_view relative) const override { return join("C:\\W\\system32", relative); }
    std::vector<std::vector<std::string>> argvs;
    std::vector<bool> captured;
    RunResult answer;
    RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
      argvs.push_back(argv);
      captured.push_back(options.capture);
      return answer;
    }
  } p;
  // wmic answers in UTF-16 when its output is a file or pipe on some systems.
  const std::u16string sample = u"\r\nCommandLine=\"C:\\T\\tavix-mcp.exe\" --instance \"мой склад\"\r\nName=tavix-mcp.exe\r\n"
                                u"ProcessId=4242\r\n\r\n";
  p.answer.exit_code = 0;
  p.answer.out.assign(reinterpret_cast<const char*>(sample.data()), sample.size() * 2);
  auto list = windows_tool_processes(p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, 4242);
  EXPECT_EQ(list[0].args, (std::vector<std::string>{"C:\\T\\tavix-mcp.exe", "--instance", "мой склад"}));

  p.answer.out = "tavix-mcp.exe                 4242 Console                    1     12,345 K\r\n";
  EXPECT_TRUE(windows_tool_process_running(p, 4242));
  p.answer.out = "INFO: No tasks are running which match the specified criteria.\r\n";
  EXPECT_FALSE(windows_tool_process_running(p, 4242));
  p.answer.out.clear();
  EXPECT_TRUE(windows_tool_kill_process(p, 4242));
  p.answer.exit_code = 128;
  EXPECT_FALSE(windows_tool_kill_process(p, 4242));
  p.answer.timed_out = true;
  EXPECT_THROW(windows_tool_processes(p), PlatformError);

  const std::vector<std::vector<std::string>> expected = {
      {"C:\\W\\system32\\wbem\\WMIC.exe", "process", "get", "CommandLine,Name,ProcessId", "/format:list"},
      {"C:\\W\\system32\\tasklist.exe", "/FI", "PID eq 4242", "/NH"},
      {"C:\\W\\system32\\tasklist.exe", "/FI", "PID eq 4242", "/NH"},
      {"C:\\W\\system32\\taskkill.exe", "/PID", "4242", "/F"},
      {"C:\\W\\system32\\taskkill.exe", "/PID", "4242", "/F"},
      {"C:\\W\\system32\\wbem\\WMIC.exe", "process", "get", "CommandLine,Name,ProcessId", "/format:list"},
  };
  EXPECT_EQ(p.argvs, expected);
  EXPECT_EQ(p.captured, (std::vector<bool>{true, true, true, false, false, true}));  // taskkill talks to the console
}

TEST(Decoding, Cp1251AndUtf16) {
  EXPECT_EQ(decode_cp1251("\xCF\xF0\xE8\xE2\xE5\xF2 \xA8\xB8 \xB9"), "Привет Ёё №");
  EXPECT_EQ(decode_cp1251("a\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x00\xDE", 4), false), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(decode_utf16(std::string("\x00\xDE" "A\x00", 4), false), "\xEF\xBF\xBD" "A");  // a lone low half
  EXPECT_EQ(decode_utf16(std::string("A\x00" "B", 3), false), "A\xEF\xBF\xBD");          // an odd last byte
  EXPECT_EQ(decode_utf16(std::string("\x04\x1F", 2), true), "П");
  EXPECT_TRUE(is_valid_utf8("Служба"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xD1"));              // cut short
}

}  // namespace
}  // namespace tavix::common
