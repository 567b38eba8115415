// zelkd under a service's ordinary limits (an 8 MiB stack, 1,024 open files) and a package holding
// a directory tree 100,000 levels deep: its cascade removal takes the whole tree, answering at once
// or saying what is left; and a daemon killed in the middle of that walk finishes it at its next
// start without crashing. The package trees are made and, should a test fail, removed by
// descriptors, never by a recursive walk of the test's own.
#include "common/posix/removal_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/posix/posix.hpp"
#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::posix::UniqueFd;
using namespace std::chrono_literals;

constexpr int kLevels = 100'000;

class DeepPackageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    daemon_.limit_open_files(1024);
    daemon_.launch_through({"/usr/bin/prlimit", "--stack=8388608:8388608"});
    start();
  }

  void TearDown() override {
    if (daemon_.running()) {
      daemon_.signal(SIGTERM);
      EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    }
    // What a failed removal left, by descriptors.
    UniqueFd dir(::open(packages_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)common::posix::empty_tree(dir.get());
  }

  void start() {
    daemon_.start();
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    for (int i = 0; i < 600 && zelk({"status"}).status != 0; ++i) ::usleep(100'000);
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    return daemon_.client(ZELK_BINARY, std::move(args));
  }

  // A package `name` whose directory holds a tree kLevels deep, added with its cascade.
  fs::path deep_package(const std::string& name) {
    const fs::path pkg = packages_ / name;
    fs::create_directories(pkg);
    packages_.write(name + "/prog.o", "object");
    packages_.write(name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    UniqueFd at(::open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels && at; ++i) {
      if (::mkdirat(at.get(), "d", 0700) != 0) return {};
      at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!at) return {};
    const auto added = zelk({"add", "--cascade-delete", pkg.string()});
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    return pkg;
  }

  // Waits up to `limit` for `done`.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      ::usleep(100'000);
    }
    return true;
  }

  zelk::test::DaemonProcess daemon_{ZELKD_BINARY};
  const zelk::test::TempDir packages_{"zelk-deep-packages"};
};

TEST_F(DeepPackageTest, ATreeOfAnyDepthIsRemovedAndAStartThatFinishesItsRemovalStaysUp) {
  const fs::path deep = deep_package("deep");
  ASSERT_FALSE(deep.empty());
  // Through the API, not the client, whose own bound on an answer is 120 s: the removal waits for
  // a walk that keeps getting answers, and the walk of this tree takes as long as the machine's
  // load makes it.
  const std::string removed = zelk::test::unix_exchange(
      daemon_.socket(),
      "DELETE /blobs/deep HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true, 10min);
  ASSERT_FALSE(removed.empty()) << "no answer to the removal\n" << daemon_.log();
  // At once, or (a walk longer than the package deadline) saying the removal goes on.
  if (!removed.starts_with("HTTP/1.1 200")) {
    EXPECT_NE(removed.find(deep.string()), std::string::npos) << removed;
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(deep); }, 120s)) << daemon_.log();
  EXPECT_TRUE(daemon_.running()) << daemon_.log();

  // Killed in the middle of the walk: the next start finishes the removal from its marker.
  const fs::path cut = deep_package("cut");
  ASSERT_FALSE(cut.empty());
  auto pending = std::async(std::launch::async, [&] { return zelk({"remove", "cut"}); });
  ASSERT_TRUE(eventually([&] { return !fs::exists(cut / "ZELK"); }, 60s)) << daemon_.log();
  daemon_.signal(SIGKILL);
  (void)daemon_.wait_exit();
  (void)pending.get();
  ASSERT_TRUE(fs::exists(cut)) << "the walk ended before the daemon was killed";
  start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(cut); }, 120s)) << daemon_.log();
  EXPECT_TRUE(daemon_.running()) << daemon_.log();
  const auto listed = zelk({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("cut"), std::string::npos) << listed.out;
}

}  // namespace
