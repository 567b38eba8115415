// zelkd with packages on a mount that answers every request, each a while after it took it, one
// at a time (a FUSE file system the test serves itself, as a network file system on a busy link
// does), and a package read deadline of two seconds: a mount that keeps answering is slow, not
// silent, and every answer says what was done. A cascade whose walk lasts several deadlines
// answers that its BLOB and files are gone; a second removal of it beside that walk waits for it
// and answers the same; a removal of another BLOB on the mount beside it is carried out; two
// removals of a BLOB whose directory is not the one it was added with both say its files are
// kept, and where. Each verdict is the answer and the files, never the time taken. The test
// process works in a private mount namespace, which the daemon inherits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_beside_mount.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/support/silent_mount.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far past what any call here takes on the slow mount, far short of for ever.
constexpr auto kSlowBound = 120s;
constexpr int kLongFiles = 150;

std::string zelk_file(const std::string& name) {
  return "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n";
}

std::vector<zelk::test::SilentMount::File> package_files(const std::string& name, int data = 0) {
  std::vector<zelk::test::SilentMount::File> out = {{name + "/ZELK", zelk_file(name)},
                                                    {name + "/prog.o", "object"}};
  for (int i = 0; i < data; ++i) out.push_back({name + "/data/" + std::to_string(i), "x"});
  return out;
}

class SlowMountTest : public zelk::test::DaemonBesideAMountTest {
 protected:
  void SetUp() override {
    // The daemon of the fixture, started again with a short package read deadline.
    zelk::test::DaemonBesideAMountTest::SetUp();
    if (HasFatalFailure()) return;
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    daemon_.start({"--package-read-deadline-ms", "2000"});
    for (int i = 0; i < 600 && zelk({"status"}).status != 0; ++i) ::usleep(100'000);
    ASSERT_EQ(mount_.error(), "");
  }

  void release_mounts() override { mount_.release(); }

  // Puts `name` on the mount (answering at once meanwhile) and adds it with its cascade.
  void add(const std::string& name, int data = 0) {
    mount_.put(package_files(name, data));
    const auto added =
        zelk({"add", "--cascade-delete", fs::canonical(mount_.point() / name).string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << daemon_.log();
  }

  static std::string said(const std::optional<zelk::test::Run>& run) {
    return run ? run->out + run->err : std::string("(no answer)");
  }

  bool listed(const std::string& name) {
    const auto list = zelk({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    return list.out.find(name) != std::string::npos;
  }

  const zelk::test::TempDir scratch_{"zelk-slow-mount-it"};
  zelk::test::SilentMount mount_{scratch_ / "mnt", {}};
};

// A cascade of "long" on the slow mount, alone or with a use beside its walk once the walk has
// begun deleting: each answers that what it removes is gone, and it is.
TEST_F(SlowMountTest, RemovalsOnAMountThatKeepsAnsweringAnswerWhatWasDone) {
  struct Case {
    const char* name;
    // The BLOB removed beside the long walk, if any: "long" again, or another on the mount.
    std::optional<std::string> beside;
  };
  const std::vector<Case> cases = {{"the cascade alone", std::nullopt},
                                   {"a second removal of it beside its walk", "long"},
                                   {"a removal of another BLOB on the mount beside it", "short"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(add("long", kLongFiles));
    if (c.beside && *c.beside != "long") ASSERT_NO_FATAL_FAILURE(add(*c.beside));
    const std::size_t removals_before = mount_.removals();
    // Each request answered 20 ms after it was taken: the walk's three hundred and more last
    // some three deadlines.
    mount_.answer_slowly(20ms);
    auto first = zelk_async({"remove", "long"});
    std::optional<std::future<zelk::test::Run>> beside;
    if (c.beside) {
      for (int i = 0; i < 1200 && mount_.removals() == removals_before &&
                      first.wait_for(0s) != std::future_status::ready;
           ++i)
        ::usleep(50'000);
      ASSERT_GT(mount_.removals(), removals_before) << "the walk never began\n" << daemon_.log();
      beside = zelk_async({"remove", *c.beside});
    }
    const auto removed = within_bound(first, kSlowBound);
    const auto beside_removed =
        beside ? within_bound(*beside, kSlowBound) : std::optional<zelk::test::Run>();
    mount_.answer_slowly(0ms);
    ASSERT_TRUE(removed) << daemon_.log();
    EXPECT_EQ(removed->status, 0) << said(removed);
    EXPECT_EQ(said(removed).find("Unanswered"), std::string::npos) << said(removed);
    EXPECT_FALSE(mount_.holds("long"));
    EXPECT_FALSE(listed("long"));
    if (c.beside) {
      ASSERT_TRUE(beside_removed) << daemon_.log();
      EXPECT_EQ(beside_removed->status, 0) << said(beside_removed);
      EXPECT_FALSE(mount_.holds(*c.beside));
      EXPECT_FALSE(listed(*c.beside));
    }
    if (HasFailure()) return;
  }
}

// Two removals 200 ms apart of a cascade BLOB whose directory was replaced by another with the
// same files (not the one it was added with), the mount answering each request in 50 ms: each
// says its files are kept, and where, and they are. On the old road the one that met the other's
// finish exited 0 and said nothing.
TEST_F(SlowMountTest, TwoRemovalsOfABlobWhoseFilesAreKeptBothSaySo) {
  ASSERT_NO_FATAL_FAILURE(add("copied"));
  const fs::path package = fs::canonical(mount_.point() / "copied");
  fs::remove_all(package);
  mount_.put(package_files("copied"));
  mount_.answer_slowly(50ms);
  auto first = zelk_async({"remove", "copied"});
  ::usleep(200'000);
  auto second = zelk_async({"remove", "copied"});
  const std::vector<std::optional<zelk::test::Run>> answers = {within_bound(first, kSlowBound),
                                                               within_bound(second, kSlowBound)};
  mount_.answer_slowly(0ms);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << daemon_.log();
    EXPECT_EQ(answer->status, 1) << said(answer);
    EXPECT_NE(said(answer).find("Package Kept"), std::string::npos) << said(answer);
    EXPECT_NE(said(answer).find(package.string()), std::string::npos) << said(answer);
  }
  EXPECT_TRUE(mount_.holds("copied/ZELK"));
  EXPECT_TRUE(mount_.holds("copied/prog.o"));
  EXPECT_FALSE(listed("copied"));
}

}  // namespace
