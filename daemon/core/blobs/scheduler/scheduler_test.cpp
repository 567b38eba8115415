// The scheduler against the real kernel: BPF objects from tests/bpf loaded, attached and pinned on
// a private bpffs, ring-buffer records triggered by this process and read back from the bus.

#include "daemon/core/blobs/scheduler/scheduler.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/index/testing/counting_signal.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/message_bus_events.hpp"
#include "daemon/core/blobs/scheduler/testing/channel_event_bus.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/message_bus/message_bus_test_peer.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::blobs::scheduler {
namespace {

namespace fs = std::filesystem;
using common::objects::blob::Blob;
using common::objects::blob::BlobStatus;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Internal map names of an object, as libbpf makes them (".data" after a short prefix).
std::string internal_map(const char* object, const char* suffix) {
  struct bpf_object* obj = bpf_object__open_file(object, nullptr);
  std::string found;
  struct bpf_map* m = nullptr;
  bpf_object__for_each_map(m, obj) {
    const std::string name = bpf_map__name(m);
    if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) found = name;
  }
  bpf_object__close(obj);
  return found;
}

// How many records the kernel has taken into a ring-buffer map so far, every record being one
// `record_struct` of `object`: the producer position, read through the pinned map's read-only
// producer page as any reader sees it, over the length of one record in the ring.
std::optional<std::uint64_t> ring_records_taken(const fs::path& pinned, const char* object,
                                                const char* record_struct) {
  struct bpf_object* obj = bpf_object__open_file(object, nullptr);
  if (obj == nullptr) return std::nullopt;
  const struct btf* btf = bpf_object__btf(obj);
  const int id = btf ? btf__find_by_name_kind(btf, record_struct, BTF_KIND_STRUCT) : -1;
  const std::uint64_t size = id > 0 ? btf__type_by_id(btf, id)->size : 0;
  bpf_object__close(obj);
  if (size == 0) return std::nullopt;
  // The kernel's own rounding of a reservation.
  const std::uint64_t record = (size + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
  const int fd = bpf_obj_get(pinned.c_str());
  if (fd < 0) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* producer = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(page));
  ::close(fd);
  if (producer == MAP_FAILED) return std::nullopt;
  const std::uint64_t pos =
      __atomic_load_n(static_cast<const unsigned long*>(producer), __ATOMIC_ACQUIRE);
  ::munmap(producer, page);
  return pos / record;
}

// The status rules alone, over a loader that only records what it is asked: no kernel needed.
class RecordingLoader final : public index::BlobLoader {
 public:
  explicit RecordingLoader(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}
  void init() override { ++inits; }
  index::ScheduledBlobHandle load(index::SharedBlob) override {
    ++loads;
    auto task = common::sync::spawn(executor_, []() -> boost::asio::awaitable<void> {
      co_await common::sync::sleep(std::chrono::hours(1));
    });
    return {std::make_shared<index::testing::CountingSignal>(), std::move(task)};
  }
  void unload(index::ScheduledBlobHandle handle) override {
    ++unloads;
    handle.task.abort();
  }
  int inits = 0;
  int loads = 0;
  int unloads = 0;

 private:
  boost::asio::any_io_executor executor_;
};

TEST(SchedulerStates, StartAndStopFollowTheStatusTable) {
  struct Case {
    BlobStatus from;
    bool start_allowed;
    bool stop_allowed;
  };
  const Case cases[] = {
      {BlobStatus::Unknown, true, true},  {BlobStatus::Stopped, true, false},
      {BlobStatus::Failure, true, true},  {BlobStatus::Starting, false, true},
      {BlobStatus::Started, false, true}, {BlobStatus::Stopping, false, false},
  };
  common::sync::Runtime runtime(common::sync::RuntimeOptions{1, 1, 5000ms});
  for (const auto& c : cases) {
    const std::string name(common::objects::blob::to_string(c.from));
    auto loader = std::make_shared<RecordingLoader>(runtime.executor());
    BlobsScheduler scheduler(loader);
    Blob b;
    b.id = "states";
    b.status = c.from;
    auto blob = std::make_shared<LockedBlob>(std::move(b));
    auto started = runtime.block_on(scheduler.start(blob));
    EXPECT_EQ(started.has_value(), c.start_allowed) << name;
    EXPECT_EQ(loader->loads, c.start_allowed ? 1 : 0) << name;
    EXPECT_EQ(blob->blob.status, c.start_allowed ? BlobStatus::Starting : c.from) << name;

    // A stop of a handle whose launch task still runs spawns the kill and waits on it.
    blob->blob.status = c.from;
    index::ScheduledBlobHandle handle = loader->load(blob);
    auto stopped = runtime.block_on(scheduler.stop(blob, handle));
    EXPECT_EQ(stopped.has_value(), c.stop_allowed) << name;
    EXPECT_EQ(blob->blob.status, c.stop_allowed ? BlobStatus::Stopping : c.from) << name;
    EXPECT_EQ(loader->unloads, c.stop_allowed ? 1 : 0) << name;
    EXPECT_EQ(handle.launch == nullptr, c.stop_allowed) << name << ": a refusal keeps the handle";
    if (stopped) EXPECT_NE(stopped->launch, nullptr) << name;
    if (!stopped) handle.task.abort();
    if (started && *started) (*started)->task.abort();
  }
}

