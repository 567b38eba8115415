// The install pipeline, tested once for both front-ends: every way an install ends (the step and
// the error), what it leaves behind (nothing in the index unless the package
// is in place), what it reports to its sink, and that it can be killed at any point.

#include "common/zlm/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/posix/posix.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/blocking_pool.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using registry::Value;
using zelk::test::TarBuilder;
using K = ZlmErrorKind;

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() || e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kProbeZelk = "[info]\nname = \"probe\"\nobject = \"bpf/probe.bpf.o\"\n";

std::string package_archive(const std::string& marker = "1") {
  return zelk::test::zstd_compress(TarBuilder()
                                       .dir("probe")
                                       .file("probe/ZELK", kProbeZelk)
                                       .dir("probe/bpf")
                                       .file("probe/bpf/probe.bpf.o", "object " + marker)
                                       .file("README", "not installed")
                                       .finish());
}

const char* state_name(InstallState s) {
  switch (s) {
    case InstallState::Preparing:
      return "Preparing";
    case InstallState::Hashing:
      return "Hashing";
    case InstallState::Decompressing:
      return "Decompressing";
    case InstallState::Installing:
      return "Installing";
  }
  return "?";
}

// The identity (device, inode) of the directory at `path`; zeros when there is none.
std::pair<std::uint64_t, std::uint64_t> identity_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// What a BLOB holds of its package: the registry's id and the identity of the directory it was
// registered for.
struct Recorded {
  std::string registry_id;
  std::pair<std::uint64_t, std::uint64_t> identity;
  bool operator==(const Recorded&) const = default;
};

// Records what the install reports and keeps BLOBs by canonical path, as the daemon does.
class RecordingSink final : public InstallSink {
 public:
  awaitable<std::optional<std::string>> access_token() override {
    note("token");
    co_return token;
  }
  awaitable<bool> enter(InstallState state) override {
    note(std::string("enter ") + state_name(state));
    co_return refuse_state != state;
  }
  void retrying(unsigned status, int attempt) override {
    note("retrying " + std::to_string(status) + " " + std::to_string(attempt));
  }
  void chosen(const objects::registry::DownloadInfo& info,
              const objects::registry::ArtifactInfo& artifact) override {
    note("chosen " + info.package_name() + " " + artifact.spec);
  }
  awaitable<void> downloaded(std::uint64_t received, std::uint64_t total) override {
    last_received = received;
    total_seen = total;
    ++chunks;
    note("downloaded");
    co_return;
  }
  // As the daemon does: a BLOB named by a path whose directory is another one now (the version a
  // reinstall swapped out) is replaced; the new one is in place before the old one goes.
  awaitable<Registration> register_package(fs::path dir,
                                           objects::blob::AddBlobOptions options) override {
    note("register " + dir.string());
    if (register_delay.count() > 0) co_await common::sync::sleep(register_delay);
    if (refuse_registration)
      co_return std::unexpected(NotRegistered{.reason = "ZELK file does not parse"});
    if (lose_answer)
      co_return std::unexpected(NotRegistered{.refused = false, .reason = "connection reset"});
    const fs::path canonical = fs::canonical(dir);
    const Recorded recorded{options.registry_id.value_or(""), identity_of(canonical)};
    if (auto it = blobs.find(canonical); it != blobs.end()) {
      if (it->second.identity == recorded.identity)
        co_return std::unexpected(NotRegistered{.reason = "already registered"});
      note("replace " + canonical.string());
    }
    blobs[canonical] = recorded;
    co_return Registration{};
  }

  void note(std::string event) {
    // "downloaded" is noted once per run of chunks.
    if (event == "downloaded" && !events.empty() && events.back() == event) return;
    events.push_back(event);
    if (on_event) on_event(events.back());
  }

