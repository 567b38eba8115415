// The walk that empties a tree: any depth under a thread's ordinary stack and a small descriptor
// limit, a wide directory in a heap that does not grow with it, links unlinked and never entered, a
// file system mounted inside left in place, with the rest gone and the answer naming the mount, and
// a tree past the walk's bounds stopped there, saying so.
#include "common/posix/removal_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/posix/posix.hpp"
#include "tests/support/heap_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::posix {
namespace {

namespace fs = std::filesystem;

UniqueFd open_walked(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// `levels` directories "d" one in another below `top`, a file in the deepest; made by descriptors
// (the path would pass PATH_MAX), one open at a time.
void make_deep_tree(const fs::path& top, int levels) {
  UniqueFd at = open_walked(top);
  ASSERT_TRUE(at) << errno_text(errno);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << errno_text(errno) << " at level " << i;
    UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << errno_text(errno);
    at = std::move(next);
  }
  UniqueFd file(::openat(at.get(), "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file) << errno_text(errno);
}

// Runs `work` on a thread of `stack` bytes with the open-file limit lowered to `files`, both put
// back after.
void on_small_thread(std::size_t stack, rlim_t files, const std::function<void()>& work) {
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit lowered = old;
  lowered.rlim_cur = files;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << errno_text(errno);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  auto* job = new std::function<void()>(work);
  const int made = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* f = static_cast<std::function<void()>*>(arg);
        (*f)();
        delete f;
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attr);
  if (made == 0) ::pthread_join(thread, nullptr);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  if (made != 0) delete job;
  ASSERT_EQ(made, 0);
}

TEST(RemovalWalkTest, DeepTreeGoesUnderASmallStackAndFewDescriptors) {
  zelk::test::TempDir tmp("zelk-walk");
  const fs::path top = tmp / "top";
  fs::create_directories(top);
  constexpr int kLevels = 20'000;
  make_deep_tree(top, kLevels);
  if (HasFatalFailure()) return;
  tmp.write("top/beside", "x");
  std::expected<void, WalkStop> emptied = std::unexpected(WalkStop{});
  // A quarter of a thread's ordinary stack, and a descriptor limit that leaves the walk few.
  on_small_thread(2u << 20, 64, [&] {
    UniqueFd dir = open_walked(top);
    if (dir) emptied = empty_tree(dir.get());
  });
  ASSERT_TRUE(emptied) << emptied.error().code.message() << " at " << emptied.error().at;
  EXPECT_TRUE(fs::is_empty(top));
}

// A directory of 20,000 long names is read a piece at a time, each piece acted on as it comes: the
// heap the walk holds at any deletion stays far below what the names take together (some 2.6 MB),
// and everything goes.
TEST(RemovalWalkTest, AWideDirectoryIsEmptiedInABoundedHeap) {
  zelk::test::TempDir tmp("zelk-walk");
  const fs::path top = tmp / "top";
  fs::create_directories(top / "wide");
  constexpr int kFiles = 20'000;
  {
    UniqueFd wide = open_walked(top / "wide");
    ASSERT_TRUE(wide);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::string(100, 'n') + std::to_string(i);
      ASSERT_TRUE(
          UniqueFd(::openat(wide.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)))
          << errno_text(errno);
    }
  }
  UniqueFd dir = open_walked(top);
  ASSERT_TRUE(dir);
  const std::size_t before = zelk::test::heap_bytes();
  std::size_t most = before;
  std::size_t deletions = 0;
  const WalkOptions options{.go_on =
                                [&] {
                                  most = std::max(most, zelk::test::heap_bytes());
                                  ++deletions;
                                  return true;
                                },
                            .answered = {},
                            .bounds = {}};
  const auto emptied = empty_tree(dir.get(), {}, options);
  ASSERT_TRUE(emptied) << emptied.error().code.message() << " at " << emptied.error().at;
  EXPECT_TRUE(fs::is_empty(top));
  EXPECT_GE(deletions, static_cast<std::size_t>(kFiles));
  EXPECT_LT(most - before, std::size_t{512} << 10) << "bytes held beyond the heap before the walk";
}

// A tree past the walk's bounds (deeper than its way down holds, more entries than it meets, as a
// file system that serves without end makes one) stops the walk there with the bound's error: the
// walk never goes past it, and what lies beyond stays.
TEST(RemovalWalkTest, ATreePastTheWalksBoundsStopsItThere) {
  zelk::test::TempDir tmp("zelk-walk");
  struct Case {
    const char* name;
    WalkBounds bounds;
    std::function<void(const fs::path& top)> make;
    WalkBound stops_at;
    std::function<void(const fs::path& top, const WalkStop& stop)> check;
  };
  const std::vector<Case> cases = {
      {"a chain of directories deeper than the way down holds",
       // The top and some ten levels of one-letter names.
       {.way_bytes = 12 * (sizeof(std::string) + 64), .entries = WalkBounds{}.entries},
       [](const fs::path& t) { make_deep_tree(t, 50); },
       WalkBound::Depth,
       [](const fs::path& t, const WalkStop& stop) {
         const auto levels = std::distance(stop.at.begin(), stop.at.end());
         EXPECT_GT(levels, 1);
         EXPECT_LT(levels, 50);
         EXPECT_TRUE(fs::exists(t / "d")) << "the way down stays";
         UniqueFd at = open_walked(t);
         for (int i = 0; i < 50 && at; ++i)
           at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_TRUE(at) << "a level past the bound was removed";
         EXPECT_TRUE(UniqueFd(::openat(at.get(), "deepest", O_RDONLY | O_CLOEXEC)));
       }},
      {"a directory of more entries than the walk meets",
       {.way_bytes = WalkBounds{}.way_bytes, .entries = 30},
       [](const fs::path& t) {
         for (int i = 0; i < 100; ++i) std::ofstream(t / ("f" + std::to_string(i))) << "x";
       },
       WalkBound::Entries,
       [](const fs::path& t, const WalkStop&) {
         const auto left = std::distance(fs::directory_iterator(t), fs::directory_iterator());
         EXPECT_EQ(left, 70) << "30 entries met, each removed, the rest left";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = tmp / "top";
    fs::create_directories(top);
    c.make(top);
    if (HasFatalFailure()) return;
    UniqueFd dir = open_walked(top);
    ASSERT_TRUE(dir);
    const auto emptied =
        empty_tree(dir.get(), {}, {.go_on = {}, .answered = {}, .bounds = c.bounds});
    ASSERT_FALSE(emptied);
    EXPECT_EQ(emptied.error().code, walk_bound_error(c.stops_at));
    EXPECT_EQ(emptied.error().code, c.stops_at == WalkBound::Depth
                                        ? std::errc::too_many_symbolic_link_levels
                                        : std::errc::value_too_large);
    c.check(top, emptied.error());
    UniqueFd again = open_walked(top);
    ASSERT_TRUE(again);
    ASSERT_TRUE(empty_tree(again.get()));
    fs::remove(top);
  }
}

// Each kind of entry in a tree: what the walk does with it, and what stays.
TEST(RemovalWalkTest, EntriesOfEveryKind) {
  zelk::test::TempDir tmp("zelk-walk");
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  tmp.write("outside/kept", "not the tree's");
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> make;
    std::string keep;
    std::vector<std::string> stays;  // below the top, after the walk
  };
  const std::vector<Case> cases = {
      {"files and directories", [](const fs::path&) {}, "", {}},
      {"a link to a directory outside is unlinked, never entered",
       [&](const fs::path& t) { fs::create_directory_symlink(outside, t / "a" / "link"); },
       "",
       {}},
      {"the entry kept stays, with what is in it",
       [&](const fs::path& t) {
         fs::create_directories(t / "kept" / "inner");
         std::ofstream(t / "kept" / "inner" / "f") << "x";
       },
       "kept",
       {"kept", "kept/inner", "kept/inner/f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = tmp / "top";
    fs::create_directories(top / "a" / "b" / "c");
    std::ofstream(top / "a" / "b" / "c" / "f") << "x";
    std::ofstream(top / "a" / "g") << "x";
    c.make(top);
    UniqueFd dir = open_walked(top);
    ASSERT_TRUE(dir);
    auto emptied = empty_tree(dir.get(), c.keep);
    ASSERT_TRUE(emptied) << emptied.error().code.message() << " at " << emptied.error().at;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(top))
      left.push_back(e.path().lexically_relative(top).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.stays);
    EXPECT_EQ(zelk::test::read_file(outside / "kept"), "not the tree's");
    fs::remove_all(top);
  }
}

// A file system mounted inside the tree is never entered: it stays with what it holds, so do the
// directories on its way, the rest goes, and the walk answers where the mount is.
TEST(RemovalWalkTest, MountInsideIsLeftInPlaceAndNamed) {
  zelk::test::TempDir tmp("zelk-walk");
  const fs::path top = tmp / "top";
  const fs::path mount = top / "a" / "m";
  fs::create_directories(mount);
  fs::create_directories(top / "a" / "b");
  std::ofstream(top / "a" / "b" / "f") << "x";
  std::ofstream(top / "g") << "x";
  if (::mount("zelk-walk", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << errno_text(errno);
  std::ofstream(mount / "on-the-mount") << "kept";
  std::expected<void, WalkStop> emptied;
  {
    UniqueFd dir = open_walked(top);
    ASSERT_TRUE(dir);
    emptied = empty_tree(dir.get());
  }
  const std::string on_mount = zelk::test::read_file(mount / "on-the-mount");
  const bool a_stays = fs::exists(top / "a");
  const bool b_gone = !fs::exists(top / "a" / "b") && !fs::exists(top / "g");
  ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0) << errno_text(errno);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().code, mounted_inside_error());
  EXPECT_EQ(emptied.error().code, std::errc::device_or_resource_busy);
  EXPECT_EQ(emptied.error().at, fs::path("a") / "m");
  EXPECT_EQ(on_mount, "kept");
  EXPECT_TRUE(a_stays);
  EXPECT_TRUE(b_gone);
}

}  // namespace
}  // namespace common::posix
