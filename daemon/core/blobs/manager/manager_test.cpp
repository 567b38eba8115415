#include "daemon/core/blobs/manager/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/sync_test_peer.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/index/testing/counting_signal.hpp"
#include "daemon/core/message_bus/subscriber.hpp"
#include "pb_types/messages_v1.pb.h"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/support/silent_mount.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace zelkd::core::blobs::manager {

struct BlobsManagerTestPeer {
  // Whether the manager's store lock or index lock is held now, by anyone: each is taken, and let
  // go at once, when it is free.
  static bool locked(BlobsManager& manager) {
    const bool store = !common::sync::SyncTestPeer::try_lock(manager.store_lock_).has_value();
    const bool index = !common::sync::SyncTestPeer::try_write(manager.index_lock_).has_value();
    return store || index;
  }
};

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::objects::blob::BlobStatus;
using common::sync::testing::eventually;
using message_bus::Message;
using message_bus::MessageKind;
using namespace std::chrono_literals;

// ----- a loader standing in for the BPF scheduler

using index::testing::CountingSignal;

enum class Launch {
  Succeeds,        // sets Started from its task, then runs until killed
  SucceedsAtOnce,  // sets Started and signals before load returns
  Fails,           // sets Failure, signals and ends
  NeverSignals,    // stays Starting
};

class FakeLoader final : public index::BlobLoader {
 public:
  explicit FakeLoader(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void init() override { ++inits; }
  void clear_leftovers(const std::string& id) override {
    std::lock_guard lock(mutex_);
    cleared.push_back(id);
  }
  std::vector<std::string> cleared_ids() {
    std::lock_guard lock(mutex_);
    return cleared;
  }

  index::ScheduledBlobHandle load(index::SharedBlob blob) override {
    auto signal = std::make_shared<CountingSignal>();
    ++loads;
    if (mode == Launch::SucceedsAtOnce) {
      blob->blob.status = BlobStatus::Started;  // nobody holds the BLOB while load runs
      signal->signal();
    }
    {
      std::lock_guard lock(mutex_);
      blobs_[signal.get()] = blob;
    }
    auto task = common::sync::spawn(executor_, launch(mode, blob, signal));
    {
      std::lock_guard lock(mutex_);
      last_launch_ = task.abort_handle();
    }
    return {signal, std::move(task)};
  }

  // Whether the task of the latest launch has ended, as the scheduler sees it when it stops one.
  bool last_launch_finished() {
    std::lock_guard lock(mutex_);
    return last_launch_ && last_launch_->is_finished();
  }

  void unload(index::ScheduledBlobHandle handle) override {
    ++unloads;
    auto signal = std::static_pointer_cast<CountingSignal>(handle.launch);
    index::SharedBlob blob;
    {
      std::lock_guard lock(mutex_);
      blob = blobs_[signal.get()];
    }
    common::sync::spawn(executor_, kill(std::move(handle), signal, std::move(blob)));
  }

  Launch mode = Launch::Succeeds;
  std::atomic<int> inits{0};
  std::vector<std::string> cleared;  // under mutex_
  std::atomic<int> loads{0};
  std::atomic<int> unloads{0};

 private:
  static awaitable<void> launch(Launch mode, index::SharedBlob blob,
                                std::shared_ptr<CountingSignal> signal) {
    if (mode == Launch::NeverSignals) {
      co_await common::sync::sleep(std::chrono::hours(1));
      co_return;
    }
    if (mode != Launch::SucceedsAtOnce) {
      {
        auto guard = co_await blob->lock.write();
        blob->blob.status = mode == Launch::Fails ? BlobStatus::Failure : BlobStatus::Started;
        if (mode == Launch::Fails) blob->blob.message = "launch failed";
      }
      signal->signal();
      if (mode == Launch::Fails) co_return;
    }
    co_await common::sync::sleep(std::chrono::hours(1));
  }

  static awaitable<void> kill(index::ScheduledBlobHandle handle,
                              std::shared_ptr<CountingSignal> signal, index::SharedBlob blob) {
    handle.task.abort();
    (void)co_await handle.task.join();
    {
      auto guard = co_await blob->lock.write();
      blob->blob.status = BlobStatus::Stopped;
    }
    signal->signal();
  }

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  // The BLOB of each launch, for its kill task (the handle does not carry it).
  std::map<const CountingSignal*, index::SharedBlob> blobs_;
  std::optional<common::sync::AbortHandle> last_launch_;
};

// ----- index updates as the bus delivers them

struct Update {
  std::string op;
  std::vector<std::string> ids;
  std::vector<std::string> statuses;
  std::vector<std::string> names;
};

class UpdateRecorder final : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 256; }
  std::string subscriber_id() const override { return "update_recorder"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::ZelkIndexUpdated};
  }
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    auto envelope = message.take_envelope();
    auto built = std::move(*envelope).build();
    const auto& body = built.zelk_index_updated();
    Update u{body.op(), {}, {}, {}};
    for (const auto& z : body.zelks()) {
      u.ids.push_back(z.zelk_id());
      u.statuses.push_back(z.status());
      u.names.push_back(z.name());
    }
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(u));
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<Update> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& u : updates()) out.push_back(u.op);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Update> updates_;
};

