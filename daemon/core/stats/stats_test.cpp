/*
 * Runs the statistics manager, collector and exporter on a real runtime, bus, cron and BLOB
 * manager, with a small loader in place of real BLOB loading. One path goes from getppid calls
 * through the kernel's run counter and the collector into the BLOB, where the test reads it; the
 * other goes from the exporter over the bus into a recorder. The test thread blocks on the runtime
 * for each request and polls for what the background jobs do. A test that needs the BPF object
 * loads it before building the managers, because the loader keeps the object's address.
 */
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/index/testing/counting_signal.hpp"
#include "daemon/core/message_bus/subscriber.hpp"
#include "daemon/core/stats/collector.hpp"
#include "daemon/core/stats/exporter.hpp"
#include "daemon/core/stats/manager.hpp"
#include "pb_types/messages_v1.pb.h"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::stats {

// Stands outside the unnamed namespace because StatsExporter's friend declaration names it in
// zelkd::core::stats; inside, it would be another type with no access to the private fields.
struct StatsExporterTestPeer {
  static common::sync::Duration lifetime(const StatsExporter& e) { return e.lifetime_; }
  static common::sync::Duration leeway(const StatsExporter& e) { return e.leeway_; }
};

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::objects::blob::BlobStatus;
using message_bus::Message;
using message_bus::MessageKind;
using namespace std::chrono_literals;

// ----- a loader that gives each started BLOB the programs of a BPF object the test loaded

using Signal = blobs::index::testing::CountingSignal;

// Borrows the BPF object, which the fixture owns. The pointer is null in tests that skip
// load_object, and none of those tests calls start_blob.
class ObjectLoader final : public blobs::index::BlobLoader {
 public:
  ObjectLoader(boost::asio::any_io_executor executor, const bpf_object* object)
      : executor_(std::move(executor)), object_(object) {}
  void init() override {}
  blobs::index::ScheduledBlobHandle load(blobs::index::SharedBlob blob) override {
    auto signal = std::make_shared<Signal>();
    // The task gets its own references to the BLOB and the signal, so both stay valid while it
    // runs, however long the caller keeps the handle.
    auto task = common::sync::spawn(executor_, launch(blob, object_, signal));
    return {signal, std::move(task)};
  }
  // Aborting ends the long sleep in launch, which is where a started BLOB's task spends its life.
  void unload(blobs::index::ScheduledBlobHandle handle) override { handle.task.abort(); }

 private:
  static awaitable<void> launch(blobs::index::SharedBlob blob, const bpf_object* object,
                                std::shared_ptr<Signal> signal) {
    {
      // Programs and status change under one write lock, so a reader that takes the lock can't
      // find the BLOB Started with its programs still missing.
      auto guard = co_await blob->lock.write();
      bpf_program* prog = nullptr;
      bpf_object__for_each_program(prog, const_cast<bpf_object*>(object)) {
        blob->blob.add_prog_mut(prog, std::nullopt);
      }
      blob->blob.status = BlobStatus::Started;
    }
    // Signalled after the block has released the BLOB's lock, so whoever waits for the start can
    // lock the BLOB right away.
    signal->signal();
    // Keeps the task alive as long as the BLOB counts as loaded; an hour is far beyond the length
    // of a test, so in practice unload ends it.
    co_await common::sync::sleep(std::chrono::hours(1));
  }

  boost::asio::any_io_executor executor_;
  const bpf_object* object_;
};

// Keeps the export events for the test to look at. They arrive on the runtime while the test
// thread reads them, hence the mutex.
class StatsRecorder final : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "stats_recorder"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::StatsExporterEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    auto built = std::move(*message.take_envelope()).build();
    // Nothing is awaited while this is held, so the coroutine can't be suspended with the mutex
    // locked and a plain std::mutex is enough.
    std::lock_guard lock(mutex_);
    events_.push_back(built.stats_export_event());
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<messages::v1::StatsExportEvent> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the test can inspect the events after the lock is gone while further ones
    // arrive.
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<messages::v1::StatsExportEvent> events_;
};

struct ObjectCloser {
  void operator()(bpf_object* o) const { bpf_object__close(o); }
};
struct LinkCloser {
  void operator()(bpf_link* l) const { bpf_link__destroy(l); }
};

