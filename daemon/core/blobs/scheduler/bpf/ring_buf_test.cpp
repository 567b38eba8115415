// The ring-buffer task's rounds, driven by real exec records (the example package's program,
// attached to the exec tracepoint) and seen through a publisher that keeps every round apart.

#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"

#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "tests/integration/support/exec_true.hpp"
#include "tests/integration/support/private_mounts.hpp"

namespace {

namespace bpf = zelkd::core::blobs::scheduler::bpf;
using common::protocol::MessageEnvelopeBuilder;
using namespace std::chrono_literals;

// Keeps, for each round handed to it, the pids of the exec records in it.
class RoundsPublisher final : public bpf::receiver::EventPublisher {
 public:
  const std::string& id() const override { return id_; }
  boost::asio::awaitable<std::expected<void, std::string>> publish(
      MessageEnvelopeBuilder event) override {
    record({std::move(event)});
    co_return std::expected<void, std::string>{};
  }
  bool try_publish(MessageEnvelopeBuilder& event) override {
    record({std::move(event)});
    return true;
  }
  boost::asio::awaitable<RoundResult> publish_round(
      std::vector<MessageEnvelopeBuilder> round) override {
    const std::size_t n = round.size();
    record(std::move(round));
    co_return RoundResult{n, {}};
  }

  std::vector<std::vector<double>> rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

 private:
  void record(std::vector<MessageEnvelopeBuilder> round) {
    std::vector<double> pids;
    for (auto& event : round) {
      const auto envelope = std::move(event).build();
      const auto& fields = envelope.zelk_map_event().dyn_obj().fields();
      pids.push_back(fields.at("exec_event").struct_value().fields().at("pid").number_value());
    }
    std::lock_guard lock(mutex_);
    rounds_.push_back(std::move(pids));
  }

  std::string id_ = "rounds";
  std::mutex mutex_;
  std::vector<std::vector<double>> rounds_;
};

class RoundsBus final : public bpf::receiver::EventBus {
 public:
  std::shared_ptr<bpf::receiver::EventPublisher> attach_publisher(std::string,
                                                                  std::size_t) override {
    return publisher;
  }
  void detach_publisher(std::string_view) override {}
  std::shared_ptr<RoundsPublisher> publisher = std::make_shared<RoundsPublisher>();
};

class RingBufRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    ASSERT_EQ(zelk::test::enter_private_mount_namespace(), "");
    ASSERT_EQ(zelk::test::mount_tracefs(), "");
    obj_ = bpf_object__open_file(ZELK_EXAMPLE_EXEC_EVENTS_BPF, nullptr);
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(bpf_object__load(obj_), 0);
    link_ = bpf_program__attach(bpf_object__find_program_by_name(obj_, "on_exec"));
    ASSERT_NE(link_, nullptr);
    common::objects::blob::Binding binding{"events", common::objects::blob::BindingKind::RingBuf,
                                           toml::parse("btf_struct = 'exec_event'")};
    auto tab = bpf::bind::ring_buf_sym_tab(bpf_object__btf(obj_), "events", binding);
    ASSERT_TRUE(tab);
    auto blob = std::make_shared<bpf::LockedBlob>(common::objects::blob::Blob{});
    blob->blob.id = "rounds";
    receiver_ = std::make_unique<bpf::receiver::BpfReceiver>(blob, bus_);
    receiver_->start();
    auto handle = bpf::BpfRingBufTaskHandle::try_new(
        bpf_object__find_map_fd_by_name(obj_, "events"),
        std::make_shared<const common::objects::schema::SymTab>(std::move(*tab)),
        receiver_->new_endpoint("rounds", "events", 1, 1024), {});
    ASSERT_TRUE(handle);
    handle_ = std::move(*handle);
  }

  void TearDown() override {
    runtime_.reset();
    handle_.reset();
    receiver_.reset();
    if (link_ != nullptr) bpf_link__destroy(link_);
    if (obj_ != nullptr) bpf_object__close(obj_);
  }

  // Rounds that hold any of `pids`, once all of them have arrived (bounded).
  std::vector<std::vector<double>> rounds_with(const std::vector<double>& pids) {
    std::vector<std::vector<double>> with;
    for (auto waited = 0ms; waited < 20s; waited += 20ms) {
      with.clear();
      std::size_t found = 0;
      for (const auto& round : bus_->publisher->rounds()) {
        std::size_t mine = 0;
        for (const double pid : round) mine += std::count(pids.begin(), pids.end(), pid);
        if (mine != 0) with.push_back(round);
        found += mine;
      }
      if (found >= pids.size()) return with;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "not all of the records arrived";
    return with;
  }

  std::unique_ptr<common::sync::Runtime> runtime_ =
      std::make_unique<common::sync::Runtime>(common::sync::RuntimeOptions{2, 2, 5000ms});
  std::shared_ptr<RoundsBus> bus_ = std::make_shared<RoundsBus>();
  bpf_object* obj_ = nullptr;
  bpf_link* link_ = nullptr;
  std::unique_ptr<bpf::receiver::BpfReceiver> receiver_;
  std::unique_ptr<bpf::BpfRingBufTaskHandle> handle_;
};

// Records that come a little apart share the round of the wake-up that the first one caused,
// instead of each waking the task (and the whole path behind it) on its own. Other programs on
// the machine exec too: one of theirs may open a window that ends amid these, and on a busy
// machine theirs fill whole batches, which go round at once. Rounds ended by the window: two at
// most.
TEST_F(RingBufRounds, RecordsCloseTogetherShareOneRound) {
  handle_->set_gather(3s);
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  std::vector<double> pids;
  for (int i = 0; i < 10; ++i) {
    pids.push_back(static_cast<double>(zelk::test::exec_true()));
    std::this_thread::sleep_for(20ms);
  }
  std::size_t windowed = 0;
  for (const auto& round : rounds_with(pids))
    if (round.size() < bpf::BpfRingBufTaskHandle::kBatch) ++windowed;
  EXPECT_LE(windowed, 2u) << "ten execs 20 ms apart came in " << windowed
                          << " rounds that their window ended";
  task.abort();
}

// After the ring has run dry and the task waits, a single record still wakes it: the wait is
// registered before the last look at the ring, never after a record it would miss.
TEST_F(RingBufRounds, ARecordAfterTheRingRanDryWakesTheTask) {
  handle_->set_gather(0ms);
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  for (int i = 0; i < 20; ++i) {
    const std::vector<double> one = {static_cast<double>(zelk::test::exec_true())};
    EXPECT_EQ(rounds_with(one).size(), 1u) << "exec " << i;
    // Long enough for the task to find the ring empty and wait.
    std::this_thread::sleep_for(i % 2 == 0 ? 1ms : 50ms);
  }
  task.abort();
}

}  // namespace