// ----- the fixture: a real bus, a real store in a temporary home, the fake loader

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : rt_(common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        tasks_(rt_.executor(), 5s),
        bus_(std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle())),
        loader_(std::make_shared<FakeLoader>(rt_.executor())),
        recorder_(std::make_shared<UpdateRecorder>()) {
    rt_.block_on(bus_->attach_subscriber(recorder_));
    bus_task_ =
        common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
  }

  ~ManagerTest() override {
    manager_.reset();
    bus_.reset();
    rt_.block_on(tasks_.wait());
  }

  void make_manager(std::chrono::milliseconds launch_timeout = 60s,
                    std::function<awaitable<std::set<fs::path>>(std::vector<storage::PackageHome>)>
                        put_back_versions = {},
                    std::function<awaitable<void>(fs::path)> clear_install_traces = {},
                    std::shared_ptr<const storage::PackageReads> package_reads = {}) {
    manager_ = std::make_shared<BlobsManager>(
        BlobsManagerConfig{.storage_path = home() / "blobs",
                           .launch_timeout = launch_timeout,
                           .put_back_versions = std::move(put_back_versions),
                           .clear_install_traces = std::move(clear_install_traces),
                           .package_reads = std::move(package_reads)},
        loader_,
        bus_->attach_publisher(std::string(BlobsManager::kPublisherId),
                               BlobsManager::kPublisherCapacity),
        bus_);
  }

  // A removal's I/O held up where it clears what installs left, as on a mount that stops
  // answering: `entered` counts the removals that reached it, and none goes on before `released`.
  struct Hold {
    std::atomic<int> entered{0};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Hold> make_manager_holding_removals() {
    auto hold = std::make_shared<Hold>();
    make_manager(60s, {}, [hold](fs::path) -> awaitable<void> {
      ++hold->entered;
      while (!hold->released) co_await common::sync::sleep(5ms);
    });
    return hold;
  }

  fs::path home() const { return tmp_.path(); }

  fs::path package(const std::string& name) const {
    tmp_.write("pkgs/" + name + "/prog.o", "object");
    tmp_.write("pkgs/" + name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    return fs::canonical(tmp_ / "pkgs" / name);
  }
  void break_package(const std::string& name) const {
    tmp_.write("pkgs/" + name + "/ZELK", "[info\n");
  }

  template <typename T>
  T run(awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }

  std::string add(const std::string& name) {
    auto id = run(manager_->add_blob(package(name), {}));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  // The immutable flag of `file` set ("+i") or cleared ("-i"); the command's exit status.
  static int chattr(const fs::path& file, const char* flag) {
    return std::system(("chattr " + std::string(flag) + " '" + file.string() + "'").c_str());
  }
  // The file that holds up the removal of the package `name` made by `stuck_removal`.
  fs::path held_in(const std::string& name) const {
    return home() / "pkgs" / name / "more" / "held";
  }
  // A BLOB of the package `name`, added with cascade delete, whose removal was asked for and
  // stopped in its package: the package's file "more/held" is immutable. Its id.
  std::string stuck_removal(const std::string& name) {
    const fs::path pkg = package(name);
    tmp_.write("pkgs/" + name + "/more/held", "immutable");
    auto added = run(manager_->add_blob(pkg, {.cascade_delete = true, .registry_id = {}}));
    EXPECT_TRUE(added.has_value());
    EXPECT_EQ(chattr(held_in(name), "+i"), 0)
        << "chattr needs a file system that keeps the immutable flag";
    EXPECT_FALSE(run(manager_->remove_blob(added.value_or(""))).has_value());
    return added.value_or("");
  }

  BlobStatus status(const std::string& id) {
    auto blob = run(manager_->get_blob(id));
    return blob ? (*blob)->blob.status : BlobStatus::Unknown;
  }

  // Whether the bus delivers a REMOVE update carrying `id` alone (waiting for it 20 s at most).
  bool remove_published(const std::string& id) {
    return run(eventually(
        [&] {
          for (const auto& u : recorder_->updates())
            if (u.op == "REMOVE" && u.ids == std::vector<std::string>{id}) return true;
          return false;
        },
        20s));
  }

  // Waits until the bus has delivered `count` updates in all.
  std::vector<Update> updates(std::size_t count) {
    EXPECT_TRUE(run(
        eventually([&] { return recorder_->updates().size() >= count; }, std::chrono::minutes(2))));
    return recorder_->updates();
  }

  common::sync::Runtime rt_;
  common::sync::TaskManager tasks_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<FakeLoader> loader_;
  std::shared_ptr<UpdateRecorder> recorder_;
  std::optional<common::sync::JoinHandle<void>> bus_task_;
  zelk::test::TempDir tmp_{"zelk-blobs-manager"};
  std::shared_ptr<BlobsManager> manager_;
};

TEST_F(ManagerTest, InitIndexesStoredBlobsBrokenOnesTooAndPublishesSync) {
  {
    // Two records written by an earlier run; one package broke since.
    make_manager();
    ASSERT_TRUE(run(manager_->init()).has_value());
    add("good");
    add("fragile");
    updates(3);  // SYNC and both ADDs delivered: none is left in flight for the next recorder
    manager_.reset();
  }
  break_package("fragile");
  recorder_ = std::make_shared<UpdateRecorder>();
  run(bus_->attach_subscriber(recorder_));
  common::log::CaptureSink logs;
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const auto sync = updates(1).front();
  EXPECT_EQ(sync.op, "SYNC");
  ASSERT_EQ(sync.ids.size(), 2u);
  auto good = run(manager_->lookup_blob_id("good"));
  ASSERT_TRUE(good.has_value());
  auto broken = run(manager_->lookup_blob_id("(BROKEN)"));
  ASSERT_TRUE(broken.has_value());
  auto blob = run(manager_->get_blob(*broken));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ((*blob)->blob.status, BlobStatus::Failure);
  EXPECT_EQ((*blob)->blob.message, "BLOB has been marked as broken.");
  EXPECT_TRUE(
      logs.contains("'s ZELK file could not be parsed and will be initialized in the BLOB "
                    "index as broken."));
  std::vector<std::string> infos;
  for (const auto& line : logs.lines(kManagerLogTarget))
    if (line.level == spdlog::level::info) infos.push_back(line.message);
  ASSERT_GE(infos.size(), 3u);
  EXPECT_EQ(infos[0], "Initializing the BLOBs manager.");
  EXPECT_EQ(infos[1], "Initializing the BLOB index.");
  EXPECT_EQ(infos[2], "Publishing a BLOBs index sync message to the message bus.");
  EXPECT_EQ(loader_->inits.load(), 2);
  EXPECT_EQ(fs::status(home() / "blobs").permissions(), fs::perms::owner_all);
  // Each start-up clears what a killed run may have left of every stored BLOB, broken ones too.
  auto cleared = loader_->cleared_ids();
  std::ranges::sort(cleared);
  std::vector<std::string> stored{*good, *broken};
  std::ranges::sort(stored);
  EXPECT_EQ(cleared, stored);
}

TEST_F(ManagerTest, InitFailsWhenTheStoreCannotBeCreated) {
  tmp_.write("home_is_a_file", "x");
  manager_ = std::make_shared<BlobsManager>(
      BlobsManagerConfig{.storage_path = home() / "home_is_a_file" / "blobs"}, loader_,
      bus_->attach_publisher(std::string(BlobsManager::kPublisherId), 64), bus_);
  auto r = run(manager_->init());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "FILE_IO_ERROR");
  EXPECT_EQ(r.error().status_code(), 500);
  EXPECT_TRUE(r.error().display().starts_with("File IO error: ")) << r.error().display();
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(loader_->inits.load(), 0);
}

TEST_F(ManagerTest, AddPublishesTheNewBlobAndABrokenPackageCanBeAddedOnceFixed) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");
  auto all = updates(2);
  EXPECT_EQ(all[1].op, "ADD");
  EXPECT_EQ(all[1].ids, std::vector<std::string>{id});
  EXPECT_EQ(all[1].statuses, std::vector<std::string>{"Stopped"});

  package("later");
  break_package("later");
  auto failed = run(manager_->add_blob(tmp_ / "pkgs" / "later", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), BlobsManagerError::Kind::BlobParser);
  EXPECT_EQ(failed.error().display(), "Failed to parse BLOB: " + failed.error().text() + ".");
  EXPECT_FALSE(fs::exists(home() / "blobs" / failed.error().text()));
  EXPECT_TRUE(fs::exists(tmp_ / "pkgs" / "later" / "ZELK"));  // the package is left alone
  package("later");
  auto fixed = run(manager_->add_blob(tmp_ / "pkgs" / "later", {}));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().display();

  // A list re-reads every stopped BLOB and hands out the shared ones.
  auto listed = run(manager_->list_blobs());
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(updates(3).size(), 3u);
}

// A reinstall swaps a new version into the directory a BLOB was added with: adding it replaces
// that BLOB (the new record complete before the old one goes, REMOVE then ADD), but never a
// running one, and never a BLOB made for the very directory that is there. A replacement refused
// (the old BLOB runs, or the new version's ZELK file does not parse, and the old version is swapped
// back) leaves the old BLOB as it was, still the one BLOB of that directory: the next reinstall
// replaces it as usual.
TEST_F(ManagerTest, AnAddReplacesTheBlobOfTheVersionSwappedOutOfItsDirectory) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string old_id = add("probe");
  const fs::path dir = tmp_ / "pkgs" / "probe";
  const fs::path aside = tmp_ / "pkgs" / "probe.old";
  auto swap_in = [&](bool parses) {
    fs::rename(dir, aside);
    package("probe");
    if (!parses) break_package("probe");
  };
  auto swap_back = [&] {
    fs::remove_all(dir);
    fs::rename(aside, dir);
  };

  struct Refusal {
    const char* name;
    bool running;
    bool parses;
    BlobsManagerError::Kind kind;
  };
  const Refusal refusals[] = {
      {"the old BLOB runs", true, true, BlobsManagerError::Kind::BlobOperationNotAllowed},
      {"the new version does not parse", false, false, BlobsManagerError::Kind::BlobParser},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    if (r.running) ASSERT_TRUE(run(manager_->start_blob(old_id)).has_value());
    swap_in(r.parses);
    auto refused = run(manager_->add_blob(dir, {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), r.kind);
    swap_back();
    if (r.running) ASSERT_TRUE(run(manager_->stop_blob(old_id, false)).has_value());
    EXPECT_TRUE(fs::exists(home() / "blobs" / old_id / "cookie"));
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "blobs"), fs::directory_iterator()), 1);
    EXPECT_TRUE(run(manager_->get_blob(old_id)).has_value());
  }

  // SYNC, ADD, START and STOP so far.
  const std::size_t before = updates(4).size();
  swap_in(true);
  auto replaced = run(manager_->add_blob(dir, {}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_FALSE(fs::exists(home() / "blobs" / old_id));
  EXPECT_FALSE(run(manager_->get_blob(old_id)).has_value());
  EXPECT_TRUE(run(manager_->get_blob(*replaced)).has_value());
  EXPECT_EQ(run(manager_->list_blobs()).size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "ZELK"));
  auto all = updates(before + 2);
  ASSERT_GE(all.size(), before + 2);
  EXPECT_EQ(all[before].op, "REMOVE");
  EXPECT_EQ(all[before].ids, std::vector<std::string>{old_id});
  EXPECT_EQ(all[before + 1].op, "ADD");
  EXPECT_EQ(all[before + 1].ids, std::vector<std::string>{*replaced});

  auto again = run(manager_->add_blob(dir, {}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), BlobsManagerError::Kind::Storage);
  EXPECT_TRUE(run(manager_->get_blob(*replaced)).has_value());
}

// A BLOB whose directory an install cut short left holding another version (the client killed
// between its swap and its registration, the daemon running on) is put right when it is next
// used, as the daemon's start would: the manager has what installs left put back (here the old
// version, from aside), then goes on with the version its record was made for. A BLOB whose
// directory is its own costs no put-back.
TEST_F(ManagerTest, ABlobWhoseDirectoryWasSwappedIsPutRightWhenNextUsed) {
  const fs::path dir = tmp_ / "pkgs" / "probe";
  const fs::path aside = tmp_ / "pkgs" / ".aside";
  auto put_backs = std::make_shared<std::atomic<int>>(0);
  make_manager(
      60s,
      [put_backs, dir, aside](std::vector<storage::PackageHome>) -> awaitable<std::set<fs::path>> {
        ++*put_backs;
        co_await common::sync::blocking([dir, aside] {
          if (!fs::exists(aside)) return;
          fs::remove_all(dir);
          fs::rename(aside, dir);
        });
        co_return std::set<fs::path>{};
      });
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");

  struct Use {
    const char* name;
    std::function<void()> use;
  };
  const std::vector<Use> uses = {
      {"get", [&] { EXPECT_TRUE(run(manager_->get_blob(id)).has_value()); }},
      {"list", [&] { EXPECT_EQ(run(manager_->list_blobs()).size(), 1u); }},
      {"start",
       [&] {
         EXPECT_TRUE(run(manager_->start_blob(id)).has_value());
         EXPECT_EQ(status(id), BlobStatus::Started);
         EXPECT_TRUE(run(manager_->stop_blob(id, false)).has_value());
       }},
      // With the old version back, the directory is that BLOB's already.
      {"add of its directory",
       [&] {
         auto again = run(manager_->add_blob(dir, {}));
         ASSERT_FALSE(again.has_value());
         EXPECT_EQ(again.error().kind(), BlobsManagerError::Kind::Storage);
       }},
  };
  for (const auto& u : uses) {
    SCOPED_TRACE(u.name);
    fs::rename(dir, aside);
    tmp_.write("pkgs/probe/prog.o", "the new version");
    tmp_.write("pkgs/probe/ZELK", "[info]\nname = \"swapped\"\nobject = \"prog.o\"\n");
    const int before = put_backs->load();
    u.use();
    EXPECT_EQ(put_backs->load(), before + 1);
    EXPECT_EQ(zelk::test::read_file(dir / "prog.o"), "object");
    auto blob = run(manager_->get_blob(id));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ((*blob)->blob.name, "probe");
    EXPECT_EQ(put_backs->load(), before + 1) << "a BLOB in its own directory was put right";
  }
  EXPECT_EQ(run(manager_->list_blobs()).size(), 1u);
}

