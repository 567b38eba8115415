/*
 * Runs whole package installs in one process and compares what they leave behind. A scripted HTTPS
 * peer plays the registry, while the message bus, the BLOB manager and the index are real and keep
 * their files below a temporary directory. The fixture wires these together, and its run() takes a
 * worker through init, exec and destroy, then waits until the recorder on the bus has seen a final
 * state. Tests then compare the result, the published states, the files, the BLOB list and the
 * captured log lines. Two table tests at the end need no fixture and pin the mapping from pipeline
 * failures to codes, texts and log lines.
 */
#include "daemon/core/transponder/zlm/installer_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::transponder::zlm {
namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
using namespace std::chrono_literals;
using common::objects::install_zelk::InstallZelkState;
using message_bus::Message;
using message_bus::MessageKind;
using registry::Value;
using zelk::test::TarBuilder;

// The loader is never asked to start anything here.
class NoLoader final : public blobs::index::BlobLoader {
 public:
  void init() override {}
  blobs::index::ScheduledBlobHandle load(blobs::index::SharedBlob) override {
    // Throwing, rather than returning an empty handle, keeps a test that made the manager start a
    // BLOB from going on as if the load had worked.
    throw std::logic_error("no BLOB is started in these tests");
  }
  void unload(blobs::index::ScheduledBlobHandle) override {}
};

// Every status the installers publish, in bus order.
class StatusRecorder final : public message_bus::MessageBusSubscriber {
 public:
  // Sixteen times the worker's own kPublisherCapacity of 256, which leaves ample room for the
  // Downloading states of one install.
  std::size_t queue_size() const override { return 4096; }
  std::string subscriber_id() const override { return "status_recorder"; }
  // Subscribing to this one kind is what lets handle_message dereference status_update() without
  // looking at the message's kind first. Another kind added here would need that check.
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::ZlmInstallerWorkerStatusUpdate};
  }
  // The lock is taken and released without a co_await in between, so the mutex is never held
  // across a suspension and is unlocked on the thread that locked it.
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    std::lock_guard lock(mutex_);
    states_.push_back(message.status_update()->status.state());
    co_return message_bus::MessageBusAck::Ok;
  }
  // Hands over the states and leaves the list empty. run() calls this after each install, so a
  // second install in the same test sees only its own states and does not find the first one's
  // ExitSuccess through ended().
  std::vector<InstallZelkState> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(states_, {});
  }
  // Looks only at the newest state and answers false while nothing has arrived. States left over
  // from an earlier install would make it true at once, so the list has to be taken before the
  // next one starts.
  bool ended() {
    std::lock_guard lock(mutex_);
    return !states_.empty() && (states_.back().is<InstallZelkState::ExitSuccess>() ||
                                states_.back().is<InstallZelkState::ExitFailure>());
  }

 private:
  // Guards states_ between the bus's handler, which appends, and the test, which polls ended()
  // while the bus is still delivering.
  std::mutex mutex_;
  std::vector<InstallZelkState> states_;
};

// Lists regular files only, as paths relative to `dir`, so an empty directory left behind does not
// show here. Sorting is needed because directory iteration has no defined order and the callers
// compare whole lists.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator's constructor would throw for a missing directory. With this check, a missing and
  // an empty directory both give an empty list.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The marker ends up in the content of prog.o, so "1" and "2" give two archives of the same
// package version that differ in their bytes and can be told apart once installed: "object 1"
// against "object 2".
std::string package_archive(const std::string& marker = "1") {
  return zelk::test::zstd_compress(
      TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
          .file("probe/prog.o", "object " + marker)
          .finish());
}

