#include "daemon/core/transponder/zlm/workers_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log/logger.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/workers/workers_manager_test_peer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/blocking_pool.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::transponder::zlm {

// The tray's counter of a ticket: how far its entry is from melting, which no caller reads.
struct ZlmWorkersManagerTestPeer {
  static boost::asio::awaitable<std::optional<std::int64_t>> tray_counter(
      ZlmWorkersManager& manager, std::string ticket) {
    auto tray = co_await manager.tray_lock_.write();
    co_return manager.ice_tray_.counter(ticket);
  }
};

namespace {

namespace registry = zelk::test::registry;
using namespace std::chrono_literals;
using common::objects::install_zelk::InstallZelkState;
using common::objects::install_zelk::InstallZelkStatus;
using message_bus::Message;
using message_bus::MessageKind;
using registry::Value;

TEST(IceTray, CountersMeltAndLookupsPushBack) {
  IceTray<std::string, int> tray;
  EXPECT_EQ(tray.insert("a", 1), std::nullopt);
  EXPECT_EQ(tray.counter("a"), -15);
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(tray.melt(1).empty()) << i;
  EXPECT_EQ(tray.melt(1), std::vector<std::string>{"a"});
  EXPECT_EQ(tray.size(), 0u);

  tray.insert("b", 1);
  for (int i = 0; i < 12; ++i) tray.melt(1);
  EXPECT_EQ(tray.counter("b"), -3);
  EXPECT_EQ(tray.lookup("b"), 1);
  EXPECT_EQ(tray.counter("b"), -5);
  // An update restarts the countdown at -15.
  EXPECT_EQ(tray.insert("b", 2), 1);
  EXPECT_EQ(tray.counter("b"), -15);

  tray.insert("c", 1);
  for (int i = 0; i < 10; ++i) tray.lookup("c");
  EXPECT_EQ(tray.counter("c"), -35);
  tray.insert("c", 3);
  EXPECT_EQ(tray.counter("c"), -35);  // a pushed-back entry keeps its lower counter
  EXPECT_EQ(tray.lookup("missing"), std::nullopt);
}

TEST(ZlmWorkersManagerClock, MeltsOncePerPeriodAndDropsTheExcess) {
  common::sync::Runtime rt;
  ZlmWorkersManagerClock clock;
  struct Case {
    std::vector<std::uint64_t> ticks;
    std::vector<bool> melts;
  };
  const Case cases[] = {
      {std::vector<std::uint64_t>(60, 1000),
       [] {
         std::vector<bool> v(60, false);
         v.back() = true;
         return v;
       }()},
      {{60001, 59999, 1}, {true, false, true}},  // the excess millisecond is not carried over
      {{200000, 1000}, {true, false}},
  };
  for (const auto& c : cases) {
    rt.block_on(clock.reset());
    std::vector<bool> got;
    for (auto t : c.ticks) got.push_back(rt.block_on(clock.tick(t)));
    EXPECT_EQ(got, c.melts);
  }
}

// The event carries the ticket and the status's wire form (common::objects::wire::to_wire, tested
// case by case there); a time before the Unix epoch cannot be sent.
TEST(InstallZelkStatusEvent, CarriesTheTicketAndTheWireStatus) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 5ns);
  auto event = install_zelk_status_event(
      {"inst_1", InstallZelkStatus(InstallZelkState::ExitFailure{"X", "m"}, at)});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->ticket(), "inst_1");
  EXPECT_EQ(event->status().timestamp().seconds(), 1700000000);
  EXPECT_EQ(event->status().timestamp().nanos(), 5);
  EXPECT_FALSE(event->status().finished_state().success());
  EXPECT_EQ(event->status().finished_state().code(), "X");
  EXPECT_EQ(event->status().finished_state().message(), "m");
  auto before_epoch = install_zelk_status_event(
      {"inst_1",
       InstallZelkStatus(InstallZelkState::Pending{}, std::chrono::system_clock::time_point(-1s))});
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().code(), "INVALID_TIMESTAMP");
}