// A BLOB whose directory holds another version than the one its record was made for is never
// started: an install holds the package between its swap and its registration (the put-back leaves
// the package to it), and a launch then would run the new version's files under the old BLOB. The
// start is refused (NotAllowed) and nothing is launched; with its own version back, it starts.
TEST_F(ManagerTest, AStartIsRefusedWhileItsDirectoryHoldsAnotherVersion) {
  fs::create_directories(tmp_ / "pkgs");
  const fs::path pkgs = fs::canonical(tmp_ / "pkgs");
  const fs::path dir = pkgs / "probe";
  make_manager(60s, [pkgs](std::vector<storage::PackageHome>) -> awaitable<std::set<fs::path>> {
    co_return std::set{pkgs};
  });
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");
  fs::rename(dir, pkgs / ".aside");
  tmp_.write("pkgs/probe/prog.o", "the new version");
  tmp_.write("pkgs/probe/ZELK", "[info]\nname = \"swapped\"\nobject = \"prog.o\"\n");

  const int loads = loader_->loads.load();
  auto refused = run(manager_->start_blob(id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "ZELK_OPERATION_NOT_ALLOWED");
  // Why, and the way out: the removal keeps the files, an add takes what is there.
  EXPECT_EQ(refused.error().display(),
            "BLOB operation: START not allowed on " + id + ": Its directory: " + dir.string() +
                " holds another version than the one it was added with: an install of its "
                "package is in progress, or the directory was replaced or copied outside zelk. To "
                "run what is there now: zelk remove " +
                id + " (the BLOB goes, its files stay), then zelk add [--cascade-delete] " +
                dir.string() + ".");
  EXPECT_EQ(loader_->loads.load(), loads);
  EXPECT_FALSE(run(manager_->restart_blob(id)).has_value());
  EXPECT_EQ(loader_->loads.load(), loads);

  fs::remove_all(dir);
  fs::rename(pkgs / ".aside", dir);
  ASSERT_TRUE(run(manager_->start_blob(id)).has_value());
  EXPECT_EQ(status(id), BlobStatus::Started);
  EXPECT_TRUE(run(manager_->stop_blob(id, false)).has_value());
}

// A record that no put-back can put right (its directory replaced or deleted outside zelk) costs
// one put-back, not one on every use (every list, get, start, and the statistics' periodic list):
// it is tried again once another directory is in its place, and on every use while something an
// install left in its package directory may still hold its version (a running install holds it).
TEST_F(ManagerTest, ARecordThatCannotBePutRightIsTriedAgainOnlyOnceItsDirectoryChanges) {
  fs::create_directories(tmp_ / "pkgs");
  const fs::path pkgs = fs::canonical(tmp_ / "pkgs");
  const fs::path dir = pkgs / "probe";
  auto put_backs = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(false);
  make_manager(
      60s,
      [put_backs, held, pkgs](std::vector<storage::PackageHome>) -> awaitable<std::set<fs::path>> {
        ++*put_backs;
        if (held->load()) co_return std::set{pkgs};
        co_return std::set<fs::path>{};
      });
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");
  // Each directory taken away stays aside, so that no new one takes its identity.
  int asides = 0;
  const auto take_away = [&] { fs::rename(dir, pkgs / (".aside" + std::to_string(++asides))); };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool held;
    int put_backs;
  };
  const Case cases[] = {
      {"replaced", [&] { take_away(), package("probe"); }, false, 1},
      {"left as it is", [] {}, false, 0},
      {"replaced again", [&] { take_away(), package("probe"); }, false, 1},
      {"deleted", take_away, false, 1},
      {"held by an install", [&] { package("probe"); }, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    held->store(c.held);
    const int before = put_backs->load();
    EXPECT_EQ(run(manager_->list_blobs()).size(), 1u);
    EXPECT_TRUE(run(manager_->get_blob(id)).has_value());
    EXPECT_EQ(run(manager_->list_blobs()).size(), 1u);
    EXPECT_EQ(put_backs->load() - before, c.put_backs);
  }
}

TEST_F(ManagerTest, ErrorsCarryTheirCodesAndStatuses) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string started = add("started");
  const std::string idle = add("idle");
  ASSERT_TRUE(run(manager_->start_blob(started)).has_value());

  struct Case {
    std::string name;
    std::function<BlobsManager::Result()> call;
    BlobsManagerError::Kind kind;
    std::string code;
    std::uint16_t status;
    std::string display;
  };
  auto op = [&](auto work) { return [this, work] { return run(work()); }; };
  const std::vector<Case> cases = {
      {"add of a package already added",
       [&] {
         auto r = run(manager_->add_blob(tmp_ / "pkgs" / "idle", {}));
         return r ? BlobsManager::Result{} : std::unexpected(r.error());
       },
       BlobsManagerError::Kind::Storage, "STORAGE_ERROR", 500,
       "BLOB storage error: BLOB Record Already Exists: " + idle},
      {"unknown key",
       [&] {
         auto r = run(manager_->lookup_blob_id("no_such_blob"));
         return r ? BlobsManager::Result{} : std::unexpected(r.error());
       },
       BlobsManagerError::Kind::BlobIndexKey, "ZELK_INDEX_KEY", 400,
       "Invalid BLOB index key: no_such_blob"},
      {"start of an unknown id", op([&] { return manager_->start_blob("no_such_blob"); }),
       BlobsManagerError::Kind::BlobNotFound, "ZELK_NOT_FOUND", 404,
       "BLOB not found: no_such_blob"},
      {"start of a started BLOB", op([&] { return manager_->start_blob(started); }),
       BlobsManagerError::Kind::BlobsSchedulerError, "SCHEDULER_ERROR", 500,
       "Failed to schedule BLOB: Invalid BLOB state"},
      {"stop of an unknown id", op([&] { return manager_->stop_blob("no_such_blob", false); }),
       BlobsManagerError::Kind::BlobNotFound, "ZELK_NOT_FOUND", 404,
       "BLOB not found: no_such_blob"},
      {"stop of a BLOB never started", op([&] { return manager_->stop_blob(idle, false); }),
       BlobsManagerError::Kind::BlobScheduleHandleNotFound, "SCHEDULE_HANDLE_NOT_FOUND", 500,
       "BLOB schedule handle not found: " + idle},
      {"remove of a started BLOB", op([&] { return manager_->remove_blob(started); }),
       BlobsManagerError::Kind::BlobOperationNotAllowed, "ZELK_OPERATION_NOT_ALLOWED", 400,
       "BLOB operation: REMOVE not allowed on " + started},
      {"remove of a path", op([&] { return manager_->remove_blob("../../etc"); }),
       BlobsManagerError::Kind::BlobNotFound, "ZELK_NOT_FOUND", 404, "BLOB not found: ../../etc"},
      {"remove of an absolute path", op([&] { return manager_->remove_blob("/etc"); }),
       BlobsManagerError::Kind::BlobNotFound, "ZELK_NOT_FOUND", 404, "BLOB not found: /etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().status_code(), c.status);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().message(), c.display);
  }
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // Idempotent stops of what is not there succeed without a word.
  EXPECT_TRUE(run(manager_->stop_blob("no_such_blob", true)).has_value());
  EXPECT_TRUE(run(manager_->stop_blob(idle, true)).has_value());
}

TEST_F(ManagerTest, StartStopRemoveWalkTheStatusesAndPublishEachStep) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");

  ASSERT_TRUE(run(manager_->start_blob(id)).has_value());
  EXPECT_EQ(status(id), BlobStatus::Started);
  ASSERT_TRUE(run(manager_->stop_blob(id, false)).has_value());
  EXPECT_EQ(status(id), BlobStatus::Stopped);
  // Stopped and handle gone: a second stop is decided by the missing handle.
  EXPECT_EQ(run(manager_->stop_blob(id, false)).error().kind(),
            BlobsManagerError::Kind::BlobScheduleHandleNotFound);
  // Restart of a stopped BLOB just starts it; of a started one, stops and starts.
  ASSERT_TRUE(run(manager_->restart_blob(id)).has_value());
  ASSERT_TRUE(run(manager_->restart_blob(id)).has_value());
  EXPECT_EQ(status(id), BlobStatus::Started);
  ASSERT_TRUE(run(manager_->stop_blob(id, true)).has_value());
  ASSERT_TRUE(run(manager_->remove_blob(id)).has_value());
  EXPECT_FALSE(run(manager_->get_blob(id)).has_value());
  EXPECT_FALSE(fs::exists(home() / "blobs" / id));

  const auto all = updates(9);
  EXPECT_EQ(recorder_->ops(), (std::vector<std::string>{"SYNC", "ADD", "START", "STOP", "START",
                                                        "STOP", "START", "STOP", "REMOVE"}));
  EXPECT_EQ(all[2].statuses, std::vector<std::string>{"Started"});
  EXPECT_EQ(all[3].statuses, std::vector<std::string>{"Stopped"});
  EXPECT_EQ(all.back().ids, std::vector<std::string>{id});
}