TEST(SchedulerStates, ARefusedPreparationAndAnEndedLaunchNeedNoLoaderWork) {
  common::sync::Runtime runtime(common::sync::RuntimeOptions{1, 1, 5000ms});
  auto loader = std::make_shared<RecordingLoader>(runtime.executor());
  BlobsScheduler scheduler(loader);
  auto blob = std::make_shared<LockedBlob>(Blob{});
  blob->blob.status = BlobStatus::Stopped;
  auto refused =
      runtime.block_on(scheduler.start(blob, [](Blob& b) -> boost::asio::awaitable<bool> {
        b.status = BlobStatus::Failure;
        co_return false;
      }));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "nothing is launched when the preparation says no";
  EXPECT_EQ(loader->loads, 0);
  EXPECT_EQ(blob->blob.status, BlobStatus::Failure) << "left as the preparation made it";

  // A launch task that has ended (a failed launch cleans up after itself) is stopped at once.
  auto task =
      common::sync::spawn(runtime.executor(), []() -> boost::asio::awaitable<void> { co_return; });
  index::ScheduledBlobHandle ended{std::make_shared<index::testing::CountingSignal>(),
                                   std::move(task)};
  EXPECT_TRUE(runtime.block_on(
      common::sync::timeout(std::chrono::minutes(2), [&]() -> boost::asio::awaitable<void> {
        while (!ended.task.is_finished()) co_await common::sync::sleep(1ms);
      }())));
  auto stopped = runtime.block_on(scheduler.stop(blob, ended));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->launch, nullptr) << "nothing to wait for";
  EXPECT_EQ(blob->blob.status, BlobStatus::Stopped);
  EXPECT_EQ(loader->unloads, 0);
}

int call_print_hook(libbpf_print_fn_t hook, enum libbpf_print_level level, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  const int n = hook(level, format, args);
  va_end(args);
  return n;
}