TEST(Ticket, OnlyShortSafeTicketsAreTaken) {
  const std::pair<std::string, bool> cases[] = {
      {"inst_1a2B3c4D5e6F", true},
      {"abc", true},
      {"a-b_C9", true},
      {"", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [ticket, ok] : cases) EXPECT_EQ(is_valid_ticket(ticket), ok) << ticket;
  EXPECT_EQ(installer_worker_id("abc"), "zlm_installer_worker_abc");
}

class IdleLoader final : public blobs::index::BlobLoader {
 public:
  void init() override {}
  blobs::index::ScheduledBlobHandle load(blobs::index::SharedBlob) override {
    throw std::logic_error("no BLOB is started in these tests");
  }
  void unload(blobs::index::ScheduledBlobHandle) override {}
};

// The install status events the manager relays to the gateway: ticket and wire state case.
class EventRecorder final : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 4096; }
  std::string subscriber_id() const override { return "event_recorder"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::InstallZelkStatusEvent};
  }
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    auto envelope = message.take_envelope();
    auto built = std::move(*envelope).build();
    std::lock_guard lock(mutex_);
    events_.emplace_back(built.install_zelk_status_event().ticket(),
                         built.install_zelk_status_event().status().state_case());
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<std::pair<std::string, int>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> events_;
};

class ZlmWorkersManagerTest : public ::testing::Test {
 protected:
  ZlmWorkersManagerTest()
      : bus_(std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle())),
        events_(std::make_shared<EventRecorder>()),
        workers_(std::make_shared<core::workers::WorkersManager>(rt_.executor())) {
    ::setenv("SSL_CERT_FILE", registry_.ca_file().c_str(), 1);
    rt_.block_on(bus_->attach_subscriber(events_));
    bus_task_ =
        common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
    blobs_ = std::make_shared<blobs::manager::BlobsManager>(
        blobs::manager::BlobsManagerConfig{.storage_path = tmp_ / "home/blobs"},
        std::make_shared<IdleLoader>(),
        bus_->attach_publisher(std::string(blobs::manager::BlobsManager::kPublisherId),
                               blobs::manager::BlobsManager::kPublisherCapacity),
        bus_);
    EXPECT_TRUE(rt_.block_on(blobs_->init()).has_value());
    settings_.index_dir = tmp_ / "index";
    settings_.retry = {.attempts = 5, .unauthorized_pause = 1ms, .server_error_pause = 1ms};
    make_service();
  }

  // The manager and its service anew, with `settings_`.
  void make_service() {
    AccessTokenSource tokens = []() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::string("tok");
    };
    service_.reset();
    manager_ =
        std::make_shared<ZlmWorkersManager>(boost::urls::url(registry_.https_url()), bus_, tokens,
                                            blobs_, workers_, settings_, max_installers_);
    service_ = std::make_unique<ZlmService>(manager_);
  }

  ~ZlmWorkersManagerTest() override {
    rt_.block_on(workers_->shutdown());
    service_.reset();
    manager_.reset();
    blobs_.reset();
    bus_.reset();
    rt_.block_on(tasks_.wait());
  }

  // Polls `done` on the runtime, bounded in minutes: only a test that would otherwise hang meets
  // the bound.
  bool eventually(const std::function<boost::asio::awaitable<bool>()>& done) {
    return rt_.block_on([&]() -> boost::asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 2min;
      while (std::chrono::steady_clock::now() < deadline) {
        if (co_await done()) co_return true;
        co_await common::sync::sleep(10ms);
      }
      co_return false;
    }());
  }

  std::optional<std::string> state_of(const std::string& ticket) {
    auto s = rt_.block_on(service_->install_status(ticket));
    if (!s) return std::nullopt;
    return std::string((*s)->state().name());
  }

  // Waits (up to 30 s) for the turn of the package at `target`: whatever an install that held it
  // left running (a killed install's extraction) has ended.
  bool turn_comes(const std::filesystem::path& target) {
    auto entered = rt_.block_on(
        common::sync::timeout(30s, common::zlm::InstallGate().enter(settings_.index_dir, target)));
    return entered.has_value() && entered->has_value();
  }

  // The package probe whose object file holds `object`, as its artifact.
  static std::string probe_artifact(const std::string& object) {
    return zelk::test::zstd_compress(
        zelk::test::TarBuilder()
            .dir("probe")
            .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
            .file("probe/prog.o", object)
            .finish());
  }
  // The registry answers with version 1.0.0 of @acme/probe, whose artifact `bytes` comes as
  // `answer` says.
  void script_probe(const std::string& bytes, Value answer) const {
    const std::string url = registry_.http_url("/a.tar.zst");
    registry_.script(
        {{"POST /zelks/download",
          registry::created(registry::info(
              "probe", "acme", "1.0.0",
              Value::array({registry::artifact("v0", url, registry::blake3_hex(bytes))})))},
         {"GET /a.tar.zst", std::move(answer)}});
  }

  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  common::sync::TaskManager tasks_{rt_.executor(), 5s};
  zelk::test::TempDir tmp_;
  zelk::test::HttpsPeer registry_;
  ZlmInstallerSettings settings_;
  std::size_t max_installers_ = kMaxInstallers;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<EventRecorder> events_;
  std::optional<common::sync::JoinHandle<void>> bus_task_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
  std::shared_ptr<core::workers::WorkersManager> workers_;
  std::shared_ptr<ZlmWorkersManager> manager_;
  std::unique_ptr<ZlmService> service_;
};