// Polls a condition from the test's own thread (never from a runtime thread, which block_on
// refuses), with a generous bound.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. The limit is looked at only between calls and doesn't interrupt a condition that
  // blocks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared, because the function from clock() is copied into the manager's options and on to the
  // exporter: advancing here moves the time seen by those copies. Atomic, because the exporter
  // reads it on runtime threads. Time starts at 0 and stands still between advances.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  SteadyClock clock() const {
    return [ns = ns] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
    };
  }
  void advance(common::sync::Duration d) {
    ns->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
};

// Everything a statistics test runs on: a real bus, cron, BLOB manager and store; the BPF object
// is loaded (and its program attached) only by the tests that trigger it.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private mount namespace must be entered while the process has one thread.
    static const std::string mounted = [] {
      if (auto e = zelk::test::enter_private_mount_namespace(); !e.empty()) return e;
      return zelk::test::mount_tracefs();
    }();
    // The string is static, so the namespace is entered once per process and later tests check the
    // stored outcome again. An empty string means success.
    ASSERT_EQ(mounted, "");
    rt_ = std::make_unique<common::sync::Runtime>(
        common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    tasks_ = std::make_unique<common::sync::TaskManager>(rt_->executor(), 5s);
    bus_ = std::make_shared<message_bus::MessageBus>(rt_->executor(), tasks_->handle());
    recorder_ = std::make_shared<StatsRecorder>();
    // The recorder is attached before any manager exists, so it can't miss an early export event.
    rt_->block_on(bus_->attach_subscriber(recorder_));
    bus_task_ = common::sync::spawn(rt_->executor(),
                                    message_bus::spawn_message_bus(tasks_->handle(), bus_));
    cron_ = std::make_shared<cron::Cron>(rt_->executor(), cron::CronOptions{.kill_timeout = 10s});
    cron_task_ = common::sync::spawn(rt_->executor(), cron::spawn_cron(tasks_->handle(), cron_));
  }

  void TearDown() override {
    // The fixture's references to the managers, cron and bus go first, then the task manager is
    // waited for while the runtime can still run its tasks. The runtime goes last because
    // everything else was built on its executor.
    stats_.reset();
    manager_.reset();
    cron_.reset();
    bus_.reset();
    // tasks_ is null when SetUp stopped at the mount assertion, and TearDown runs even then.
    if (tasks_) rt_->block_on(tasks_->wait());
    bus_task_.reset();
    cron_task_.reset();
    tasks_.reset();
    rt_.reset();
  }

  // Loads the object (its program counting this process's getppid calls) and attaches it.
  void load_object() {
    object_.reset(bpf_object__open_file(ZELK_STATS_BPF_OBJECT, nullptr));
    ASSERT_TRUE(object_) << std::strerror(errno);
    bpf_map* map = nullptr;
    // The process id has to be written between open and load: libbpf copies the initial value into
    // the map at load, and read-only data can't be changed afterwards. The name is searched for a
    // part because libbpf puts a prefix from the object's name before it.
    bpf_object__for_each_map(map, object_.get()) {
      if (std::strstr(bpf_map__name(map), ".rodata") != nullptr) {
        std::size_t size = 0;
        *static_cast<std::uint32_t*>(bpf_map__initial_value(map, &size)) =
            static_cast<std::uint32_t>(getpid());
      }
    }
    ASSERT_EQ(bpf_object__load(object_.get()), 0) << std::strerror(errno);
    prog_ = bpf_object__find_program_by_name(object_.get(), "on_getppid");
    ASSERT_NE(prog_, nullptr);
    link_.reset(bpf_program__attach(prog_));
    ASSERT_TRUE(link_) << std::strerror(errno);
  }

  void make_managers(StatsManagerOptions options = {}) {
    // Takes the object's address as it is now, so a test that wants programs in its BLOBs must
    // have called load_object before.
    loader_ = std::make_shared<ObjectLoader>(rt_->executor(), object_.get());
    manager_ = std::make_shared<blobs::manager::BlobsManager>(
        blobs::manager::BlobsManagerConfig{.storage_path = tmp_ / "blobs"}, loader_,
        bus_->attach_publisher("blobs_manager", 64), bus_);
    ASSERT_TRUE(rt_->block_on(manager_->init()).has_value());
    // Statistics start switched off, so each test makes the switch requests itself.
    stats_ = std::make_shared<StatsManager>(false, cron_, bus_, manager_, options);
  }

  std::string add_blob(const std::string& name) {
    // The file holds just the word "object" and is no BPF program; the test's loader ignores it
    // and takes the programs from the object it was given.
    tmp_.write("pkgs/" + name + "/prog.o", "object");
    tmp_.write("pkgs/" + name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    auto id = rt_->block_on(manager_->add_blob(tmp_ / "pkgs" / name, {}));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // The run count of the BLOB's program, as the collector stored it; 0 without a sample.
  std::uint64_t stored_run_count(const std::string& id) {
    auto blob = rt_->block_on(manager_->get_blob(id));
    if (!blob) return 0;
    // The BLOB is passed as a parameter and not captured, so the coroutine's own frame holds the
    // reference while it waits for the lock. The first program with a sample decides the answer.
    auto result = rt_->block_on([](blobs::index::SharedBlob b) -> awaitable<std::uint64_t> {
      auto guard = co_await b->lock.read();
      for (const auto& [pid, prog] : b->blob.progs)
        if (prog.stats) co_return prog.stats->run_count;
      co_return 0;
    }(*blob));
    return result;
  }

  template <typename T>
  T run(awaitable<T> work) {
    return rt_->block_on(std::move(work));
  }

  zelk::test::TempDir tmp_{"zelk-stats"};
  // Declared before link_, so it is destroyed after it: the program is detached before its object
  // is closed.
  std::unique_ptr<bpf_object, ObjectCloser> object_;
  bpf_program* prog_ = nullptr;
  std::unique_ptr<bpf_link, LinkCloser> link_;
  std::unique_ptr<common::sync::Runtime> rt_;
  std::unique_ptr<common::sync::TaskManager> tasks_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<StatsRecorder> recorder_;
  std::shared_ptr<cron::Cron> cron_;
  std::optional<common::sync::JoinHandle<void>> bus_task_;
  std::optional<common::sync::JoinHandle<void>> cron_task_;
  std::shared_ptr<ObjectLoader> loader_;
  std::shared_ptr<blobs::manager::BlobsManager> manager_;
  std::shared_ptr<StatsManager> stats_;
};

TEST_F(StatsTest, CollectorStoresGrowingRunCountsOfATriggeredProgramWhileSwitchedOn) {
  // An ASSERT inside a helper only leaves the helper; this wrapper makes its failure end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(load_object());
  ASSERT_NO_FATAL_FAILURE(make_managers({.collector_period = 20ms}));
  const std::string id = add_blob("probe");
  ASSERT_TRUE(run(manager_->start_blob(id)).has_value());

  EXPECT_FALSE(run(stats_->active()));
  ASSERT_TRUE(run(stats_->toggle(true)).has_value());
  EXPECT_TRUE(run(stats_->active()));

  auto trigger = [] {
    // The raw system call makes each round enter the kernel, where the attached program runs.
    for (int i = 0; i < 1000; ++i) (void)syscall(SYS_getppid);
  };
  std::uint64_t first = 0;
  // The calls are repeated in each round because the kernel counts runs only while run-time
  // statistics are enabled, and calls made before that leave no trace.
  ASSERT_TRUE(wait_until([&] {
    trigger();
    first = stored_run_count(id);
    return first > 0;
  }));
  std::uint64_t later = 0;
  // A second, higher value shows that the collector goes on sampling; a single sample at the start
  // would stay at first.
  ASSERT_TRUE(wait_until([&] {
    trigger();
    later = stored_run_count(id);
    return later > first;
  }));
  // The counter follows the kernel's own.
  bpf_prog_info info{};
  __u32 len = sizeof info;
  ASSERT_EQ(bpf_obj_get_info_by_fd(bpf_program__fd(prog_), &info, &len), 0);
  // The kernel's count is read last and may include runs since the latest sample: with 3000 stored
  // and 1000 calls after it, the kernel would be at 4000 or more. Equality can't be expected.
  EXPECT_GE(info.run_cnt, later);

  ASSERT_TRUE(run(stats_->toggle(false)).has_value());
  EXPECT_FALSE(run(stats_->active()));
}

TEST_F(StatsTest, SwitchRequestsInTheWrongStateAreRefused) {
  ASSERT_NO_FATAL_FAILURE(make_managers());
  struct Case {
    std::string name;
    // The request is wrapped in a function so that it runs when check reaches the case, not while
    // the table is built; this ties each list to the state it was written for.
    std::function<std::optional<StatsManagerError>()> call;
    StatsManagerError::Kind kind;
    std::uint16_t status;
    std::string display;
  };
  // Turns results with different value types into one optional error, so toggle and toggle_export
  // fit in the same table. A request that succeeds gives nullopt and fails the case.
  auto err = [](auto r) -> std::optional<StatsManagerError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> off = {
      {"off while off", [&] { return err(run(stats_->toggle(false))); },
       StatsManagerError::Kind::State, 409,
       "The request to the stats manager would put cron job: `stats_collector` in an invalid "
       "state."},
      {"export on while off", [&] { return err(run(stats_->toggle_export(true))); },
       StatsManagerError::Kind::NotActive, 409, "The stats manager if stats is not active."},
      {"export off while off", [&] { return err(run(stats_->toggle_export(false))); },
       StatsManagerError::Kind::NotActive, 409, "The stats manager if stats is not active."},
  };
  // With the collector running, the export request gets past the activity check and is refused by
  // kill_job, so its error names the exporter's job and has kind State instead of NotActive.
  const std::vector<Case> on = {
      {"on while on", [&] { return err(run(stats_->toggle(true))); },
       StatsManagerError::Kind::State, 409,
       "The request to the stats manager would put cron job: `stats_collector` in an invalid "
       "state."},
      {"export off without exporter", [&] { return err(run(stats_->toggle_export(false))); },
       StatsManagerError::Kind::State, 409,
       "The request to the stats manager would put cron job: `stats_exporter` in an invalid "
       "state."},
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto e = c.call();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), c.kind);
      EXPECT_EQ(e->status_code(), c.status);
      EXPECT_EQ(e->display(), c.display);
    }
  };
  check(off);
  ASSERT_TRUE(run(stats_->toggle(true)).has_value());
  check(on);
  EXPECT_TRUE(run(stats_->active()));  // the refused requests left the collector running
}