TEST_F(ManagerTest, CompletionsBeforeTheWaitAreSeenAndAFailedLaunchStopsAtOnce) {
  // A minute-long wait limit: a lost completion would fail these by the test's own bound.
  make_manager(60s);
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");

  loader_->mode = Launch::SucceedsAtOnce;
  auto started = run(common::sync::timeout(20s, manager_->start_blob(id)));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->has_value());
  EXPECT_EQ(status(id), BlobStatus::Started);
  ASSERT_TRUE(run(manager_->stop_blob(id, false)).has_value());

  loader_->mode = Launch::Fails;
  ASSERT_TRUE(run(manager_->start_blob(id)).has_value());  // the outcome is in the status
  EXPECT_EQ(status(id), BlobStatus::Failure);
  ASSERT_TRUE(run(eventually([&] { return loader_->loads.load() == 2; })));
  // The failed launch reports before its task has quite ended; once it has, there is nothing left
  // for a stop to kill.
  ASSERT_TRUE(run(eventually([&] { return loader_->last_launch_finished(); })));
  const int unloads = loader_->unloads.load();
  auto stopped = run(common::sync::timeout(20s, manager_->stop_blob(id, false)));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value());
  EXPECT_EQ(status(id), BlobStatus::Stopped);
  EXPECT_EQ(loader_->unloads.load(), unloads);  // nothing left to kill
}

TEST_F(ManagerTest, ALaunchThatNeverReportsTimesOutAndStopIsTheWayOut) {
  make_manager(200ms);
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add("probe");
  loader_->mode = Launch::NeverSignals;
  common::log::CaptureSink logs;
  auto r = run(manager_->start_blob(id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "ZELK_TIMEOUT_ERROR");
  EXPECT_TRUE(logs.contains("Waiting on BLOB: " + id + "'s launch handle timed out."));
  EXPECT_EQ(status(id), BlobStatus::Starting);
  EXPECT_EQ(run(manager_->start_blob(id)).error().kind(),
            BlobsManagerError::Kind::BlobsSchedulerError);
  EXPECT_EQ(run(manager_->remove_blob(id)).error().kind(),
            BlobsManagerError::Kind::BlobOperationNotAllowed);
  ASSERT_TRUE(run(manager_->stop_blob(id, false)).has_value());
  EXPECT_EQ(status(id), BlobStatus::Stopped);
  // No START was published for the start that timed out.
  EXPECT_EQ(updates(3)[2].op, "STOP");
}

TEST_F(ManagerTest, ABrokenZelkFileFailsAStoppedBlobButNeverARunningOne) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string running = add("running");
  const std::string idle = add("idle");
  ASSERT_TRUE(run(manager_->start_blob(running)).has_value());
  break_package("running");
  break_package("idle");

  // Start of the running one is refused for its state before the file is read.
  EXPECT_EQ(run(manager_->start_blob(running)).error().kind(),
            BlobsManagerError::Kind::BlobsSchedulerError);
  auto blob = run(manager_->get_blob(running));  // a GET leaves a running BLOB as it is
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ((*blob)->blob.status, BlobStatus::Started);
  EXPECT_EQ((*blob)->blob.name, "running");
  EXPECT_EQ(run(manager_->list_blobs()).size(), 2u);
  EXPECT_EQ((*blob)->blob.name, "running");

  auto r = run(manager_->start_blob(idle));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "ZELK_FILE_PARSER");
  EXPECT_EQ(r.error().status_code(), 400);
  auto failed = run(manager_->get_blob(idle));
  EXPECT_EQ((*failed)->blob.status, BlobStatus::Failure);
  EXPECT_TRUE((*failed)->blob.message.has_value());
  EXPECT_EQ(loader_->loads.load(), 1);
}

TEST_F(ManagerTest, RemoveOfAnUnindexedIdClearsOnlyItsOwnRecord) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  // A record directory the index does not know (for instance written after start-up).
  tmp_.write("blobs/stray_record/cookie", "");
  ASSERT_TRUE(run(manager_->remove_blob("stray_record")).has_value());
  EXPECT_FALSE(fs::exists(home() / "blobs" / "stray_record"));
  // Nothing is published for it: the next update on the bus is the marker SYNC.
  ASSERT_TRUE(run(manager_->trigger_index_sync()).has_value());
  EXPECT_EQ(updates(2)[1].op, "SYNC");
}

TEST_F(ManagerTest, RemoveAndStartRacingNeverLeaveARunningBlobWithoutRecord) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = add("race" + std::to_string(round));
    auto start = common::sync::spawn(rt_.executor(), manager_->start_blob(id));
    auto remove = common::sync::spawn(rt_.executor(), manager_->remove_blob(id));
    auto started = run(start.join());
    auto removed = run(remove.join());
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(removed.has_value());
    // Exactly one of them won.
    EXPECT_NE(started->has_value(), removed->has_value());
    EXPECT_EQ(started->has_value(), fs::exists(home() / "blobs" / id / "cookie"));
  }
}

// A removal whose caller is aborted once the record has started to go still takes the BLOB out
// of the index: the record and the index entry go together. The blocking pool holds the jobs it
// takes at their start, so that the abort lands while the removal, past its checks, waits for its
// first one, a look at what it removes. The removal that finishes owns the manager: it ends the
// same when the manager's last owner lets go of it in that wait.
TEST_F(ManagerTest, ARemovalAbortedAfterItsChecksStillRemovesRecordAndIndexEntry) {
  for (const bool release_manager : {false, true}) {
    SCOPED_TRACE(release_manager ? "manager released while the removal waits" : "manager kept");
    make_manager();
    ASSERT_TRUE(run(manager_->init()).has_value());
    const std::string id = add(release_manager ? "released_remove" : "aborted_remove");
    common::sync::testing::BlockingJobsHold hold(rt_.executor());
    auto remove = common::sync::spawn(rt_.executor(), manager_->remove_blob(id));
    EXPECT_TRUE(hold.wait_held(1, std::chrono::minutes(2))) << "the removal never reached its job";
    remove.abort();
    EXPECT_FALSE(rt_.block_on(remove.join()).has_value());
    if (release_manager) manager_.reset();
    hold.release();
    EXPECT_TRUE(rt_.block_on(common::sync::testing::eventually(
        [&] { return !fs::exists(home() / "blobs" / id); }, std::chrono::minutes(2))));
    // The REMOVE update goes out only once the index entry is gone.
    EXPECT_TRUE(remove_published(id));
    if (!release_manager)
      EXPECT_FALSE(run(manager_->get_blob(id)).has_value())
          << "the BLOB is still indexed without its record";
    manager_.reset();
  }
}

constexpr const char* kAdderEnv = "ZELK_TEST_BLOB_ADDER_HOME";

// Not a test on its own: the process that KilledMidAdd kills. It adds packages until killed.
TEST_F(ManagerTest, AdderChildAddsUntilKilled) {
  const char* home_env = std::getenv(kAdderEnv);
  if (home_env == nullptr) GTEST_SKIP() << "runs only as the child of KilledMidAdd";
  const fs::path home_dir = home_env;
  manager_ = std::make_shared<BlobsManager>(
      BlobsManagerConfig{.storage_path = home_dir / "blobs"}, loader_,
      bus_->attach_publisher(std::string(BlobsManager::kPublisherId), 64), bus_);
  ASSERT_TRUE(run(manager_->init()).has_value());
  for (int i = 0;; ++i) {
    const fs::path pkg =
        home_dir / "pkgs" / ("p" + std::to_string(::getpid()) + "_" + std::to_string(i));
    fs::create_directories(pkg);
    std::ofstream(pkg / "prog.o") << "object";
    std::ofstream(pkg / "ZELK") << "[info]\nname = \"p" << i << "\"\nobject = \"prog.o\"\n";
    if (!run(manager_->add_blob(pkg, {})).has_value()) std::abort();
  }
}

TEST_F(ManagerTest, KilledMidAddRestartsWithItsStoreIntact) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string env_var = std::string(kAdderEnv) + "=" + home().string();
  // The child's own fixture makes a temporary directory it never removes, being killed: it makes
  // it inside this test's, which goes at the end.
  const fs::path child_tmp = home() / "child-tmp";
  fs::create_directories(child_tmp);
  const std::string tmp_var = "TMPDIR=" + child_tmp.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(env_var.c_str()));
  envp.push_back(const_cast<char*>(tmp_var.c_str()));
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ManagerTest.AdderChildAddsUntilKilled";
  char* argv[] = {self, filter.data(), nullptr};

  std::set<std::string> complete;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    // Kill it without warning once it has added a few more BLOBs.
    const std::size_t target = complete.size() + 5;
    ASSERT_TRUE(run(eventually(
        [&] {
          std::size_t n = 0;
          std::error_code ec;
          for (fs::directory_iterator it(home() / "blobs", ec), end; !ec && it != end;
               it.increment(ec))
            n += fs::exists(it->path() / "cookie") ? 1 : 0;
          return n >= target;
        },
        60s)));
    // At a moment not tied to a record's completion, so that some kills land inside a write.
    run(common::sync::sleep(std::chrono::milliseconds(7 * round + std::rand() % 20)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    complete.clear();
    for (const auto& e : fs::directory_iterator(home() / "blobs"))
      if (fs::exists(e.path() / "cookie")) complete.insert(e.path().filename());

    // The restart indexes every whole record, none of them broken, and clears the rest.
    make_manager();
    ASSERT_TRUE(run(manager_->init()).has_value());
    std::set<std::string> indexed;
    for (const auto& blob : run(manager_->list_blobs())) {
      indexed.insert(blob->blob.id);
      EXPECT_NE(blob->blob.name, "(BROKEN)") << blob->blob.id;
      EXPECT_EQ(blob->blob.status, BlobStatus::Stopped);
    }
    EXPECT_EQ(indexed, complete);
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(home() / "blobs"))
      on_disk.insert(e.path().filename());
    EXPECT_EQ(on_disk, complete);
    manager_.reset();
  }
  // The store takes new BLOBs after the crashes.
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  EXPECT_FALSE(add("after_the_crash").empty());
}