  std::optional<std::string> token = "tok";
  std::optional<InstallState> refuse_state;
  bool refuse_registration = false;
  // The registration is not made, and its answer is lost.
  bool lose_answer = false;
  // How long a registration takes (as the daemon's over its local API does).
  std::chrono::milliseconds register_delay{0};
  std::function<void(const std::string&)> on_event;
  std::vector<std::string> events;
  std::map<fs::path, Recorded> blobs;
  std::uint64_t last_received = 0;
  std::uint64_t total_seen = 0;
  std::size_t chunks = 0;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    ::setenv("SSL_CERT_FILE", registry_.ca_file().c_str(), 1);
    settings_.index_dir = tmp_ / "index";
    settings_.retry = {.attempts = 5, .unauthorized_pause = 1ms, .server_error_pause = 1ms};
    auto connector = clients::HttpsConnector::create();
    EXPECT_TRUE(connector.has_value());
    auto built = clients::ApiClientBuilder()
                     .https_connector(std::move(*connector))
                     .api_base_url(boost::urls::url(registry_.https_url()))
                     .build();
    EXPECT_TRUE(built.has_value());
    api_.emplace(std::move(*built));
  }

  std::string artifact_url() const { return registry_.http_url("/a/probe.tar.zst"); }
  Value info_for(const std::string& bytes, const std::string& version = "1.2.0") const {
    return registry::info(
        "probe", "acme", version,
        Value::array({registry::artifact("v0", artifact_url(), registry::blake3_hex(bytes))}));
  }
  Value script_for(const std::string& bytes) const {
    return Value{{"POST /zelks/download", registry::created(info_for(bytes))},
                 {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}};
  }

  std::expected<Installed, InstallFailure> run(const Value& script, RecordingSink& sink) {
    registry_.clear_requests();
    registry_.script(script);
    return rt_.block_on(install(*api_, "@acme/probe", sink, settings_));
  }

  // What the daemon's start-up does with the index when the one record it has was made for the
  // directory of identity `recorded` at the target: the swapped-out version goes back to its
  // record's path, then the evidence is looked at. The interrupted installs it then still finds.
  std::size_t run_leftovers_as_the_daemon(std::pair<std::uint64_t, std::uint64_t> recorded) {
    const fs::path home = fs::canonical(target_);
    auto cleared =
        rt_.block_on(clear_leftovers(settings_.index_dir, [&](int fd) -> std::vector<fs::path> {
          struct stat st{};
          if (::fstat(fd, &st) != 0 ||
              std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino) != recorded)
            return {};
          return {home};
        }));
    EXPECT_TRUE(cleared.has_value());
    auto found = rt_.block_on(interrupted_installs(settings_.index_dir));
    EXPECT_TRUE(found.has_value());
    return found ? found->size() : 0;
  }

  std::size_t queries() const {
    std::size_t n = 0;
    for (const auto& r : registry_.requests()) n += r.path == "/zelks/download";
    return n;
  }

  // Waits (up to 30 s) for the package's turn: whatever an install that held it left running
  // (a killed install's extraction) has ended.
  bool turn_comes() {
    auto entered =
        rt_.block_on(common::sync::timeout(30s, InstallGate().enter(settings_.index_dir, target_)));
    return entered.has_value() && entered->has_value();
  }

  // Runs an install with `sink` and kills it at the sink's event number `at` (from 0); then waits
  // until whatever the killed install left running has ended. A file opened right after the kill
  // is answered: nothing of the killed install's may have written to it.
  fs::path killed_at(std::size_t at, const std::shared_ptr<RecordingSink>& sink) {
    // The task may reach its first event before spawn returns: the handle is read under the
    // mutex it is set under.
    auto abort = std::make_shared<common::sync::AbortHandle>();
    auto handle_set = std::make_shared<std::mutex>();
    sink->on_event = [sink = sink.get(), at, abort, handle_set](const std::string&) {
      std::lock_guard lock(*handle_set);
      if (sink->events.size() == at + 1) abort->abort();
    };
    common::sync::JoinHandle<std::expected<Installed, InstallFailure>> task;
    {
      std::lock_guard lock(*handle_set);
      task = common::sync::spawn(
          rt_.executor(), [this, sink]() -> awaitable<std::expected<Installed, InstallFailure>> {
            co_return co_await install(*api_, "@acme/probe", *sink, settings_);
          });
      *abort = task.abort_handle();
    }
    (void)rt_.block_on(task.join());
    const fs::path next = tmp_ / "next";
    common::posix::UniqueFd fd(::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    // The killed install's extraction and jobs have ended.
    EXPECT_TRUE(turn_comes());
    EXPECT_TRUE(zelk::test::wait_for_earlier_blocking_jobs(rt_, 2));
    sink->on_event = nullptr;
    return next;
  }

  // Polls `done`, bounded in minutes: only a test that would otherwise hang meets the bound.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return done();
  }

  zelk::test::TempDir tmp_;
  const fs::path target_ = tmp_ / "index/v0/@acme/probe/1.2.0";
  zelk::test::HttpsPeer registry_;
  InstallSettings settings_;
  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Its connections end before the runtime does.
  std::optional<clients::ApiClient> api_;
};

TEST_F(InstallTest, InstallsReportsEveryStateAndRegisters) {
  const std::string bytes = package_archive();
  RecordingSink sink;
  auto done = run(script_for(bytes), sink);
  ASSERT_TRUE(done.has_value()) << done.error().error.display();
  EXPECT_EQ(done->dir, target_);
  EXPECT_EQ(done->artifact.spec, "v0");
  EXPECT_EQ(files_below(target_), (std::vector<std::string>{"ZELK", "bpf/probe.bpf.o"}));
  EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object 1");
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"enter Preparing", "token", "chosen @acme/probe v0",
                                      "downloaded", "enter Hashing", "enter Decompressing",
                                      "enter Installing", "register " + target_.string()}));
  EXPECT_EQ(sink.last_received, bytes.size());
  EXPECT_EQ(sink.total_seen, bytes.size());
  EXPECT_EQ(sink.blobs.at(target_), (Recorded{"reg-probe", identity_of(target_)}));
  auto requests = registry_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().body, R"({"query":"@acme/probe"})");
  ASSERT_NE(requests.front().header("Authorization"), nullptr);
  EXPECT_EQ(*requests.front().header("Authorization"), "Bearer tok");
}