class InstallerWorkerTest : public ::testing::Test {
 protected:
  // The initialiser list uses rt_ and tasks_, which are constructed first because they are
  // declared first. The CA file of the peer is exported for the whole process before any worker
  // exists, so the API client a worker builds can verify the peer's certificate. The overwrite
  // flag of 1 matters because each test's fixture exports the file of its own peer.
  InstallerWorkerTest()
      : bus_(std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle())),
        recorder_(std::make_shared<StatusRecorder>()) {
    ::setenv("SSL_CERT_FILE", registry_.ca_file().c_str(), 1);
    // The recorder is attached before the bus task starts and long before a worker publishes, so
    // the first state, Spawned, cannot slip past it.
    rt_.block_on(bus_->attach_subscriber(recorder_));
    bus_task_ =
        common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
    // The store lies at home/blobs below the temporary directory. Some tests reach into that path
    // directly, to strip a record or to break the store, so the two must stay in step.
    blobs_ = std::make_shared<blobs::manager::BlobsManager>(
        blobs::manager::BlobsManagerConfig{.storage_path = tmp_ / "home/blobs"},
        std::make_shared<NoLoader>(),
        bus_->attach_publisher(std::string(blobs::manager::BlobsManager::kPublisherId),
                               blobs::manager::BlobsManager::kPublisherCapacity),
        bus_);
    // An EXPECT and not an ASSERT, because a fatal assertion returns from the function with a
    // value expression that a constructor does not allow. A failed init therefore marks the test
    // as failed but does not stop it.
    EXPECT_TRUE(rt_.block_on(blobs_->init()).has_value());
    settings_.index_dir = tmp_ / "index";
    // Pauses of one millisecond keep a script that uses up all five attempts from slowing the
    // tests down.
    settings_.retry = {.attempts = 5, .unauthorized_pause = 1ms, .server_error_pause = 1ms};
  }

  ~InstallerWorkerTest() override {
    // The fixture gives up its own references before it waits for the tracked tasks, the manager
    // first because it was handed the bus. The wait itself still needs rt_ and tasks_, which is
    // why it stands in the destructor's body: members are destroyed only after the body has ended.
    blobs_.reset();
    bus_.reset();
    rt_.block_on(tasks_.wait());
  }

  // The path has to match the "GET /a/probe.tar.zst" key of the scripts. The artifact is served
  // over plain HTTP, while the worker's API address is the peer's HTTPS one.
  std::string artifact_url() const { return registry_.http_url("/a/probe.tar.zst"); }

  // The hash is computed from `bytes`, so verification passes only if the script serves exactly
  // the same bytes as the artifact. The other values decide the install path: spec "v0", owner
  // "acme", name "probe" and version "1.2.0" become v0/@acme/probe/1.2.0 below the index.
  Value info_for(const std::string& bytes, const std::string& spec = "v0") const {
    return registry::info(
        "probe", "acme", "1.2.0",
        Value::array({registry::artifact(spec, artifact_url(), registry::blake3_hex(bytes))}));
  }

  // A worker for "@acme/probe" whose registry answers `script`, asked with `token`.
  ZlmInstallerWorker scripted_worker(const Value& script,
                                     std::optional<std::string> token = "tok") {
    // Forgets the requests of earlier installs, so that a later look at requests() speaks of this
    // worker alone.
    registry_.clear_requests();
    registry_.script(script);
    // The coroutine reads `token` through the closure it was called on, so that closure must
    // outlive the awaitable. It does, because the worker keeps the function as a member while exec
    // runs. Calling a temporary copy and awaiting the result later would read a destroyed string.
    AccessTokenSource source = [token]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return token;
    };
    // The settings are passed by value, so a test that wants another index directory must change
    // settings_ before this call. The ticket is the same for each worker, and so is the
    // publisher's id built from it, which is why run() destroys one worker before a test makes the
    // next.
    return ZlmInstallerWorker("@acme/probe", "inst_1a2B3c4D5e6F",
                              boost::urls::url(registry_.https_url()), bus_, blobs_, source,
                              settings_);
  }

  // Runs one install the way the workers manager does (init, exec, destroy) and answers exec's
  // result and every state published, once the final one has reached the bus.
  std::pair<ZlmInstallerWorker::Result, std::vector<InstallZelkState>> run(
      const Value& script, std::optional<std::string> token = "tok") {
    ZlmInstallerWorker worker = scripted_worker(script, std::move(token));
    // The closure is a temporary that lives to the end of this full expression, and block_on
    // finishes inside it, so the coroutine's captured references stay valid throughout.
    auto result = rt_.block_on([&]() -> boost::asio::awaitable<ZlmInstallerWorker::Result> {
      // Assertions inside a coroutine have to be the EXPECT kind: ASSERT expands to a plain
      // return, which a coroutine must not contain.
      EXPECT_TRUE((co_await worker.init()).has_value());
      auto r = co_await worker.exec();
      EXPECT_TRUE((co_await worker.destroy()).has_value());
      // Bounded wait for the final state to reach the recorder: the bus forwards asynchronously,
      // but nothing the worker published may be lost with its publisher. The bound, minutes, is
      // met only by a state that never comes.
      for (const auto until = std::chrono::steady_clock::now() + 2min;
           !recorder_->ended() && std::chrono::steady_clock::now() < until;)
        co_await common::sync::sleep(10ms);
      // The result was taken before the wait, so a final state that never arrives does not change
      // it. The caller notices that case by the states, whose last one is then no exit state.
      co_return r;
    }());
    return {std::move(result), recorder_->take()};
  }

  std::size_t blob_count() { return rt_.block_on(blobs_->list_blobs()).size(); }

  // Declaration order matters from here down. tasks_ is built from rt_'s executor and bus_ from
  // both, and destruction runs the other way, so the runtime goes last. Moving rt_ or tasks_ below
  // bus_ would use them before they are constructed.
  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  common::sync::TaskManager tasks_{rt_.executor(), 5s};
  // Declared ahead of the manager, whose store lies inside it, so the directory is removed only
  // after the manager member is gone.
  zelk::test::TempDir tmp_;
  zelk::test::HttpsPeer registry_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<StatusRecorder> recorder_;
  std::optional<common::sync::JoinHandle<void>> bus_task_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
  ZlmInstallerSettings settings_;
};

