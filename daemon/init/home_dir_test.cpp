/*
 * Table test for open_home, run as root: each case builds a small directory tree with chosen
 * owners and modes, and names either acceptance or a fragment of the refusal it expects. The loop
 * gives every case a fresh temporary directory, calls open_home on the path the case returns, and
 * compares the outcome. Cases differ from an acceptable tree in as little as possible, so a
 * refusal points to one rule.
 */
#include "daemon/init/home_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zelkd::init {
namespace {

namespace fs = std::filesystem;
// This number also stands literally in one expected refusal below, so the two change together.
constexpr uid_t kNobody = 65534;

// Sets owner and mode on the last directory only, so each level that matters gets its own call,
// parent first. The explicit chmod is needed because the umask would trim a mode such as 0770 at
// creation.
void make_dir(const fs::path& path, mode_t mode, uid_t owner) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(HomeDirTest, OnlyAHomeThatNoOneButRootCanChangeIsOpened) {
  // Handing directories to another uid with chown needs root too.
  ASSERT_EQ(::geteuid(), 0u) << "the checks are about root's home";
  struct Case {
    std::string name;
    // Builds the case below `base` and returns the home path to check.
    std::function<fs::path(const fs::path& base)> make;
    // Matched as a substring of the error.
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"root's private home",
       [](const fs::path& b) {
         make_dir(b / "home", 0700, 0);
         return b / "home";
       },
       ""},
      {"root's readable home",
       [](const fs::path& b) {
         make_dir(b / "home", 0755, 0);
         return b / "home";
       },
       ""},
      {"root's home below root's sticky shared directory",
       [](const fs::path& b) {
         // The sticky bit stops other users from renaming or deleting root's entry, so a shared
         // parent is acceptable.
         make_dir(b / "shared", 01777, 0);
         make_dir(b / "shared/home", 0700, 0);
         return b / "shared/home";
       },
       ""},
      {"home planted by another user in a sticky shared directory",
       [](const fs::path& b) {
         // The parent is the accepted one from the case above; the owner alone decides.
         make_dir(b / "shared", 01777, 0);
         make_dir(b / "shared/home", 0755, kNobody);
         return b / "shared/home";
       },
       "it belongs to uid 65534, not to root"},
      {"home writable by its group",
       [](const fs::path& b) {
         make_dir(b / "home", 0770, 0);
         return b / "home";
       },
       "it can be written by users other than root"},
      {"home writable by everyone",
       [](const fs::path& b) {
         // The sticky bit excuses a parent, not the home itself: others could still add files
         // here.
         make_dir(b / "home", 01777, 0);
         return b / "home";
       },
       "it can be written by users other than root"},
      {"home that is a symbolic link to root's directory",
       [](const fs::path& b) {
         make_dir(b / "real", 0700, 0);
         fs::create_directory_symlink(b / "real", b / "home");
         return b / "home";
       },
       "it is a symbolic link"},
      {"home below a world-writable directory that is not sticky",
       [](const fs::path& b) {
         // Without the sticky bit anyone could rename this home and put another in its place.
         make_dir(b / "open", 0777, 0);
         make_dir(b / "open/home", 0700, 0);
         return b / "open/home";
       },
       "can be changed by users other than root"},
      {"home below another user's directory",
       [](const fs::path& b) {
         make_dir(b / "theirs", 0755, kNobody);
         make_dir(b / "theirs/home", 0700, 0);
         return b / "theirs/home";
       },
       "its parent directory "},
      {"home reached through a link another user can swap",
       [](const fs::path& b) {
         // The last component is a real directory of root's, so the refusal has to come from the
         // directories the path passes through.
         make_dir(b / "theirs", 0755, kNobody);
         make_dir(b / "theirs/real", 0700, 0);
         fs::create_directory_symlink(b / "theirs", b / "via");
         return b / "via/real";
       },
       "can be changed by users other than root"},
      {"missing home", [](const fs::path& b) { return b / "missing"; },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    zelk::test::TempDir dir("zelk-home");
    const fs::path home = c.make(dir.path());
    auto opened = open_home(home);
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error();
      struct stat by_fd{}, by_path{};
      ASSERT_EQ(::fstat(opened->get(), &by_fd), 0);
      ASSERT_EQ(::stat(home.c_str(), &by_path), 0);
      // The descriptor must refer to the very directory the path names.
      EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_NE(opened.error().find(c.refusal), std::string::npos)
          << c.name << ": " << opened.error();
    }
  }
}

}  // namespace
}  // namespace zelkd::init