// Every way an install ends before its package is in place: the step, the error, how often the
// registry was asked, and nothing left in the index.
TEST_F(InstallTest, EveryFaultEndsInItsStepAndLeavesNothingBehind) {
  const std::string bytes = package_archive();
  const std::string digest = registry::blake3_hex(bytes);
  const Value ok = registry::created(info_for(bytes));
  const Value artifact = registry::artifact_answer(bytes);
  const Value unauthorized = registry::answer(401, Value{{"code", "UNAUTHORIZED"}});
  const auto with_archive = [&](const std::string& archive) {
    return Value{{"POST /zelks/download", registry::created(info_for(archive))},
                 {"GET /a/probe.tar.zst", registry::artifact_answer(archive)}};
  };
  const auto with_artifacts = [&](Value artifacts, std::string name = "probe",
                                  std::string version = "1.2.0") {
    return Value{{"POST /zelks/download",
                  registry::created(registry::info(name, "acme", version, std::move(artifacts)))},
                 {"GET /a/probe.tar.zst", artifact}};
  };
  const auto archived = [&](TarBuilder tar) {
    return with_archive(zelk::test::zstd_compress(tar.finish()));
  };
  const std::string upper_digest = [&] {
    std::string d = digest;
    for (auto& c : d) c = static_cast<char>(std::toupper(c));
    return d;
  }();
  const std::string bomb =
      TarBuilder().dir("p").file("p/zeros", std::string(4 << 20, '\0')).finish();

  struct Case {
    const char* name;
    Value script;
    InstallStep step;
    ZlmErrorKind kind;
    std::size_t queries;
    std::function<void(RecordingSink&, InstallSettings&)> set_up = {};
  };
  const std::vector<Case> cases = {
      {"no identity",
       {{"POST /zelks/download", ok}},
       InstallStep::Query,
       K::NoIdentity,
       0,
       [](RecordingSink& s, InstallSettings&) { s.token.reset(); }},
      {"401 five times",
       {{"POST /zelks/download",
         registry::sequence(Value::array(
             {unauthorized, unauthorized, unauthorized, unauthorized, unauthorized, ok}))}},
       InstallStep::Query,
       K::RegistryUnauthorized,
       5},
      {"503 five times",
       {{"POST /zelks/download", registry::answer(503, Value{{"code", "E"}})}},
       InstallStep::Query,
       K::RegistryServerError,
       5},
      {"404",
       {{"POST /zelks/download", registry::answer(404, Value{{"code", "NOT_FOUND"}})}},
       InstallStep::Query,
       K::NotFound,
       1},
      {"404 without a body",
       {{"POST /zelks/download", registry::raw(404, "")}},
       InstallStep::Query,
       K::RegistryRequest,
       1},
      {"200 with a body",
       {{"POST /zelks/download", registry::answer(200, info_for(bytes))}},
       InstallStep::Query,
       K::UnexpectedAnswer,
       1},
      {"503 not JSON",
       {{"POST /zelks/download", registry::raw(503, "<html>down</html>")}},
       InstallStep::Query,
       K::RegistryRequest,
       1},
      {"answer over the cap",
       {{"POST /zelks/download",
         registry::raw(201, "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}")}},
       InstallStep::Query,
       K::RegistryRequest,
       1},
      {"v1 and v2 only",
       with_artifacts(Value::array({registry::artifact("v1", artifact_url(), digest),
                                    registry::artifact("v2", artifact_url(), digest)})),
       InstallStep::Choose, K::NoSupportedArtifacts, 1},
      {"upper-case algorithm",
       with_artifacts(Value::array({registry::artifact("v0", artifact_url(), digest, "BLAKE3")})),
       InstallStep::Choose, K::UnsupportedHashAlgorithm, 1},
      {"dot-dot name",
       with_artifacts(Value::array({registry::artifact("v0", artifact_url(), digest)}), ".."),
       InstallStep::Choose, K::UnsafePathComponent, 1},
      {"version with a slash",
       with_artifacts(Value::array({registry::artifact("v0", artifact_url(), digest)}), "probe",
                      "1.0/../../x"),
       InstallStep::Choose, K::UnsafePathComponent, 1},
      {"artifact refused",
       {{"POST /zelks/download", ok}, {"GET /a/probe.tar.zst", registry::raw(404, "x")}},
       InstallStep::Download,
       K::DownloadRefused,
       1},
      {"no Content-Length",
       {{"POST /zelks/download", ok},
        {"GET /a/probe.tar.zst", registry::artifact_answer(bytes, Value{{"chunked", true}})}},
       InstallStep::Download,
       K::NoContentLength,
       1},
      {"broken off",
       {{"POST /zelks/download", ok},
        {"GET /a/probe.tar.zst", registry::artifact_answer(bytes, Value{{"cut_after", 30}})}},
       InstallStep::Download,
       K::DownloadBrokeOff,
       1},
      {"over the download cap", script_for(bytes), InstallStep::Download, K::DownloadTooLarge, 1,
       [&](RecordingSink&, InstallSettings& s) { s.max_download_bytes = bytes.size() - 1; }},
      {"wrong digest",
       with_artifacts(
           Value::array({registry::artifact("v0", artifact_url(), registry::blake3_hex("x"))})),
       InstallStep::Verify, K::IncorrectHash, 1},
      {"upper-case digest",
       with_artifacts(Value::array({registry::artifact("v0", artifact_url(), upper_digest)})),
       InstallStep::Verify, K::IncorrectHash, 1},
      {"not zstd", with_archive("plain bytes"), InstallStep::Decompress, K::CorruptCompressedData,
       1},
      {"zip bomb", with_archive(zelk::test::zstd_compress(bomb, 19)), InstallStep::Decompress,
       K::DecompressedTooLarge, 1},
      {"dot-dot entry", archived(TarBuilder().dir("p").file("p/../../../escape", "x")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"absolute entry", archived(TarBuilder().dir("p").file((tmp_ / "escape").string(), "x")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"link out",
       archived(TarBuilder().dir("p").entry("p/l", TarBuilder::kSymlink, 0777, "", "/etc")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"hard link",
       archived(TarBuilder().dir("p").entry("p/h", TarBuilder::kHardLink, 0644, "", "/etc/shadow")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"device", archived(TarBuilder().dir("p").entry("p/d", TarBuilder::kCharDevice, 0666, "")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"fifo", archived(TarBuilder().dir("p").entry("p/f", TarBuilder::kFifo, 0644, "")),
       InstallStep::Unpack, K::UnsafeArchiveEntry, 1},
      {"files only", archived(TarBuilder().file("ZELK", "x")), InstallStep::Unpack,
       K::NoPackageDirectory, 1},
      {"Preparing refused", script_for(bytes), InstallStep::Query, K::Stopped, 0,
       [](RecordingSink& s, InstallSettings&) { s.refuse_state = InstallState::Preparing; }},
      {"Hashing refused", script_for(bytes), InstallStep::Verify, K::Stopped, 1,
       [](RecordingSink& s, InstallSettings&) { s.refuse_state = InstallState::Hashing; }},
      {"Decompressing refused", script_for(bytes), InstallStep::Decompress, K::Stopped, 1,
       [](RecordingSink& s, InstallSettings&) { s.refuse_state = InstallState::Decompressing; }},
      {"Installing refused", script_for(bytes), InstallStep::Place, K::Stopped, 1,
       [](RecordingSink& s, InstallSettings&) { s.refuse_state = InstallState::Installing; }},
  };
  const InstallSettings defaults = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    settings_ = defaults;
    if (c.set_up) c.set_up(sink, settings_);
    auto done = run(c.script, sink);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().step, c.step) << done.error().error.display();
    EXPECT_EQ(done.error().error.kind(), c.kind) << done.error().error.display();
    EXPECT_EQ(install_end(done.error()), InstallEnd{});
    EXPECT_EQ(queries(), c.queries);
    EXPECT_EQ(files_below(tmp_ / "index"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
    EXPECT_TRUE(sink.blobs.empty());
  }
  settings_ = defaults;
}

// What each end carries for the front-ends to word: statuses, specs, digests, the client's error.
TEST_F(InstallTest, EachEndCarriesWhatTheFrontEndsShow) {
  const std::string bytes = package_archive();
  const std::string digest = registry::blake3_hex(bytes);
  RecordingSink retried;
  auto server =
      run({{"POST /zelks/download", registry::answer(503, Value{{"code", "E"}})}}, retried);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().error.arg(0), "503 Service Unavailable");
  EXPECT_EQ(std::count(retried.events.begin(), retried.events.end(), "token"), 5);
  EXPECT_EQ(retried.events[2], "retrying 503 1");

  RecordingSink sink;
  auto payload = run({{"POST /zelks/download", registry::answer(200, Value{{"a", 1}})}}, sink);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().error.arg(0), "200 OK");
  EXPECT_EQ(payload.error().error.arg(1), R"({"a":1})");

  auto request = run({{"POST /zelks/download", registry::raw(404, "")}}, sink);
  ASSERT_FALSE(request.has_value());
  ASSERT_NE(request.error().error.source_as<clients::ApiClientError>(), nullptr);

  auto specs = run({{"POST /zelks/download",
                     registry::created(registry::info(
                         "probe", "acme", "1.2.0",
                         Value::array({registry::artifact("v1", artifact_url(), digest),
                                       registry::artifact("v2", artifact_url(), digest)})))}},
                   sink);
  ASSERT_FALSE(specs.has_value());
  ASSERT_EQ(specs.error().error.args().size(), 2u);
  EXPECT_EQ(specs.error().error.arg(0), "v2");
  EXPECT_EQ(specs.error().error.arg(1), "v1");

  auto refused = run({{"POST /zelks/download", registry::created(info_for(bytes))},
                      {"GET /a/probe.tar.zst", registry::raw(404, "x")}},
                     sink);
  ASSERT_FALSE(refused.has_value());
  const auto* d = refused.error().error.source_as<clients::DownloaderError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status(), 404u);

  auto mismatch = run({{"POST /zelks/download",
                        registry::created(registry::info(
                            "probe", "acme", "1.2.0",
                            Value::array({registry::artifact("v0", artifact_url(), "expected")})))},
                       {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}},
                      sink);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().error.arg(0), digest);
  EXPECT_EQ(mismatch.error().error.arg(1), "expected");

  auto broken =
      run({{"POST /zelks/download", registry::created(info_for(bytes))},
           {"GET /a/probe.tar.zst", registry::artifact_answer(bytes, Value{{"cut_after", 30}})}},
          sink);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().error.display().starts_with("the download broke off after 30 of " +
                                                         std::to_string(bytes.size()) + " bytes ("))
      << broken.error().error.display();
}