TEST_F(ZlmWorkersManagerTest, AnInstallIsFiledRelayedAndKeptInTheTray) {
  const std::string bytes = probe_artifact("o");
  // The artifact's body waits for the test's go-ahead, so the install is still running while it is
  // looked at.
  const auto go_ahead = tmp_ / "artifact-go";
  script_probe(bytes,
               registry::artifact_answer(bytes, Value{{"chunk_size", 16},
                                                      {"trickle_ms", 20},
                                                      {"hold_until_file", go_ahead.string()}}));
  rt_.block_on(service_->start());

  ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", "abc")).has_value());
  EXPECT_TRUE(state_of("abc").has_value());
  // A second install under a running ticket is refused; the running one goes on.
  EXPECT_FALSE(rt_.block_on(service_->install("@acme/probe", "abc")).has_value());
  // Tickets that are not one safe word are refused and file nothing.
  auto refused = rt_.block_on(service_->install("q", "../x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Failed to spawn ZLM installer worker with ticket: `../x`");
  EXPECT_EQ(state_of("../x"), std::nullopt);

  {
    std::ofstream(go_ahead.string()) << "go";
  }
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    auto s = co_await service_->install_status("abc");
    co_return s && (*s)->state().is<InstallZelkState::ExitSuccess>();
  }));
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    auto e = events_->events();
    co_return !e.empty() && e.back().second == types::v1::InstallZelkStatus::kFinishedState;
  }));
  auto events = events_->events();
  EXPECT_EQ(events.front(),
            (std::pair<std::string, int>{"abc", types::v1::InstallZelkStatus::kSpawnedState}));
  for (const auto& [ticket, _] : events) EXPECT_EQ(ticket, "abc");

  // Stop empties the tray; the finished worker is no longer there to kill.
  rt_.block_on(service_->stop());
  EXPECT_EQ(state_of("abc"), std::nullopt);
}

