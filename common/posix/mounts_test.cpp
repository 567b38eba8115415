// The mount a path lies on, told from the table's text alone, and a table that follows the mounts
// and unmounts made after it was first read.
#include "common/posix/mounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/posix/posix.hpp"
#include "tests/support/silent_mount.hpp"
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

// The key of the mount `path` lies on, as the kernel tells it.
std::string mount_key(const fs::path& path) {
  struct statx stx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0)
    return "no mount id: " + errno_text(errno);
  return "mount " + std::to_string(stx.stx_mnt_id);
}

// What a look at a path waits on is the mount the path leads to, links followed: a path through a
// link into a mount is that mount's, never the one its text lies on; a path not there yet is that
// of the deepest directory on its way. So it is where the kernel cannot answer from its caches, as
// on kernels before 5.12, which refuse RESOLVE_CACHED: each path is still told by its own mount,
// never all by the root's.
TEST(MountTable, APathIsToldByTheMountItReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errno_text(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno_text(errno);
  zelk::test::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path point = top / "mnt";
  const fs::path index = top / "index";
  fs::create_directories(point);
  fs::create_directories(index);
  ASSERT_EQ(::mount("zelk-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << errno_text(errno);
  ASSERT_EQ(::mount("zelk-test", index.c_str(), "tmpfs", 0, "size=64k"), 0) << errno_text(errno);
  fs::create_directories(point / "pkg");
  fs::create_directories(index / "local");
  fs::create_directory_symlink(point, index / "moved");
  fs::create_directory_symlink("mnt/pkg", top / "relative");
  fs::create_directory_symlink("../../index/local", point / "pkg" / "back");
  const std::string on_mount = mount_key(point);
  const std::string on_index = mount_key(index);
  const std::string on_disk = mount_key(top);
  ASSERT_NE(on_mount, on_index);
  ASSERT_NE(on_mount, on_disk);
  ASSERT_NE(on_index, on_disk);
  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {point / "pkg", on_mount},
      {index / "local", on_index},
      {index / "moved" / "pkg", on_mount},
      {top / "relative", on_mount},
      {index / "moved" / "not-there" / "deeper", on_mount},
      {index / "not-there", on_index},
      {index, on_index},
      {top / "relative" / "back", on_index},
      {point / "pkg" / ".." / ".." / "index" / "local", on_index},
      {index / "moved" / ".." / "mnt" / "pkg", on_mount},
      {top / "not-there", on_disk},
  };
  for (const auto caches : {MountTable::Caches::Kernel, MountTable::Caches::Refused}) {
    SCOPED_TRACE(caches == MountTable::Caches::Kernel ? "the kernel's caches"
                                                      : "no RESOLVE_CACHED");
    MountTable table("/proc/self/mountinfo", caches);
    for (const auto& c : cases) EXPECT_EQ(table.mount_reached(c.path), c.want) << c.path;
    EXPECT_EQ(table.mount_of(index / "moved" / "pkg"), index.string())
        << "the text alone says the index's mount";
  }
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << errno_text(errno);
  ASSERT_EQ(::umount2(index.c_str(), MNT_DETACH), 0) << errno_text(errno);
}

// A step the kernel cannot answer from memory is left to a thread that may wait on the mount it
// asks, and such a thread asks no other mount: a walk into a FUSE mount that has stopped answering
// stops at the mount's root on the caller's thread, having asked its server nothing; with
// RESOLVE_CACHED refused, the steps on the disks the path starts on are taken apart, first, and
// ask the silent server nothing either. The mount's own step waits, until the server answers.
TEST(MountTable, AStepThatAsksASilentMountIsLeftToAThreadOfThatMount) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errno_text(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno_text(errno);
  zelk::test::TempDir dir;
  zelk::test::SilentMount mount(fs::canonical(dir.path()) / "mnt", {{"pkg/ZELK", "[info]\n"}});
  ASSERT_EQ(mount.error(), "");
  const std::string on_mount = mount_key(mount.point());
  const std::string on_root = mount_key("/");
  for (const auto caches : {MountTable::Caches::Kernel, MountTable::Caches::Refused}) {
    SCOPED_TRACE(caches == MountTable::Caches::Kernel ? "the kernel's caches"
                                                      : "no RESOLVE_CACHED");
    MountTable table("/proc/self/mountinfo", caches);
    mount.stop_answering();
    const std::size_t before = mount.unanswered();
    auto walk = table.walk(mount.point() / "pkg");
    std::vector<std::string> asked = {walk.key()};
    while (!walk.done() && walk.key() != on_mount && asked.size() < 10) {
      table.step_waiting(walk);
      asked.push_back(walk.key());
    }
    EXPECT_FALSE(walk.done());
    EXPECT_EQ(asked.back(), on_mount);
    if (caches == MountTable::Caches::Refused) EXPECT_EQ(asked.front(), on_root);
    EXPECT_EQ(mount.unanswered(), before) << "a step asked the silent server before its turn";

    std::thread stepping([&] { table.step_waiting(walk); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (mount.unanswered() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    const bool asked_server = mount.unanswered() > before;
    mount.answer_again();
    stepping.join();
    EXPECT_TRUE(asked_server) << "the mount's own step did not ask its server";
    EXPECT_TRUE(walk.done());
    EXPECT_EQ(walk.key(), on_mount);
  }
  mount.release();
}

}  // namespace
}  // namespace common::posix
