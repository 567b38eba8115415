// The mount a path lies on, told from the table's text alone, and a table that follows the mounts
// and unmounts made after it was first read.
#include "common/posix/mounts.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/posix/posix.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::posix {
namespace {

namespace fs = std::filesystem;

TEST(MountPoints, AreTheFifthFieldOfEachLineDecoded) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> points;
  };
  const Case cases[] = {
      {"plain lines",
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n",
       {"/", "/proc"}},
      {"a space, a tab, a newline and a backslash escaped",
       "30 22 0:40 / /mnt/a\\040b rw - tmpfs t rw\n"
       "31 22 0:41 / /mnt/c\\011d\\012e\\134f rw - tmpfs t rw\n",
       {"/mnt/a b", "/mnt/c\td\ne\\f"}},
      {"an escape cut short is kept as written",
       "30 22 0:40 / /mnt/x\\04 rw - tmpfs t rw",
       {"/mnt/x\\04"}},
      {"lines too short and empty ones skipped",
       "30 22 0:40 /\n\n31 22 0:41 / /srv rw\n",
       {"/srv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mount_points(c.text), c.points);
  }
}

TEST(MountPoints, APathLiesOnTheLongestThatHoldsItWhole) {
  const std::vector<std::string> points = {"/", "/srv", "/srv/nfs", "/mnt/a b", "/data/"};
  struct Case {
    const char* path;
    const char* mount;
  };
  const Case cases[] = {
      {"/srv/nfs/pkg/probe", "/srv/nfs"},
      {"/srv/nfs", "/srv/nfs"},
      {"/srv/nfsx/pkg", "/srv"},
      {"/srvx/pkg", "/"},
      {"/srv/nfs/../local/pkg", "/srv"},
      {"/srv/./nfs/pkg", "/srv/nfs"},
      {"/mnt/a b/pkg", "/mnt/a b"},
      {"/data/pkg", "/data/"},
      {"/usr/lib", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(longest_mount(points, c.path), c.mount);
  }
  EXPECT_EQ(longest_mount({}, "/srv/pkg"), "/");
}

TEST(MountTable, ReadsTheTableItIsGiven) {
  zelk::test::TempDir dir;
  MountTable table(
      dir.write("mountinfo", "1 0 0:1 / / rw - ext4 r rw\n2 1 0:2 / /srv/pkgs rw - nfs s rw\n"));
  EXPECT_EQ(table.mount_of("/srv/pkgs/probe"), "/srv/pkgs");
  EXPECT_EQ(table.mount_of("/srv/other"), "/");
  MountTable missing(dir.path() / "none");
  EXPECT_EQ(missing.mount_of("/srv/pkgs/probe"), "/");
}

// A mount made after the table was read is seen at the next look, and so is its unmount. The
// test runs in a mount namespace of its own, so nothing it mounts is seen outside.
TEST(MountTable, FollowsMountsAndUnmountsMadeAfterItsFirstRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errno_text(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno_text(errno);
  zelk::test::TempDir dir;
  const fs::path point = fs::canonical(dir.path()) / "mnt";
  fs::create_directory(point);
  MountTable table;
  const std::string before = table.mount_of(point / "pkg");
  ASSERT_NE(before, point.string());
  ASSERT_EQ(::mount("zelk-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << errno_text(errno);
  EXPECT_EQ(table.mount_of(point / "pkg"), point.string());
  EXPECT_EQ(table.mount_of(point), point.string());
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << errno_text(errno);
  EXPECT_EQ(table.mount_of(point / "pkg"), before);
}

TEST(MountPoints, TypesAreTheFieldAfterTheSeparator) {
  const auto types = mount_types(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "41 22 0:39 / /srv/pkgs rw master:7 - fuse.sshfs host: rw\n"
      "no separator here\n");
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{22, "ext4"},
                                                                   {41, "fuse.sshfs"}};
  EXPECT_EQ(types, want);
}

// What a look at a path waits on is the mount the path leads to, links followed: a path through a
// link into a mount is that mount's, never the one its text lies on; a path not there yet is that
// of the deepest directory on its way.
TEST(MountTable, APathIsToldByTheMountItReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  zelk::test::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path point = top / "mnt";
  fs::create_directories(point);
  fs::create_directories(top / "index" / "local");
  fs::create_directory_symlink(point, top / "index" / "moved");
  fs::create_directory_symlink("../mnt/pkg", top / "index" / "relative");
  ASSERT_EQ(::mount("zelk-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << errno_text(errno);
  fs::create_directories(point / "pkg");
  MountTable table;
  const std::string on_mount = table.mount_reached(point / "pkg");
  const std::string on_disk = table.mount_reached(top / "index" / "local");
  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {top / "index" / "moved" / "pkg", on_mount},
      {top / "index" / "relative", on_mount},
      {top / "index" / "moved" / "not-there" / "deeper", on_mount},
      {top / "index" / "not-there", on_disk},
      {top / "index", on_disk},
  };
  std::vector<std::string> got;
  for (const auto& c : cases) got.push_back(table.mount_reached(c.path));
  const std::string moved_text = table.mount_of(top / "index" / "moved" / "pkg");
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << errno_text(errno);
  EXPECT_NE(on_mount, on_disk);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].path;
  EXPECT_EQ(moved_text, table.mount_of(top / "index")) << "the text alone says the index's disk";
}

}  // namespace
}  // namespace common::posix