// Installers queued or running are bounded: a request past the bound is refused as a spawn
// failure and files nothing, and a place comes back once an install has ended.
TEST_F(ZlmWorkersManagerTest, InstallersPastTheBoundAreRefusedUntilOneEnds) {
  max_installers_ = 2;
  make_service();
  const std::string bytes = probe_artifact("o");
  // The artifact's body waits for the test's go-ahead: the first two installs are still running
  // when the third is asked for.
  const auto go_ahead = tmp_ / "artifact-go";
  script_probe(bytes,
               registry::artifact_answer(bytes, Value{{"chunk_size", 16},
                                                      {"trickle_ms", 20},
                                                      {"hold_until_file", go_ahead.string()}}));
  rt_.block_on(service_->start());
  ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", "a")).has_value());
  ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", "b")).has_value());
  auto refused = rt_.block_on(service_->install("@acme/probe", "c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Failed to spawn ZLM installer worker with ticket: `c`");
  EXPECT_EQ(state_of("c"), std::nullopt);
  const auto finished = [&](const std::string& ticket) -> boost::asio::awaitable<bool> {
    auto s = co_await service_->install_status(ticket);
    co_return s && ((*s)->state().is<InstallZelkState::ExitSuccess>() ||
                    (*s)->state().is<InstallZelkState::ExitFailure>());
  };
  // Once an install has ended and its worker gone, the next request is taken.
  {
    std::ofstream(go_ahead.string()) << "go";
  }
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    co_return (co_await service_->install("@acme/probe", "c")).has_value();
  }));
  EXPECT_TRUE(rt_.block_on(finished("a")) || rt_.block_on(finished("b")));
  EXPECT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    co_return co_await finished("a") && co_await finished("b") && co_await finished("c");
  }));
}

// Stopping the service (the link stops, the daemon shuts down) while installs of one package run
// and wait for their turn kills them all at once: their workers are gone, nothing is placed or
// registered, and a file opened right after receives nothing of theirs. The download never ends by
// itself (its last byte never comes, and the stall limit is minutes away), so only the kills end
// the installs, and every kill ends its task (none gives up).
TEST_F(ZlmWorkersManagerTest, StopKillsTheInstallsThatRunAndWait) {
  settings_.stall_limit = 10min;
  make_service();
  const std::string bytes = probe_artifact(std::string(4096, 'o'));
  script_probe(bytes, registry::artifact_answer(
                          bytes, Value{{"chunk_size", 8},
                                       {"trickle_ms", 20},
                                       {"hold_after", static_cast<std::int64_t>(bytes.size() - 1)},
                                       {"hold_until_file", (tmp_ / "never").string()}}));
  rt_.block_on(service_->start());
  const std::vector<std::string> tickets = {"t1", "t2", "t3"};
  for (const auto& t : tickets)
    ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", t)).has_value());
  // One downloads; the others wait for its turn.
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    int downloading = 0;
    int waiting = 0;
    for (const auto& t : tickets) {
      auto s = co_await service_->install_status(t);
      if (!s) co_return false;
      downloading += (*s)->state().is<InstallZelkState::Downloading>();
      waiting += (*s)->state().is<InstallZelkState::Preparing>();
    }
    co_return downloading == 1 && waiting == 2;
  }));
  common::log::CaptureSink capture;
  ASSERT_TRUE(rt_.block_on(common::sync::timeout(2min, service_->stop())).has_value())
      << "the stop did not end";
  EXPECT_FALSE(capture.contains("Failed to gracefully kill ZLM worker"));
  const std::filesystem::path next = tmp_ / "next";
  common::posix::UniqueFd fd(::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // (A status still queued on the bus may be filed after the clear.)
  for (const auto& t : tickets)
    EXPECT_FALSE(rt_.block_on(
        workers::WorkersManagerTestPeer::has_worker(*workers_, installer_worker_id(t))))
        << t;
  // The killed install's extraction ends on its own and removes what it extracted; whatever it
  // does meanwhile, it does to its own files.
  EXPECT_TRUE(turn_comes(tmp_ / "index/v0/@acme/probe/1.0.0"));
  EXPECT_TRUE(zelk::test::wait_for_earlier_blocking_jobs(rt_, 2));
  if (std::filesystem::exists(tmp_ / "index")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "index")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(e.is_directory() && (name == ".zelk-locks" || !name.starts_with(".zelk-")))
          << "left: " << e.path();
    }
  }
  EXPECT_EQ(std::filesystem::file_size(next), 0u);
  EXPECT_TRUE(rt_.block_on(blobs_->list_blobs()).empty());
}

