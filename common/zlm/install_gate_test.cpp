// Turns for installs: one install of a package at a time and a few in all, lock files that only
// their user can open, and waits that hold no thread.

#include "common/zlm/install_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Turn = std::shared_ptr<InstallTurn>;
using Entering = common::sync::JoinHandle<std::expected<Turn, ZlmError>>;

mode_t gate_mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class InstallGateTest : public ::testing::Test {
 protected:
  fs::path target(const std::string& package, const std::string& version = "1.0.0") const {
    return index_ / "v0/@acme" / package / version;
  }
  // Waits for the turn in a task of its own.
  Entering spawn_enter(const InstallGate& gate, fs::path target) {
    return common::sync::spawn(rt_.executor(), gate.enter(index_, std::move(target)));
  }
  Turn take(Entering entering) {
    auto joined = rt_.block_on(entering.join());
    EXPECT_TRUE(joined.has_value());
    if (!joined) return nullptr;
    EXPECT_TRUE(joined->has_value()) << joined->error().display();
    return joined->value_or(nullptr);
  }
  // Gives a wait that should go on the time to end wrongly.
  void settle() { rt_.block_on(common::sync::sleep(100ms)); }
  // Waits (up to 30 s) for one of `waits` not yet `taken` to end.
  std::optional<std::size_t> next_ended(const std::vector<Entering>& waits,
                                        const std::vector<bool>& taken) {
    for (int i = 0; i < 3000; ++i) {
      for (std::size_t w = 0; w < waits.size(); ++w)
        if (!taken[w] && waits[w].is_finished()) return w;
      rt_.block_on(common::sync::sleep(10ms));
    }
    return std::nullopt;
  }

  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zelk::test::TempDir tmp_;
  const fs::path index_ = tmp_ / "index";
};

// Another version of a package waits for the install before it; another package does not, until
// the installs in progress fill their places, which go in the order they were asked for.
TEST_F(InstallGateTest, OneInstallOfAPackageAtATimeAndAFewInAll) {
  const InstallGate gate(InstallGateOptions{.max_in_progress = 2, .lock_retry = 10ms});
  Turn probe = take(spawn_enter(gate, target("probe", "1.0.0")));
  ASSERT_NE(probe, nullptr);
  auto same_package = spawn_enter(gate, target("probe", "2.0.0"));
  Turn other = take(spawn_enter(gate, target("other")));
  ASSERT_NE(other, nullptr);
  auto third = spawn_enter(gate, target("third"));
  settle();
  EXPECT_FALSE(same_package.is_finished());
  EXPECT_FALSE(third.is_finished());

  // The place goes to the package that asked for one first; the other version now has its
  // package's turn and waits for a place.
  probe.reset();
  Turn third_turn = take(std::move(third));
  EXPECT_NE(third_turn, nullptr);
  settle();
  EXPECT_FALSE(same_package.is_finished());
  other.reset();
  EXPECT_NE(take(std::move(same_package)), nullptr);
}

// The descriptors this process holds open in the lock directory.
std::size_t lock_descriptors(const fs::path& index) {
  const std::string dir = (index / ".zelk-locks").string();
  std::size_t held = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir)) ++held;
  }
  return held;
}

// Installs queued for a place among those in progress hold no descriptor while they wait (a
// daemon with hundreds queued would hold hundreds outside every budget); each takes its lock file
// once it has its place, and they go in the order they asked.
TEST_F(InstallGateTest, InstallsWaitingForAPlaceHoldNoDescriptor) {
  const InstallGate gate(InstallGateOptions{.max_in_progress = 1, .lock_retry = 10ms});
  Turn first = take(spawn_enter(gate, target("first")));
  ASSERT_NE(first, nullptr);
  const std::size_t held = lock_descriptors(index_);
  EXPECT_GT(held, 0u);
  std::vector<Entering> queued;
  for (const char* package : {"second", "third", "fourth"})
    queued.push_back(spawn_enter(gate, target(package)));
  settle();
  // Time for a wrong wait to take its descriptors: a second, or until it has.
  for (int i = 0; i < 100 && lock_descriptors(index_) == held; ++i) {
    rt_.block_on(common::sync::sleep(10ms));
  }
  EXPECT_EQ(lock_descriptors(index_), held);
  for (const auto& q : queued) EXPECT_FALSE(q.is_finished());
  first.reset();
  // The waits reached the gate in whatever order their tasks ran: each is taken as it gets its
  // turn, and let go before the next can get one.
  std::vector<bool> taken(queued.size(), false);
  for (std::size_t n = 0; n < queued.size(); ++n) {
    const auto next = next_ended(queued, taken);
    ASSERT_TRUE(next.has_value());
    taken[*next] = true;
    Turn turn = take(std::move(queued[*next]));
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(lock_descriptors(index_), held);
  }
}