TEST_F(InstallerWorkerTest, InstallPublishesEveryStateAndRegistersTheBlob) {
  const std::string bytes = package_archive();
  auto [result, states] = run({{"POST /zelks/download", registry::created(info_for(bytes))},
                               {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::vector<std::string> names;
  // Starting at zero with a strict comparison also rules out a Downloading state that reports no
  // bytes. A sequence such as 100, 250, 250 would fail on its third state, since progress has to
  // grow each time.
  std::uint64_t last_received = 0;
  for (const auto& s : states) {
    if (const auto* d = s.get_if<InstallZelkState::Downloading>()) {
      EXPECT_GT(d->received_bytes, last_received);
      EXPECT_EQ(d->content_length, bytes.size());
      last_received = d->received_bytes;
      // How many Downloading states appear depends on how the bytes arrive, so a run of them
      // counts as one name. Only neighbours are merged: a Downloading after Hashing would be
      // listed again and fail the comparison below.
      if (!names.empty() && names.back() == "Downloading") continue;
    }
    names.emplace_back(s.name());
  }
  EXPECT_EQ(last_received, bytes.size());
  EXPECT_EQ(names, (std::vector<std::string>{"Spawned", "Preparing", "Downloading", "Hashing",
                                             "Decompressing", "Installing", "ExitSuccess"}));
  const fs::path target = tmp_ / "index/v0/@acme/probe/1.2.0";
  // The archive holds probe/ZELK and probe/prog.o, yet the files lie directly in the version
  // directory: the archive's top directory becomes the version directory and does not show up
  // inside it.
  EXPECT_EQ(files_below(target), (std::vector<std::string>{"ZELK", "prog.o"}));
  auto blobs = rt_.block_on(blobs_->list_blobs());
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0]->blob.path, target);
  // The archive's ZELK file holds no registry id, so this value must have reached the BLOB by
  // another way than the package's files.
  EXPECT_EQ(blobs[0]->blob.registry_id, "reg-probe");

  // Installing the same version again replaces both the files and the BLOB.
  const std::string again = package_archive("2");
  auto [second, _] = run({{"POST /zelks/download", registry::created(info_for(again))},
                          {"GET /a/probe.tar.zst", registry::artifact_answer(again)}});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(blob_count(), 1u);
  // The file's content is the proof that the files were replaced, because names and paths are the
  // same for both versions. "object 1" here would mean that the old file had survived.
  std::ifstream in(target / "prog.o");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "object 2");
}

// The index is reached through a symbolic link (as when /usr/local points elsewhere): the
// reinstall still finds the BLOB registered over the old version, by its canonical path, and
// replaces it instead of overwriting its files and failing beside it.
TEST_F(InstallerWorkerTest, ReinstallThroughASymlinkedIndexReplacesTheBlob) {
  fs::create_directories(tmp_ / "real-index");
  fs::create_directory_symlink(tmp_ / "real-index", tmp_ / "linked-index");
  // Set before the first run(), since each worker takes its copy of the settings when it is made.
  settings_.index_dir = tmp_ / "linked-index";
  const std::string first = package_archive("1");
  auto [installed, _1] = run({{"POST /zelks/download", registry::created(info_for(first))},
                              {"GET /a/probe.tar.zst", registry::artifact_answer(first)}});
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  const std::string second = package_archive("2");
  auto [again, _2] = run({{"POST /zelks/download", registry::created(info_for(second))},
                          {"GET /a/probe.tar.zst", registry::artifact_answer(second)}});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto blobs = rt_.block_on(blobs_->list_blobs());
  ASSERT_EQ(blobs.size(), 1u);
  // The BLOB is recorded under the real directory although the worker was only told of the link. A
  // lookup by the path as configured, through linked-index, would not match this one.
  EXPECT_EQ(blobs[0]->blob.path, tmp_ / "real-index/v0/@acme/probe/1.2.0");
  std::ifstream in(tmp_ / "real-index/v0/@acme/probe/1.2.0/prog.o");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "object 2");
  // Lists the whole index and not just the version directory, so a copy of the old version set
  // aside during the replacement, or an unfinished new one, would show up as an extra entry.
  EXPECT_EQ(files_below(tmp_ / "real-index"),
            (std::vector<std::string>{"v0/@acme/probe/1.2.0/ZELK", "v0/@acme/probe/1.2.0/prog.o"}));
}