TEST_F(InstallTest, AServerErrorThenSuccessInstallsAfterOneRetry) {
  const std::string bytes = package_archive();
  RecordingSink sink;
  auto done = run({{"POST /zelks/download",
                    registry::sequence(Value::array({registry::answer(500, Value{{"code", "E"}}),
                                                     registry::created(info_for(bytes))}))},
                   {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}},
                  sink);
  ASSERT_TRUE(done.has_value()) << done.error().error.display();
  EXPECT_EQ(queries(), 2u);
  EXPECT_EQ(sink.events[2], "retrying 500 1");
}

// Build metadata in a version and a '+' in the author are one path component each.
TEST_F(InstallTest, AnyOneSafeComponentInstalls) {
  const std::string bytes = package_archive();
  RecordingSink sink;
  auto done =
      run({{"POST /zelks/download", registry::created(registry::info(
                                        "probe", "ac+me", "1.0.0+build.5",
                                        Value::array({registry::artifact(
                                            "v0", artifact_url(), registry::blake3_hex(bytes))})))},
           {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}},
          sink);
  ASSERT_TRUE(done.has_value()) << done.error().error.display();
  EXPECT_TRUE(fs::exists(tmp_ / "index/v0/@ac+me/probe/1.0.0+build.5/ZELK"));
}