// An install that waits for its package's turn (held here as another process would) enters
// Preparing again now and then, so its ticket stays in the tray however long it waits; and a stop
// (the link's, at a logout) kills it even when its ticket has melted out of the tray: nothing is
// installed or registered once the turn comes.
TEST_F(ZlmWorkersManagerTest, AnInstallWaitingForItsTurnKeepsItsTicketAndStopEndsIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds refresh;
    // Melts, each once the install has told its state again.
    int refreshed_melts;
    // Melts at once, after those.
    int melts;
    bool in_tray;
  };
  const Case cases[] = {
      {"kept by its refreshes", 20ms, 20, 0, true},
      {"melted out of the tray", 1h, 0, 15, false},
  };
  const std::filesystem::path target = tmp_ / "index/v0/@acme/probe/1.0.0";
  const std::string bytes = probe_artifact("o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.waiting_refresh = c.refresh;
    make_service();
    script_probe(bytes, registry::artifact_answer(bytes));
    rt_.block_on(service_->start());
    common::zlm::InstallGate other;
    auto held = rt_.block_on(other.enter(settings_.index_dir, target));
    ASSERT_TRUE(held.has_value());
    const std::string ticket = std::string("w") + std::to_string(&c - cases);
    const auto preparing = [&] {
      const auto events = events_->events();
      return std::count(
          events.begin(), events.end(),
          std::pair<std::string, int>{ticket, types::v1::InstallZelkStatus::kPreparingState});
    };
    ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", ticket)).has_value());
    ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> { co_return preparing() > 0; }));
    for (int i = 0; i < c.refreshed_melts; ++i) {
      const auto told = preparing();
      ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
        co_return preparing() > told;
      })) << "melt "
          << i;
      rt_.block_on(manager_->handle_message(Message::clock_tick(kMeltPeriodMs)));
    }
    for (int i = 0; i < c.melts; ++i)
      rt_.block_on(manager_->handle_message(Message::clock_tick(kMeltPeriodMs)));
    EXPECT_EQ(state_of(ticket), c.in_tray ? std::optional<std::string>("Preparing") : std::nullopt);

    rt_.block_on(service_->stop());
    EXPECT_FALSE(rt_.block_on(
        workers::WorkersManagerTestPeer::has_worker(*workers_, installer_worker_id(ticket))));
    // Whatever would still install has its turn, and ends.
    held = std::shared_ptr<common::zlm::InstallTurn>();
    EXPECT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
      co_return !co_await workers::WorkersManagerTestPeer::has_worker(*workers_,
                                                                      installer_worker_id(ticket));
    }));
    EXPECT_TRUE(turn_comes(target));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(rt_.block_on(blobs_->list_blobs()).empty());
  }
}

