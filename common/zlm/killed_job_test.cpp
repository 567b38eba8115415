// A package step whose caller is killed (logout, DeleteHost, a new identity, shutdown) ends its
// frame at once while its blocking job runs on. These tests hold the one pool thread, start a step,
// kill its caller while the job waits in the queue, open other files (which take the lowest free
// descriptor numbers, those the killed frame let go) and then let the job run: it must touch
// neither freed memory (AddressSanitizer) nor the files opened after the kill.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/zlm/package.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using zelk::test::TarBuilder;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds the runtime's only blocking thread until released.
class PoolHold {
 public:
  explicit PoolHold(common::sync::Runtime& rt) : gate_(std::make_shared<Gate>()) {
    task_ = common::sync::spawn(rt.executor(), [gate = gate_]() -> awaitable<void> {
      co_await common::sync::blocking([gate] {
        std::unique_lock lock(gate->mutex);
        gate->running = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
      });
    });
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->running; });
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;
  ~PoolHold() { release(); }

  void release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_;
  common::sync::JoinHandle<void> task_;
};

class KilledJobTest : public ::testing::Test {
 protected:
  KilledJobTest() {
    roots_.stage_dir = tmp_ / "stage";
    roots_.unpack_dir = tmp_ / "stage/pkgs";
    roots_.index_dir = tmp_ / "index";
    roots_.owner = ::geteuid();
  }

  ZlmObject object_with(std::string_view bytes) {
    auto object = rt_.block_on(try_new_object(roots_.stage()));
    EXPECT_TRUE(object.has_value());
    EXPECT_TRUE(rt_.block_on(object->write_bytes(bytes)).has_value());
    return std::move(*object);
  }

  // Runs `step` in a task of its own with the pool held, kills the task once the step's job is
  // queued, opens `count` files holding `content` and only then lets the pool go on. Answers the
  // paths of those files once every queued job has ended.
  template <typename Step>
  std::vector<fs::path> kill_while_queued(Step step, int count, const std::string& content) {
    std::vector<fs::path> opened;
    std::vector<common::posix::UniqueFd> fds;
    {
      PoolHold hold(rt_);
      auto submitting = std::make_shared<std::atomic<bool>>(false);
      auto task = common::sync::spawn(rt_.executor(), std::move(step), submitting);
      while (!submitting->load()) std::this_thread::sleep_for(1ms);
      // The abort is delivered on the task's strand, so after the step's job has been queued.
      task.abort();
      auto joined = rt_.block_on(task.join());
      EXPECT_FALSE(joined.has_value());
      for (int i = 0; i < count; ++i) {
        opened.push_back(tmp_ / ("next-" + std::to_string(i)));
        fds.emplace_back(
            ::open(opened.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fds.back());
        EXPECT_TRUE(common::posix::write_all(fds.back().get(), content).has_value());
      }
    }
    // One pool thread runs jobs in order: this one ends after the killed step's.
    rt_.block_on(common::sync::blocking([] {}));
    return opened;
  }

  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  zelk::test::TempDir tmp_;
  PackageRoots roots_;
};

TEST_F(KilledJobTest, AWriteOutlivingItsCallerWritesOnlyItsOwnFileFromItsOwnChunk) {
  ZlmObject object = object_with("");
  const fs::path own = object.path();
  auto opened = kill_while_queued(
      [object = std::move(object)](
          std::shared_ptr<std::atomic<bool>> submitting) mutable -> awaitable<void> {
        ZlmObject target = std::move(object);
        std::string chunk(1 << 16, 'x');
        submitting->store(true);
        (void)co_await target.write_bytes(std::string_view(chunk));
      },
      2, "next file");
  for (const auto& p : opened) EXPECT_EQ(file_text(p), "next file") << p;
  EXPECT_EQ(file_text(own), std::string(1 << 16, 'x'));
}

TEST_F(KilledJobTest, ASyncOutlivingItsCallerKeepsItsDescriptor) {
  ZlmObject object = object_with("synced");
  auto opened = kill_while_queued(
      [object = std::move(object)](
          std::shared_ptr<std::atomic<bool>> submitting) mutable -> awaitable<void> {
        ZlmObject target = std::move(object);
        submitting->store(true);
        (void)co_await target.sync();
      },
      2, "next file");
  for (const auto& p : opened) EXPECT_EQ(file_text(p), "next file") << p;
}

TEST_F(KilledJobTest, AnUnpackOutlivingItsCallerExtractsOnlyItsOwnArchive) {
  ZlmObject archive = object_with(TarBuilder().dir("pkg").file("pkg/ZELK", "own").finish());
  const std::string intruder = TarBuilder().dir("intruder").file("intruder/x", "x").finish();
  auto opened = kill_while_queued(
      [archive = std::move(archive),
       roots = roots_](std::shared_ptr<std::atomic<bool>> submitting) mutable -> awaitable<void> {
        ZlmObject own = std::move(archive);
        submitting->store(true);
        (void)co_await unpack(own, roots, {});
      },
      2, intruder);
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& e : fs::recursive_directory_iterator(roots_.unpack_dir))
    EXPECT_NE(e.path().filename(), "intruder") << e.path();
}

// The caller is killed while the decoding job runs. Its first progress report waits (a bounded
// while) until the files are open: reported from the job itself, it would hold the job there.
TEST_F(KilledJobTest, ADecompressionOutlivingItsCallerReadsAndWritesOnlyItsOwnObjects) {
  ZlmObject source =
      object_with(zelk::test::zstd_compress(std::string(std::size_t{64} << 20, '\0'), 1));
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool opened = false;
  };
  auto gate = std::make_shared<Gate>();
  auto task = common::sync::spawn(
      rt_.executor(),
      [source = std::move(source), roots = roots_, gate]() mutable -> awaitable<void> {
        ZlmObject from = std::move(source);
        std::uint64_t heard = 0;
        UnpackLimits limits{.max_ratio = UINT64_MAX, .ceiling = std::uint64_t{1} << 30};
        (void)co_await decompress(from, roots, limits, [&heard, gate](std::uint64_t n) {
          heard = n;
          std::unique_lock lock(gate->mutex);
          if (gate->started) return;
          gate->started = true;
          gate->changed.notify_all();
          gate->changed.wait_for(lock, 300ms, [&] { return gate->opened; });
        });
      });
  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->started; });
  }
  task.abort();
  EXPECT_FALSE(rt_.block_on(task.join()).has_value());
  std::vector<common::posix::UniqueFd> fds;
  std::vector<fs::path> opened;
  for (int i = 0; i < 4; ++i) {
    opened.push_back(tmp_ / ("next-" + std::to_string(i)));
    fds.emplace_back(::open(opened.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fds.back());
    ASSERT_TRUE(
        common::posix::write_all(fds.back().get(), std::string_view("next file")).has_value());
  }
  {
    std::lock_guard lock(gate->mutex);
    gate->opened = true;
    gate->changed.notify_all();
  }
  rt_.block_on(common::sync::blocking([] {}));
  for (const auto& p : opened) EXPECT_EQ(file_text(p), "next file") << p;
}

}  // namespace
}  // namespace common::zlm