// A reinstall replaces the files and the BLOB; a refused registration keeps the old version whole
// with its BLOB, and on a first install takes the package out again. A registration whose answer
// is lost is no refusal: the new version stays at the target, and the install says that its
// outcome is not known yet. While the new version registers the target already holds it, whole,
// and the old BLOB is still there.
TEST_F(InstallTest, ReinstallReplacesOrKeepsTheOldVersionWhole) {
  RecordingSink sink;
  sink.refuse_registration = true;
  auto unregistered = run(script_for(package_archive("1")), sink);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().step, InstallStep::Register);
  EXPECT_EQ(unregistered.error().error.kind(), K::Unregistered);
  EXPECT_EQ(unregistered.error().error.display(),
            "the package was not registered, so it is not installed: ZELK file does not parse");
  EXPECT_EQ(install_end(unregistered.error()),
            (InstallEnd{InstallOutcome::Refused, false, false, "ZELK file does not parse"}));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(sink.blobs.empty());
  fs::remove_all(tmp_ / "index");

  sink.refuse_registration = false;
  ASSERT_TRUE(run(script_for(package_archive("1")), sink).has_value());
  const Recorded first = sink.blobs.at(target_);
  std::vector<std::string> at_registration;
  sink.on_event = [&](const std::string& event) {
    if (!event.starts_with("register ")) return;
    at_registration.push_back(files_below(target_).size() == 2
                                  ? zelk::test::read_file(target_ / "bpf/probe.bpf.o")
                                  : "not whole");
    at_registration.push_back(sink.blobs.size() == 1 ? "old BLOB" : "no BLOB");
  };
  sink.refuse_registration = true;
  auto kept = run(script_for(package_archive("2")), sink);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().step, InstallStep::Place);
  EXPECT_EQ(kept.error().error.kind(), K::OldVersionKept);
  EXPECT_EQ(kept.error().error.display(),
            "the installed version could not be replaced: ZELK file does not parse");
  EXPECT_EQ(install_end(kept.error()),
            (InstallEnd{InstallOutcome::Refused, true, false, "ZELK file does not parse"}));
  EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object 1");
  EXPECT_EQ(sink.blobs, (std::map<fs::path, Recorded>{{target_, first}}));
  EXPECT_EQ(identity_of(target_), first.identity);

  sink.refuse_registration = false;
  sink.lose_answer = true;
  auto unknown = run(script_for(package_archive("4")), sink);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().step, InstallStep::Register);
  EXPECT_EQ(unknown.error().error.kind(), K::OutcomeUnknown);
  EXPECT_EQ(unknown.error().error.display(),
            "the registration's outcome was not seen, so the install's outcome is not known yet: "
            "connection reset");
  EXPECT_EQ(install_end(unknown.error()).outcome, InstallOutcome::NotSeen);
  EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object 4");
  // What the records decide between (here: the old version back, as its record is the complete
  // one) is the daemon's start-up's to do.
  auto back = run_leftovers_as_the_daemon(first.identity);
  EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object 1");
  EXPECT_EQ(back, 0u) << "the evidence named a version that is gone";
  sink.lose_answer = false;
  ASSERT_TRUE(run(script_for(package_archive("3")), sink).has_value());
  EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object 3");
  EXPECT_EQ(sink.blobs,
            (std::map<fs::path, Recorded>{{target_, Recorded{"reg-probe", identity_of(target_)}}}));
  EXPECT_EQ(files_below(target_.parent_path()),
            (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/bpf/probe.bpf.o"}));
  EXPECT_EQ(at_registration, (std::vector<std::string>{"object 2", "old BLOB", "object 4",
                                                       "old BLOB", "object 3", "old BLOB"}));
}

// A package the daemon would refuse (its ZELK file missing, not a regular file, or not parsing,
// also for an object it does not hold) is refused before anything of it is placed: the registrar is
// never asked, the target holds what it held (nothing, or the installed version, the same
// directory, with its BLOB), nothing is left beside it (no evidence for a start-up to act on), and
// the end reads as a refusal that says which and what was kept.
TEST_F(InstallTest, APackageTheDaemonWouldRefuseIsRefusedBeforeItIsPlaced) {
  struct Case {
    const char* name;
    TarBuilder tar;
    K why;
    std::string says;
  };
  const auto probe = [] { return TarBuilder().dir("probe").file("probe/bpf.o", "object"); };
  const Case cases[] = {
      {"no ZELK file", probe(), K::NoZelkFile, "the package has no ZELK file"},
      {"a ZELK directory", probe().dir("probe/ZELK").file("probe/ZELK/x", kProbeZelk),
       K::ZelkNotRegularFile, "the package's ZELK file is not a regular file"},
      {"a ZELK file that does not parse", probe().file("probe/ZELK", "[info\n"), K::ZelkUnparsable,
       "the package's ZELK file does not parse: Unable to deserialize TOML."},
      {"an object the package does not hold",
       probe().file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"gone.o\"\n"),
       K::ZelkUnparsable, "the package's ZELK file does not parse: Unable to canonicalize path: "},
  };
  const fs::path package_dir = target_.parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = zelk::test::zstd_compress(c.tar.finish());
    RecordingSink sink;
    auto first = run(script_for(archive), sink);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().step, InstallStep::Judge);
    EXPECT_EQ(first.error().error.kind(), K::Unregistered);
    const auto* why = first.error().error.source_as<ZlmError>();
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->kind(), c.why);
    const InstallEnd end = install_end(first.error());
    EXPECT_EQ(end.outcome, InstallOutcome::Refused);
    EXPECT_FALSE(end.installed_version_kept);
    EXPECT_TRUE(end.judged);
    EXPECT_TRUE(end.why.starts_with(c.says)) << end.why;
    EXPECT_TRUE(fs::is_empty(package_dir)) << files_below(package_dir).size();
    EXPECT_TRUE(sink.blobs.empty());

    ASSERT_TRUE(run(script_for(package_archive("old")), sink).has_value());
    const Recorded installed = sink.blobs.at(target_);
    sink.events.clear();
    auto again = run(script_for(archive), sink);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().step, InstallStep::Judge);
    EXPECT_EQ(again.error().error.kind(), K::OldVersionKept);
    const InstallEnd kept = install_end(again.error());
    EXPECT_EQ(kept.outcome, InstallOutcome::Refused);
    EXPECT_TRUE(kept.installed_version_kept);
    EXPECT_TRUE(kept.judged);
    EXPECT_TRUE(kept.why.starts_with(c.says)) << kept.why;
    EXPECT_EQ(std::count_if(sink.events.begin(), sink.events.end(),
                            [](const std::string& e) { return e.starts_with("register "); }),
              0);
    EXPECT_EQ(zelk::test::read_file(target_ / "bpf/probe.bpf.o"), "object old");
    EXPECT_EQ(identity_of(target_), installed.identity);
    EXPECT_EQ(sink.blobs, (std::map<fs::path, Recorded>{{target_, installed}}));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(package_dir))
      entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"1.2.0"});
    fs::remove_all(tmp_ / "index");
  }
}