// A BLOB recorded before records kept their package's identity, and loaded before it was given
// one, is replaced by a reinstall like any other: the old record goes without taking the new
// version with it, and the new version is registered.
TEST_F(InstallerWorkerTest, AReinstallReplacesABlobWhoseRecordKnowsNoPackageIdentity) {
  const std::string first = package_archive("1");
  auto [installed, _1] = run({{"POST /zelks/download", registry::created(info_for(first))},
                              {"GET /a/probe.tar.zst", registry::artifact_answer(first)}});
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  std::size_t identities = 0;
  // fs::remove answers true only when a file was there, so the sum counts the records that really
  // lost their identity. The assertion after the loop stops the test if that is not exactly one,
  // as the reinstall would otherwise exercise an ordinary record.
  for (const auto& record : fs::directory_iterator(tmp_ / "home/blobs"))
    identities += fs::remove(record.path() / "package");
  ASSERT_EQ(identities, 1u);

  // The manager has kept running since the first install, so it still has the BLOB loaded while
  // the record on disk no longer names its package.
  const std::string second = package_archive("2");
  auto [again, _2] = run({{"POST /zelks/download", registry::created(info_for(second))},
                          {"GET /a/probe.tar.zst", registry::artifact_answer(second)}});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  const fs::path target = tmp_ / "index/v0/@acme/probe/1.2.0";
  auto blobs = rt_.block_on(blobs_->list_blobs());
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0]->blob.path, target);
  std::ifstream in(target / "prog.o");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "object 2");
  EXPECT_EQ(files_below(tmp_ / "index"),
            (std::vector<std::string>{"v0/@acme/probe/1.2.0/ZELK", "v0/@acme/probe/1.2.0/prog.o"}));
}

// Registry texts reach the log escaped: no control character of theirs is written raw.
TEST_F(InstallerWorkerTest, RegistryTextsAreLoggedEscaped) {
  const std::string bytes = package_archive();
  // Holds a raw escape byte and a raw newline. Logged, it must read as visible characters: a
  // backslash followed by x1b, and a backslash followed by n.
  const std::string bad = "x\x1b[2J\ny";
  auto cases = registry::scripts_with_hostile_texts(bytes, artifact_url(), bad);
  // Adds a version that contains a slash and so cannot be one path component. The text sits in the
  // version and in the hash, and no artifact answer is scripted, because the install has to end
  // before it downloads.
  cases.push_back({{"POST /zelks/download",
                    registry::created(registry::info(
                        "probe", "acme", "1/" + bad,
                        Value::array({registry::artifact("v0", artifact_url(), bad)})))}});
  for (const auto& script : cases) {
    // A new capture for each script, so an escaped text logged for one case cannot satisfy the
    // check of the next.
    common::log::CaptureSink capture;
    auto [result, _] = run(script);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(capture.contains("x\\x1b[2J\\ny")) << result.error().display();
    // Searches for the escape byte only and not for newlines, because some of the installer's own
    // messages span two lines, such as the one for an unexpected payload.
    for (const auto& line : capture.lines(kInstallerLogTarget))
      EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
  }
}

