// The private-mount helper refuses a mount that would hide the checkout, the build or the running
// test binary from the test (a checkout under /tmp once lost its stand-ins to a tmpfs over /tmp),
// and mounts where nothing of them is. Run in a private mount namespace, so a mount the helper
// wrongly made stays within this process.
#include "tests/integration/support/private_mounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

dev_t device_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

long fs_type_of(const fs::path& p) {
  struct statfs st{};
  return ::statfs(p.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : 0;
}

class PrivateMountsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { namespace_error_ = zelk::test::enter_private_mount_namespace(); }
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounts need root";
    ASSERT_EQ(namespace_error_, "");
  }
  static inline std::string namespace_error_;
};

TEST_F(PrivateMountsTest, AMountOverTheCheckoutTheBuildOrTheTestBinaryIsRefused) {
  const fs::path binary = fs::canonical("/proc/self/exe");
  const fs::path build = fs::canonical(ZELK_BUILD_DIR);
  const fs::path source = fs::canonical(ZELK_SOURCE_DIR);
  const zelk::test::TempDir links("zelk-mount-guard");
  fs::create_directory_symlink(binary.parent_path(), links / "to-the-binary");
  const auto tmpfs = [](const fs::path& p) { return zelk::test::mount_tmpfs(p, "mode=0755"); };
  struct Case {
    const char* name;
    fs::path where;
    std::function<std::string(const fs::path&)> mount;
    fs::path hidden;
  };
  const Case cases[] = {
      {"tmpfs over the directory of the test binary", binary.parent_path(), tmpfs, binary},
      {"bpffs over the build tree", build, zelk::test::mount_bpffs, build},
      {"tmpfs over the directory holding the checkout", source.parent_path(), tmpfs, source},
      {"tmpfs through a link to the directory of the test binary", links / "to-the-binary", tmpfs,
       binary},
      {"tmpfs over the root", "/", tmpfs, source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const dev_t before = device_of(c.where);
    const std::string refused = c.mount(c.where);
    EXPECT_NE(refused.find("refusing to mount over " + c.where.string()), std::string::npos)
        << refused;
    EXPECT_NE(refused.find(c.hidden.string()), std::string::npos) << refused;
    EXPECT_EQ(device_of(c.where), before) << "something was mounted there";
    EXPECT_TRUE(fs::exists(binary));
  }
}

TEST_F(PrivateMountsTest, ATmpfsGoesOnADirectoryOfTheTestsOwnAndWithIt) {
  fs::path where;
  {
    zelk::test::PrivateTmpfs scratch("zelk-mount-own");
    where = scratch.path();
    ASSERT_EQ(scratch.mount(), "");
    EXPECT_EQ(fs_type_of(where), TMPFS_MAGIC);
    std::ofstream(scratch / "file") << "x";
    // A second call mounts nothing over the first tmpfs.
    EXPECT_EQ(scratch.mount(), "");
    EXPECT_TRUE(fs::exists(scratch / "file"));
  }
  EXPECT_FALSE(fs::exists(where)) << "unmounted and removed";
}

// A temporary directory goes whole, whatever a test that stopped half-way left in it: a file system
// mounted below it (a bpffs, a disk image's) and a file made immutable.
TEST_F(PrivateMountsTest, ATemporaryDirectoryGoesWithWhatIsMountedAndImmutableInIt) {
  fs::path where;
  {
    const zelk::test::TempDir dir("zelk-temp-own");
    where = dir.path();
    fs::create_directories(dir / "bpffs");
    ASSERT_EQ(zelk::test::mount_bpffs(dir / "bpffs"), "");
    fs::create_directories(dir / "disk" / "inner");
    ASSERT_EQ(::mount("zelk-temp-own", (dir / "disk" / "inner").c_str(), "tmpfs", 0, "size=1m"), 0)
        << std::strerror(errno);
    dir.write("disk/inner/file", "x");
    const fs::path kept = dir.write("immutable", "x");
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    const int set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    if (set != 0) GTEST_SKIP() << "the temporary directory's file system keeps no immutable flag";
  }
  EXPECT_FALSE(fs::exists(where));
}

}  // namespace