// The index reached through a link: the BLOB of the old version is named by its canonical path,
// and the new one replaces it there.
TEST_F(InstallTest, ReinstallThroughALinkedIndexFindsTheOldBlob) {
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "index");
  RecordingSink sink;
  ASSERT_TRUE(run(script_for(package_archive("1")), sink).has_value());
  ASSERT_TRUE(run(script_for(package_archive("2")), sink).has_value());
  const fs::path canonical = tmp_ / "real/v0/@acme/probe/1.2.0";
  EXPECT_EQ(
      sink.blobs,
      (std::map<fs::path, Recorded>{{canonical, Recorded{"reg-probe", identity_of(canonical)}}}));
  EXPECT_NE(std::find(sink.events.begin(), sink.events.end(), "replace " + canonical.string()),
            sink.events.end());
  EXPECT_EQ(zelk::test::read_file(canonical / "bpf/probe.bpf.o"), "object 2");
}

// An installer is killed (logout, DeleteHost, a new identity, shutdown) at every point where it
// reports something. Another file is opened right after; once every blocking job has ended it
// holds nothing of the killed install's, the index holds no part of a package, and under
// AddressSanitizer no job touched freed memory.
TEST_F(InstallTest, KilledAtAnyPointItTouchesNothingItDoesNotOwn) {
  const std::string bytes = package_archive();
  RecordingSink probe;
  ASSERT_TRUE(run(script_for(bytes), probe).has_value());
  const std::vector<std::string> points = probe.events;
  fs::remove_all(tmp_ / "index");
  for (std::size_t at = 0; at < points.size(); ++at) {
    SCOPED_TRACE(points[at]);
    registry_.script(script_for(bytes));
    const fs::path next = killed_at(at, std::make_shared<RecordingSink>());
    EXPECT_EQ(fs::file_size(next), 0u);
    // Nothing, or the whole package in place: never a part of it, never a hidden directory.
    const auto left = files_below(tmp_ / "index");
    if (!left.empty()) {
      EXPECT_EQ(left, (std::vector<std::string>{"v0/@acme/probe/1.2.0/ZELK",
                                                "v0/@acme/probe/1.2.0/bpf/probe.bpf.o"}));
    }
    fs::remove_all(tmp_ / "index");
  }
}

