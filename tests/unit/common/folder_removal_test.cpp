// The removal of a folder's content through the folder held open: links are removed, never
// followed, even one swapped in for a folder while the walk runs.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/folder_removal.hpp"
#include "support/test_env.hpp"

// openat of this test binary: the system's, with a step a test staged run just before or
// just after the entry of that name is opened.
namespace {

struct StagedOpen {
  std::string name;
  bool after = false;
  std::function<void()> step;
};
std::optional<StagedOpen> g_staged_open;

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto* system_openat = reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  std::optional<StagedOpen> staged;
  if (g_staged_open && g_staged_open->name == path) staged = std::exchange(g_staged_open, std::nullopt);
  if (staged && !staged->after) staged->step();
  const int fd = system_openat(dirfd, path, flags, mode);
  if (staged && staged->after) staged->step();
  return fd;
}

namespace tavix::common {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir`, links not followed: a regular file with its text, a link with
// its target, a folder as "/".
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto type = entry.symlink_status().type();
    const std::string name = entry.path().lexically_relative(dir).string();
    if (type == fs::file_type::regular) found[name] = test::read_text(entry.path());
    else if (type == fs::file_type::symlink) found[name] = "-> " + fs::read_symlink(entry.path()).string();
    else found[name] = "/";
  }
  return found;
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own
}

// What a child process reported and how it ended: its report, its exit status (-1: killed
// by a signal, with `signal` set).
struct ChildRun {
  std::string report;
  int status = -1;
  int signal = 0;
};

// Runs `body` in a child process (which may change its limits or namespaces freely) and
// gives back what it wrote into `report` and its exit status; a child that takes longer
// than `limit_ms` is killed. The exit status is what `body` returns.
ChildRun run_in_child(const std::function<int(std::ostream& report)>& body, int limit_ms = 120000) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe: " + std::string(std::strerror(errno))};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::ostringstream report;
    int status = 70;
    try {
      status = body(report);
    } catch (const std::exception& e) {
      report << "exception: " << e.what();
    }
    const std::string text = report.str();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  if (pid < 0) {
    ::close(pipe_fds[0]);
    run.report = "fork: " + std::string(std::strerror(errno));
    return run;
  }
  pollfd waiting{pipe_fds[0], POLLIN, 0};
  char buffer[4096];
  for (;;) {
    const int ready = ::poll(&waiting, 1, limit_ms);
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      run.report += "(the child took too long)";
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// A folder to remove, a folder outside it that nothing may touch, and a place aside where a
// folder taken out of it is moved.
struct Scene {
  Scene() {
    fs::create_directories(folder / "sub" / "deeper");
    test::write_text(folder / "sub" / "deeper" / "a.txt", "a");
    test::write_text(folder / "sub" / "b.txt", "b");
    test::write_text(folder / "keep.me", "kept");
    fs::create_directories(outside / "inner");
    test::write_text(outside / "precious.txt", "precious");
    test::write_text(outside / "inner" / "c.txt", "c");
    fs::create_directory(aside);
  }

  // Puts a link to the outside folder where the folder `sub` was, moving `sub` aside.
  void swap_sub_for_link() const {
    fs::rename(folder / "sub", aside / "sub");
    fs::create_directory_symlink(outside, folder / "sub");
  }

  test::TempDir root;
  const fs::path folder = root / "folder";
  const fs::path outside = root / "outside";
  const fs::path aside = root / "aside";
};

// Nothing outside the folder is removed or entered: a link in it, to a folder or a file
// outside, is removed itself; a folder replaced by such a link while the walk runs, before it
// is opened or once it is, leads the walk nowhere else.
TEST(FolderRemovalTest, LinksAreRemovedNeverFollowedEvenWhenSwappedInDuringTheWalk) {
  using Listing = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::function<void(const Scene&)> arrange;
    std::optional<StagedOpen> staged;     // its step swaps `sub` for a link
    std::optional<std::string> stopped;   // the entry the walk stopped at, below the folder
    Listing aside;                        // what is left of the folder moved aside
  };
  const Listing whole_sub = {{"sub", "/"}, {"sub/b.txt", "b"}, {"sub/deeper", "/"}, {"sub/deeper/a.txt", "a"}};
  const std::vector<Case> cases = {
      {"a link to an outside folder", [](const Scene& s) { fs::create_directory_symlink(s.outside, s.folder / "link"); },
       {}, {}, {}},
      {"a link to an outside file",
       [](const Scene& s) { fs::create_symlink(s.outside / "precious.txt", s.folder / "link"); }, {}, {}, {}},
      {"a folder swapped for a link before it is opened", [](const Scene&) {}, StagedOpen{"sub", false, {}}, {},
       whole_sub},
      {"a folder swapped for a link once it is opened", [](const Scene&) {}, StagedOpen{"sub", true, {}}, "sub",
       {{"sub", "/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scene scene;
    c.arrange(scene);
    const Listing outside_before = listing(scene.outside);
    auto open = OpenFolder::open(scene.folder);
    ASSERT_TRUE(open.has_value());
    const std::size_t fds_before = open_descriptors();
    if (c.staged) {
      g_staged_open = c.staged;
      g_staged_open->step = [&] { scene.swap_sub_for_link(); };
    }
    const auto stop = open->remove_content({"keep.me"});
    EXPECT_FALSE(g_staged_open.has_value()) << "the swap was made";
    g_staged_open.reset();
    if (c.stopped) {
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->path, scene.folder / *c.stopped);
      EXPECT_EQ(stop->reason, "Not a directory");
      EXPECT_EQ(listing(scene.folder), (Listing{{"keep.me", "kept"}, {"sub", "-> " + scene.outside.string()}}));
    } else {
      EXPECT_FALSE(stop.has_value()) << stop->path << ": " << stop->reason;
      EXPECT_EQ(listing(scene.folder), (Listing{{"keep.me", "kept"}}));
    }
    EXPECT_EQ(listing(scene.outside), outside_before) << "the outside folder is whole";
    EXPECT_EQ(listing(scene.aside), c.aside);
    EXPECT_EQ(open_descriptors(), fds_before) << "every folder the walk opened is closed";
  }
}

// What a stopped removal counts as left: every entry below the folder but the kept ones of
// the folder itself, the entry it stopped at and the folders that hold that entry.
TEST(FolderRemovalTest, WhatIsLeftCountsNeitherTheKeptNorTheStopAndItsFolders) {
  const Scene scene;
  fs::create_directory_symlink(scene.outside, scene.folder / "link");
  test::write_text(scene.folder / "sub" / "keep.me", "not kept below the folder itself");
  auto open = OpenFolder::open(scene.folder);
  ASSERT_TRUE(open.has_value());
  // Left: link, sub/b.txt, sub/keep.me; not: keep.me (kept), sub and sub/deeper (on the
  // way), sub/deeper/a.txt (the stop), nothing through the link.
  EXPECT_EQ(open->count_content({"keep.me"}, scene.folder / "sub" / "deeper" / "a.txt"), 3u);
  EXPECT_EQ(open->count_content({}, scene.folder / "nothing"), 7u);
}

// Only a folder is opened: a link in its place, or anything else, is not.
TEST(FolderRemovalTest, OpensOnlyAFolderNeverThroughALinkInItsName) {
  const Scene scene;
  fs::create_directory_symlink(scene.outside, scene.root / "link");
  EXPECT_TRUE(OpenFolder::open(scene.folder).has_value());
  EXPECT_FALSE(OpenFolder::open(scene.root / "link").has_value());
  EXPECT_FALSE(OpenFolder::open(scene.folder / "keep.me").has_value());
  EXPECT_FALSE(OpenFolder::open(scene.root / "missing").has_value());
}

// The kept names are those of the folder itself: the same names below it go like any other
// entry (a nested credentials/key.secret or logs/instance.lock), and count as left.
TEST(FolderRemovalTest, KeptNamesApplyToTheFolderItselfOnly) {
  test::TempDir root;
  const fs::path folder = root / "folder";
  fs::create_directories(folder / "credentials");
  fs::create_directories(folder / "logs" / "old");
  for (const char* name : {"key.secret", "instance.lock", "credentials/key.secret", "credentials/credentials.db",
                           "logs/instance.lock", "logs/old/key.secret"}) {
    test::write_text(folder / name, name);
  }
  auto open = OpenFolder::open(folder);
  ASSERT_TRUE(open.has_value());
  const std::set<std::string> kept = {"key.secret", "instance.lock"};
  // credentials, its two files, logs, logs/instance.lock, logs/old, logs/old/key.secret
  EXPECT_EQ(open->count_content(kept, folder / "nothing"), 7u);
  const auto stop = open->remove_content(kept);
  EXPECT_FALSE(stop.has_value()) << stop->path << ": " << stop->reason;
  EXPECT_EQ(listing(folder),
            (std::map<std::string, std::string>{{"instance.lock", "instance.lock"}, {"key.secret", "key.secret"}}));
}

// What appears in a folder after the walk listed it (a log rotator, an mv) goes too: the
// folder is listed again once its listed entries are gone, the top folder and those below.
TEST(FolderRemovalTest, WhatAppearsAfterTheListingGoesToo) {
  struct Case {
    const char* what;
    const char* opened;  // the step runs when this entry is about to be opened
    fs::path added;      // what the step adds, below the folder
  };
  const std::vector<Case> cases = {
      {"a file in the folder itself, sorted before what is walked", "sub", "a.new"},
      {"a folder in the folder itself", "sub", "logs/client.log.1"},
      {"a file in a folder already listed", "deeper", "sub/b.new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scene scene;
    auto open = OpenFolder::open(scene.folder);
    ASSERT_TRUE(open.has_value());
    g_staged_open = StagedOpen{c.opened, false, [&] {
                                 fs::create_directories((scene.folder / c.added).parent_path());
                                 test::write_text(scene.folder / c.added, "new");
                               }};
    const auto stop = open->remove_content({"keep.me"});
    EXPECT_FALSE(g_staged_open.has_value()) << "the entry was added";
    g_staged_open.reset();
    EXPECT_FALSE(stop.has_value()) << stop->path << ": " << stop->reason;
    EXPECT_EQ(listing(scene.folder), (std::map<std::string, std::string>{{"keep.me", "kept"}}));
  }
}

// Another mount inside the folder (here a bind mount of a folder outside, which only the
// mount id tells apart: the device is the same) is never entered: the walk stops at the
// mount point with one reason, before anything below it goes, and the count of what is left
// does not look into it. A user and mount namespace of a child gives the mount without root.
TEST(FolderRemovalTest, AMountInsideTheFolderIsNeverEntered) {
  test::TempDir root;
  const fs::path folder = root / "folder";
  const fs::path outside = root / "outside";
  fs::create_directories(folder / "logs" / "bound");
  test::write_text(folder / "audit.log", "a");
  test::write_text(folder / "logs" / "a.log", "a");
  test::write_text(folder / "logs" / "z.log", "z");
  fs::create_directories(outside / "inner");
  test::write_text(outside / "precious.txt", "precious");
  test::write_text(outside / "inner" / "c.txt", "c");
  const auto outside_before = listing(outside);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const ChildRun run = run_in_child([&](std::ostream& report) {
    const auto write = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      report << "unshare: " << std::strerror(errno);
      return 77;
    }
    write("/proc/self/setgroups", "deny");
    if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside.c_str(), (folder / "logs" / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      report << "no mount: " << std::strerror(errno);
      return 77;
    }
    auto open = OpenFolder::open(folder);
    if (!open) return 1;
    const auto stop = open->remove_content({});
    if (!stop) {
      report << "no stop";
      return 1;
    }
    report << stop->path.string() << "\n" << stop->reason << "\n" << open->count_content({}, stop->path) << "\n";
    return 0;
  });
  if (run.status == 77) GTEST_SKIP() << "no user and mount namespace here: " << run.report;
  ASSERT_EQ(run.status, 0) << run.report << " (signal " << run.signal << ")";
  // Stopped at the mount point, the entries before it gone; z.log is left and counted, the
  // content of the mount neither removed nor counted.
  EXPECT_EQ(run.report, (folder / "logs" / "bound").string() + "\nточка монтирования\n1\n");
  EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"logs", "/"}, {"logs/bound", "/"}, {"logs/z.log", "z"}}));
  EXPECT_EQ(listing(outside), outside_before) << "the mounted folder is whole";
}

// A chain of folders 10 000 deep goes at a limit of 64 open files, and within a memory cap
// that a walk keeping a path per level would pass: the walk keeps a bounded number of
// folders open and its memory grows with the depth alone.
TEST(FolderRemovalTest, ADeepChainGoesAtALowDescriptorLimit) {
  test::TempDir root;
  const fs::path folder = root / "folder";
  fs::create_directory(folder);
  constexpr int kDepth = 10000;
  {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
      const int deeper = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(deeper, 0) << level;
      fd = deeper;
    }
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
  }
  const ChildRun run = run_in_child([&](std::ostream& report) {
    const rlimit files{64, 64};
    // What the process has mapped now, and 256 MiB more.
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t mapped = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit memory{mapped + (rlim_t{256} << 20), mapped + (rlim_t{256} << 20)};
    if (mapped == 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setrlimit(RLIMIT_AS, &memory) != 0) {
      report << "limits: " << std::strerror(errno);
      return 2;
    }
    auto open = OpenFolder::open(folder);
    if (!open) return 1;
    if (const auto stop = open->remove_content({})) {
      report << stop->path.string().substr(0, 200) << ": " << stop->reason;
      return 1;
    }
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.report << " (signal " << run.signal << ")";
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace tavix::common
