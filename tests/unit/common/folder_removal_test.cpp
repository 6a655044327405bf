// The removal of a folder's content through the folder held open: links are removed, never
// followed, even one swapped in for a folder while the walk runs.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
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

}  // namespace
}  // namespace tavix::common