// A reinstall killed at every point where it reports something, its old version registered: until
// the new version's registration has begun, the old version is at the target and its BLOB names
// it; a registration under way runs to its end (also when the kill comes while it takes its
// time), and from then on the new one is there with its BLOB. At every point exactly one BLOB
// names the version at the target (its directory, not only its path). Never a part of either,
// never a hidden directory.
TEST_F(InstallTest, AReinstallKilledAtAnyPointLeavesAWholeVersionWithItsBlob) {
  const std::string old_bytes = package_archive("1");
  const std::string new_bytes = package_archive("2");
  RecordingSink probe;
  ASSERT_TRUE(run(script_for(old_bytes), probe).has_value());
  probe.events.clear();
  ASSERT_TRUE(run(script_for(new_bytes), probe).has_value());
  const std::vector<std::string> points = probe.events;
  const auto registration = std::find(points.begin(), points.end(), "register " + target_.string());
  ASSERT_NE(registration, points.end());
  const auto registers = static_cast<std::size_t>(registration - points.begin());
  for (std::size_t at = 0; at < points.size(); ++at) {
    SCOPED_TRACE(points[at]);
    fs::remove_all(tmp_ / "index");
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(run(script_for(old_bytes), *sink).has_value());
    sink->events.clear();
    sink->register_delay = 50ms;
    registry_.script(script_for(new_bytes));
    (void)killed_at(at, sink);
    const std::string at_target = zelk::test::read_file(target_ / "bpf/probe.bpf.o");
    EXPECT_EQ(files_below(tmp_ / "index"),
              (std::vector<std::string>{"v0/@acme/probe/1.2.0/ZELK",
                                        "v0/@acme/probe/1.2.0/bpf/probe.bpf.o"}));
    EXPECT_EQ(at_target, at < registers ? "object 1" : "object 2");
    EXPECT_EQ(
        sink->blobs,
        (std::map<fs::path, Recorded>{{target_, Recorded{"reg-probe", identity_of(target_)}}}));
  }
}

