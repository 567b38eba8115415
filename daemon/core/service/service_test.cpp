#include "daemon/core/service/service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/posix/posix.hpp"
#include "common/sync/runtime.hpp"
#include "common/zlm/install_gate.hpp"
#include "daemon/core/blobs/storage/storage.hpp"
#include "daemon/core/message_bus/message_bus_test_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::service {

class ServiceTestPeer {
 public:
  static const std::shared_ptr<sys_graph::SysGraphManager>& sys_graph_manager(
      const Service& service) {
    return service.sys_graph_manager_;
  }
};

namespace {

using namespace std::chrono_literals;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;

class TickCounter : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 16; }
  std::string subscriber_id() const override { return "tick_counter"; }
  std::vector<MessageKind> message_kinds() const override { return {MessageKind::ClockTick}; }
  boost::asio::awaitable<MessageBusAck> handle_message(Message) override {
    {
      std::lock_guard lock(mutex_);
      ++ticks_;
    }
    changed_.notify_all();
    co_return MessageBusAck::Ok;
  }
  bool wait_for_tick() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ticks_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
};

class ServiceTest : public testing::Test {
 protected:
  std::shared_ptr<Service> make_service() {
    ServiceConfig config;
    config.blobs_manager_config.storage_path = dir_ / "blobs";
    config.package_index_dir = dir_ / "index";
    return Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
  }

  void expect_start_puts_back(
      const std::function<void(const std::filesystem::path& dir)>& interrupt,
      const std::filesystem::path& put_back, const std::filesystem::path& removed);

  zelk::test::TempDir dir_{"zelk-service"};

  common::log::CaptureSink log_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{runtime_.executor(), 20s};
};

TEST_F(ServiceTest, StartRunsTheClockOnTheBusAndEveryTaskDrainsAtShutdown) {
  auto service = make_service();
  auto counter = std::make_shared<TickCounter>();
  runtime_.block_on(service->message_bus()->attach_subscriber(counter));
  EXPECT_TRUE(runtime_.block_on(service->start()).has_value());
  EXPECT_TRUE(counter->wait_for_tick());
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait())) << "a task or component kept its handle";
  EXPECT_TRUE(log_.contains("Terminating the clock task."));
}

TEST_F(ServiceTest, StartAttachesTheSystemGraphManagerWhichAnswersQueries) {
  auto service = make_service();
  ASSERT_TRUE(ServiceTestPeer::sys_graph_manager(*service));
  EXPECT_TRUE(runtime_.block_on(service->start()));
  const auto ids = message_bus::MessageBusTestPeer::subscriber_ids(*service->message_bus());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "sys_graph_manager"), ids.end());
  auto answer = runtime_.block_on(
      ServiceTestPeer::sys_graph_manager(*service)->execute("{ host { page_size } }"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("data"));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait())) << "a task or component kept its handle";
}

TEST_F(ServiceTest, AFailedStartAnswersWhyAndSpawnsNothing) {
  // A file where the BLOB store's directory must go: the BLOB manager cannot initialise.
  const auto blocked = dir_.write("blocked", "not a directory");
  ServiceConfig config;
  config.blobs_manager_config.storage_path = blocked / "blobs";
  config.package_index_dir = dir_ / "index";
  auto service = Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
  const auto started = runtime_.block_on(service->start());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ServiceErrorKind::BlobsManager);
  ASSERT_NE(started.error().source(), nullptr);
  EXPECT_EQ(started.error().display(),
            "Failed to initialize the BLOBs manager: " + started.error().source()->display());
  EXPECT_TRUE(started.error().source()->display().starts_with("File IO error: "))
      << started.error().source()->display();
  EXPECT_FALSE(log_.contains("Spawned the clock task."));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