TEST_F(StatsTest, ExporterLivesItsLifetimePlusLeewayAndARefreshRestartsIt) {
  // The exporter's age moves only when the test advances this clock, so a slow machine can't make
  // it expire early.
  ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(make_managers({.exporter_lifetime = 30s,
                                         .exporter_leeway = 5s,
                                         .collector_period = 20ms,
                                         .exporter_period = 10ms,
                                         .exporter_clock = clock.clock()}));
  // A BLOB with map statistics only, so the exporter has something to publish.
  const std::string id = add_blob("mapped");
  {
    auto blob = *run(manager_->get_blob(id));
    // The key 9 is what the event's map statistics are looked up by below, and the single
    // count_event gives the expected count of 1. The BLOB is never started, so it has no program
    // samples.
    auto& map = blob->blob.maps[9];
    map.id = 9;
    map.count_event();
  }
  ASSERT_TRUE(run(stats_->toggle(true)).has_value());
  auto lifetime = run(stats_->toggle_export(true));
  ASSERT_TRUE(lifetime.has_value());
  EXPECT_EQ(*lifetime, std::optional<common::sync::Duration>(30s));
  ASSERT_TRUE(wait_until([&] { return !recorder_->events().empty(); }));
  const auto event = recorder_->events().front();
  ASSERT_EQ(event.zelk_stats_size(), 1);
  EXPECT_EQ(event.zelk_stats(0).zelk_id(), id);
  EXPECT_TRUE(event.zelk_stats(0).prog_stats().empty());
  EXPECT_EQ(event.zelk_stats(0).map_stats().at(9).event_count(), 1u);

  // 34 s on, a second request refreshes it: it now lives until 35 s after the refresh.
  clock.advance(34s);
  // Created before the refresh so that the refresh's log line is captured. The clock is at 34 s,
  // one short of the 35 s limit, and the refresh moves the last living moment to 34 + 35 = 69 s.
  common::log::CaptureSink logs;
  auto refreshed = run(stats_->toggle_export(true));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(*refreshed, std::optional<common::sync::Duration>(30s));
  EXPECT_TRUE(
      logs.contains("Refereshing stats exporter back to lifetime: 30s with a leeway of: 5s"));
  clock.advance(35s);  // exactly lifetime plus leeway since the refresh: still alive
  const std::size_t seen = recorder_->events().size();
  // Asks for at least three new events, so a single one already on its way when the clock moved
  // can't satisfy the wait.
  ASSERT_TRUE(wait_until([&] { return recorder_->events().size() > seen + 2; }));
  clock.advance(1ns);  // past it: the next run ends the exporter
  ASSERT_TRUE(wait_until([&] { return logs.contains("The stats exporter has expired"); }));
  ASSERT_TRUE(wait_until([&] {
    // The job may still exist for a moment after its last log line, and a request in that gap can
    // succeed in killing it. Polling goes on until the slot is empty, which answers State;
    // NotActive can't come up because the collector still runs.
    auto r = run(stats_->toggle_export(false));
    return !r && r.error().kind() == StatsManagerError::Kind::State;
  }));
  EXPECT_TRUE(run(stats_->active()));  // the collector is untouched

  // Switching statistics off ends a running exporter too.
  ASSERT_TRUE(run(stats_->toggle_export(true)).has_value());
  ASSERT_TRUE(run(stats_->toggle(false)).has_value());
  EXPECT_FALSE(run(cron_->has_cron_job(kExporterId)));
  EXPECT_FALSE(run(cron_->has_cron_job(kCollectorId)));
}