// Any local user can open the package's directory (0755) and lock it: that holds no install back.
TEST_F(InstallTest, AUserLockingThePackageDirectoryHoldsNoInstallBack) {
  const std::string bytes = package_archive();
  registry_.script(script_for(bytes));
  fs::create_directories(target_.parent_path());
  common::posix::UniqueFd dir(
      ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_EQ(::flock(dir.get(), LOCK_SH), 0);
  RecordingSink sink;
  auto done =
      rt_.block_on(common::sync::timeout(30s, install(*api_, "@acme/probe", sink, settings_)));
  dir = common::posix::UniqueFd();
  ASSERT_TRUE(done.has_value()) << "the install waited for the user's lock";
  ASSERT_TRUE(done->has_value()) << done->error().error.display();
  EXPECT_EQ(files_below(target_), (std::vector<std::string>{"ZELK", "bpf/probe.bpf.o"}));
}

// Installs, more than the blocking pool has threads (two), while their artifact trickles in: of one
// package, the others wait for the first's turn on no thread; of three packages, all three download
// at once, each extracting on threads of its own. Either way the pool serves other work while the
// downloads run; then each installs.
TEST_F(InstallTest, InstallsInProgressOrWaitingHoldNoPoolThread) {
  const std::string bytes = package_archive();
  const auto named = [&](const std::string& name) {
    return registry::created(registry::info(
        name, "acme", "1.2.0",
        Value::array({registry::artifact("v0", artifact_url(), registry::blake3_hex(bytes))})));
  };
  struct Case {
    const char* name;
    Value answers;
    std::vector<std::string> packages;
  };
  const Case cases[] = {
      {"one package", named("probe"), {"probe"}},
      {"three packages",
       registry::sequence(Value::array({named("one"), named("two"), named("three")})),
       {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "index");
    // The downloads bring their first bytes, slowly enough to be reported, and the rest only on
    // the test's go-ahead: they are still in progress while the pool is looked at.
    const fs::path go_ahead = tmp_ / ("artifact-go-" + std::to_string(&c - cases));
    registry_.script(
        {{"POST /zelks/download", c.answers},
         {"GET /a/probe.tar.zst",
          registry::artifact_answer(bytes, Value{{"chunk_size", 4},
                                                 {"trickle_ms", 60},
                                                 {"hold_after", 64},
                                                 {"hold_until_file", go_ahead.string()}})}});
    std::atomic<std::size_t> downloading = 0;
    std::atomic<std::size_t> downloaded = 0;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    std::vector<common::sync::JoinHandle<std::expected<Installed, InstallFailure>>> installs;
    for (int i = 0; i < 3; ++i) {
      auto sink = std::make_shared<RecordingSink>();
      sink->on_event = [&downloading, &downloaded](const std::string& event) {
        if (event == "downloaded") ++downloading;
        if (event == "enter Hashing") ++downloaded;
      };
      installs.push_back(common::sync::spawn(
          rt_.executor(), [this, sink]() -> awaitable<std::expected<Installed, InstallFailure>> {
            co_return co_await install(*api_, "@acme/probe", *sink, settings_);
          }));
      sinks.push_back(std::move(sink));
    }
    ASSERT_TRUE(eventually([&] { return downloading == c.packages.size(); }));
    for (int i = 0; i < 3; ++i) {
      auto ran =
          rt_.block_on(common::sync::timeout(30s, common::sync::blocking([i] { return i; })));
      ASSERT_TRUE(ran.has_value()) << "the blocking pool is taken";
      EXPECT_EQ(*ran, i);
    }
    EXPECT_EQ(downloaded, 0u) << "the pool was free only once a download had ended";
    EXPECT_EQ(downloading, c.packages.size());

    // The installs still waiting download at once.
    {
      std::ofstream(go_ahead) << "go";
    }
    if (c.packages.size() == 1) registry_.script(script_for(bytes));
    for (auto& i : installs) {
      auto done = rt_.block_on(i.join());
      ASSERT_TRUE(done.has_value());
      ASSERT_TRUE(done->has_value()) << done->error().error.display();
    }
    for (const auto& package : c.packages) {
      EXPECT_EQ(files_below(tmp_ / "index/v0/@acme" / package / "1.2.0"),
                (std::vector<std::string>{"ZELK", "bpf/probe.bpf.o"}));
    }
    EXPECT_EQ(files_below(tmp_ / "index/.zelk-locks"), std::vector<std::string>{});
  }
}

// The next install of a package starts its download only once the one before it has registered
// its package, so that it finds the BLOB it replaces.
TEST_F(InstallTest, TheNextInstallOfAPackageWaitsUntilTheOneBeforeHasRegistered) {
  registry_.script(script_for(package_archive()));
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::vector<common::sync::JoinHandle<void>> installs;
  for (const std::string who : {"a", "b"}) {
    auto sink = std::make_shared<RecordingSink>();
    sink->register_delay = 300ms;
    sink->on_event = [&record, who](const std::string& event) {
      if (event == "downloaded") record(who + " downloads");
    };
    installs.push_back(
        common::sync::spawn(rt_.executor(), [this, sink, who, &record]() -> awaitable<void> {
          auto done = co_await install(*api_, "@acme/probe", *sink, settings_);
          EXPECT_TRUE(done.has_value()) << done.error().error.display();
          record(who + " done");
        }));
    sinks.push_back(std::move(sink));
  }
  for (auto& i : installs) EXPECT_TRUE(rt_.block_on(i.join()).has_value());
  ASSERT_EQ(order.size(), 4u);
  const std::string first = order[0].substr(0, 1);
  const std::string second = first == "a" ? "b" : "a";
  EXPECT_EQ(order, (std::vector<std::string>{first + " downloads", first + " done",
                                             second + " downloads", second + " done"}));
}

// A download that brings less than a kibibyte within the stall limit of waiting fails, however the
// server keeps it open: silent after a few bytes, or a byte at a time. One that keeps bringing
// enough goes on for as long as it takes, here longer than the limit. The limit is seconds: the
// slow one brings a kibibyte several times within it, so a loaded machine that holds a piece back
// for a few seconds does not make it stall.
TEST_F(InstallTest, AStalledDownloadFailsAndASlowOneDoesNot) {
  settings_.stall_limit = 5s;
  const std::string bytes = package_archive();
  ASSERT_GT(bytes.size(), 100u);
  std::mt19937 random(7);
  std::string noise(16 << 10, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string large = zelk::test::zstd_compress(
      TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"noise\"\n")
          .file("probe/noise", noise)
          .finish());
  // Six pieces or more: the last comes five seconds or more after the first.
  ASSERT_GT(large.size(), std::size_t{10} << 10);
  struct Case {
    const char* name;
    const std::string& archive;
    Value plan;
    bool stalls;
  };
  const Case cases[] = {
      {"silent after 100 bytes", bytes, Value{{"stall_after", 100}}, true},
      {"a byte every 50 ms", bytes, Value{{"chunk_size", 1}, {"trickle_ms", 50}}, true},
      {"2 KiB every second", large, Value{{"chunk_size", 2048}, {"trickle_ms", 1000}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    auto done = run({{"POST /zelks/download", registry::created(info_for(c.archive))},
                     {"GET /a/probe.tar.zst", registry::artifact_answer(c.archive, c.plan)}},
                    sink);
    if (!c.stalls) {
      ASSERT_TRUE(done.has_value()) << done.error().error.display();
      EXPECT_EQ(zelk::test::read_file(target_ / "noise"), noise);
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().step, InstallStep::Download);
    EXPECT_EQ(done.error().error.kind(), K::DownloadStalled);
    const std::string text = done.error().error.display();
    EXPECT_TRUE(text.starts_with("the download stalled after ")) << text;
    EXPECT_TRUE(text.ends_with(" of " + std::to_string(c.archive.size()) +
                               " bytes: less than 1024 bytes arrived in 5 s"))
        << text;
    EXPECT_EQ(files_below(tmp_ / "index"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace common::zlm