// A worker that was never initialised has no publisher: exec logs it and answers PublisherMissing
// without asking the registry.
TEST_F(InstallerWorkerTest, AWorkerNeverInitialisedAnswersPublisherMissing) {
  const std::string bytes = package_archive();
  // The script would lead to a successful install, so the failure can come only from the missing
  // init().
  ZlmInstallerWorker worker =
      scripted_worker({{"POST /zelks/download", registry::created(info_for(bytes))},
                       {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  common::log::CaptureSink capture;
  // Calls exec directly. run() would call init() first, and its wait would last the full two
  // minutes, since no final state ever reaches the recorder.
  auto result = rt_.block_on(worker.exec());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "PUBLISHER_MISSING");
  EXPECT_EQ(result.error().display(), "The message bus publisher is missing.");
  EXPECT_TRUE(
      capture.contains("ZLM installer worker: inst_1a2B3c4D5e6F failed to publish a status "
                       "update: Its message bus publisher is missing."));
  // Shows that the worker stopped at its first publication, before the registry query. The list
  // was emptied when the worker was made.
  EXPECT_TRUE(registry_.requests().empty());
  EXPECT_TRUE(recorder_->take().empty());
}

// A bus that refuses every status (the worker's publisher is stopped under it): each refusal is one
// Warn line, and the install still succeeds.
TEST_F(InstallerWorkerTest, ABusThatRefusesStatusesDoesNotChangeTheOutcome) {
  const std::string bytes = package_archive();
  ZlmInstallerWorker worker =
      scripted_worker({{"POST /zelks/download", registry::created(info_for(bytes))},
                       {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  common::log::CaptureSink capture;
  auto result = rt_.block_on([&]() -> boost::asio::awaitable<ZlmInstallerWorker::Result> {
    EXPECT_TRUE((co_await worker.init()).has_value());
    // Detaches the publisher on the bus only. The worker still holds its own pointer to it, so
    // publishing meets a closed channel and not a missing publisher: the first is logged and
    // passed over, the second ends the install.
    bus_->detach_publisher(worker.id());
    // The publisher's forwarder ends shortly after it is stopped.
    co_await common::sync::sleep(200ms);
    auto r = co_await worker.exec();
    EXPECT_TRUE((co_await worker.destroy()).has_value());
    co_return r;
  }());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Counts exact matches of the whole message, so a refusal logged in other words is not counted.
  // The later check is a lower bound because the number of Downloading states varies.
  std::size_t refused = 0;
  for (const auto& line : capture.lines(kInstallerLogTarget)) {
    if (line.message ==
        "ZLM installer worker: inst_1a2B3c4D5e6F failed to publish a status "
        "update. Received error: channel closed") {
      EXPECT_EQ(line.level, spdlog::level::warn);
      ++refused;
    }
  }
  // Spawned, Preparing, at least one Downloading, Hashing, Decompressing, Installing, ExitSuccess.
  EXPECT_GE(refused, 7u);
  EXPECT_TRUE(recorder_->take().empty());
  EXPECT_EQ(blob_count(), 1u);
  EXPECT_TRUE(fs::exists(tmp_ / "index/v0/@acme/probe/1.2.0/prog.o"));
}

// A package whose ZELK file does not parse is refused before it is placed, as the daemon's own
// registration would refuse it: ADD_ZELK_ERROR, and nothing of the install is left in the index.
TEST_F(InstallerWorkerTest, APackageTheBlobManagerRefusesEndsWithAddZelk) {
  // The bracket is left open, so the ZELK file does not parse. The hash is computed from these
  // same bytes, so the download and its verification pass and the package itself is what fails.
  const std::string bytes =
      zelk::test::zstd_compress(TarBuilder().dir("p").file("p/ZELK", "[info").finish());
  auto [result, states] = run({{"POST /zelks/download", registry::created(info_for(bytes))},
                               {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "ADD_ZELK_ERROR");
  // Guards the back() below, which is undefined on an empty list.
  ASSERT_FALSE(states.empty());
  const auto* failure = states.back().get_if<InstallZelkState::ExitFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, "ADD_ZELK_ERROR");
  EXPECT_EQ(failure->message, "Failed to add zelk to index.");
  EXPECT_EQ(blob_count(), 0u);
  // fs::is_empty throws for a path that does not exist, so this line also requires that the
  // package's own directory is still there, with no version and no staging leftovers in it.
  EXPECT_TRUE(fs::is_empty(tmp_ / "index/v0/@acme/probe"));
}

// A registration is refused only for the package itself (its ZELK file does not parse, another
// BLOB names its directory already, its path is no package directory), read from the table the
// client reads the same answers with: nothing was registered, and the version may go. A store that
// fails to write the record says nothing of the package, nor for sure of what it left on disk:
// no refusal, so the version and its evidence stay for the BLOB records to decide.
TEST_F(InstallerWorkerTest, ARegistrationIsRefusedOnlyForThePackageItself) {
  const std::string zelk = "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
  tmp_.write("pkgs/bad/ZELK", "[info\n");
  tmp_.write("pkgs/good/ZELK", zelk);
  tmp_.write("pkgs/good/prog.o", "elf");
  tmp_.write("pkgs/other/ZELK", zelk);
  tmp_.write("pkgs/other/prog.o", "elf");
  // Registers pkgs/good once, so that the second case finds its directory already named by a BLOB.
  // The object files hold just "elf", which is enough because nothing is started.
  ASSERT_TRUE(rt_.block_on(register_installed_package(blobs_, tmp_ / "pkgs/good", {})));
  struct Case {
    const char* name;
    fs::path dir;
    std::function<void()> before;
    bool refused;
  };
  // The order counts. The last case destroys the store for good, so a case placed after it would
  // fail for that reason and not for its own.
  const Case cases[] = {
      {"its ZELK file does not parse", tmp_ / "pkgs/bad", {}, true},
      {"another BLOB names its directory", tmp_ / "pkgs/good", {}, true},
      {"its path is no package directory", tmp_ / "pkgs/plain",
       [&] { tmp_.write("pkgs/plain", "not a directory"); }, true},
      {"the store cannot write the record", tmp_ / "pkgs/other",
       [&] {
         // With a plain file where the store's directory was, no record can be created below it,
         // whichever user runs the test. Removing the directory alone might not be enough, as it
         // could simply be created again.
         fs::remove_all(tmp_ / "home/blobs");
         tmp_.write("home/blobs", "not a directory");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases written with {} hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.before) c.before();
    auto registered = rt_.block_on(register_installed_package(blobs_, c.dir, {}));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().refused, c.refused) << registered.error().reason;
  }
}

// The error and log line for every way the install pipeline ends (the pipeline's own
// fault table, common/zlm/install_test.cpp, shows which fault ends how).
TEST(InstallerError, EachEndHasItsCodeTextAndLogLine) {
  using common::zlm::InstallFailure;
  using common::zlm::InstallStep;
  using common::zlm::ZlmError;
  using EK = common::zlm::ZlmErrorKind;
  // The same error is wrapped into a failure and used to build the expected texts, so the case
  // checks that its text is passed on unchanged without fixing its wording here.
  const auto api = common::clients::ApiClientError::of(
      common::clients::ApiClientError::Kind::JsonSerde, "expected value at line 1 column 1");
  const std::string who = "ZLM installer worker: inst_1a2B3c4D5e6F";
  struct Case {
    // The step counts as much as the error. One and the same OS error gives IO_ERROR with no line
    // under Verify, IO_ERROR with a line under Judge and INSTALLATION_FAILURE under Place.
    // Unregistered is ADD_ZELK_ERROR under both Judge and Register, but with different lines.
    InstallFailure failure;
    const char* code;
    std::string display;
    std::string error_line;  // empty: none
    std::string warn_line = {};
  };
  // Runs of blanks built with std::string(20, ' ') or std::string(16, ' ') are part of the
  // expected message, after a newline, and must match to the character. The last case, Stopped,
  // expects no line because the failed publication has already logged its own.
  const std::vector<Case> cases = {
      {{InstallStep::Query, ZlmError::of(EK::NoIdentity)},
       "WHOAMI_MISSING",
       "The WhoAmI object is missing.",
       who + " failed to get download links for query: q. The WhoAmI object is missing."},
      {{InstallStep::Query, ZlmError(EK::RegistryRequest, {}, common::traits::share_error(api))},
       "API_CLIENT_ERROR",
       "API client error: " + api.display(),
       who + " failed to get download links for query: q. Received error: " + api.display()},
      {{InstallStep::Query, ZlmError::of(EK::RegistryUnauthorized)},
       "AUTHENTICATION_ERROR",
       "Authentication error.",
       who + " failed to authenticate with the server while getting download links for query: q "
             "and has exhausted all of its retry attempts."},
      {{InstallStep::Query,
        ZlmError::of(EK::RegistryServerError, {"503 Service Unavailable", 503})},
       "API_SERVER_ERROR",
       "API server error.",
       who + " got an unexpected response (503 Service Unavailable) from the server while getting "
             "download links for query: q and has exhausted all of its retry attempts."},
      {{InstallStep::Query, ZlmError::of(EK::NotFound, {"q"})},
       "DOWNLOAD_INFO_MISSING",
       "Download info is missing.",
       who + " was unable to fetch download info for query: q",
       who + " did not find any download links for query: q."},
      {{InstallStep::Query, ZlmError::of(EK::UnexpectedAnswer, {"200 OK", R"({"a":1})"})},
       "INVALID_PAYLOAD",
       R"(Invalid payload: `{"a":1}`)",
       who + " got an unexpected payload from the server while\n" + std::string(20, ' ') +
           R"(getting download links for query: q. Received error: {"a":1})"},
      {{InstallStep::Choose, ZlmError::of(EK::NoSupportedArtifacts, {"v2", "v1"})},
       "NO_SUPPORTED_ARTIFACTS",
       R"(No supported artifacts: ["v2", "v1"])",
       who + " was unable to find a supported artifact for query: q. The reported available specs "
             "were: v2,v1. None of which are supported! Please make sure your installation of "
             "zelkd is compatible and up to date."},
      {{InstallStep::Choose, ZlmError::of(EK::UnsupportedHashAlgorithm, {"BLAKE3"})},
       "UNSUPPORTED_HASH_ALGORITHM",
       "Hash algorithm `BLAKE3` is not supported.",
       who + " was unable to find a supported hash algorithm to verify\n" + std::string(16, ' ') +
           "the artifact for query: q. Please make sure your installation of zelkd is compatible "
           "and up to date."},
      {{InstallStep::Choose, ZlmError::of(EK::UnsafePathComponent, {R"(version "1/x")"})},
       "UNSAFE_PATH",
       R"(Unsafe path: version "1/x" is not one safe path component.)",
       who + " got an install path from the registry that is not safe for query: q. Received "
             R"(error: registry value is not one safe path component: version "1/x")"},
      {{InstallStep::Download,
        ZlmError(EK::DownloadRefused, {},
                 common::traits::share_error(common::clients::DownloaderError::http_status(404)))},
       "DOWNLOADER_ERROR",
       "Downloader error: Downloader received unexpected HTTP status from the server: 404 Not "
       "Found",
       who + " was unable to create a downloader stream for query: q. Received error: Downloader "
             "received unexpected HTTP status from the server: 404 Not Found"},
      {{InstallStep::Download, ZlmError::of(EK::NoContentLength)},
       "INVALID_CONTENT_LENGTH",
       "Invalid content length.",
       who + " was unable to compute the content length for the downloader stream on query: q."},
      {{InstallStep::Download, ZlmError::of(EK::DownloadBrokeOff, {30, 100, "closed"})},
       "IO_ERROR",
       "IO error: the download broke off after 30 of 100 bytes (closed)",
       who + " was unable to download the ZLM object associated with the query: q. Received "
             "error: the download broke off after 30 of 100 bytes (closed)."},
      {{InstallStep::Verify, ZlmError::of(EK::IncorrectHash, {"aa", "bb"})},
       "INCORRECT_HASH",
       "Incorrect hash.",
       who + " computed a different hash (aa) for query: q than what was provided by the server "
             "(bb). Unable to verify the artifact was not tampered with."},
      {{InstallStep::Verify, ZlmError::os(std::make_error_code(std::errc::io_error), "/s/f")},
       "IO_ERROR",
       "IO error: Input/output error (os error 5): /s/f",
       ""},
      {{InstallStep::Decompress,
        ZlmError::of(EK::CorruptCompressedData, {"Unknown frame descriptor"})},
       "IO_ERROR",
       "IO error: the compressed data is corrupt or cut short: Unknown frame descriptor",
       who + " failed to decompress the downloaded artifact for query: q. Received error: the "
             "compressed data is corrupt or cut short: Unknown frame descriptor"},
      {{InstallStep::Unpack, ZlmError::of(EK::UnsafeArchiveEntry, {"p/d: is a device"})},
       "UNPACK_ERROR",
       "Failed to unpack archive.",
       who + " failed to unpack the decompressed artifact for query: q. Received error: archive "
             "entry is refused: p/d: is a device"},
      {{InstallStep::Unpack, ZlmError::of(EK::NoPackageDirectory)},
       "UNPACK_ERROR",
       "Failed to unpack archive.",
       who + " unpacked the decompressed artifact for query: q into a destination that does not "
             "exist."},
      // Refused before it was placed: the registration's error, and a line that says which and
      // what was kept.
      {{InstallStep::Judge, ZlmError(EK::OldVersionKept, {"the package has no ZELK file"},
                                     common::traits::share_error(ZlmError::of(EK::NoZelkFile)))},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " refused the package for query: q before placing it: the package has no ZELK "
             "file. The installed version is kept."},
      {{InstallStep::Judge,
        ZlmError(EK::Unregistered, {},
                 common::traits::share_error(ZlmError::of(EK::ZelkNotRegularFile)))},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " refused the package for query: q before placing it: the package's ZELK file is "
             "not a regular file. It is not installed."},
      {{InstallStep::Judge, ZlmError::os(std::make_error_code(std::errc::io_error), "/p/ZELK")},
       "IO_ERROR",
       "IO error: Input/output error (os error 5): /p/ZELK",
       who + " failed to read the ZELK file of the unpacked artifact for query: q. Received "
             "error: Input/output error (os error 5): /p/ZELK"},
      {{InstallStep::Place,
        ZlmError::os(std::make_error_code(std::errc::no_space_on_device), "/i")},
       "INSTALLATION_FAILURE",
       "Installation failure.",
       who + " failed to install the unpacked artifact for query: q. Received error: No space left "
             "on device (os error 28): /i"},
      {{InstallStep::Place, ZlmError::of(EK::OldVersionKept, {"the BLOB b: running"})},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " failed to replace the BLOB of the installed version for query: q. Received error: "
             "the installed version could not be replaced: the BLOB b: running"},
      {{InstallStep::Register,
        ZlmError(EK::Unregistered, {}, std::make_shared<common::traits::TextError>("no ZELK"))},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " failed to add the installed package for query: q to the blob manager's index. "
             "Received error: no ZELK"},
      {{InstallStep::Register,
        ZlmError(EK::RemovalUnderWay, {},
                 std::make_shared<common::traits::TextError>("BLOB: b is being removed"))},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " found the BLOB of the installed version being removed for query: q. The new "
             "version is not installed; the removal goes on. Received error: the installed "
             "version is being removed, so the new version is not installed: BLOB: b is being "
             "removed"},
      {{InstallStep::Register,
        ZlmError(EK::OutcomeUnknown, {},
                 std::make_shared<common::traits::TextError>("the install ended first"))},
       "ADD_ZELK_ERROR",
       "Failed to add zelk to index.",
       who + " did not see the outcome of the installed package's registration for query: q. Its "
             "outcome is not known yet: the BLOB records decide it at the next start. Received "
             "error: the registration's outcome was not seen, so the install's outcome is not "
             "known yet: the install ended first"},
      {{InstallStep::Verify, ZlmError::of(EK::Stopped)},
       "PUBLISHER_MISSING",
       "The message bus publisher is missing.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    common::log::CaptureSink capture;
    const auto e = installer_error(c.failure, "inst_1a2B3c4D5e6F", "q");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.display(), c.display);
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // Whatever is not an Error line goes into the warnings, so an unexpected line of another level
    // fails the comparison as well and does not go unnoticed.
    for (const auto& line : capture.lines(kInstallerLogTarget))
      (line.level == spdlog::level::err ? errors : warnings).push_back(line.message);
    // Compares whole lists, so a line logged twice fails just like a missing one.
    EXPECT_EQ(errors, c.error_line.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.error_line});
    EXPECT_EQ(warnings, c.warn_line.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.warn_line});
  }
}

TEST(InstallerWorkerError, TextsAndCodes) {
  using K = ZlmInstallerWorkerError::Kind;
  struct Case {
    ZlmInstallerWorkerError error;
    const char* display;
    const char* code;
    // A null pointer means the debug form is not compared for that case.
    const char* debug;
  };
  // The display form puts the detail in as it is, while the debug form quotes and escapes it:
  // version "1.0/x" keeps its plain quotes in the first and gets a backslash before each in the
  // second. Codes do not simply follow the kind's name, as Server gives API_SERVER_ERROR.
  const Case cases[] = {
      {ZlmInstallerWorkerError(K::InvalidPayload, "{}"), "Invalid payload: `{}`", "INVALID_PAYLOAD",
       "InvalidPayload(\"{}\")"},
      {ZlmInstallerWorkerError(K::Server), "API server error.", "API_SERVER_ERROR", "Server"},
      {ZlmInstallerWorkerError::no_supported_artifacts({"v2", "v1"}),
       "No supported artifacts: [\"v2\", \"v1\"]", "NO_SUPPORTED_ARTIFACTS",
       "NoSupportedArtifacts([\"v2\", \"v1\"])"},
      {ZlmInstallerWorkerError(K::NoSupportedHashAlgorithm, "BLAKE3"),
       "Hash algorithm `BLAKE3` is not supported.", "UNSUPPORTED_HASH_ALGORITHM",
       "NoSupportedHashAlgorithm(\"BLAKE3\")"},
      {ZlmInstallerWorkerError(K::Downloader,
                               "Downloader received unexpected HTTP status from the "
                               "server: 404 Not Found"),
       "Downloader error: Downloader received unexpected HTTP status from the server: 404 Not "
       "Found",
       "DOWNLOADER_ERROR", nullptr},
      {ZlmInstallerWorkerError(K::AddZelk), "Failed to add zelk to index.", "ADD_ZELK_ERROR",
       "AddZelk"},
      {ZlmInstallerWorkerError(K::UnsafePath, "version \"1.0/x\""),
       "Unsafe path: version \"1.0/x\" is not one safe path component.", "UNSAFE_PATH",
       "UnsafePath(\"version \\\"1.0/x\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // The codes are spelled out as literals because they leave the worker: ExitFailure carries the
    // code to the bus's subscribers, so a changed spelling is a change for them too.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.display);
    if (c.debug) EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zelkd::core::transponder::zlm