// Installs of one package requested together: each is answered at once and reports its own
// states, in order, while they take turns (each to its registration, so the next one replaces its
// BLOB); a download that stalls ends its own install with its own error, and the others install
// after it.
TEST_F(ZlmWorkersManagerTest, InstallsOfOnePackageTakeTurnsAndEachReportsItsOwnStates) {
  // Seconds: a download that does not stall brings its whole small artifact well within them.
  settings_.stall_limit = 5s;
  make_service();
  const std::string bytes = probe_artifact("o");
  script_probe(
      bytes,
      registry::sequence(Value::array({registry::artifact_answer(bytes, Value{{"stall_after", 10}}),
                                       registry::artifact_answer(bytes)})));
  rt_.block_on(service_->start());
  const std::vector<std::string> tickets = {"t1", "t2", "t3"};
  for (const auto& t : tickets)
    ASSERT_TRUE(rt_.block_on(service_->install("@acme/probe", t)).has_value());
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    for (const auto& t : tickets) {
      auto s = co_await service_->install_status(t);
      if (!s || !((*s)->state().is<InstallZelkState::ExitSuccess>() ||
                  (*s)->state().is<InstallZelkState::ExitFailure>()))
        co_return false;
    }
    co_return true;
  }));
  int failed = 0;
  for (const auto& t : tickets) {
    auto s = rt_.block_on(service_->install_status(t));
    ASSERT_TRUE(s.has_value());
    if (const auto* failure = (*s)->state().get_if<InstallZelkState::ExitFailure>()) {
      ++failed;
      EXPECT_EQ(failure->code, "IO_ERROR");
      EXPECT_TRUE(failure->message &&
                  failure->message->starts_with("IO error: the download stalled after 10 of "))
          << failure->message.value_or("");
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "index/v0/@acme/probe/1.0.0/ZELK"));
  // The second install replaced the first one's BLOB.
  EXPECT_EQ(rt_.block_on(blobs_->list_blobs()).size(), 1u);

  using Wire = types::v1::InstallZelkStatus;
  ASSERT_TRUE(eventually([&]() -> boost::asio::awaitable<bool> {
    std::size_t finished = 0;
    for (const auto& e : events_->events()) finished += e.second == Wire::kFinishedState;
    co_return finished == tickets.size();
  }));
  const auto events = events_->events();
  for (const auto& t : tickets) {
    SCOPED_TRACE(t);
    std::vector<int> states;
    for (const auto& [ticket, state] : events)
      if (ticket == t) states.push_back(state);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], Wire::kSpawnedState);
    EXPECT_EQ(states[1], Wire::kPreparingState);
    EXPECT_EQ(states.back(), Wire::kFinishedState);
    EXPECT_EQ(std::count(states.begin(), states.end(), Wire::kFinishedState), 1);
    EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  }
  rt_.block_on(service_->stop());
}

TEST_F(ZlmWorkersManagerTest, UnknownKindsAreDroppedAndUpdatesWithoutAPublisherAreStillFiled) {
  auto ack = rt_.block_on(manager_->handle_message(Message::whoami_set()));
  EXPECT_EQ(ack, message_bus::MessageBusAck::Drop);
  message_bus::ZlmInstallerWorkerStatusUpdate update{
      "t1", InstallZelkStatus(InstallZelkState::Hashing{})};
  ack = rt_.block_on(manager_->handle_message(Message::zlm_installer_worker_status_update(update)));
  EXPECT_EQ(ack, message_bus::MessageBusAck::Ok);
  EXPECT_EQ(state_of("t1"), "Hashing");
  // One lookup pushed it back.
  EXPECT_EQ(rt_.block_on(ZlmWorkersManagerTestPeer::tray_counter(*manager_, "t1")), -17);
  // Sixty seconds of ticks melt it by one.
  for (int i = 0; i < 60; ++i) rt_.block_on(manager_->handle_message(Message::clock_tick(1000)));
  EXPECT_EQ(rt_.block_on(ZlmWorkersManagerTestPeer::tray_counter(*manager_, "t1")), -16);
}

// A query and a refused ticket come from the gateway: the log shows them escaped.
TEST_F(ZlmWorkersManagerTest, ARefusedTicketIsLoggedEscaped) {
  common::log::CaptureSink capture;
  auto refused = rt_.block_on(service_->install("q\x1b[2J", "t\x1b]0;x\x07"));
  ASSERT_FALSE(refused.has_value());
  bool seen = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find('\x07'), std::string::npos) << line.message;
    seen = seen || line.message.find("q\\x1b[2J") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(capture.contains("t\\x1b]0;x\\x07"));
}

TEST(ZlmWorkersManagerErrorText, NamesTheTicket) {
  const ZlmWorkersManagerError error("install_7");
  EXPECT_EQ(error.display(), "Failed to spawn ZLM installer worker with ticket: `install_7`");
  EXPECT_EQ(error.debug(), "SpawnInstaller(\"install_7\")");
}

}  // namespace
}  // namespace zelkd::core::transponder::zlm