TEST(LibbpfMessages, ReachTheLogWholeWhateverTheirLength) {
  bpf::install_print_hook(LIBBPF_INFO);
  // Setting a print function answers the one installed before: the daemon's hook.
  const libbpf_print_fn_t hook = libbpf_set_print(nullptr);
  ASSERT_NE(hook, nullptr);
  struct Case {
    std::size_t length;
    bool newline;
  };
  for (const Case c : {Case{10, true}, Case{1022, true}, Case{1023, false}, Case{1024, true},
                       Case{2047, true}, Case{2048, false}, Case{64 * 1024, true}}) {
    std::string body;
    for (std::size_t i = 0; body.size() < c.length; ++i) body += static_cast<char>('a' + i % 26);
    common::log::CaptureSink sink;
    call_print_hook(hook, LIBBPF_WARN, c.newline ? "-- BEGIN --\n%s-- END %d --\n" : "%s|%d",
                    body.c_str(), 7);
    const std::string want = c.newline ? "-- BEGIN --\n" + body + "-- END 7 --" : body + "|7";
    const auto lines = sink.lines("zelkd::core::blobs::scheduler::bpf::obj::open_opts");
    ASSERT_EQ(lines.size(), 1u) << c.length;
    EXPECT_EQ(lines[0].message, want) << "a message of " << c.length << " bytes is cut";
  }
  libbpf_set_print(hook);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    ASSERT_EQ(zelk::test::enter_private_mount_namespace(), "");
    ASSERT_EQ(zelk::test::mount_tracefs(), "");
    bpffs_ = mounts_.path() / "bpf";
    ASSERT_EQ(zelk::test::mount_bpffs(bpffs_), "");
  }

  void TearDown() override {
    scheduler_.reset();
    manager_.reset();
    runtime_.reset();
    if (!bpffs_.empty()) umount2(bpffs_.c_str(), MNT_DETACH);
  }

  // Everything that starts threads comes after a test's own namespace changes.
  void make_scheduler(bpf::BpfLoaderConfig config = {},
                      std::shared_ptr<message_bus::MessageBus> message_bus = nullptr) {
    if (!runtime_) make_runtime();
    config.bpf_fs = bpffs_;
    bus_ = std::make_shared<testing::ChannelEventBus>();
    std::shared_ptr<bpf::receiver::EventBus> events = bus_;
    if (message_bus) events = std::make_shared<bpf::receiver::MessageBusEvents>(message_bus);
    scheduler_ = std::make_unique<BlobsScheduler>(
        std::make_shared<bpf::BpfLoader>(runtime_->executor(), manager_->handle(),
                                         std::make_shared<const bpf::BpfLoaderConfig>(config),
                                         events, bpf::BpfTaskPeriods{200ms, 50ms}));
  }
  void make_runtime() {
    runtime_ = std::make_unique<common::sync::Runtime>(common::sync::RuntimeOptions{2, 4, 5000ms});
    manager_ = std::make_unique<common::sync::TaskManager>(runtime_->executor(), 10s);
  }

  std::shared_ptr<bpf::LockedBlob> package(const std::string& id, const char* object,
                                           const std::string& binds) {
    const auto dir = pkgs_.path() / id;
    fs::create_directories(dir);
    // Same file name: libbpf names the data-section maps after the object's file.
    const std::string file = fs::path(object).filename().string();
    fs::copy_file(object, dir / file);
    pkgs_.write(fs::path(id) / "ZELK",
                "[info]\nname = \"" + id + "\"\nobject = \"" + file + "\"\n" + binds);
    auto blob = runtime_->block_on(Blob::parse(id, dir, std::nullopt));
    EXPECT_TRUE(blob) << "package " << id << " does not parse";
    return std::make_shared<bpf::LockedBlob>(std::move(*blob));
  }

  // Starts and waits for the launch's end; the handle (or nothing when refused).
  std::optional<ScheduledBlobHandle> start(const std::shared_ptr<bpf::LockedBlob>& blob) {
    auto scheduled = runtime_->block_on(scheduler_->start(blob));
    if (!scheduled || !*scheduled) return std::nullopt;
    EXPECT_NE(std::dynamic_pointer_cast<bpf::BpfLaunchHandle>((*scheduled)->launch), nullptr)
        << "the launch signal is the BLOB's launch handle";
    // A fresh handle has signalled nothing: whatever it signals is the launch's end.
    auto waited =
        runtime_->block_on(common::sync::timeout(20s, (*scheduled)->launch->wait_past(0)));
    EXPECT_TRUE(waited) << "the launch never ended";
    return std::move(**scheduled);
  }

  void stop(const std::shared_ptr<bpf::LockedBlob>& blob, ScheduledBlobHandle& handle) {
    auto stopping = runtime_->block_on(scheduler_->stop(blob, handle));
    ASSERT_TRUE(stopping);
    EXPECT_EQ(handle.launch, nullptr) << "the handle was taken by the stop";
    if (!stopping->launch) {
      // The launch task had ended (a failed launch cleans up after itself): stopped at once.
      EXPECT_EQ(status(blob), BlobStatus::Stopped);
      return;
    }
    // The stop leaves the BLOB Stopping; the kill task it spawned may already have made it
    // Stopped by now (a launch that had failed leaves it little to do).
    const auto now = status(blob);
    EXPECT_TRUE(now == BlobStatus::Stopping || now == BlobStatus::Stopped) << static_cast<int>(now);
    // The kill task notifies after Stopped and again as it ends.
    auto waited =
        runtime_->block_on(common::sync::timeout(20s, stopping->launch->wait_past(stopping->seen)));
    EXPECT_TRUE(waited) << "the stop never ended";
  }

  BlobStatus status(const std::shared_ptr<bpf::LockedBlob>& blob) {
    return runtime_->block_on([](auto b) -> boost::asio::awaitable<BlobStatus> {
      auto g = co_await b->lock.read();
      co_return b->blob.status;
    }(blob));
  }

  Blob snapshot(const std::shared_ptr<bpf::LockedBlob>& blob) {
    return runtime_->block_on(blob->snapshot());
  }

  // Waits until `pred` holds, checking on the runtime's clock; bounded only so that a test that
  // would hang ends.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (pred()) return true;
      runtime_->block_on(common::sync::sleep(20ms));
    }
    return pred();
  }

  std::optional<messages::v1::ZelkMapEvent> next_event(
      const std::string& publisher, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    auto rx = bus_->receiver(publisher);
    if (!rx) return std::nullopt;
    auto got = runtime_->block_on(common::sync::timeout(limit, rx->recv()));
    if (!got || !*got) return std::nullopt;
    auto envelope = std::move(**got).build();
    if (!envelope.has_zelk_map_event()) return std::nullopt;
    return envelope.zelk_map_event();
  }

  zelk::test::TempDir mounts_{"zelk-sched-mnt"};
  zelk::test::TempDir pkgs_{"zelk-sched-pkg"};
  fs::path bpffs_;
  std::unique_ptr<common::sync::Runtime> runtime_;
  std::unique_ptr<common::sync::TaskManager> manager_;
  std::shared_ptr<testing::ChannelEventBus> bus_;
  std::unique_ptr<BlobsScheduler> scheduler_;
};

std::string event_binds(const std::string& data_map, const std::string& bss_map,
                        const std::string& data_opts) {
  return "[[bind]]\nname = \"events\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"sched_event\" "
         "}\n[[bind]]\nname = \"" +
         data_map + "\"\nkind = \"data\"\nopts = { " + data_opts + " }\n[[bind]]\nname = \"" +
         bss_map + "\"\nkind = \"data\"\nopts = { target_tgid = " + std::to_string(getpid()) +
         " }\n";
}