TEST_F(StatsTest, ExporterBuilderAndTearDown) {
  ASSERT_NO_FATAL_FAILURE(make_managers());
  // The bus is reported first when both parts are missing; with the bus set, the next check names
  // the BLOB manager.
  EXPECT_EQ(StatsExporterBuilder().build().error().display(),
            "Unable to build stats exporter: message bus missing.");
  EXPECT_EQ(StatsExporterBuilder().message_bus(bus_).build().error().display(),
            "Unable to build stats exporter: BLOBs manager missing.");
  // This exporter is never given to cron. The test calls destroy, init and exec itself, which
  // keeps each result in its hands.
  auto exporter = StatsExporterBuilder().message_bus(bus_).blobs_manager(manager_).build();
  ASSERT_TRUE(exporter.has_value());
  // Unset values come from the builder and not from StatsManagerOptions, whose defaults are 30 s
  // and 5 s.
  EXPECT_EQ(StatsExporterTestPeer::lifetime(**exporter), 10s);
  EXPECT_EQ(StatsExporterTestPeer::leeway(**exporter), 1500ms);
  // Torn down without a set-up: no publisher to detach.
  auto torn = run((*exporter)->destroy());
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error()->display(), "Stats exporter is missing its message bus publisher.");
  // Nothing has statistics: a run publishes nothing and keeps going.
  ASSERT_TRUE(run((*exporter)->init()).has_value());
  EXPECT_EQ(run((*exporter)->exec()), cron::Verdict::Continue);
  // Gives an event that was published after all the time to cross the bus, since the recorder
  // would be empty right after exec in either case.
  run(common::sync::sleep(100ms));
  EXPECT_TRUE(recorder_->events().empty());
  // After init there is a publisher to detach, so the same call that failed above now succeeds.
  EXPECT_TRUE(run((*exporter)->destroy()).has_value());
}

TEST(StatsCollectorErrorText, EveryVariant) {
  // A default-constructed error already has its kind, so text and debug name can be checked
  // without making the kernel call fail.
  const StatsCollectorError error;
  EXPECT_EQ(error.kind(), StatsCollectorError::Kind::BpfRuntimeStats);
  EXPECT_EQ(error.display(), "Failed to enable BPF runtime stats.");
  EXPECT_EQ(error.debug(), "BpfRuntimeStats");
}

}  // namespace
}  // namespace zelkd::core::stats