// A package's lock held by another process: the installs here wait for it on no thread, so the
// blocking pool (two threads) keeps serving, with five installs waiting: three of one gate and two
// of gates of their own, as a client's is. Once it is let go, they get their turns one at a time.
TEST_F(InstallGateTest, ALockHeldElsewhereIsWaitedForOnNoThread) {
  const InstallGateOptions fast{.lock_retry = 5ms};
  const InstallGate shared(fast);
  const InstallGate own_one(fast);
  const InstallGate own_two(fast);
  // A first turn makes the lock directory.
  ASSERT_NE(take(spawn_enter(shared, target("probe"))), nullptr);
  const fs::path lock = InstallGate::lock_file(index_, target("probe"));
  common::posix::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  std::vector<Entering> waits;
  for (const char* version : {"1", "2", "3"})
    waits.push_back(spawn_enter(shared, target("probe", version)));
  waits.push_back(spawn_enter(own_one, target("probe", "4")));
  waits.push_back(spawn_enter(own_two, target("probe", "5")));
  settle();
  for (const auto& w : waits) EXPECT_FALSE(w.is_finished());
  for (int i = 0; i < 4; ++i) {
    auto ran = rt_.block_on(common::sync::timeout(30s, common::sync::blocking([i] { return i; })));
    ASSERT_TRUE(ran.has_value()) << "the blocking pool is taken";
    EXPECT_EQ(*ran, i);
  }

  held = common::posix::UniqueFd();
  std::vector<bool> taken(waits.size(), false);
  for (std::size_t n = 0; n < waits.size(); ++n) {
    const auto next = next_ended(waits, taken);
    ASSERT_TRUE(next.has_value());
    taken[*next] = true;
    Turn turn = take(std::move(waits[*next]));
    ASSERT_NE(turn, nullptr);
    settle();
    for (std::size_t w = 0; w < waits.size(); ++w)
      EXPECT_TRUE(taken[w] || !waits[w].is_finished()) << "two turns of one package at once";
  }
  EXPECT_FALSE(fs::exists(lock));
}

// The lock directory is the installing user's own (0700, a wider mode narrowed), a lock file is
// 0600 and is there only while it is held; a lock directory that is a link, or another user's, is
// refused.
TEST_F(InstallGateTest, LocksLiveInADirectoryOnlyTheirUserCanOpen) {
  const InstallGate gate;
  const fs::path dir = index_ / ".zelk-locks";
  const fs::path lock = InstallGate::lock_file(index_, target("probe"));
  EXPECT_EQ(lock.parent_path(), dir);
  EXPECT_EQ(InstallGate::lock_file(index_, target("probe", "9.9.9")), lock);
  EXPECT_NE(InstallGate::lock_file(index_, target("other")), lock);
  {
    Turn turn = take(spawn_enter(gate, target("probe")));
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(gate_mode_of(dir), 0700u);
    EXPECT_EQ(gate_mode_of(lock), 0600u);
  }
  EXPECT_TRUE(fs::is_empty(dir));

  ::chmod(dir.c_str(), 0755);
  EXPECT_NE(take(spawn_enter(gate, target("probe"))), nullptr);
  EXPECT_EQ(gate_mode_of(dir), 0700u);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = rt_.block_on(gate.enter(index_, target("probe")));
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().os_code(), std::errc::permission_denied);
  }

  fs::remove_all(dir);
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", dir);
  auto linked = rt_.block_on(gate.enter(index_, target("probe")));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), ZlmErrorKind::IoAt);
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

}  // namespace
}  // namespace common::zlm