TEST_F(SchedulerTest, TracepointRecordsArriveDecodedThenStopUnpinsEverything) {
  make_scheduler();
  const auto data = internal_map(ZELK_SCHED_EVENTS_BPF, ".data");
  const auto bss = internal_map(ZELK_SCHED_EVENTS_BPF, ".bss");
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(bss.empty());
  auto blob = package("brave_otter", ZELK_SCHED_EVENTS_BPF, event_binds(data, bss, "cookie = 77"));
  auto started_handle = runtime_->block_on(scheduler_->start(blob));
  ASSERT_TRUE(started_handle && *started_handle);
  const auto now = status(blob);
  EXPECT_TRUE(now == BlobStatus::Starting || now == BlobStatus::Started);
  ASSERT_TRUE(
      runtime_->block_on(common::sync::timeout(20s, (*started_handle)->launch->wait_past(0))));
  auto scheduled = std::move(*started_handle);
  ASSERT_EQ(status(blob), BlobStatus::Started) << snapshot(blob).message.value_or("");

  const fs::path root = bpffs_ / "brave_otter";
  for (const char* pin : {"progs/on_getpid", "maps/events", "links/on_getpid"})
    EXPECT_TRUE(fs::exists(root / pin)) << pin;
  std::error_code ec;  // bpffs refuses even to look up a name with a dot
  EXPECT_FALSE(fs::exists(root / "maps" / data, ec)) << "data sections are not pinned";
  // Nor under any other name: the ring buffer is the one map pinned.
  std::vector<std::string> pinned_maps;
  for (const auto& entry : fs::directory_iterator(root / "maps"))
    pinned_maps.push_back(entry.path().filename().string());
  EXPECT_EQ(pinned_maps, std::vector<std::string>{"events"});

  const Blob started = snapshot(blob);
  EXPECT_EQ(started.progs.size(), 1u);
  std::uint32_t events_id = 0;
  for (const auto& [id, map] : started.maps) {
    if (map.name != "events") continue;
    events_id = id;
    EXPECT_EQ(map.pinned_path, root / "maps/events");
    EXPECT_TRUE(map.schema.has_value());
  }
  ASSERT_NE(events_id, 0u);
  const std::string publisher = "bpf_receiver_endpoint_brave_otter_events";
  EXPECT_EQ(bus_->capacity(publisher), bpf::receiver::kEndpointCapacity)
      << "a ring of 64 KiB does not make a publisher of 65536 events";

  // Other threads of this process may call getpid too (the logger does): their records count,
  // but only this thread's are checked field by field.
  constexpr int kCount = 50;
  const auto tid = static_cast<double>(gettid());
  for (int i = 0; i < kCount; ++i) syscall(SYS_getpid);
  int mine = 0;
  int total = 0;
  double last_seq = -1;
  const auto check = [&](const messages::v1::ZelkMapEvent* event) {
    ++total;
    EXPECT_EQ(event->zelk_id(), "brave_otter");
    EXPECT_EQ(event->map_id(), events_id);
    EXPECT_EQ(event->dyn_obj_root(), "sched_event");
    const auto& rec = event->dyn_obj().fields().at("sched_event").struct_value().fields();
    EXPECT_GT(rec.at("seq").number_value(), last_seq) << "one consumer keeps the ring's order";
    last_seq = rec.at("seq").number_value();
    EXPECT_GT(event->timestamp().seconds(), 0);
    if (rec.at("pid").number_value() != tid) return;
    ++mine;
    EXPECT_EQ(rec.at("kind").number_value(), 7);
    EXPECT_EQ(rec.at("port").number_value(), 8080);
    EXPECT_EQ(rec.at("cookie").number_value(), 77) << "the .data bind option reached the program";
    EXPECT_EQ(rec.at("level").number_value(), 3);
    EXPECT_FALSE(rec.at("comm").string_value().empty());
    EXPECT_GT(rec.at("ts").number_value(), 0);
  };
  // Every record of this thread's comes, however long a loaded machine takes to read it; then
  // whatever else came, until the ring stays quiet for a second.
  while (mine < kCount) {
    const auto event = next_event(publisher);
    if (!event) break;
    check(&*event);
  }
  while (const auto event = next_event(publisher, 1s)) check(&*event);
  EXPECT_EQ(mine, kCount);
  EXPECT_TRUE(eventually([&] {
    const Blob b = snapshot(blob);
    const auto& stats = b.maps.at(events_id).stats;
    return stats && stats->event_count == static_cast<std::uint64_t>(total);
  })) << "the map's statistics count every event";

  stop(blob, *scheduled);
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
  EXPECT_FALSE(fs::exists(root)) << "the BLOB's pins are removed";
  EXPECT_TRUE(snapshot(blob).maps.empty());
  const auto detached = bus_->detached();
  EXPECT_NE(std::find(detached.begin(), detached.end(), publisher), detached.end());
  // Detached: further getpid calls reach nothing (the program is detached too).
  syscall(SYS_getpid);
  EXPECT_EQ(bus_->receiver(publisher), nullptr);
}