TEST_F(ServiceTest, ABuiltServiceThatNeverStartedHoldsNoTaskOnceDropped) {
  auto service = make_service();
  EXPECT_FALSE(log_.contains("Spawned the clock task."));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// A package index holding one package, 1.2.0, with its BLOB, left by `interrupt` as an install
// cut short would leave it; then the service starts. What the install left is cleared before the
// BLOB records are read: the version it had moved aside (`put_back`) goes back where its record
// looks for it, so the BLOB loads with its own files; what else it left (`removed`) goes. One line
// each.
void ServiceTest::expect_start_puts_back(
    const std::function<void(const std::filesystem::path& dir)>& interrupt,
    const std::filesystem::path& put_back, const std::filesystem::path& removed) {
  namespace fs = std::filesystem;
  const fs::path dir = dir_ / "index/v0/@acme/probe";
  dir_.write("index/v0/@acme/probe/1.2.0/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  dir_.write("index/v0/@acme/probe/1.2.0/prog.o", "elf");
  fs::create_directories(dir_ / "blobs");
  {
    blobs::storage::BlobsStorage store(dir_ / "blobs");
    auto record = runtime_.block_on(
        store.create_record(dir / "1.2.0", {.cascade_delete = true, .registry_id = "r"}));
    ASSERT_TRUE(record.has_value()) << record.error().display();
  }
  const fs::path canonical = fs::canonical(dir);
  interrupt(dir);

  auto service = make_service();
  ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1.2.0"});
  EXPECT_EQ(zelk::test::read_file(dir / "1.2.0/prog.o"), "elf");
  auto blobs = runtime_.block_on(service->blobs_manager()->list_blobs());
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0]->blob.path, canonical / "1.2.0");
  EXPECT_TRUE(log_.contains(
      "Put back the version that an interrupted install moved aside: " + (dir / put_back).string() +
      " is at " + (canonical / "1.2.0").string() + " again."));
  EXPECT_TRUE(log_.contains("Removed what an interrupted install left in the package index: " +
                            (dir / removed).string() + "."));
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// An installer of an earlier release killed with the version moved aside and a new one extracted
// beside it.
TEST_F(ServiceTest, StartPutsBackAVersionMovedAsideBeforeTheBlobsLoad) {
  namespace fs = std::filesystem;
  expect_start_puts_back(
      [&](const fs::path& dir) {
        fs::rename(dir / "1.2.0", dir / ".zelk-old-0123456789abcdef");
        dir_.write("index/v0/@acme/probe/.zelk-new-0123456789abcdef/p/f", "extracted");
      },
      ".zelk-old-0123456789abcdef", ".zelk-new-0123456789abcdef");
}

// An installer killed once it had swapped the new version in and before it had let go of the old
// version's BLOB: the old version goes back in the new one's place.
TEST_F(ServiceTest, StartPutsBackAVersionSwappedOutBeforeItsBlobWasLetGoOf) {
  namespace fs = std::filesystem;
  expect_start_puts_back(
      [&](const fs::path& dir) {
        fs::create_directory(dir / ".zelk-swap-0123456789abcdef");
        fs::rename(dir / "1.2.0", dir / ".zelk-swap-0123456789abcdef/probe");
        dir_.write("index/v0/@acme/probe/.zelk-swap-0123456789abcdef/README", "not installed");
        dir_.write("index/v0/@acme/probe/1.2.0/ZELK",
                   "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
        dir_.write("index/v0/@acme/probe/1.2.0/prog.o", "new elf");
      },
      ".zelk-swap-0123456789abcdef/probe", ".zelk-swap-0123456789abcdef");
}

// The start-up acts only on what this daemon's own installs and records name. A version that no
// install's evidence names (what a removal cut short left behind, or a package of another daemon
// sharing the index) is never registered, and a version another daemon's install swapped out, in a
// package directory that none of this daemon's records names, stays where it is.
TEST_F(ServiceTest, StartActsOnlyOnWhatItsOwnRecordsAndInstallsName) {
  namespace fs = std::filesystem;
  const fs::path theirs = dir_ / "index/v0/@other/probe";
  dir_.write("index/v0/@acme/probe/1.2.0/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  dir_.write("index/v0/@acme/probe/1.2.0/prog.o", "left by a removal");
  dir_.write("index/v0/@other/probe/1.0.0/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  dir_.write("index/v0/@other/probe/.zelk-swap-0123456789abcdef/probe/ZELK", "the old version");

  auto service = make_service();
  ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
  EXPECT_TRUE(runtime_.block_on(service->blobs_manager()->list_blobs()).empty());
  EXPECT_TRUE(fs::exists(dir_ / "index/v0/@acme/probe/1.2.0/prog.o"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(theirs)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".zelk-swap-0123456789abcdef", "1.0.0"}));
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// An install cut short once its version was in place is finished at the next start from its
// evidence: a version the store takes is registered with the evidence's registry id; one whose
// package is refused (its ZELK file does not parse) goes, with its evidence. A failure of the store
// itself says nothing about the package: the version and its evidence stay for the next start.
// Evidence written for the record of the version it replaced, when that record is gone (removed
// before the install was finished), never registers its version: it goes as a refused one does.
TEST_F(ServiceTest, StartFinishesAnInterruptedInstallFromItsEvidence) {
  namespace fs = std::filesystem;
  const std::string good = "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
  // A store root so deep that no record path below it fits in a path (ENAMETOOLONG): the store
  // loads, lists and reads, and every record it is to write fails, as on a full disk.
  const auto unwritable_store = [](const fs::path& base) {
    fs::path root = base / "blobs";
    while (root.native().size() + 1 < 4095)
      root /= std::string(std::min<std::size_t>(4095 - root.native().size() - 1, 200), 'd');
    return root;
  };
  struct Case {
    const char* name;
    std::string zelk;
    bool store_writes;
    bool registered;
    bool version_stays;
    // What the evidence says it replaced: nothing said (an earlier release's evidence), null (a
    // first install) or the token of a version whose record is gone.
    std::string replaces = {};
  };
  const Case cases[] = {
      {"taken", good, true, true, true},
      {"its ZELK file does not parse", "[info\n", true, false, false},
      {"the store cannot write the record", good, false, false, true},
      {"a first install's", good, true, true, true, R"(,"replaces":null)"},
      {"written for a record that was removed", good, true, false, false,
       R"(,"replaces":"0123456789abcdef0123456789abcdef")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_ / std::to_string(&c - cases);
    const fs::path dir = base / "index/v0/@acme/probe";
    dir_.write(fs::relative(dir / "1.2.0/ZELK", dir_.path()), c.zelk);
    dir_.write(fs::relative(dir / "1.2.0/prog.o", dir_.path()), "elf");
    struct stat version{};
    struct stat zelk{};
    ASSERT_EQ(::stat((dir / "1.2.0").c_str(), &version), 0);
    ASSERT_EQ(::stat((dir / "1.2.0/ZELK").c_str(), &zelk), 0);
    const fs::path evidence = dir / ".zelk-install-0123456789abcdef";
    dir_.write(fs::relative(evidence, dir_.path()),
               "{\"version\":\"1.2.0\",\"directory\":[" + std::to_string(version.st_dev) + "," +
                   std::to_string(version.st_ino) + "],\"zelk\":[" + std::to_string(zelk.st_dev) +
                   "," + std::to_string(zelk.st_ino) + "],\"registry_id\":\"reg-probe\"" +
                   c.replaces + "}");

    ServiceConfig config;
    config.blobs_manager_config.storage_path =
        c.store_writes ? base / "blobs" : unwritable_store(base);
    config.package_index_dir = base / "index";
    auto service = Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
    ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
    auto blobs = runtime_.block_on(service->blobs_manager()->list_blobs());
    ASSERT_EQ(blobs.size(), c.registered ? 1u : 0u);
    if (c.registered) {
      EXPECT_EQ(blobs[0]->blob.registry_id, "reg-probe");
      EXPECT_EQ(blobs[0]->blob.path, fs::canonical(dir / "1.2.0"));
    }
    EXPECT_EQ(fs::exists(dir / "1.2.0/prog.o"), c.version_stays);
    // The evidence stays only while the install is not finished.
    EXPECT_EQ(fs::exists(evidence), c.version_stays && !c.registered);
    runtime_.block_on(service->stop());
    service.reset();
  }
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// The start lists the BLOB store once: the identity check, the put-back of what installs left, the
// load and the finish of an install cut short (which needs the records' homes once they have
// loaded, and registers its version) take the records from that one listing or from memory. Each
// listing of the store root is seen in the root's inotify events.
TEST_F(ServiceTest, TheStartListsTheStoreOnce) {
  namespace fs = std::filesystem;
  const std::string zelk = "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
  fs::create_directories(dir_ / "blobs");
  {
    blobs::storage::BlobsStorage store(dir_ / "blobs");
    for (const char* name : {"a", "b"}) {
      const fs::path version = dir_ / "index/v0/@acme" / name / "1.2.0";
      dir_.write(fs::relative(version / "ZELK", dir_.path()), zelk);
      dir_.write(fs::relative(version / "prog.o", dir_.path()), "elf");
      ASSERT_TRUE(runtime_
                      .block_on(store.create_record(
                          version, {.cascade_delete = true, .registry_id = std::string(name)}))
                      .has_value());
    }
  }
  // An install cut short once its version was in place: the start finishes it from its evidence.
  const fs::path cut = dir_ / "index/v0/@acme/c";
  dir_.write(fs::relative(cut / "1.2.0/ZELK", dir_.path()), zelk);
  dir_.write(fs::relative(cut / "1.2.0/prog.o", dir_.path()), "elf");
  struct stat version{};
  struct stat zelk_file{};
  ASSERT_EQ(::stat((cut / "1.2.0").c_str(), &version), 0);
  ASSERT_EQ(::stat((cut / "1.2.0/ZELK").c_str(), &zelk_file), 0);
  dir_.write(fs::relative(cut / ".zelk-install-0123456789abcdef", dir_.path()),
             "{\"version\":\"1.2.0\",\"directory\":[" + std::to_string(version.st_dev) + "," +
                 std::to_string(version.st_ino) + "],\"zelk\":[" +
                 std::to_string(zelk_file.st_dev) + "," + std::to_string(zelk_file.st_ino) +
                 "],\"registry_id\":\"c\",\"replaces\":null}");

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const common::posix::UniqueFd watch_fd(watch);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / "blobs").c_str(),
                                IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_ONLYDIR),
            0);
  auto service = make_service();
  ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
  EXPECT_EQ(runtime_.block_on(service->blobs_manager()->list_blobs()).size(), 3u);
  // The root's own events (no name): a closing after reads of it ends one listing (an opening
  // only to flush it reads nothing).
  std::size_t listings = 0;
  bool read = false;
  alignas(struct inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->len != 0) continue;
      if ((event->mask & IN_ACCESS) != 0) read = true;
      if ((event->mask & IN_CLOSE_NOWRITE) != 0 && read) {
        ++listings;
        read = false;
      }
    }
  }
  EXPECT_EQ(listings, 1u);
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// A BLOB whose directory an install holds, swapped and not yet registered, is left to that install
// while it runs (no use of the BLOB takes its package from it); once the install has ended without
// its registration (killed: its lock goes with it), the next use puts the old version back. A
// put-back that found the package held is never taken for one that can do nothing more.
TEST_F(ServiceTest, AVersionAnInstallHoldsIsPutBackOnceTheInstallHasEnded) {
  namespace fs = std::filesystem;
  const fs::path dir = dir_ / "index/v0/@acme/probe";
  dir_.write("index/v0/@acme/probe/1.2.0/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  dir_.write("index/v0/@acme/probe/1.2.0/prog.o", "elf");
  auto service = make_service();
  ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
  auto blobs = service->blobs_manager();
  auto id = runtime_.block_on(blobs->add_blob(dir / "1.2.0", {.cascade_delete = true}));
  ASSERT_TRUE(id.has_value()) << id.error().display();

  auto lock = common::zlm::try_lock_package(dir_ / "index", dir / "1.2.0");
  ASSERT_TRUE(lock.has_value() && *lock);
  fs::create_directory(dir / ".zelk-swap-0123456789abcdef");
  fs::rename(dir / "1.2.0", dir / ".zelk-swap-0123456789abcdef/probe");
  dir_.write("index/v0/@acme/probe/1.2.0/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n");
  dir_.write("index/v0/@acme/probe/1.2.0/prog.o", "new elf");
  for (int use = 0; use < 2; ++use) {
    EXPECT_EQ(runtime_.block_on(blobs->list_blobs()).size(), 1u);
    EXPECT_EQ(zelk::test::read_file(dir / "1.2.0/prog.o"), "new elf");
  }

  lock->reset();
  EXPECT_TRUE(runtime_.block_on(blobs->get_blob(*id)).has_value());
  EXPECT_EQ(zelk::test::read_file(dir / "1.2.0/prog.o"), "elf");
  EXPECT_FALSE(fs::exists(dir / ".zelk-swap-0123456789abcdef"));
  blobs.reset();
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

// A copy of an installed version made with `cp -a` carries the version's identity. Each of two
// BLOBs here links to a version (in two packages of the index) that carries the same identity,
// and each package's reinstall was cut short right after its swap: each version swapped out goes
// back to its own BLOB's place, whatever order the records are read in, and neither is taken for
// the other's. A copy outside the index, added as a BLOB of its own, is never taken for the
// original's place either.
TEST_F(ServiceTest, APutBackMatchesARecordsPathAsWellAsItsIdentity) {
  namespace fs = std::filesystem;
  const std::string zelk = "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
  const struct {
    const char* name;
    // The copy's place, relative to the case's base, and whether its package is reinstalled too.
    const char* copy;
    bool copy_reinstalled;
  } cases[] = {
      {"a copy in another package of the index, both reinstalled", "index/v0/@acme/other/1.2.0",
       true},
      {"a copy outside the index", "elsewhere/probe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_ / std::to_string(&c - cases);
    const fs::path original = base / "index/v0/@acme/probe/1.2.0";
    const fs::path copy = base / c.copy;
    dir_.write(fs::relative(original / "ZELK", dir_.path()), zelk);
    dir_.write(fs::relative(original / "prog.o", dir_.path()), "original");
    fs::create_directories(base / "blobs");
    {
      blobs::storage::BlobsStorage store(base / "blobs");
      auto record = runtime_.block_on(
          store.create_record(original, {.cascade_delete = true, .registry_id = {}}));
      ASSERT_TRUE(record.has_value()) << record.error().display();
      fs::create_directories(copy.parent_path());
      ASSERT_EQ(std::system(("cp -a '" + original.string() + "' '" + copy.string() + "'").c_str()),
                0);
      dir_.write(fs::relative(copy / "prog.o", dir_.path()), "copy");
      record =
          runtime_.block_on(store.create_record(copy, {.cascade_delete = true, .registry_id = {}}));
      ASSERT_TRUE(record.has_value()) << record.error().display();
    }
    // What a reinstall cut right after its swap leaves: the new version at the target, the old
    // one in the stage of the swap.
    std::vector<fs::path> reinstalled = {original};
    if (c.copy_reinstalled) reinstalled.push_back(copy);
    for (const auto& target : reinstalled) {
      const fs::path stage = target.parent_path() / ".zelk-swap-0123456789abcdef";
      dir_.write(fs::relative(stage / "probe/ZELK", dir_.path()), zelk);
      dir_.write(fs::relative(stage / "probe/prog.o", dir_.path()), "new");
      ASSERT_EQ(::renameat2(AT_FDCWD, (stage / "probe").c_str(), AT_FDCWD, target.c_str(),
                            RENAME_EXCHANGE),
                0);
    }

    ServiceConfig config;
    config.blobs_manager_config.storage_path = base / "blobs";
    config.package_index_dir = base / "index";
    auto service = Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
    ASSERT_TRUE(runtime_.block_on(service->start()).has_value());
    EXPECT_EQ(zelk::test::read_file(original / "prog.o"), "original");
    EXPECT_EQ(zelk::test::read_file(copy / "prog.o"), "copy");
    for (const auto& target : reinstalled) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(target.parent_path()))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"1.2.0"}) << target;
    }
    std::set<fs::path> paths;
    for (const auto& blob : runtime_.block_on(service->blobs_manager()->list_blobs()))
      paths.insert(blob->blob.path);
    EXPECT_EQ(paths, (std::set<fs::path>{fs::canonical(original), fs::canonical(copy)}));
    runtime_.block_on(service->stop());
    service.reset();
  }
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

}  // namespace
}  // namespace zelkd::core::service
