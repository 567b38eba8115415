/*
 * Checks PidFile against real files and real locks, and write_fully against a kernel limit. The
 * fixture runs each coroutine to its end on a small runtime, captures the log so that messages can
 * be compared, and keeps its files in a temporary directory. A second daemon is played by a second
 * acquire in the same process, which works because the lock belongs to the open file.
 */
#include "daemon/init/pid_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::init {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string too.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class PidFileTest : public testing::Test {
 protected:
  std::optional<PidFile> acquire(const fs::path& path, pid_t pid) {
    return runtime_.block_on(PidFile::acquire(path.string(), pid));
  }
  void remove(PidFile& file) { runtime_.block_on(file.remove()); }

  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::log::CaptureSink log_;
  zelk::test::TempDir dir_{"zelk-pid"};
};

TEST_F(PidFileTest, WritesBareDigitsCreatesParentsAndHoldsTheLock) {
  const fs::path path = dir_ / "a/b/zelkd.pid";
  auto held = acquire(path, 4242);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(content(path), "4242");
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 0022 is the write bit of group and of others.
  EXPECT_EQ(info.st_mode & 0022, 0u) << "group and others never get write access";

  // flock locks belong to the open file: a second open sees the lock even in this process.
  const int other = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  // Destroys the PidFile without remove, so the file stays and `other` still refers to the same
  // one.
  held.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "closing releases the lock";
  ::close(other);
}

TEST_F(PidFileTest, SecondOwnerFailsAndLeavesTheFileAlone) {
  const fs::path path = dir_ / "zelkd.pid";
  auto first = acquire(path, 100);
  ASSERT_TRUE(first.has_value());
  auto second = acquire(path, 200);
  EXPECT_FALSE(second.has_value());
  // The loser must not have emptied or rewritten the file on its way to the lock.
  EXPECT_EQ(content(path), "100");
  EXPECT_TRUE(log_.contains("Exiting. Lock on PID file: " + path.string() +
                            " is currently being held by another process."));
}

TEST_F(PidFileTest, StaleLongerContentIsReplacedWhole) {
  // Longer than the new id, so any leftover bytes would show.
  const fs::path path = dir_.write("zelkd.pid", "9999999\n");
  auto held = acquire(path, 17);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(content(path), "17");
}

TEST_F(PidFileTest, SymbolicLinkIsNotFollowed) {
  const fs::path target = dir_.write("target", "keep");
  const fs::path link = dir_ / "zelkd.pid";
  fs::create_symlink(target, link);
  // The open itself fails on the link, before anything could be emptied or written.
  EXPECT_FALSE(acquire(link, 5).has_value());
  EXPECT_EQ(content(target), "keep");
  EXPECT_TRUE(log_.contains("Unable to open PID file: " + link.string()));
}

TEST_F(PidFileTest, UncreatableDirectoryIsReported) {
  // A regular file in place of a directory stops even root, whom missing permissions would not.
  const fs::path blocker = dir_.write("file", "");
  EXPECT_FALSE(acquire(blocker / "sub/zelkd.pid", 5).has_value());
  EXPECT_TRUE(log_.contains("Unable to create PID file directory: " + (blocker / "sub").string()));
}

TEST_F(PidFileTest, RemoveDeletesAndAFailedRemoveOnlyWarns) {
  const fs::path path = dir_ / "zelkd.pid";
  auto held = acquire(path, 1);
  ASSERT_TRUE(held.has_value());
  remove(*held);
  EXPECT_FALSE(fs::exists(path));
  // The name is already gone, so unlink fails; the call must still return normally.
  remove(*held);
  EXPECT_TRUE(log_.contains("Failed to remove PID file: " + path.string() + ". Received error: "));
}

// A file-size limit makes the kernel accept part of the data and then refuse the rest: the
// partial write must not pass for success.
TEST(WriteFully, ShortWriteThenRefusalIsAnError) {
  zelk::test::TempDir dir("zelk-pid");
  const fs::path path = dir / "limited";
  // The limit applies to a whole process, so a child takes it and the test runner stays unlimited.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    const rlimit limit{.rlim_cur = 4, .rlim_max = 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    // The first write takes 1234, the second starts at offset 4 and is refused. _exit skips
    // destructors, so the child does not delete the directory the parent reads next.
    _exit(fd >= 0 && write_fully(fd, "123456789") == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(content(path), "1234");
}

}  // namespace
}  // namespace zelkd::init