TEST_F(SchedulerTest, StatusesRefuseStartWhileStartedAndStopWhileStopped) {
  make_scheduler();
  auto blob = package("calm_heron", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  common::log::CaptureSink sink;
  EXPECT_FALSE(runtime_->block_on(scheduler_->start(blob)));
  EXPECT_TRUE(sink.contains("Unable to start BLOB: calm_heron. Invalid state: Started"));
  EXPECT_EQ(status(blob), BlobStatus::Started);
  stop(blob, *scheduled);
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
  auto again = runtime_->block_on(scheduler_->stop(blob, *scheduled));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid BLOB state");
  EXPECT_TRUE(
      sink.contains("Unable to stop BLOB: calm_heron. Already in stopping / stopped state."));
  // A stopped BLOB starts again with a fresh handle.
  auto restarted = start(blob);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(status(blob), BlobStatus::Started);
  stop(blob, *restarted);
}

TEST_F(SchedulerTest, BadPackagesFailWithTheirMessageAndLeaveNothingPinned) {
  make_scheduler();
  const auto data = internal_map(ZELK_SCHED_EVENTS_BPF, ".data");
  const auto bss = internal_map(ZELK_SCHED_EVENTS_BPF, ".bss");
  const auto rodata = internal_map(ZELK_SCHED_EVENTS_BPF, ".rodata");
  const fs::path not_elf = pkgs_.write("not-elf.o", "this is not an ELF file\n");
  struct Case {
    std::string id;
    std::string object;
    std::string binds;
    std::string message;  // the BLOB's message starts with it
  };
  const std::vector<Case> cases = {
      {"not_elf", not_elf.string(), "", "Missing BPF object."},
      {"no_btf", ZELK_SCHED_NOBTF_BPF, "", "Missing BPF object."},
      {"missing_map", ZELK_SCHED_EVENTS_BPF,
       "[[bind]]\nname = \"nosuch\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"sched_event\" "
       "}\n",
       "Failed to bind BPF map: Binding for map: nosuch on BLOB: missing_map is not possible. Map "
       "is missing!"},
      {"hash_map", ZELK_SCHED_EVENTS_BPF, "[[bind]]\nname = \"lookup\"\nkind = \"data\"\n",
       "Failed to bind BPF map: No bind descriptor was built for map: lookup on BLOB: hash_map. "
       "Binding for map type: Hash is not currently supported."},
      {"ring_as_data", ZELK_SCHED_EVENTS_BPF, "[[bind]]\nname = \"events\"\nkind = \"data\"\n",
       "Failed to bind BPF map: No bind descriptor was built for map: events on BLOB: "
       "ring_as_data. Invalid kind of binding for map: `events`"},
      {"missing_struct", ZELK_SCHED_EVENTS_BPF,
       "[[bind]]\nname = \"events\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"nosuch\" }\n",
       "Failed to bind BPF map: No bind descriptor was built for map: events on BLOB: "
       "missing_struct. Failed to bind map: `Missing type nosuch`"},
      {"wrong_opt_type", ZELK_SCHED_EVENTS_BPF, event_binds(data, bss, "cookie = \"seventy\""),
       "Failed to mount BPF task resource: Invalid binding option value: String(\"seventy\")"},
      {"rodata_opt", ZELK_SCHED_EVENTS_BPF,
       "[[bind]]\nname = \"" + rodata + "\"\nkind = \"data\"\nopts = { level = 9 }\n",
       "Failed to mount BPF task resource: IO error: IoError { kind: PermissionDenied, message: "
       "\"Write Access Denied\" }"},
  };
  for (const auto& c : cases) {
    auto blob = package(c.id, c.object.c_str(), c.binds);
    auto scheduled = start(blob);
    ASSERT_TRUE(scheduled) << c.id;
    const Blob failed = snapshot(blob);
    EXPECT_EQ(failed.status, BlobStatus::Failure) << c.id;
    ASSERT_TRUE(failed.message) << c.id;
    EXPECT_EQ(failed.message->substr(0, c.message.size()), c.message) << c.id;
    EXPECT_FALSE(fs::exists(bpffs_ / c.id)) << c.id << ": pins left behind";
    EXPECT_TRUE(failed.progs.empty() && failed.maps.empty()) << c.id;
    // A failed BLOB can be stopped: the kill task cleans again and ends it Stopped.
    stop(blob, *scheduled);
    EXPECT_EQ(status(blob), BlobStatus::Stopped) << c.id;
  }
}

TEST_F(SchedulerTest, RemovedDirectoryStopsTheBlobAtItsNextWakeup) {
  make_scheduler();
  auto blob = package("lost_lynx", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  common::log::CaptureSink sink;
  std::error_code ec;
  fs::remove_all(bpffs_ / "lost_lynx", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(eventually([&] { return status(blob) == BlobStatus::Stopped; }));
  EXPECT_TRUE(sink.contains("Will not schedule task wakeup again for BLOB: lost_lynx."));
  EXPECT_TRUE(sink.contains("Skipping destroy. The BPF filesystem at root: "));
}

TEST_F(SchedulerTest, ALaterRunClearsTheTreesAnEarlierRunLeft) {
  make_scheduler();
  auto blob = package("stale_stoat", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  const fs::path tree = bpffs_ / "stale_stoat";
  ASSERT_TRUE(fs::exists(tree / "links/on_getpid"));
  // Something else on the same file system, which is none of the daemon's business.
  fs::create_directories(bpffs_ / "other_tool");

  // A second loader over the same root, as the next daemon after a SIGKILL would make.
  bpf::BpfLoaderConfig config;
  config.bpf_fs = bpffs_;
  bpf::BpfLoader next(runtime_->executor(), manager_->handle(),
                      std::make_shared<const bpf::BpfLoaderConfig>(config), bus_);
  common::log::CaptureSink sink;
  for (const std::string id : {"stale_stoat", "never_pinned", "..", "other/../stale_stoat"})
    next.clear_leftovers(id);
  EXPECT_FALSE(fs::exists(tree)) << "the earlier run's pins are gone";
  EXPECT_TRUE(fs::exists(bpffs_ / "other_tool"));
  EXPECT_TRUE(sink.contains(
      "Clearing the BPF filesystem tree left by an earlier run for BLOB: stale_stoat"));
  EXPECT_FALSE(sink.contains("never_pinned"));
  // The launch of this process still holds its descriptors and cleans up without its tree.
  stop(blob, *scheduled);
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
}

TEST_F(SchedulerTest, PinsLiveOnlyInATreeNoOtherUserCanEnter) {
  make_scheduler();
  auto blob = package("guarded_gull", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started) << snapshot(blob).message.value_or("");
  for (const char* dir : {"", "progs", "maps", "links"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((bpffs_ / "guarded_gull" / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
  }
  stop(blob, *scheduled);

  // A root every user may write to, without the sticky bit, lets others swap the tree: refused.
  ASSERT_EQ(::chmod(bpffs_.c_str(), 0777), 0);
  common::log::CaptureSink sink;
  auto refused = runtime_->block_on(scheduler_->start(blob));
  ASSERT_TRUE(refused && *refused);
  ASSERT_TRUE(runtime_->block_on(common::sync::timeout(20s, (*refused)->launch->wait_past(0))));
  EXPECT_NE(status(blob), BlobStatus::Started);
  EXPECT_FALSE(fs::exists(bpffs_ / "guarded_gull"));
  EXPECT_TRUE(sink.contains("is writable by other users and not sticky"));
  ASSERT_EQ(::chmod(bpffs_.c_str(), 0700), 0);
  // Sticky, as a bpffs mounted without a mode is (1777): others cannot touch what is ours.
  ASSERT_EQ(::chmod(bpffs_.c_str(), 01777), 0);
  ASSERT_TRUE(runtime_->block_on(scheduler_->stop(blob, **refused)));
  EXPECT_TRUE(eventually([&] { return status(blob) == BlobStatus::Stopped; }));
  auto again = start(blob);
  ASSERT_TRUE(again);
  EXPECT_EQ(status(blob), BlobStatus::Started) << snapshot(blob).message.value_or("");
  stop(blob, *again);
}

TEST_F(SchedulerTest, AnObjectFileSwappedAfterParsingFailsTheLaunchAtOnce) {
  make_scheduler();
  struct Case {
    std::string id;
    std::function<void(const fs::path& object)> swap;
  };
  const std::vector<Case> cases = {
      {"fifo_finch",
       [](const fs::path& o) {
         fs::remove(o);
         ASSERT_EQ(::mkfifo(o.c_str(), 0600), 0);
       }},
      {"linked_lark",
       [&](const fs::path& o) {
         fs::remove(o);
         pkgs_.write("elsewhere/sched_events.bpf.o", "outside the package");
         fs::create_symlink(pkgs_ / "elsewhere/sched_events.bpf.o", o);
       }},
      {"dir_dove",
       [](const fs::path& o) {
         fs::remove(o);
         fs::create_directory(o);
       }},
  };
  for (const auto& c : cases) {
    auto blob = package(c.id, ZELK_SCHED_EVENTS_BPF, "");
    c.swap(snapshot(blob).object);
    // A launch that opened a FIFO would wait for a writer for ever, holding the BLOB's lock.
    auto scheduled = runtime_->block_on(scheduler_->start(blob));
    ASSERT_TRUE(scheduled && *scheduled) << c.id;
    ASSERT_TRUE(runtime_->block_on(common::sync::timeout(20s, (*scheduled)->launch->wait_past(0))))
        << c.id << ": the launch never ended";
    EXPECT_EQ(status(blob), BlobStatus::Failure) << c.id;
    EXPECT_EQ(snapshot(blob).message, "Missing BPF object.") << c.id;
    EXPECT_FALSE(fs::exists(bpffs_ / c.id)) << c.id;
  }
}

// A launch reads its object before it takes the BLOB's lock, where a package that does not answer
// holds up that launch alone. When the BLOB names another object once the lock is taken (its
// package parsed again meanwhile), that one is read the same way, the lock let go, never from the
// file under the lock; a BLOB that names another one at every read loads nothing.
TEST_F(SchedulerTest, ALaunchReadsItsObjectOnlyBeforeTakingItsLock) {
  struct Reads {
    std::shared_ptr<bpf::LockedBlob> blob;
    int renames = 0;  // how many reads name the object anew while they run
    std::vector<std::string> paths;
  };
  auto reads = std::make_shared<Reads>();
  // Every object is served from the built file: a path that exists only here loads only when it
  // was read through this hook.
  bpf::BpfLoaderConfig config;
  config.read_object =
      [reads](fs::path path) -> boost::asio::awaitable<std::shared_ptr<const std::string>> {
    reads->paths.push_back(path.string());
    if (reads->renames > 0) {
      --reads->renames;
      auto guard = co_await reads->blob->lock.write();
      reads->blob->blob.object =
          (path.parent_path() / ("renamed_" + std::to_string(reads->paths.size()) + ".bpf.o"))
              .string();
    }
    co_return bpf::BpfObjectLoader::read_object_file(ZELK_SCHED_EVENTS_BPF);
  };
  make_scheduler(config);
  struct Case {
    std::string id;
    int renames;
    BlobStatus status;
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {"steady_stork", 0, BlobStatus::Started, 1},
      {"renamed_rook", 1, BlobStatus::Started, 2},
      {"restless_robin", 100, BlobStatus::Failure, bpf::BpfLaunchHandle::kObjectReads},
  };
  for (const auto& c : cases) {
    reads->blob = package(c.id, ZELK_SCHED_EVENTS_BPF, "");
    reads->renames = c.renames;
    reads->paths.clear();
    const std::string first = snapshot(reads->blob).object;
    common::log::CaptureSink sink;
    auto scheduled = start(reads->blob);
    ASSERT_TRUE(scheduled) << c.id;
    EXPECT_EQ(status(reads->blob), c.status)
        << c.id << ": " << snapshot(reads->blob).message.value_or("");
    ASSERT_EQ(reads->paths.size(), c.reads) << c.id;
    EXPECT_EQ(reads->paths.front(), first) << c.id;
    // Each read after the first is of the object the BLOB named when the one before it ended.
    for (std::size_t i = 1; i < reads->paths.size(); ++i) {
      EXPECT_EQ(fs::path(reads->paths[i]).filename(), "renamed_" + std::to_string(i) + ".bpf.o")
          << c.id;
    }
    if (c.status == BlobStatus::Failure) {
      EXPECT_EQ(snapshot(reads->blob).message, "Missing BPF object.") << c.id;
      EXPECT_TRUE(sink.contains("named another BPF object at each of")) << c.id;
      EXPECT_FALSE(fs::exists(bpffs_ / c.id)) << c.id;
    } else {
      EXPECT_TRUE(fs::exists(bpffs_ / c.id / "links/on_getpid")) << c.id;
    }
    stop(reads->blob, *scheduled);
  }
}

TEST_F(SchedulerTest, ShutdownCleansUpStartedBlobs) {
  make_scheduler();
  auto blob = package("sleepy_seal", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  common::log::CaptureSink sink;
  // The loader's own task handle counts as a live task until the scheduler is dropped.
  scheduler_.reset();
  EXPECT_TRUE(runtime_->block_on(manager_->wait())) << "the drain ended in time";
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
  EXPECT_FALSE(fs::exists(bpffs_ / "sleepy_seal"));
  EXPECT_TRUE(sink.contains("Stopping spawned task. BLOB: sleepy_seal"));
}

TEST_F(SchedulerTest, StopOverlappingShutdownStillUnpins) {
  make_scheduler();
  auto blob = package("quick_quail", ZELK_SCHED_EVENTS_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_TRUE(runtime_->block_on(scheduler_->stop(blob, *scheduled)));
  scheduler_.reset();
  EXPECT_TRUE(runtime_->block_on(manager_->wait()));
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
  EXPECT_FALSE(fs::exists(bpffs_ / "quick_quail"));
}

TEST_F(SchedulerTest, BusHeldFullStopsConsumingAndDropsInTheKernel) {
  make_scheduler();
  const auto data = internal_map(ZELK_SCHED_EVENTS_BPF, ".data");
  const auto bss = internal_map(ZELK_SCHED_EVENTS_BPF, ".bss");
  auto blob = package("busy_bee", ZELK_SCHED_EVENTS_BPF, event_binds(data, bss, "cookie = 1"));
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  const std::string publisher = "bpf_receiver_endpoint_busy_bee_events";
  auto rx = bus_->receiver(publisher);
  ASSERT_TRUE(rx);
  // Records come in bursts until the publisher is full: the receiver gets its turns between them,
  // however loaded the machine (the 64 KiB ring alone holds fewer records than the publisher, so
  // one burst that the receiver never saw could not fill it). Then far more than the ring holds.
  std::uint64_t calls = 0;
  const auto burst = [&] {
    for (int i = 0; i < 1000; ++i) syscall(SYS_getpid);
    calls += 1000;
  };
  ASSERT_TRUE(eventually([&] {
    if (rx->len() == bpf::receiver::kEndpointCapacity) return true;
    burst();
    return false;
  }));
  for (int i = 0; i < 20; ++i) burst();
  runtime_->block_on(common::sync::sleep(200ms));
  EXPECT_EQ(rx->len(), bpf::receiver::kEndpointCapacity) << "nothing queues past the publisher";
  // What the kernel took into the ring reaches the bus, whole and in ring order, once the bus is
  // drained: nothing is dropped in the daemon. The rest was dropped at reserve time by the kernel.
  const auto taken =
      ring_records_taken(bpffs_ / "busy_bee/maps/events", ZELK_SCHED_EVENTS_BPF, "sched_event");
  ASSERT_TRUE(taken) << "the ring's producer position cannot be read";
  ASSERT_GT(*taken, bpf::receiver::kEndpointCapacity);
  EXPECT_LT(*taken, calls) << "the kernel ring dropped the rest";
  // Each record comes however loaded the machine; only a lost one ends the wait.
  std::vector<double> seqs;
  while (seqs.size() < *taken) {
    auto got = runtime_->block_on(common::sync::timeout(std::chrono::minutes(2), rx->recv()));
    if (!got || !*got) break;
    auto env = std::move(**got).build();
    seqs.push_back(env.zelk_map_event()
                       .dyn_obj()
                       .fields()
                       .at("sched_event")
                       .struct_value()
                       .fields()
                       .at("seq")
                       .number_value());
  }
  ASSERT_EQ(seqs.size(), *taken) << "records the kernel took never reached the bus";
  EXPECT_EQ(seqs.front(), 0) << "the first record is the ring's first";
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]);
  EXPECT_EQ(seqs.back(), static_cast<double>(*taken - 1)) << "none missing in between";
  stop(blob, *scheduled);
}

TEST_F(SchedulerTest, EveryDumpSwitchWritesItsDump) {
  bpf::BpfLoaderConfig config;
  config.dump_sym_tab = config.dump_sym_tab_tree = config.dump_hex = config.dump_dyn_obj =
      config.dump_dyn_obj_json = config.dump_btf = config.dump_bpf_obj = true;
  make_scheduler(config);
  const auto data = internal_map(ZELK_SCHED_EVENTS_BPF, ".data");
  const auto bss = internal_map(ZELK_SCHED_EVENTS_BPF, ".bss");
  common::log::CaptureSink sink;
  auto blob = package("loud_lark", ZELK_SCHED_EVENTS_BPF, event_binds(data, bss, "cookie = 5"));
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started);
  syscall(SYS_getpid);
  ASSERT_TRUE(next_event("bpf_receiver_endpoint_loud_lark_events"));
  const std::string p = "zelkd::core::blobs::scheduler::bpf::dump::";
  struct Case {
    std::string target;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"open_object", "Open Object: Some(\""},
      {"open_object", "    - Name: \"on_getpid\""},
      {"object", "Programs"},
      {"object", "    Instruction Count: "},
      {"btf", "BTF Tree"},
      {"btf", "  Structs"},
      {"sym_tab", "Symbol Table"},
      {"sym_tab", "  0: symbol=\"sched_event.kind\""},
      {"sym_tab", "Symbol Table Tree:\n"},
      {"hex", "=== Hex Dump ("},
      {"dyn_obj", "+ sched_event"},
      {"dyn_obj", "    - 8080"},
      {"dyn_obj", "=== DynObj ===\n{"},
  };
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& line : sink.lines(p + c.target))
      found = found || line.message.starts_with(c.starts);
    EXPECT_TRUE(found) << c.target << ": no line starting with " << c.starts;
  }
  stop(blob, *scheduled);
}

// The daemon's own bus: each record reaches a subscriber of BpfReceiverEndpointEvent.
class MapEventSubscriber : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "map_events"; }
  std::vector<message_bus::MessageKind> message_kinds() const override {
    return {message_bus::MessageKind::BpfReceiverEndpointEvent};
  }
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override {
    if (auto env = message.take_envelope()) {
      auto built = std::move(*env).build();
      std::lock_guard lock(mutex_);
      events_.push_back(built.zelk_map_event());
    }
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<messages::v1::ZelkMapEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<messages::v1::ZelkMapEvent> events_;
};

TEST_F(SchedulerTest, MapEventsTravelTheMessageBus) {
  make_runtime();
  auto bus = std::make_shared<message_bus::MessageBus>(runtime_->executor(), manager_->handle());
  auto subscriber = std::make_shared<MapEventSubscriber>();
  runtime_->block_on(bus->attach_subscriber(subscriber));
  common::sync::spawn(runtime_->executor(),
                      message_bus::spawn_message_bus(manager_->handle(), bus));
  make_scheduler({}, bus);
  const auto data = internal_map(ZELK_SCHED_EVENTS_BPF, ".data");
  const auto bss = internal_map(ZELK_SCHED_EVENTS_BPF, ".bss");
  auto blob = package("bus_bat", ZELK_SCHED_EVENTS_BPF, event_binds(data, bss, "cookie = 12"));
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started) << snapshot(blob).message.value_or("");
  const auto publishers = message_bus::MessageBusTestPeer::publisher_ids(*bus);
  EXPECT_NE(std::find(publishers.begin(), publishers.end(), "bpf_receiver_endpoint_bus_bat_events"),
            publishers.end());
  for (int i = 0; i < 5; ++i) syscall(SYS_getpid);
  const auto tid = static_cast<double>(gettid());
  auto mine = [&] {
    int n = 0;
    for (const auto& e : subscriber->events()) {
      const auto& rec = e.dyn_obj().fields().at("sched_event").struct_value().fields();
      if (rec.at("pid").number_value() == tid && rec.at("cookie").number_value() == 12) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return mine() == 5; })) << mine();
  stop(blob, *scheduled);
  const auto after = message_bus::MessageBusTestPeer::publisher_ids(*bus);
  EXPECT_EQ(std::find(after.begin(), after.end(), "bpf_receiver_endpoint_bus_bat_events"),
            after.end());
  // The bus keeps a task handle of its own: every holder of it (the launch handle's receiver too)
  // lets go before the drain.
  scheduled.reset();
  scheduler_.reset();
  bus.reset();
  EXPECT_TRUE(runtime_->block_on(manager_->wait()));
}