TEST_F(ManagerTest, AClosedBusLosesTheUpdateButNotTheOperation) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  bus_->detach_publisher(BlobsManager::kPublisherId);
  common::log::CaptureSink logs;
  const std::string id = add("probe");
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(logs.contains(
      "Skipped publishing an index update notification to the message bus. Received error: "
      "channel closed"));
  EXPECT_TRUE(run(manager_->get_blob(id)).has_value());
}

// A removal that cannot finish (a file of its package immutable) is tried again at every use of
// the BLOB, the statistics' list every period among them, and warns once for a failure, not at
// every try; once the file can go, the next use finishes it.
TEST_F(ManagerTest, AStuckRemovalIsTriedAtEveryUseAndWarnsOnceForItsFailure) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = stuck_removal("stuck");
  ASSERT_FALSE(HasFailure());
  const fs::path pkg = home() / "pkgs" / "stuck";
  const fs::path held = held_in("stuck");

  common::log::CaptureSink logs;
  const auto tries = [&](spdlog::level::level_enum level) {
    return std::ranges::count_if(logs.lines(), [&](const common::log::CapturedLine& line) {
      return line.level == level &&
             line.message.find("The removal of BLOB: " + id + " ") != std::string::npos &&
             line.message.find("cannot finish yet") != std::string::npos;
    });
  };
  for (int use = 0; use < 5; ++use) {
    EXPECT_EQ(run(manager_->list_blobs()).size(), 1u);
    EXPECT_TRUE(run(manager_->get_blob(id)).has_value());
  }
  EXPECT_EQ(tries(spdlog::level::warn), 1);
  EXPECT_EQ(tries(spdlog::level::debug), 9);
  EXPECT_TRUE(fs::exists(held));

  ASSERT_EQ(chattr(held, "-i"), 0);
  EXPECT_TRUE(run(manager_->list_blobs()).empty());
  EXPECT_TRUE(logs.contains("Finished the removal of BLOB: " + id));
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(tries(spdlog::level::warn), 1);
}

// What installs of a version left beside it goes with the removal of its BLOB on every path that
// finishes that removal: the user's removal, a later use of the BLOB once a stuck removal can
// finish, and the daemon's next start, which finishes it from the record's marker.
TEST_F(ManagerTest, EveryPathThatFinishesARemovalClearsItsInstallTraces) {
  enum class FinishedBy : std::uint8_t { Removal, NextUse, NextStart };
  const struct {
    const char* name;
    FinishedBy by;
  } cases[] = {
      {"the removal itself", FinishedBy::Removal},
      {"the next use", FinishedBy::NextUse},
      {"the next start", FinishedBy::NextStart},
  };
  auto cleared = std::make_shared<std::vector<fs::path>>();
  auto cleared_mutex = std::make_shared<std::mutex>();
  const auto traces = [cleared, cleared_mutex](fs::path version) -> awaitable<void> {
    std::lock_guard lock(*cleared_mutex);
    cleared->push_back(std::move(version));
    co_return;
  };
  const auto clears = [&] {
    std::lock_guard lock(*cleared_mutex);
    return *cleared;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(*cleared_mutex);
      cleared->clear();
    }
    make_manager(60s, {}, traces);
    ASSERT_TRUE(run(manager_->init()).has_value());
    const std::string name = std::string("traced") + std::to_string(static_cast<int>(c.by));
    const fs::path pkg = package(name);
    std::string id;
    if (c.by == FinishedBy::Removal) {
      auto added = run(manager_->add_blob(pkg, {.cascade_delete = true, .registry_id = {}}));
      ASSERT_TRUE(added.has_value());
      id = *added;
    } else {
      id = stuck_removal(name);
      ASSERT_FALSE(HasFailure());
      EXPECT_EQ(clears(), std::vector<fs::path>{}) << "cleared before the removal finished";
      ASSERT_EQ(chattr(held_in(name), "-i"), 0);
    }
    switch (c.by) {
      case FinishedBy::Removal:
        EXPECT_TRUE(run(manager_->remove_blob(id)).has_value());
        break;
      case FinishedBy::NextUse:
        EXPECT_TRUE(run(manager_->list_blobs()).empty());
        break;
      case FinishedBy::NextStart:
        manager_.reset();
        make_manager(60s, {}, traces);
        ASSERT_TRUE(run(manager_->init()).has_value());
        EXPECT_TRUE(run(manager_->list_blobs()).empty());
        break;
    }
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_EQ(clears(), std::vector<fs::path>{pkg});
    manager_.reset();
  }
}

// An add that would replace a BLOB whose removal is under way (an install's registration of a
// new version, the old one being removed) answers so, with its own code, and registers nothing:
// never the refusal that says the BLOB it replaces stays. The removal goes on to its end.
TEST_F(ManagerTest, AnAddThatWouldReplaceABlobBeingRemovedSaysSo) {
  auto hold = make_manager_holding_removals();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const fs::path dir = package("probe");
  auto old_id = run(manager_->add_blob(dir, {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(old_id.has_value());
  auto removal = common::sync::spawn(rt_.executor(), manager_->remove_blob(*old_id));
  ASSERT_TRUE(run(eventually([&] { return hold->entered.load() > 0; }, std::chrono::minutes(2))));
  // The new version in the old one's place, as an install swaps it in before it registers it.
  package("probe");

  auto added = run(manager_->add_blob(dir, {.cascade_delete = true, .registry_id = {}}));
  hold->released = true;
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().code(), "ZELK_REMOVAL_UNDER_WAY");
  EXPECT_EQ(added.error().status_code(), 409);
  EXPECT_EQ(added.error().display(), "BLOB: " + *old_id +
                                         " is being removed; nothing replaces it while its removal "
                                         "is under way");
  auto removed = run(removal.join());
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->has_value()) << removed->error().display();
  EXPECT_TRUE(run(manager_->list_blobs()).empty());
  EXPECT_TRUE(fs::is_empty(home() / "blobs"));
}

// A removal retried at a use of its BLOB whose package's I/O does not come back (a mount that
// stops answering, here the clearing of what installs left beside it, held by the test) holds no
// lock that other uses need: a get and a list of another BLOB, an add and a start go on meanwhile,
// and the use that began the retry answers too. Once the I/O comes back, the removal finishes.
TEST_F(ManagerTest, ARetriedRemovalHeldUpInItsPackageHoldsUpNoOtherUse) {
  auto hold = make_manager_holding_removals();
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string other = add("other");
  const std::string stuck = stuck_removal("held");
  ASSERT_FALSE(HasFailure());
  const fs::path pkg = home() / "pkgs" / "held";
  ASSERT_EQ(chattr(held_in("held"), "-i"), 0);

  auto list = common::sync::spawn(rt_.executor(), manager_->list_blobs());
  ASSERT_TRUE(run(eventually([&] { return hold->entered.load() > 0; }, std::chrono::minutes(2))));
  auto got = common::sync::spawn(rt_.executor(), manager_->get_blob(other));
  auto listed = common::sync::spawn(rt_.executor(), manager_->list_blobs());
  auto third = common::sync::spawn(rt_.executor(), manager_->add_blob(package("third"), {}));
  auto started = common::sync::spawn(rt_.executor(), manager_->start_blob(other));
  const bool went_on = run(eventually(
      [&] {
        return got.is_finished() && listed.is_finished() && third.is_finished() &&
               started.is_finished() && list.is_finished();
      },
      20s));
  hold->released = true;
  EXPECT_TRUE(went_on) << "another use waited for the retried removal's I/O";
  auto got_blob = run(got.join());
  ASSERT_TRUE(got_blob.has_value());
  EXPECT_TRUE(got_blob->has_value());
  auto third_id = run(third.join());
  ASSERT_TRUE(third_id.has_value());
  EXPECT_TRUE(third_id->has_value());
  auto start_result = run(started.join());
  ASSERT_TRUE(start_result.has_value());
  EXPECT_TRUE(start_result->has_value());
  (void)run(list.join());
  (void)run(listed.join());
  EXPECT_TRUE(run(eventually([&] { return !fs::exists(pkg); }, std::chrono::minutes(2))));
  EXPECT_TRUE(remove_published(stuck));
  EXPECT_FALSE(run(manager_->get_blob(stuck)).has_value());
}

// ----- a package on a mount whose server stops answering

// The package "far" lies on a FUSE mount the test serves and then silences: every look at it
// waits in the kernel until the mount is let go. The test works in a mount namespace of its own.
class SilentPackageTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() {
    // Before the runtime starts a thread: a process with threads cannot unshare.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    ASSERT_EQ(namespace_error_, "");
    ASSERT_EQ(mount_.error(), "");
  }
  void TearDown() override { mount_.release(); }

  static inline std::string namespace_error_;
  zelk::test::SilentMount mount_{
      tmp_ / "mnt",
      {{"far/ZELK", "[info]\nname = \"far\"\nobject = \"prog.o\"\n"}, {"far/prog.o", "object"}}};
};

// While the mount is silent, every use of the other packages goes on: lists and gets (the silent
// package listed as a failed re-read), an add, a start, a removal with its package. A start of the
// silent package is refused, saying why; its removal takes the record and keeps its files, saying
// where; nothing of it is removed. On the old road the first look at the silent package held one
// of the two blocking threads, and the next held the other.
TEST_F(SilentPackageTest, APackageWhoseMountStopsAnsweringHoldsUpOnlyItsOwnUses) {
  make_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  auto far_added = run(manager_->add_blob(fs::canonical(mount_.point() / "far"),
                                          {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(far_added.has_value()) << far_added.error().display();
  const std::string far = *far_added;
  const std::string near = add("near");
  auto gone_added =
      run(manager_->add_blob(package("gone"), {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(gone_added.has_value());
  mount_.stop_answering();

  std::vector<common::sync::JoinHandle<std::vector<index::SharedBlob>>> lists;
  for (int i = 0; i < 5; ++i)
    lists.push_back(common::sync::spawn(rt_.executor(), manager_->list_blobs()));
  auto got = common::sync::spawn(rt_.executor(), manager_->get_blob(near));
  auto third = common::sync::spawn(rt_.executor(), manager_->add_blob(package("third"), {}));
  auto started = common::sync::spawn(rt_.executor(), manager_->start_blob(near));
  auto removed = common::sync::spawn(rt_.executor(), manager_->remove_blob(*gone_added));
  const bool went_on = run(eventually(
      [&] {
        return std::ranges::all_of(lists, [](const auto& l) { return l.is_finished(); }) &&
               got.is_finished() && third.is_finished() && started.is_finished() &&
               removed.is_finished();
      },
      30s));
  if (!went_on) mount_.release();  // what waited returns, and the test can end
  ASSERT_TRUE(went_on) << "a use of another package waited on the silent mount";
  EXPECT_GE(mount_.unanswered(), 1u);

  for (auto& list : lists) {
    auto blobs = run(list.join());
    ASSERT_TRUE(blobs.has_value());
    std::map<std::string, std::string> names;
    for (const auto& blob : *blobs) {
      auto guard = run(blob->lock.read());
      names[blob->blob.id] = blob->blob.name;
    }
    EXPECT_EQ(names[far], "(BROKEN)");
    EXPECT_EQ(names[near], "near");
  }
  auto got_blob = run(got.join());
  ASSERT_TRUE(got_blob.has_value() && got_blob->has_value());
  auto third_id = run(third.join());
  ASSERT_TRUE(third_id.has_value());
  EXPECT_TRUE(third_id->has_value());
  auto start_result = run(started.join());
  ASSERT_TRUE(start_result.has_value());
  EXPECT_TRUE(start_result->has_value()) << start_result->error().display();
  auto remove_result = run(removed.join());
  ASSERT_TRUE(remove_result.has_value());
  EXPECT_TRUE(remove_result->has_value()) << remove_result->error().display();
  EXPECT_FALSE(fs::exists(home() / "pkgs" / "gone"));

  // The silent package's own uses answer at once, saying what became of them.
  const std::string path = fs::canonical(tmp_.path()).string() + "/mnt/far";
  struct Case {
    const char* name;
    std::function<awaitable<BlobsManager::Result>()> use;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"a start",
       [&] { return manager_->start_blob(far); },
       {"Package Unanswered", path, "not started"}},
      {"a removal",
       [&] { return manager_->remove_blob(far); },
       {"Package Kept", path, "did not answer", "Its files are kept at: " + path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = common::sync::spawn(rt_.executor(), c.use());
    const bool answered = run(eventually([&] { return pending.is_finished(); }, 30s));
    if (!answered) mount_.release();
    ASSERT_TRUE(answered);
    auto result = run(pending.join());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    for (const auto& text : c.says)
      EXPECT_NE(result->error().display().find(text), std::string::npos)
          << result->error().display();
  }
  EXPECT_FALSE(run(manager_->get_blob(far)).has_value());
  EXPECT_TRUE(remove_published(far));
  EXPECT_EQ(mount_.removals(), 0u);
}

// ----- packages on a slow mount

// Packages on a FUSE mount whose server answers every request, slowly, one at a time. The test
// works in a mount namespace of its own.
class SlowPackagesTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() { namespace_error_ = zelk::test::enter_private_mount_namespace(); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    ASSERT_EQ(namespace_error_, "");
  }

  static std::vector<zelk::test::SilentMount::File> packages(int n) {
    std::vector<zelk::test::SilentMount::File> out;
    for (int i = 0; i < n; ++i) {
      const std::string name = "slow" + std::to_string(i);
      out.push_back({name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n"});
      out.push_back({name + "/prog.o", "object"});
    }
    return out;
  }

  // The ids of `blobs` listed broken.
  std::set<std::string> broken(const std::vector<index::SharedBlob>& blobs) {
    std::set<std::string> out;
    for (const auto& blob : blobs) {
      auto guard = run(blob->lock.read());
      if (blob->blob.flags.contains(common::objects::blob::BlobFlags::BROKEN) ||
          blob->blob.name == "(BROKEN)")
        out.insert(blob->blob.id);
    }
    return out;
  }

  static inline std::string namespace_error_;
};

// Many lists at once over more packages than one deadline reads, on a slow mount, in rounds: the
// lists share one read in flight per package, so a round costs about one list's reads, and a
// package is never marked broken for the time it waited behind other reads: no answer lists one
// broken, nor does a quiet list afterwards.
TEST_F(SlowPackagesTest, ListsAtOnceShareTheirReadsAndWaitingMarksNothingBroken) {
  using namespace std::chrono_literals;
  constexpr int kPackages = 24;
  constexpr int kLists = 32;
  zelk::test::SilentMount mount(tmp_ / "slow", packages(kPackages));
  ASSERT_EQ(mount.error(), "");
  const auto reads =
      std::make_shared<const storage::PackageReads>(storage::PackageReads::kThreads, 1000ms);
  make_manager(60s, {}, {}, reads);
  ASSERT_TRUE(run(manager_->init()).has_value());
  for (int i = 0; i < kPackages; ++i) {
    auto id = run(manager_->add_blob(fs::canonical(mount.point() / ("slow" + std::to_string(i))),
                                     {.cascade_delete = false, .registry_id = {}}));
    ASSERT_TRUE(id.has_value()) << id.error().display();
  }
  // Every look at a package now takes some requests of 30 ms each, one after another: one list
  // reads a few of its packages within the 1 s deadline, not all of them.
  mount.answer_slowly(30ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto before = reads->counts().reads;
    std::vector<common::sync::JoinHandle<std::vector<index::SharedBlob>>> lists;
    for (int i = 0; i < kLists; ++i)
      lists.push_back(common::sync::spawn(rt_.executor(), manager_->list_blobs()));
    for (auto& list : lists) {
      auto blobs = run(list.join());
      ASSERT_TRUE(blobs.has_value());
      EXPECT_EQ(blobs->size(), static_cast<std::size_t>(kPackages));
      EXPECT_EQ(broken(*blobs), std::set<std::string>{});
    }
    EXPECT_LE(reads->counts().reads - before, static_cast<std::size_t>(kPackages))
        << "more than one list's reads";
  }
  mount.answer_slowly(0ms);
  EXPECT_EQ(broken(run(manager_->list_blobs())), std::set<std::string>{});
  mount.release();
}

// A package whose own read lasts its deadline is listed broken; once a read of it answers, the
// mark goes.
TEST_F(SlowPackagesTest, AReadThatAnswersClearsTheMarkALateReadLeft) {
  using namespace std::chrono_literals;
  zelk::test::SilentMount mount(tmp_ / "late", packages(1));
  ASSERT_EQ(mount.error(), "");
  const auto reads =
      std::make_shared<const storage::PackageReads>(storage::PackageReads::kThreads, 300ms);
  make_manager(60s, {}, {}, reads);
  ASSERT_TRUE(run(manager_->init()).has_value());
  auto id = run(manager_->add_blob(fs::canonical(mount.point() / "slow0"), {}));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  mount.stop_answering();
  EXPECT_EQ(broken(run(manager_->list_blobs())), std::set<std::string>{*id});
  mount.answer_again();
  ASSERT_TRUE(run(eventually([&] { return reads->counts().returned == reads->counts().reads; },
                             std::chrono::minutes(2))));
  EXPECT_EQ(broken(run(manager_->list_blobs())), std::set<std::string>{});
  mount.release();
}

// A package whose read lasted its deadline at the start is indexed as broken (failed, flagged
// BROKEN, named "(BROKEN)"): a mark of the read, not of the package. The first read of it that
// answers (a list's, a get's, a start's) takes the mark away, flag and status alike, in what the
// manager holds and in what it publishes for the link. On the old road the BLOB kept its flag and
// its failure for good, and nothing went out.
TEST_F(SlowPackagesTest, AMarkTheStartsLateReadLeftGoesWithTheFirstReadThatAnswers) {
  using namespace std::chrono_literals;
  zelk::test::SilentMount mount(tmp_ / "late", packages(1));
  ASSERT_EQ(mount.error(), "");
  const fs::path package = fs::canonical(mount.point() / "slow0");
  std::string id;
  {
    make_manager();
    ASSERT_TRUE(run(manager_->init()).has_value());
    auto added = run(manager_->add_blob(package, {}));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    id = *added;
  }
  struct Case {
    const char* name;
    // The first use of the BLOB once its package answers.
    std::function<void()> use;
    BlobStatus status;
    std::string op;  // the update that carries the BLOB without its mark
  };
  const Case cases[] = {
      {"a list", [&] { (void)run(manager_->list_blobs()); }, BlobStatus::Stopped, "SYNC"},
      {"a get", [&] { (void)run(manager_->get_blob(id)); }, BlobStatus::Stopped, "SYNC"},
      {"a start",
       [&] {
         auto started = run(manager_->start_blob(id));
         EXPECT_TRUE(started.has_value()) << started.error().display();
       },
       BlobStatus::Started, "START"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    mount.stop_answering();
    const auto reads =
        std::make_shared<const storage::PackageReads>(storage::PackageReads::kThreads, 300ms);
    make_manager(60s, {}, {}, reads);
    ASSERT_TRUE(run(manager_->init()).has_value());
    // The BLOB as the index holds it, looked at from here on without a read of its package.
    const auto held = run(manager_->get_blob(id));
    ASSERT_TRUE(held.has_value());
    const index::SharedBlob blob = *held;
    {
      auto guard = run(blob->lock.read());
      EXPECT_EQ(blob->blob.status, BlobStatus::Failure);
      EXPECT_TRUE(blob->blob.flags.contains(common::objects::blob::BlobFlags::BROKEN));
    }
    mount.answer_again();
    // The start's read, held in the kernel, has returned: what comes now is a read that answers.
    ASSERT_TRUE(
        run(eventually([&] { return reads->counts().returned == reads->counts().reads; }, 20s)));
    const std::size_t before = recorder_->updates().size();
    c.use();
    {
      auto guard = run(blob->lock.read());
      EXPECT_EQ(blob->blob.status, c.status);
      EXPECT_FALSE(blob->blob.flags.contains(common::objects::blob::BlobFlags::BROKEN));
      EXPECT_EQ(blob->blob.name, "slow0");
      EXPECT_NE(blob->blob.message,
                std::optional<std::string>(common::objects::blob::kBrokenMessage));
    }
    const auto named = run(manager_->lookup_blob_id("slow0"));
    EXPECT_TRUE(named.has_value() && *named == id) << "not indexed under its package's name";
    // The link is told: an update after the use carries the BLOB as its package reads.
    const bool told = run(eventually(
        [&] {
          const auto all = recorder_->updates();
          for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].op != c.op) continue;
            for (std::size_t j = 0; j < all[i].ids.size(); ++j) {
              if (all[i].ids[j] == id && all[i].names[j] == "slow0" &&
                  all[i].statuses[j] == common::objects::blob::to_string(c.status))
                return true;
            }
          }
          return false;
        },
        20s));
    EXPECT_TRUE(told) << "no update carries the BLOB without its mark";
    if (c.status == BlobStatus::Started) {
      auto stopped = run(manager_->stop_blob(id, false));
      EXPECT_TRUE(stopped.has_value());
    }
    if (HasFailure()) break;
  }
  mount.release();
}

// ----- no package work under the manager's locks

// Every job the manager sends to the package threads (a look at a package, a ZELK read, an identity
// kept, a removal's walk, what it clears, a put-back's look), noted when the store's lock or the
// index's lock is held as it is sent: that lock would then wait on the package, and every other use
// of the store behind it. Each operation runs alone, so a lock held is held by the one that sent
// the job.
struct JobWatch {
  std::mutex mu;
  BlobsManager* manager = nullptr;  // none: nothing is noted
  std::string step;
  std::map<std::string, std::size_t> jobs;  // by step
  std::vector<std::string> under_lock;      // "step: package"
};

class PackageWorkUnderLockTest : public SilentPackageTest {
 protected:
  void TearDown() override {
    {
      const std::lock_guard lock(watch_->mu);
      watch_->manager = nullptr;
    }
    SilentPackageTest::TearDown();
  }

  // A manager over the watched reads; its put-back and its clearing of install traces read the
  // package directories there, as the daemon's do.
  void make_watched_manager() {
    auto reads = reads_;
    make_manager(
        60s,
        [reads](std::vector<storage::PackageHome> homes) -> awaitable<std::set<fs::path>> {
          std::vector<fs::path> dirs;
          for (const auto& h : homes) dirs.push_back(h.path.parent_path());
          (void)co_await reads->read_each(std::move(dirs), [](const fs::path& dir) {
            std::error_code ec;
            return fs::is_directory(dir, ec);
          });
          co_return std::set<fs::path>{};
        },
        [reads](fs::path version) -> awaitable<void> {
          (void)co_await reads->read(version.parent_path(), [](const fs::path& dir) {
            std::error_code ec;
            return fs::exists(dir, ec);
          });
        },
        reads_);
    const std::lock_guard lock(watch_->mu);
    watch_->manager = manager_.get();
  }
  void step(std::string name) {
    const std::lock_guard lock(watch_->mu);
    watch_->step = std::move(name);
  }
  std::size_t jobs(const std::string& step) {
    const std::lock_guard lock(watch_->mu);
    return watch_->jobs[step];
  }
  std::vector<std::string> under_lock() {
    const std::lock_guard lock(watch_->mu);
    return watch_->under_lock;
  }
  std::set<std::string> indexed() {
    std::set<std::string> out;
    for (const auto& blob : run(manager_->list_blobs())) out.insert(blob->blob.id);
    return out;
  }

  std::shared_ptr<JobWatch> watch_ = std::make_shared<JobWatch>();
  // A short deadline: the silent package answers nothing.
  std::shared_ptr<storage::PackageReads> reads_ = [watch = watch_] {
    auto reads = std::make_shared<storage::PackageReads>(storage::PackageReads::kThreads, 1000ms);
    reads->probe_jobs([watch](const fs::path& package) {
      const std::lock_guard lock(watch->mu);
      if (watch->manager == nullptr) return;
      ++watch->jobs[watch->step];
      if (BlobsManagerTestPeer::locked(*watch->manager))
        watch->under_lock.push_back(watch->step + ": " + package.string());
    });
    return reads;
  }();
};

// A start over a store that holds every kind of record, then every operation that reaches a
// package, one after another: no package job is ever sent while the store or the index is locked.
TEST_F(PackageWorkUnderLockTest, NoPackageJobIsSentWhileTheStoreOrTheIndexIsLocked) {
  step("a first start and its adds");
  make_watched_manager();
  ASSERT_TRUE(run(manager_->init()).has_value());
  std::map<std::string, std::string> ids;
  for (const char* name : {"whole", "pair", "bare", "moved"}) ids[name] = add(name);
  for (const char* name : {"going", "kept", "stuck"}) {
    if (std::string(name) == "stuck") tmp_.write("pkgs/stuck/more/held", "immutable");
    auto id = run(manager_->add_blob(package(name), {.cascade_delete = true, .registry_id = {}}));
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ids[name] = *id;
  }
  auto far = run(manager_->add_blob(fs::canonical(mount_.point() / "far"),
                                    {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(far.has_value()) << far.error().display();
  ids["far"] = *far;
  {
    const std::lock_guard lock(watch_->mu);
    watch_->manager = nullptr;
  }
  manager_.reset();

  // What a daemon stopped at any point leaves: removals cut short (one into its package, one
  // keeping it, one whose package cannot go yet), two records of one package, a record of an
  // earlier release without its package's identity, a package moved with its token.
  {
    storage::BlobsStorage store(home() / "blobs");
    ASSERT_TRUE(run(store.load_records()).has_value());
    ASSERT_TRUE(run(store.begin_removal(ids["going"], false)).has_value());
    ASSERT_TRUE(run(store.begin_removal(ids["kept"], true)).has_value());
    ASSERT_TRUE(run(store.begin_removal(ids["stuck"], false)).has_value());
  }
  ASSERT_EQ(chattr(held_in("stuck"), "+i"), 0)
      << "chattr needs a file system that keeps the immutable flag";
  const fs::path blobs = home() / "blobs";
  fs::copy(blobs / ids["pair"], blobs / "pair_copy",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(fs::remove(blobs / ids["bare"] / "package"));
  const fs::path moved = home() / "pkgs" / "moved";
  const std::string moved_identity = zelk::test::read_file(blobs / ids["moved"] / "package");
  ASSERT_EQ(
      std::system(("cp -a '" + moved.string() + "' '" + moved.string() + ".new' && rm -rf '" +
                   moved.string() + "' && mv '" + moved.string() + ".new' '" + moved.string() + "'")
                      .c_str()),
      0);
  mount_.stop_answering();

  step("the start");
  make_watched_manager();
  {
    common::log::CaptureSink logs;
    ASSERT_TRUE(run(manager_->init()).has_value());
    for (const std::string& said : std::vector<std::string>{
             "The package of BLOB record: " + ids["far"] + " at: ", "did not answer",
             "BLOB record: " + ids["going"] + " at path: ", "its removal is finished now.",
             "BLOB record: " + ids["stuck"] + " keeps its removal marker",
             "Skipped loading BLOB record: pair_copy",
             "BLOB record: " + ids["bare"] + " now keeps the identity of its package",
             "BLOB record: " + ids["moved"] + " now keeps the identity of its package"})
      EXPECT_TRUE(logs.contains(said)) << said;
  }
  EXPECT_GT(jobs("the start"), 0u) << "the probe saw none of the start's package work";
  {
    const auto listed = indexed();
    EXPECT_EQ(listed.contains(ids["pair"]) + listed.contains("pair_copy"), 1);
    for (const char* name : {"whole", "bare", "moved", "stuck", "far"})
      EXPECT_TRUE(listed.contains(ids[name])) << name;
    for (const char* name : {"going", "kept"}) EXPECT_FALSE(listed.contains(ids[name])) << name;
  }
  EXPECT_TRUE(fs::exists(blobs / ids["bare"] / "package"));
  EXPECT_NE(zelk::test::read_file(blobs / ids["moved"] / "package"), moved_identity);
  EXPECT_FALSE(fs::exists(home() / "pkgs" / "going"));
  EXPECT_TRUE(fs::exists(home() / "pkgs" / "kept" / "ZELK"));
  EXPECT_TRUE(fs::exists(held_in("stuck")));

  // Every operation that reaches a package.
  const std::string pair = fs::exists(blobs / "pair_copy") ? "pair_copy" : ids["pair"];
  step("a list");
  (void)run(manager_->list_blobs());
  step("a lookup and a get");
  EXPECT_EQ(run(manager_->lookup_blob_id("whole")).value_or(""), ids["whole"]);
  EXPECT_TRUE(run(manager_->get_blob(ids["whole"])).has_value());
  step("a start, a stop, a restart");
  EXPECT_TRUE(run(manager_->start_blob(ids["whole"])).has_value());
  EXPECT_TRUE(run(manager_->stop_blob(ids["whole"], false)).has_value());
  EXPECT_TRUE(run(manager_->restart_blob(ids["whole"])).has_value());
  EXPECT_TRUE(run(manager_->stop_blob(ids["whole"], false)).has_value());
  step("an add and its removal into its package");
  auto fresh =
      run(manager_->add_blob(package("fresh"), {.cascade_delete = true, .registry_id = {}}));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_TRUE(run(manager_->remove_blob(*fresh)).has_value());
  EXPECT_FALSE(fs::exists(home() / "pkgs" / "fresh"));
  step("removals keeping their packages");
  EXPECT_TRUE(run(manager_->remove_blob(pair, PackageRemoval::Keep)).has_value());
  EXPECT_TRUE(run(manager_->remove_blob(ids["bare"])).has_value());
  EXPECT_TRUE(fs::exists(home() / "pkgs" / "bare" / "ZELK"));
  step("a start and a removal of the silent package");
  EXPECT_FALSE(run(manager_->start_blob(ids["far"])).has_value());
  EXPECT_FALSE(run(manager_->remove_blob(ids["far"])).has_value());
  step("a put-back, a start refused, an add that replaces the record");
  const fs::path whole = home() / "pkgs" / "whole";
  fs::rename(whole, home() / "pkgs" / "whole-before");
  (void)package("whole");
  (void)run(manager_->list_blobs());
  EXPECT_FALSE(run(manager_->start_blob(ids["whole"])).has_value());
  auto replaced = run(manager_->add_blob(whole, {}));
  EXPECT_TRUE(replaced.has_value()) << replaced.error().display();
  step("a sync");
  EXPECT_TRUE(run(manager_->trigger_index_sync()).has_value());
  step("a removal cut short, finished at a use");
  ASSERT_EQ(chattr(held_in("stuck"), "-i"), 0);
  EXPECT_FALSE(indexed().contains(ids["stuck"]));
  EXPECT_FALSE(fs::exists(home() / "pkgs" / "stuck"));
  step("the last removals");
  EXPECT_TRUE(run(manager_->remove_blob(ids["moved"])).has_value());
  if (replaced) EXPECT_TRUE(run(manager_->remove_blob(*replaced)).has_value());
  EXPECT_TRUE(indexed().empty());

  for (const char* with_jobs :
       {"a first start and its adds", "a list", "a start, a stop, a restart",
        "an add and its removal into its package", "a start and a removal of the silent package",
        "a put-back, a start refused, an add that replaces the record",
        "a removal cut short, finished at a use"})
    EXPECT_GT(jobs(with_jobs), 0u) << with_jobs;
  EXPECT_EQ(under_lock(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelkd::core::blobs::manager

namespace zelkd::core::blobs::manager {
namespace {

// ----- removals on a slow mount

// Removals of BLOBs on a FUSE mount whose server answers every request, each 20 ms after it took
// it, one at a time, with a package read deadline of two seconds: "long" holds 150 files, so its
// cascade's walk lasts some three deadlines, answered all along. Each use beside it answers what
// was done: a second removal of "long" waits for the first and answers as it does, a removal of
// another BLOB on the mount is carried out beside the walk, and both are gone with their files.
class SlowRemovalTest : public SlowPackagesTest {
 protected:
  static std::vector<zelk::test::SilentMount::File> files() {
    auto out = packages(1);
    out.push_back({"long/ZELK", "[info]\nname = \"long\"\nobject = \"prog.o\"\n"});
    out.push_back({"long/prog.o", "object"});
    for (int i = 0; i < 150; ++i) out.push_back({"long/data/" + std::to_string(i), "x"});
    return out;
  }

  std::string add_cascade(const zelk::test::SilentMount& mount, const std::string& name) {
    auto id = run(manager_->add_blob(fs::canonical(mount.point() / name),
                                     {.cascade_delete = true, .registry_id = {}}));
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id.value_or("");
  }

  BlobsManager::Result joined(common::sync::JoinHandle<BlobsManager::Result>& pending) {
    auto result = run(pending.join());
    EXPECT_TRUE(result.has_value());
    return result ? *result : BlobsManager::Result{};
  }
};

TEST_F(SlowRemovalTest, UsesBesideALongRemovalAnswerWhatWasDone) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // Which BLOB the use beside the long removal removes: "long" again, or "slow0".
    const char* beside;
  };
  const Case cases[] = {{"a second removal of it", "long"},
                        {"a removal of another BLOB on the mount", "slow0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::test::SilentMount mount(tmp_ / "slow", files());
    ASSERT_EQ(mount.error(), "");
    make_manager(
        60s, {}, {},
        std::make_shared<const storage::PackageReads>(storage::PackageReads::kThreads, 2000ms));
    ASSERT_TRUE(run(manager_->init()).has_value());
    const std::map<std::string, std::string> ids = {{"long", add_cascade(mount, "long")},
                                                    {"slow0", add_cascade(mount, "slow0")}};
    mount.answer_slowly(20ms);

    auto first = common::sync::spawn(rt_.executor(), manager_->remove_blob(ids.at("long")));
    // The walk has begun deleting.
    ASSERT_TRUE(run(eventually([&] { return mount.removals() > 0; }, 120s)));
    auto second = common::sync::spawn(rt_.executor(), manager_->remove_blob(ids.at(c.beside)));
    const auto first_done = joined(first);
    const auto second_done = joined(second);
    mount.answer_slowly(0ms);
    EXPECT_TRUE(first_done.has_value()) << first_done.error().display();
    EXPECT_TRUE(second_done.has_value()) << second_done.error().display();
    EXPECT_FALSE(mount.holds("long"));
    EXPECT_FALSE(mount.holds(c.beside));
    EXPECT_FALSE(run(manager_->get_blob(ids.at("long"))).has_value());
    EXPECT_FALSE(run(manager_->get_blob(ids.at(c.beside))).has_value());
    manager_.reset();
    mount.release();
    fs::remove_all(home());
    if (HasFailure()) return;
  }
}

// Two removals at once of a cascade BLOB whose directory is not the one it was added with (another
// in its place): whichever finishes it, each answers that its files are kept, and where. On the old
// road the one that met the other's finish answered plain success.
TEST_F(SlowRemovalTest, TwoRemovalsOfABlobWhoseFilesAreKeptBothSaySo) {
  using namespace std::chrono_literals;
  zelk::test::SilentMount mount(tmp_ / "slow", files());
  ASSERT_EQ(mount.error(), "");
  make_manager(
      60s, {}, {},
      std::make_shared<const storage::PackageReads>(storage::PackageReads::kThreads, 2000ms));
  ASSERT_TRUE(run(manager_->init()).has_value());
  const std::string id = add_cascade(mount, "slow0");
  const fs::path package = fs::canonical(mount.point() / "slow0");
  // Another directory in its place, with the same files.
  fs::remove_all(package);
  mount.put(packages(1));
  mount.answer_slowly(20ms);
  auto first = common::sync::spawn(rt_.executor(), manager_->remove_blob(id));
  auto second = common::sync::spawn(rt_.executor(), manager_->remove_blob(id));
  const auto answers = std::vector{joined(first), joined(second)};
  mount.answer_slowly(0ms);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value()) << "plain success over kept files";
    EXPECT_NE(answer.error().display().find("Package Kept"), std::string::npos)
        << answer.error().display();
    EXPECT_NE(answer.error().display().find(package.string()), std::string::npos)
        << answer.error().display();
  }
  EXPECT_TRUE(mount.holds("slow0/ZELK"));
  EXPECT_FALSE(run(manager_->get_blob(id)).has_value());
  mount.release();
}

}  // namespace
}  // namespace zelkd::core::blobs::manager
