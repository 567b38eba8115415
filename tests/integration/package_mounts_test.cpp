// zelkd with two packages on one local disk, one of whose paths later reaches a mount through a
// symbolic link (its index moved to another disk, a link left in its place), and that mount's
// server then stops answering (a FUSE file system the test serves itself). Reads of packages are
// grouped by the mount a path really leads to, so the package that stayed on the local disk is
// listed and started as if nothing had happened; only the moved one waits. The test process works
// in a private mount namespace, which the daemon inherits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_beside_mount.hpp"
#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/support/silent_mount.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bound on a call that must not wait on the silent mount: such a wait never returns before the
// test lets the mount go, so the bound need only be past what a call held up at the daemon's read
// deadline (5 s) takes on a loaded machine.
constexpr std::chrono::seconds kNeverMet = 3min;

std::string zelk_file(const std::string& name) {
  return "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n";
}

class PackageMountsTest : public zelk::test::DaemonBesideAMountTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mount_.error(), "");
    DaemonBesideAMountTest::SetUp();
  }

  void release_mounts() override { mount_.release(); }

  const zelk::test::TempDir scratch_{"zelk-package-mounts-it"};
  zelk::test::SilentMount mount_{
      scratch_ / "mnt", {{"index/moved/ZELK", zelk_file("moved")}, {"index/moved/prog.o", "x"}}};
};

TEST_F(PackageMountsTest, APathThatReachesASilentMountThroughALinkHoldsUpNoOtherPackage) {
  const fs::path index = fs::canonical(scratch_.path()) / "index";
  scratch_.write("index/moved/ZELK", zelk_file("moved"));
  scratch_.write("index/moved/prog.o", "x");
  scratch_.write("stays/ZELK", zelk_file("stays"));
  scratch_.write("stays/prog.o", "x");
  for (const auto& package : {index / "moved", fs::canonical(scratch_ / "stays")}) {
    const auto added = zelk({"add", package.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
  }
  // The index moves to the mount, a link left at its old path on the local disk.
  fs::remove_all(index);
  fs::create_directory_symlink(mount_.point() / "index", index);
  mount_.stop_answering();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto listed = bounded({"list"}, kNeverMet);
    ASSERT_TRUE(listed) << "a list waited on the silent mount\n" << daemon_.log();
    EXPECT_EQ(listed->status, 0) << listed->err;
    EXPECT_NE(listed->out.find("stays"), std::string::npos) << listed->out;
    std::size_t broken = 0;
    for (auto at = listed->out.find("(BROKEN)"); at != std::string::npos;
         at = listed->out.find("(BROKEN)", at + 1))
      ++broken;
    EXPECT_LE(broken, 2u) << "only the moved package, in its name and object columns\n"
                          << listed->out;
    // Its start is never refused for the other package's mount (the object here is no BPF
    // program, so it fails to load: that is another answer).
    const auto started = bounded({"start", "stays"}, kNeverMet);
    ASSERT_TRUE(started) << "a start waited on the silent mount\n" << daemon_.log();
    EXPECT_EQ((started->out + started->err).find("Package Unanswered"), std::string::npos)
        << started->out << started->err;
    EXPECT_EQ((started->out + started->err).find("did not answer"), std::string::npos)
        << started->out << started->err;
  }
  EXPECT_GE(mount_.unanswered(), 1u) << "the moved package was looked at";
}

// Many packages on a slow mount (every request answered, 20 ms each, one at a time): 32 lists at
// once from a user who is not root, three rounds, then a quiet list by root. A list cannot read
// every package within the deadline, and the lists share their reads: a package whose read never
// began (queued behind the others) is listed as it was, never as a failed re-read.
TEST_F(PackageMountsTest, ManyListsAtOnceOnASlowMountMarkNothingBroken) {
  constexpr int kPackages = 40;
  constexpr int kLists = 32;
  std::vector<zelk::test::SilentMount::File> files;
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = "slow" + std::to_string(i);
    files.push_back({name + "/ZELK", zelk_file(name)});
    files.push_back({name + "/prog.o", "x"});
  }
  zelk::test::SilentMount slow(scratch_ / "slow", files);
  ASSERT_EQ(slow.error(), "");
  for (int i = 0; i < kPackages; ++i) {
    const auto added =
        zelk({"add", fs::canonical(slow.point() / ("slow" + std::to_string(i))).string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
  }
  // A user who is not root reaches the user socket through the daemon's private directory.
  fs::permissions(daemon_.dir().path(), fs::perms(0755));
  slow.answer_slowly(20ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<zelk::test::Run>> lists;
    for (int i = 0; i < kLists; ++i) {
      lists.push_back(std::async(std::launch::async, [this] {
        return zelk::test::run_program("/usr/bin/curl",
                                       {"-sS", "--max-time", "180", "--unix-socket",
                                        daemon_.user_socket().string(), "http://localhost/blobs"},
                                       "/", 65534);
      }));
    }
    for (auto& list : lists) {
      const auto run = list.get();
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.find("(BROKEN)"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("slow39"), std::string::npos) << run.out;
    }
  }
  const auto quiet = zelk({"list"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find("(BROKEN)"), std::string::npos) << quiet.out;
  slow.answer_slowly(0ms);
  slow.release();
}

}  // namespace