// XDP and TCX programs attach on every interface of the test's own network namespace.
class InterfaceTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip link add zk0 type veth peer name zk1 && "
                          "ip link set zk0 up && ip link set zk1 up"),
              0);
    veth_ = true;
  }
  void TearDown() override {
    SchedulerTest::TearDown();
    if (veth_) EXPECT_EQ(std::system("ip link del zk0"), 0);
  }
  static std::string link_show(const std::string& itf) {
    std::string out;
    FILE* p = popen(("ip -details link show " + itf).c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  }
  bool veth_ = false;
};

TEST_F(InterfaceTest, XdpAndTcxAttachEverywhereAndDetachOnStop) {
  make_scheduler();
  auto blob = package("net_newt", ZELK_SCHED_NET_BPF, "");
  auto scheduled = start(blob);
  ASSERT_TRUE(scheduled);
  ASSERT_EQ(status(blob), BlobStatus::Started) << snapshot(blob).message.value_or("");
  const fs::path links = bpffs_ / "net_newt/links";
  for (const char* itf : {"lo", "zk0", "zk1"}) {
    EXPECT_TRUE(fs::exists(links / itf / "pass_xdp")) << itf;
    EXPECT_TRUE(fs::exists(links / itf / "pass_tcx")) << itf;
  }
  EXPECT_NE(link_show("zk0").find("xdp"), std::string::npos);
  stop(blob, *scheduled);
  EXPECT_EQ(status(blob), BlobStatus::Stopped);
  EXPECT_FALSE(fs::exists(bpffs_ / "net_newt"));
  EXPECT_EQ(link_show("zk0").find("prog/xdp"), std::string::npos) << link_show("zk0");
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler
