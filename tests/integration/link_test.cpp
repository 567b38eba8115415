// The daemon's link to the gateway, driven from outside as the gateway would: a running zelkd with
// an identity opens the publish and subscribe connections to the loopback stand-in, authenticates
// each with the access token, answers requests with replies that carry their message ids, shrugs
// off garbage, and sends a started package's decoded ring-buffer records as envelopes.
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/protocol/envelope.hpp"
#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/exec_true.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"
#include "tests/peers/gateway_messages.hpp"
#include "tests/peers/gateway_peer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace v1 = ::messages::v1;
using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::DaemonProcess;
using zelk::test::eventually;
using zelk::test::GatewayPeer;
using zelk::test::request_hex;

constexpr const char* kPublish = "/messages/hosts/publish";
constexpr const char* kSubscribe = "/messages/hosts/subscribe";
constexpr const char* kToken = "at-link-\"secret\"";
// How long the test waits for something the daemon does before it gives up: long, as only a
// daemon that would never do it should end a wait. A loaded machine running every sanitizer test
// at once can keep the daemon off the CPU for long stretches.
constexpr auto kPatience = std::chrono::minutes(3);

// The daemon's runtime on one thread: it is started on one CPU of the test's (the runtime runs a
// thread per CPU it may use), and its threads may use all of them again once it runs, so that its
// blocking pool and the connection shards are not held to that CPU as well.
void start_with_one_runtime_thread(const std::function<void()>& start,
                                   const DaemonProcess& daemon) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(own), &own), 0);
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  start();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(own), &own), 0);
  // Twice: a thread started while the first sweep ran took the mask of the thread that made it.
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task")) {
      (void)::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof(own), &own);
    }
    std::this_thread::sleep_for(100ms);
  }
}

struct SlowReader;
struct LargeAnswers;

class LinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    if (namespace_error_.empty()) namespace_error_ = zelk::test::mount_tracefs();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    ASSERT_EQ(namespace_error_, "");
    setenv("SSL_CERT_FILE", peer_.ca_file().c_str(), 1);
  }

  void TearDown() override {
    if (daemon_.running()) {
      daemon_.signal(SIGTERM);
      EXPECT_EQ(daemon_.wait_exit(kPatience), 0) << daemon_.log();
    }
    if (mounted_) ::umount2(bpffs().c_str(), MNT_DETACH);
  }

  fs::path bpffs() const { return daemon_.dir() / "bpffs"; }

  // An identity on disk, as a previous run would have left it: the daemon loads it at start, which
  // starts the link.
  void write_identity() { zelk::test::write_identity(daemon_, "link", kToken); }

  void start(const std::string& ws_base, const std::string& api_base = "http://127.0.0.1:9/") {
    ASSERT_EQ(zelk::test::mount_bpffs(bpffs()), "");
    mounted_ = true;
    write_identity();
    daemon_.start(
        {"--bpf-fs", bpffs().string(), "--ws-base-url", ws_base, "--api-base-url", api_base});
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    return daemon_.client(ZELK_BINARY, std::move(args));
  }

  // The gateway's plan for the subscribe connection: `steps`, once the publish connection is open
  // and has sent its token. The daemon drops what it cannot send at once, so answers to requests
  // sent before then could be lost.
  static json once_publishing(json steps) {
    return {{"after_token_on", kPublish}, {"send", std::move(steps)}};
  }

  // Envelopes the daemon wrote on the publish connection, after its token frame.
  std::vector<v1::MessageEnvelope> published() const {
    std::size_t undecodable = 0;
    auto out = zelk::test::published(peer_, undecodable, kPublish);
    EXPECT_EQ(undecodable, 0u);
    return out;
  }

  std::optional<v1::MessageEnvelope> reply_to(const std::string& id) const {
    for (auto& e : published()) {
      if (e.header().message_id() == id) return e;
    }
    return std::nullopt;
  }

  // Requests the gateway sends, each `repeat` times under the message id `id`.
  struct Repeated {
    std::string id;
    const v1::MessageEnvelope& request;
    int repeat;
  };
  // What became of a host ping sent after them: when it left, how long its answer took, and the
  // order in which the answers to it and to them were published.
  struct PingAfter {
    std::chrono::steady_clock::time_point sent;
    std::chrono::steady_clock::duration answered{};
    std::vector<std::string> order;
  };

  // Starts the daemon with its runtime on one thread, has the gateway send `requests` and then a
  // host ping ("r-ping"), and waits for the ping's answer. Whatever of the requests' work held the
  // runtime's one thread would hold the ping's answer behind it, and behind the answers of the
  // requests that it came before.
  void ping_after(const std::vector<Repeated>& requests, PingAfter& out) {
    v1::MessageEnvelope ping;
    ping.mutable_host_ping();
    json frames = json::array();
    int count = 1;
    for (const auto& r : requests) {
      frames.push_back(
          {{"opcode", 2}, {"payload_hex", request_hex(r.id, r.request)}, {"repeat", r.repeat}});
      count += r.repeat;
    }
    frames.push_back({{"opcode", 2}, {"payload_hex", request_hex("r-ping", ping)}, {"repeat", 1}});
    peer_.script(json{{kSubscribe, once_publishing(std::move(frames))}});
    ASSERT_NO_FATAL_FAILURE(
        start_with_one_runtime_thread([&] { start(peer_.ws_url("")); }, daemon_));
    ASSERT_TRUE(eventually(
        [&] { return peer_.sent(kSubscribe) == static_cast<std::size_t>(count); }, kPatience))
        << daemon_.log();
    out.sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return reply_to("r-ping").has_value(); }, kPatience, 50ms))
        << daemon_.log().substr(0, 20000);
    out.answered = std::chrono::steady_clock::now() - out.sent;
    for (const auto& e : published()) {
      const auto& id = e.header().message_id();
      if (id == "r-ping" ||
          std::ranges::any_of(requests, [&](const auto& r) { return r.id == id; })) {
        out.order.push_back(id);
      }
    }
    ASSERT_FALSE(out.order.empty());
  }

  // Many subscriptions of one large answer while the gateway reads as `reader` says.
  void many_subscriptions_of_a_large_answer(const SlowReader& reader);
  // Queries of large answers sent at once, as `c` says.
  void large_answers_at_once(const LargeAnswers& c);

  static inline std::string namespace_error_;
  GatewayPeer peer_;
  DaemonProcess daemon_{ZELKD_BINARY};
  bool mounted_ = false;
};

TEST_F(LinkTest, BothConnectionsAuthenticateAndRequestsAreAnsweredDespiteGarbage) {
  v1::MessageEnvelope ping;
  ping.mutable_host_ping();
  v1::MessageEnvelope list;
  list.mutable_list_zelks_request();
  v1::MessageEnvelope stop;
  stop.mutable_stop_zelk_request()->set_zelk_id("no-such-zelk");
  v1::MessageEnvelope paired;
  paired.mutable_paired_host();
  v1::MessageEnvelope no_contents;
  // A request in two fragments, cut after its 12th byte, inside its message id.
  const std::string fragmented = request_hex("r-fragmented", ping);
  const std::size_t cut = 2 * 12;
  peer_.script(json{
      {kSubscribe, once_publishing(json::array({
                       {{"raw_hex", "82037a7a7a"}},                     // not an envelope
                       {{"opcode", 1}, {"payload_hex", "68656c6c6f"}},  // a text frame
                       {{"opcode", 2}, {"payload_hex", request_hex("r-none", no_contents)}},
                       {{"opcode", 2}, {"payload_hex", request_hex("r-paired", paired)}},
                       {{"opcode", 2}, {"payload_hex", request_hex("r-ping", ping)}},
                       {{"opcode", 2}, {"payload_hex", request_hex("r-list", list)}},
                       {{"opcode", 2}, {"payload_hex", request_hex("r-stop", stop)}},
                       {{"opcode", 2}, {"payload_hex", fragmented.substr(0, cut)}, {"fin", false}},
                       {{"opcode", 0}, {"payload_hex", fragmented.substr(cut)}},
                       {{"opcode", 9}, {"payload_hex", "abcd"}},
                   }))}});
  start(peer_.ws_url("/ignored/path?q=1"));

  ASSERT_TRUE(eventually([&] { return peer_.frames(kSubscribe).size() >= 2; }, kPatience))
      << daemon_.log();
  for (const char* path : {kPublish, kSubscribe}) {
    const auto frames = peer_.frames(path);
    ASSERT_FALSE(frames.empty()) << path;
    EXPECT_EQ(frames[0].opcode, 1) << path;
    EXPECT_EQ(json::parse(frames[0].text()), (json{{"access_token", kToken}})) << path;
  }
  // The pong answering the stand-in's ping.
  const auto sub = peer_.frames(kSubscribe);
  EXPECT_EQ(sub[1].opcode, 10);
  EXPECT_EQ(zelk::test::to_hex(sub[1].payload), "abcd");

  ASSERT_TRUE(eventually([&] { return reply_to("r-stop").has_value(); }, kPatience))
      << daemon_.log();
  ASSERT_TRUE(eventually([&] { return reply_to("r-fragmented").has_value(); }, kPatience))
      << daemon_.log();
  EXPECT_TRUE(reply_to("r-fragmented")->has_host_ping());
  const auto pong = reply_to("r-ping");
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->has_host_ping());
  EXPECT_EQ(pong->header().origin(), "host-link");
  const auto listed = reply_to("r-list");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->has_list_zelks_response());
  const auto stopped = reply_to("r-stop");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->has_zelk_error_response());
  EXPECT_EQ(stopped->zelk_error_response().code(), "ZELK_NOT_FOUND");
  EXPECT_FALSE(reply_to("r-none"));
  EXPECT_FALSE(reply_to("r-paired"));
  EXPECT_TRUE(daemon_.wait_for_log("Unable to decode incoming payload into a MessageEnvelope."));
  EXPECT_TRUE(daemon_.wait_for_log(
      "Dropping incoming web socket message: Its envelope contains no contents."));
  EXPECT_TRUE(
      daemon_.wait_for_log("Dropping incoming web socket message: It has no associated handler."));
  // The index sync after the publish connection opened, and a host ping (the first tick's, or the
  // retry of a tick that came before the connection was open).
  bool synced = false, pinged = false;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : published()) {
          synced |= e.has_zelk_index_updated();
          pinged |= e.has_host_ping() && e.header().message_id() != "r-ping";
        }
        return synced && pinged;
      },
      kPatience))
      << "synced " << synced << " pinged " << pinged;
  EXPECT_EQ(zelk({"status"}).status, 0) << "the local API still serves";
}

// Loosens the sanitizer's quarantine for the daemon started while it lives, so that freed memory
// leaves the daemon as it would without the sanitizer (the quarantine alone would hold a quarter
// of a GiB of it).
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan != nullptr) saved_ = asan;
    setenv("ASAN_OPTIONS",
           ((saved_ ? *saved_ + ":" : std::string()) +
            "quarantine_size_mb=4:thread_local_quarantine_size_kb=64")
               .c_str(),
           1);
  }
  // Once the daemon has started with it.
  void restore() {
    if (saved_) {
      setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); 0 when the process is gone.
std::uint64_t status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// Has the kernel start the process's resident high-water mark (VmHWM) again from its resident set
// now: from then on VmHWM is the highest the resident set has been since, kept by the kernel
// itself, which misses no peak between two looks and does not depend on when the test looks.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5" << std::flush;
  return out.good();
}

TEST_F(LinkTest, AGatewayFloodingBothConnectionsIsHeldBackAndItsFramesReleased) {
  SmallQuarantine quarantine;
  // 512 MiB a connection, in messages as large as the link takes: held whole, the two would take
  // the daemon past a GiB.
  constexpr int kFrames = 512;
  constexpr int kFrameBytes = 1024 * 1024;
  // The flood begins once the test has taken the daemon's resting size.
  const fs::path go = daemon_.dir() / "flood";
  const json flood = json::array({{{"wait_for_file", go.string()}},
                                  {{"flood", {{"frames", kFrames}, {"size", kFrameBytes}}}}});
  peer_.script(json{{kPublish, {{"send", flood}}}, {kSubscribe, {{"send", flood}}}});
  start(peer_.ws_url(""));
  quarantine.restore();
  ASSERT_TRUE(eventually(
      [&] { return !peer_.frames(kPublish).empty() && !peer_.frames(kSubscribe).empty(); },
      kPatience))
      << daemon_.log();
  const std::uint64_t baseline = status_mib(daemon_.pid(), "VmRSS");
  ASSERT_GT(baseline, 0u);
  ASSERT_TRUE(reset_peak(daemon_.pid()));
  std::ofstream(go).put('\n');

  // The local API answers all along.
  const auto flood_deadline = std::chrono::steady_clock::now() + kPatience;
  while (peer_.flooded(kPublish) + peer_.flooded(kSubscribe) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), flood_deadline)
        << "the flood was not taken in time\n"
        << daemon_.log().substr(0, 20000);
    ASSERT_EQ(zelk({"status"}).status, 0) << daemon_.log().substr(0, 20000);
    ASSERT_TRUE(daemon_.running());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(zelk({"status"}).status, 0);
  // Each connection holds its frames until they are taken, and no more than its budget of them:
  // 2 MiB queued, taken and being read together. The peak is the kernel's, since the flood began.
  const std::uint64_t peak = status_mib(daemon_.pid(), "VmHWM");
  EXPECT_LT(peak, baseline + 256) << "baseline " << baseline << " MiB";
  std::uint64_t now = 0;
  EXPECT_TRUE(eventually(
      [&] {
        now = status_mib(daemon_.pid(), "VmRSS");
        // The sanitizer's build keeps some of its own bookkeeping for the freed frames resident
        // (about 70 MiB here); without the release before, the daemon stayed 130 MiB up.
        return now < baseline + 96;
      },
      kPatience, 500ms))
      << "baseline " << baseline << " MiB, now " << now << " MiB, peak " << peak << " MiB";
  std::cout << "link flood: baseline " << baseline << " MiB, peak " << peak << " MiB, after " << now
            << " MiB\n";
  // Every frame on the subscribe connection was read (and found no envelope).
  EXPECT_TRUE(eventually(
      [&] {
        return daemon_.count("Unable to decode incoming payload into a MessageEnvelope.") >=
               static_cast<std::size_t>(kFrames);
      },
      kPatience))
      << daemon_.log().substr(0, 20000);
}

// A gateway that floods the subscribe connection with requests while it reads nothing of the
// publish connection, where their answers go. Each request is answered at once, and its answer is
// as large as it: a removal of an unknown zelk id of 8 KiB, refused with a text that names the id;
// the answers fill the publish socket long before the flood ends. The daemon runs only so many
// requests at once and reads no more of the subscribe connection meanwhile, so its socket holds the
// gateway back: its memory stays near where it was and its local API answers. Once the gateway
// reads again, every request is answered (or its answer logged as dropped).
TEST_F(LinkTest, AFloodOfRequestsIsHeldBackWhileTheirAnswersAreNotRead) {
  constexpr int kRequests = 2'000;
  // How long the gateway reads none of the answers once the flood has begun: less than the link's
  // write deadline (15 s), which would end the connection.
  constexpr auto kHold = 6s;
  const std::string id = "r-flood";
  v1::MessageEnvelope remove;
  remove.mutable_remove_zelk_request()->set_zelk_id(std::string(8 * 1024, 'z'));
  // The flood begins once the test has taken the daemon's resting size.
  const fs::path go = daemon_.dir() / "flood";
  peer_.script(json{{kPublish,
                     {{"send", json::array({{{"pause_reading_until_file", go.string()}},
                                            {{"pause_reading_ms", kHold / 1ms}}})},
                      {"count", true},
                      {"count_containing_hex", zelk::test::to_hex(id.data(), id.size())}}},
                    {kSubscribe,
                     {{"send", json::array({{{"wait_for_file", go.string()}},
                                            {{"opcode", 2},
                                             {"payload_hex", request_hex(id, remove)},
                                             {"repeat", kRequests}}})}}}});
  SmallQuarantine quarantine;
  start(peer_.ws_url(""));
  quarantine.restore();
  ASSERT_TRUE(eventually(
      [&] { return !peer_.frames(kPublish).empty() && !peer_.frames(kSubscribe).empty(); },
      kPatience))
      << daemon_.log();
  const std::uint64_t baseline = status_mib(daemon_.pid(), "VmRSS");
  ASSERT_GT(baseline, 0u);
  ASSERT_TRUE(reset_peak(daemon_.pid()));
  std::ofstream(go).put('\n');
  const auto flood_from = std::chrono::steady_clock::now();

  // While the answers are not read: the local API answers and the daemon stays near its size (the
  // kernel's peak of its resident set since the flood began).
  while (std::chrono::steady_clock::now() - flood_from < kHold) {
    ASSERT_EQ(zelk({"status"}).status, 0) << daemon_.log().substr(0, 20000);
    std::this_thread::sleep_for(100ms);
  }
  const std::uint64_t peak = status_mib(daemon_.pid(), "VmHWM");
  EXPECT_LT(peak, baseline + 64) << "baseline " << baseline << " MiB";

  // Reading again: every request is answered, or its answer was dropped with a line.
  auto accounted = [&] {
    return peer_.count(kPublish) +
           daemon_.count("Failed to publish a handler response to the web socket gateway") +
           daemon_.count("Failed to publish message handler result to the message bus.");
  };
  EXPECT_TRUE(eventually([&] { return accounted() >= kRequests; }, kPatience, 500ms))
      << "accounted " << accounted() << " of " << kRequests << "\n"
      << daemon_.log().substr(0, 20000);
  EXPECT_EQ(accounted(), static_cast<std::uint64_t>(kRequests));
  EXPECT_EQ(peer_.sent(kSubscribe), static_cast<std::uint64_t>(kRequests));
  std::cout << "link request flood: baseline " << baseline << " MiB, peak while held " << peak
            << " MiB, answered " << peer_.count(kPublish) << " of " << kRequests << " in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_from).count()
            << " s\n";
  EXPECT_EQ(zelk({"status"}).status, 0);
}

// How the gateway reads the publish connection while many subscriptions of one large answer run
// at a short interval: not at all for a while (less than the link's write deadline), or steadily
// but slower than the events are made (never so slow that a write waits out its deadline).
struct SlowReader {
  std::string_view name;
  int fields;                      // aliases of one reading's field
  std::size_t name_bytes;          // the length of each alias
  std::chrono::milliseconds slow;  // how long the gateway reads slowly
  std::uint64_t bytes_per_s;       // its pace meanwhile: 0 reads nothing
};

// Every subscription has at most its last event waiting, its subscribers share the answer's bytes,
// and every byte is counted until it has left the socket, so the daemon stays within the events'
// budget of where it was, however many events the interval would have made and whatever the
// gateway's pace. The local API answers all along, and the events go on reaching the gateway: at
// its pace while it reads, and again once it reads at once.
void LinkTest::many_subscriptions_of_a_large_answer(const SlowReader& reader) {
  constexpr int kSubscriptions = 64;
  // The events' budget (docs/API.md: 128 MiB for the answers of all subscription events being
  // built, kept or waiting to leave), and 64 MiB for the link's bounded parts per message and for
  // what the sanitizer's allocator keeps of the freed answers.
  constexpr std::uint64_t kBoundMib = 128 + 64;
  std::string query = "subscription { kernel_stats(interval_ms: 10) {";
  for (int i = 0; i < reader.fields; ++i) {
    std::string name = "a" + std::to_string(i);
    name.insert(1, reader.name_bytes - std::min(name.size(), reader.name_bytes), '_');
    query += " " + name + ": processes";
  }
  query += " } }";
  v1::MessageEnvelope sub;
  sub.mutable_sys_graph_subscribe_request()->set_query(query);
  // The last alias is in every event, and in nothing else the daemon sends.
  std::string marker = "a" + std::to_string(reader.fields - 1);
  marker.insert(1, reader.name_bytes - std::min(marker.size(), reader.name_bytes), '_');
  const fs::path go = daemon_.dir() / "read-slowly";
  // At once until every subscription runs and its events flow, then at its pace: for good, or
  // (reading nothing) for `slow`, and at once again after that.
  json publish = {{"count", true},
                  {"count_containing_hex", zelk::test::to_hex(marker.data(), marker.size())},
                  {"read_bytes_per_s", reader.bytes_per_s},
                  {"read_slowly_from_file", go.string()}};
  if (reader.bytes_per_s == 0) publish["read_slowly_ms"] = reader.slow / 1ms;
  peer_.script(
      json{{kPublish, std::move(publish)},
           {kSubscribe, once_publishing(json::array({{{"opcode", 2},
                                                      {"payload_hex", request_hex("r-sub", sub)},
                                                      {"repeat", kSubscriptions}}}))}});
  SmallQuarantine quarantine;
  start(peer_.ws_url(""));
  quarantine.restore();
  ASSERT_TRUE(eventually(
      [&] { return !peer_.frames(kPublish).empty() && !peer_.frames(kSubscribe).empty(); },
      kPatience))
      << daemon_.log();
  ASSERT_TRUE(eventually(
      [&] {
        return daemon_.count("Executing sys graph subscription worker") ==
               static_cast<std::size_t>(kSubscriptions);
      },
      kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  // Events of the subscriptions flow (as many as there are subscriptions) before the daemon's size
  // is taken.
  ASSERT_TRUE(eventually(
      [&] { return peer_.count(kPublish) >= static_cast<std::uint64_t>(kSubscriptions); },
      kPatience, 200ms))
      << "events: " << peer_.count(kPublish) << "\n"
      << daemon_.log().substr(0, 20000);
  const std::uint64_t baseline = status_mib(daemon_.pid(), "VmRSS");
  ASSERT_GT(baseline, 0u);
  ASSERT_TRUE(reset_peak(daemon_.pid()));
  const std::uint64_t events_before = peer_.count(kPublish);
  std::ofstream(go).put('\n');
  const auto slow_from = std::chrono::steady_clock::now();
  // A gateway that reads is sent events all along: alone on the machine, about two thirds of what
  // its pace takes (64 and more in 30 s), and a link that stalled would send none. The slow
  // reading lasts at least its time, and until that many have come.
  const auto events_while_slow = [&] { return peer_.count(kPublish) - events_before; };
  constexpr std::uint64_t kEventsWhileSlow = kSubscriptions / 8;
  // The kernel's peak of the daemon's resident set since the slow reading began.
  std::uint64_t peak = baseline;
  while (true) {
    ASSERT_EQ(zelk({"status"}).status, 0) << daemon_.log().substr(0, 20000);
    peak = status_mib(daemon_.pid(), "VmHWM");
    // Past the bound there is nothing more to learn: the test ends before the host runs short.
    if (peak > baseline + 4 * kBoundMib) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= slow_from + reader.slow - 500ms &&
        (reader.bytes_per_s == 0 || events_while_slow() >= kEventsWhileSlow)) {
      break;
    }
    if (now >= slow_from + kPatience) break;
    std::this_thread::sleep_for(100ms);
  }
  peak = std::max(peak, status_mib(daemon_.pid(), "VmHWM"));
  const std::uint64_t events_read_slowly = events_while_slow();
  EXPECT_LT(peak, baseline + kBoundMib) << "baseline " << baseline << " MiB";
  std::cout << reader.name << ", " << kSubscriptions << " subscriptions of " << reader.fields
            << " fields: baseline " << baseline << " MiB, peak " << peak << " MiB, "
            << events_read_slowly << " events read in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - slow_from).count()
            << " s\n";
  if (peak > baseline + 4 * kBoundMib) {
    daemon_.signal(SIGKILL);
    (void)daemon_.wait_exit(30s);
    return;
  }
  if (reader.bytes_per_s > 0) {
    EXPECT_GE(events_read_slowly, kEventsWhileSlow) << daemon_.log().substr(0, 20000);
  } else {
    // Reading again, the gateway receives events of every subscription.
    EXPECT_TRUE(eventually(
        [&] { return events_while_slow() >= static_cast<std::uint64_t>(2 * kSubscriptions); },
        kPatience, 200ms))
        << "events after the pause: " << events_while_slow() << "\n"
        << daemon_.log().substr(0, 20000);
  }
}

// Five thousand fields of one reading: about 500 KiB counted, 100 KiB on the link.
TEST_F(LinkTest, ManySubscriptionsOfALargeAnswerStayWithinTheBudgetWhileTheGatewayDoesNotRead) {
  many_subscriptions_of_a_large_answer({"gateway not reading", 5'000, 0, 10s, 0});
}

// Four thousand fields of names of 200 bytes: about 1.25 MB counted, 870 KB on the link. The 64
// subscriptions at 10 ms make more than a gateway reading 3 MB/s takes (the sanitizer's build
// makes several MB/s of these events, a release build many times that), while each frame's write
// takes under a second, far from the link's write deadline.
TEST_F(LinkTest, ManySubscriptionsOfALargeAnswerStayWithinTheBudgetWhileTheGatewayReadsSlowly) {
  many_subscriptions_of_a_large_answer({"gateway reading 3 MB/s", 4'000, 200, 30s, 3'000'000});
}

// Queries of large answers sent by the gateway at once: each the fields of `names` names of one
// core, asked for `cores` times.
struct LargeAnswers {
  std::string_view name;
  int requests;
  int cores;
  int names;
  std::size_t name_bytes;          // the length of each name
  std::chrono::milliseconds slow;  // how long the gateway reads the replies slowly
  std::size_t slow_rate = 0;       // the bytes a second it reads meanwhile
};

// An answer is counted in the queries' budget from its first value until its reply has left the
// socket, and every copy of its bytes is within that count: while it is built, its encoding, the
// reply waiting to leave and the frame it is copied into. The answers that find the budget taken
// wait for it, or are refused with its error, and the daemon grows by no more than the budget over
// where it was, whether the gateway reads the replies as they come or lets them wait.
void LinkTest::large_answers_at_once(const LargeAnswers& c) {
  // The queries' budget (docs/API.md: 256 MiB for the answers of all queries being built, or
  // written and waiting to leave); half as much again for the sanitizer, whose build holds about
  // 1.3 times the bytes an answer allocates (its shadow of them, an eighth, and its allocator's
  // redzones and size classes); and 64 MiB for the requests' documents and the freed values the
  // allocator keeps.
  constexpr std::uint64_t kBoundMib = 256 + 256 / 2 + 64;
  const std::string id = "r-large";
  std::string names;
  for (int i = 0; i < c.names; ++i) {
    std::string name = "n" + std::to_string(i);
    name.insert(1, c.name_bytes - std::min(name.size(), c.name_bytes), '_');
    names += (i ? ",\"" : "\"") + name + "\"";
  }
  const auto query_of = [&](int cores) {
    std::string nums;
    for (int i = 0; i < cores; ++i) nums += i ? ",0" : "0";
    v1::MessageEnvelope query;
    query.mutable_sys_graph_exec_request()->set_query("{cpu{cores(core_nums:[" + nums +
                                                      "]){fields(names:[" + names + "])}}}");
    return query;
  };
  // The same, a tenth as large, as many at once first, read as they come: the threads and the
  // allocator's own room that any answers take are there before the daemon's size is taken.
  const fs::path go = daemon_.dir() / "ask";
  // Large frames are logged by their size alone.
  json publish = {{"log_payloads_under", 64 * 1024}};
  if (c.slow > 0ms) {
    publish["read_bytes_per_s"] = c.slow_rate;
    publish["read_slowly_from_file"] = go.string();
    publish["read_slowly_ms"] = c.slow / 1ms;
  }
  peer_.script(
      json{{kPublish, std::move(publish)},
           {kSubscribe,
            once_publishing(json::array(
                {{{"opcode", 2},
                  {"payload_hex", request_hex("r-warm-up", query_of(std::max(c.cores / 10, 1)))},
                  {"repeat", c.requests}},
                 {{"wait_for_file", go.string()}},
                 {{"opcode", 2},
                  {"payload_hex", request_hex(id, query_of(c.cores))},
                  {"repeat", c.requests}}}))}});
  SmallQuarantine quarantine;
  start(peer_.ws_url(""));
  quarantine.restore();

  // The replies so far: large frames (answers) and the refusals among the others, each refusal
  // the budget's error.
  std::size_t large = 0, refused = 0;
  auto replies = [&] {
    large = refused = 0;
    for (const auto& frame : peer_.frames(kPublish)) {
      if (frame.opcode != 2) continue;
      if (frame.payload.empty() && frame.size >= 64 * 1024) {
        ++large;
        continue;
      }
      const auto envelope = common::protocol::decode(frame.payload);
      if (!envelope || envelope->header().message_id() != id) continue;
      std::string text;
      EXPECT_TRUE(google::protobuf::util::MessageToJsonString(
                      envelope->sys_graph_exec_response().result(), &text)
                      .ok());
      EXPECT_NE(text.find("The responses being built would hold more than 268435456 bytes "
                          "together; try again later."),
                std::string::npos)
          << text.substr(0, 2000);
      ++refused;
    }
  };
  ASSERT_TRUE(eventually(
      [&] {
        replies();
        return large == static_cast<std::size_t>(c.requests);
      },
      kPatience, 200ms))
      << "warm-up answers " << large << "\n"
      << daemon_.log().substr(0, 20000);
  const std::uint64_t baseline = status_mib(daemon_.pid(), "VmRSS");
  ASSERT_GT(baseline, 0u);
  ASSERT_TRUE(reset_peak(daemon_.pid()));
  std::ofstream(go).put('\n');
  const auto asked_at = std::chrono::steady_clock::now();
  // The kernel's peak of the daemon's resident set since the queries were sent.
  std::uint64_t peak = baseline;
  std::size_t whole = 0;
  while (true) {
    peak = status_mib(daemon_.pid(), "VmHWM");
    // Past the bound there is nothing more to learn: the test ends before the host runs short.
    if (peak > baseline + 4 * kBoundMib) break;
    replies();
    whole = large - c.requests;
    if (whole + refused == static_cast<std::size_t>(c.requests)) break;
    ASSERT_LT(std::chrono::steady_clock::now() - asked_at, kPatience)
        << "replies: " << whole << " answers, " << refused << " refusals\n"
        << daemon_.log().substr(0, 20000);
    std::this_thread::sleep_for(200ms);
  }
  peak = std::max(peak, status_mib(daemon_.pid(), "VmHWM"));
  std::cout << c.name << ": baseline " << baseline << " MiB, peak " << peak << " MiB, " << whole
            << " answered, " << refused << " refused, in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count()
            << " s\n";
  EXPECT_LT(peak, baseline + kBoundMib) << "baseline " << baseline << " MiB";
  if (peak > baseline + 4 * kBoundMib) {
    daemon_.signal(SIGKILL);
    (void)daemon_.wait_exit(30s);
  }
}

// Eight answers of about a million fields (5,000 names of a few bytes, 199 times): about 46 MiB
// counted and 13 MB on the link each, read as they come.
TEST_F(LinkTest, AnswersOfAMillionFieldsAtOnceStayWithinTheirBudget) {
  large_answers_at_once({"8 answers of a million fields", 8, 199, 5'000, 0, 0ms});
}

// A hundred and twenty-eight answers of 14,000 fields of names of 100 bytes: about 2.5 MB counted
// and 1.5 MB on the link each, a fifth more than the queries' budget holds, their replies waiting
// while the gateway reads them at 1.5 MB/s for 10 s, far slower than they are built. The gateway
// takes a reply about every second, so it reads all along: the link keeps it past its share
// (a gateway that takes nothing for the link's stall window, 5 s, has stopped reading, and its
// connection is closed past the share with what waits for it, as the test of a gateway that stops
// reading checks). A reply written into a growing buffer may leave it with room for nearly as
// much again. The number is the budget's, not more: each answer past it costs a loaded machine
// about a second of the sanitizer's build.
TEST_F(LinkTest, AnswersWaitingForTheGatewayStayWithinTheirBudget) {
  large_answers_at_once(
      {"128 answers waiting for the gateway", 128, 14, 1'000, 100, 10s, 1'500'000});
}

// A gateway that stops reading the publish connection while answers past the connection's share
// (64 MiB on the link) are written for it: ten queries whose answers are about 20 MB each on the
// link (long names), of which the query budget lets about five be held at once. The daemon lets go
// of what waits and closes the connection with a close frame of 1008 and its reason, behind the
// write that was running, with a line that names it; its local API answers all along. The link
// comes back, and a query whose answer only fits the query budget once the ten have given back
// their bytes is answered in full on the new connection.
//
// The gateway reads nothing after the publish connection's token until the test has seen the
// line, however long the answers take to build. What the test cannot stretch is the link's write
// deadline (15 s): the write of the first answer, stalled from its start, must not wait it out
// before the share is passed and the gateway judged to have stopped reading (5 s without a byte
// taken). The answers are built side by side, so the share is passed within seconds of the first
// one's write; a write that waits out its deadline first fails the test with its own message.
TEST_F(LinkTest, AGatewayThatStopsReadingHasThePublishConnectionClosedPastItsShare) {
  constexpr int kQueries = 10;
  constexpr std::size_t kShare = std::size_t{64} << 20;
  // A thousand names of a thousand characters: a document near its 1 MiB, about 1 MB of the answer
  // per core asked for.
  std::string names;
  for (int i = 0; i < 1'000; ++i) {
    std::string name = "n" + std::to_string(i);
    name.resize(1'000, 'x');
    names += (i ? ",\"" : "\"") + name + "\"";
  }
  const auto query_of = [&](int cores) {
    std::string nums;
    for (int i = 0; i < cores; ++i) nums += i ? ",0" : "0";
    v1::MessageEnvelope query;
    query.mutable_sys_graph_exec_request()->set_query("{cpu{cores(core_nums:[" + nums +
                                                      "]){fields(names:[" + names + "])}}}");
    return query;
  };
  const v1::MessageEnvelope each = query_of(20);
  const v1::MessageEnvelope after = query_of(50);
  const fs::path read_again = daemon_.dir() / "read-again";
  const fs::path back = daemon_.dir() / "link-back";
  // Large frames are logged by their size alone.
  const json publish_paused = {
      {"send", json::array({{{"pause_reading_until_file", read_again.string()}}})},
      {"log_payloads_under", 64 * 1024}};
  const json publish_reading = {{"log_payloads_under", 64 * 1024}};
  const json subscribe = once_publishing(json::array(
      {{{"opcode", 2}, {"payload_hex", request_hex("r-each", each)}, {"repeat", kQueries}},
       {{"wait_for_file", back.string()}},
       {{"opcode", 2}, {"payload_hex", request_hex("r-after", after)}, {"repeat", 1}}}));
  peer_.script(json{{kPublish, publish_paused}, {kSubscribe, subscribe}});
  start(peer_.ws_url(""));
  const auto started_at = std::chrono::steady_clock::now();

  // Past the share while the gateway does not read: the line names the connection, the bytes
  // waiting and the share. The next connection's gateway reads.
  const std::string line =
      "The web socket publisher is closing its connection to " + peer_.ws_url(kPublish) + ": ";
  const std::string write_failed =
      "Failed to publish a handler response to the web socket gateway: Received error: ";
  while (daemon_.count(line) == 0) {
    ASSERT_EQ(daemon_.count(write_failed), 0u)
        << "a write waited out its deadline before the share was passed\n"
        << daemon_.log().substr(0, 20000);
    ASSERT_LT(std::chrono::steady_clock::now() - started_at, kPatience)
        << daemon_.log().substr(0, 20000);
    ASSERT_EQ(zelk({"status"}).status, 0) << daemon_.log().substr(0, 20000);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(daemon_.count(line), 1u) << daemon_.log().substr(0, 20000);
  EXPECT_EQ(daemon_.count("bytes wait for it, past its share of " + std::to_string(kShare) +
                          " bytes; the gateway does not read what it is sent."),
            1u);
  peer_.script(json{{kPublish, publish_reading}, {kSubscribe, subscribe}});
  std::ofstream(read_again).put('\n');
  EXPECT_EQ(zelk({"status"}).status, 0);

  // Once the gateway reads again: what was written before, then the close frame with its reason.
  const auto close_at = [&]() -> std::optional<std::size_t> {
    const auto frames = peer_.frames(kPublish);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].opcode == 8) return i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return close_at().has_value(); }, kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  const auto frames = peer_.frames(kPublish);
  const auto& close = frames[*close_at()];
  ASSERT_GE(close.payload.size(), 2u);
  EXPECT_EQ(close.payload[0] << 8 | close.payload[1], 1008);
  EXPECT_EQ(std::string(close.payload.begin() + 2, close.payload.end()),
            "the bytes waiting for this connection passed its share: the gateway does not read "
            "them");
  std::size_t large_before = 0;
  for (std::size_t i = 0; i < *close_at(); ++i) {
    large_before += frames[i].size > (10 << 20);
    if (frames[i].size > (10 << 20)) std::cout << "answer of " << frames[i].size << " bytes\n";
  }
  EXPECT_LT(large_before, static_cast<std::size_t>(kQueries)) << "nothing was let go";

  // The link comes back, and the query budget has room for a large answer again.
  ASSERT_TRUE(eventually([&] { return peer_.requests().size() >= 3; }, kPatience))
      << daemon_.log().substr(0, 20000);
  std::ofstream(back).put('\n');
  const auto large_after = [&] {
    const auto now = peer_.frames(kPublish);
    const auto from = close_at();
    std::size_t large = 0;
    for (std::size_t i = from ? *from + 1 : now.size(); i < now.size(); ++i) {
      large += now[i].size > (40 << 20);
    }
    return large;
  };
  EXPECT_TRUE(eventually([&] { return large_after() == 1; }, kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  std::size_t undecodable = 0;
  for (const auto& e : zelk::test::published(peer_, undecodable, kPublish)) {
    EXPECT_NE(e.header().message_id(), "r-after") << "refused: " << e.DebugString().substr(0, 2000);
  }
  EXPECT_EQ(zelk({"status"}).status, 0);
}

TEST_F(LinkTest, DecodedRecordsOfAStartedPackageReachTheGateway) {
  start(peer_.ws_url(""));
  ASSERT_TRUE(eventually([&] { return !peer_.frames(kPublish).empty(); }, kPatience))
      << daemon_.log();
  ASSERT_EQ(zelk({"add", ZELK_EXAMPLE_PACKAGE}).status, 0) << daemon_.log();
  const auto started = zelk({"start", "exec_events"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;

  std::vector<pid_t> children;
  std::optional<json> record;
  ASSERT_TRUE(eventually(
      [&] {
        if (const pid_t child = zelk::test::exec_true(); child > 0) children.push_back(child);
        for (const auto& e : published()) {
          if (!e.has_zelk_map_event()) continue;
          std::string text;
          if (!google::protobuf::util::MessageToJsonString(e.zelk_map_event().dyn_obj(), &text)
                   .ok())
            continue;
          const json obj = json::parse(text, nullptr, false);
          const auto event = obj.find("exec_event");
          if (event == obj.end() || !event->is_object()) continue;
          for (const pid_t child : children) {
            if (event->value("pid", -1.0) == static_cast<double>(child)) record = *event;
          }
        }
        return record.has_value();
      },
      kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  EXPECT_EQ(record->value("comm", ""), "true") << record->dump();
  EXPECT_EQ(record->value("ppid", -1.0), static_cast<double>(::getpid())) << record->dump();
  EXPECT_EQ(record->value("uid", -1.0), 0.0) << record->dump();
  for (const auto& e : published()) EXPECT_EQ(e.header().origin(), "host-link");
}

TEST_F(LinkTest, OverWssTheTokenGoesOnlyToAPeerTheSystemRootsVouchFor) {
  v1::MessageEnvelope ping;
  ping.mutable_host_ping();
  peer_.script(
      json{{kSubscribe, once_publishing(json::array(
                            {{{"opcode", 2}, {"payload_hex", request_hex("r-wss", ping)}}}))}});
  // First with roots that do not hold the stand-in's CA: the daemon must refuse the handshake and
  // never send its token.
  zelk::test::TempDir roots;
  roots.write("empty.pem", "");
  setenv("SSL_CERT_FILE", (roots.path() / "empty.pem").c_str(), 1);
  start(peer_.wss_url(""));
  ASSERT_TRUE(daemon_.wait_for_log("Failed to connect TLS stream at address:")) << daemon_.log();
  ASSERT_TRUE(daemon_.wait_for_log("certificate verify failed")) << daemon_.log();
  // A retry round of both connections, which must fail the same way.
  for (const char* side : {"publisher", "subscriber"}) {
    ASSERT_TRUE(daemon_.wait_for_log(
        std::string("The web socket ") + side + " failed to establish a connection", 2, kPatience))
        << daemon_.log();
  }
  EXPECT_EQ(daemon_.count("Failed to connect TLS stream at address:"),
            daemon_.count("certificate verify failed"))
      << daemon_.log();
  EXPECT_TRUE(peer_.frames().empty()) << "a frame reached an unverified peer";
  EXPECT_TRUE(peer_.requests().empty()) << "an upgrade request reached an unverified peer";
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(kPatience), 0) << daemon_.log();
  ::umount2(bpffs().c_str(), MNT_DETACH);
  mounted_ = false;

  // Then with the stand-in's CA as the system's roots: both connections open over TLS, send the
  // token first and the request is answered.
  setenv("SSL_CERT_FILE", peer_.ca_file().c_str(), 1);
  peer_.clear();
  start(peer_.wss_url(""));
  ASSERT_TRUE(eventually([&] { return reply_to("r-wss").has_value(); }, kPatience))
      << daemon_.log();
  for (const char* path : {kPublish, kSubscribe}) {
    const auto frames = peer_.frames(path);
    ASSERT_FALSE(frames.empty()) << path;
    EXPECT_EQ(frames[0].opcode, 1) << path;
    EXPECT_EQ(json::parse(frames[0].text()), (json{{"access_token", kToken}})) << path;
  }
  EXPECT_TRUE(reply_to("r-wss")->has_host_ping());
}

TEST_F(LinkTest, APeerThatClosesAtOnceIsRetriedTwoSecondsLater) {
  peer_.script(json{{"*", {{"upgrade", "close"}}}});
  start(peer_.ws_url(""));
  ASSERT_TRUE(daemon_.wait_for_log(
      "The web socket subscriber failed to establish a connection and will try again in 2000 ms.",
      2))
      << daemon_.log();
  peer_.script(json::object());
  ASSERT_TRUE(eventually([&] { return !peer_.frames(kSubscribe).empty(); }, kPatience))
      << daemon_.log();
  EXPECT_TRUE(
      daemon_.wait_for_log("The web socket subscriber task has re-established its connection."));
  EXPECT_EQ(zelk({"status"}).status, 0);
}

TEST_F(LinkTest, DeleteHostFromTheGatewayRemovesTheIdentityAndTakesTheLinkDown) {
  zelk::test::HttpsPeer api;
  setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);
  api.script(json{{"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}},
                  {"PUT /hosts", {{"status", 200}, {"body", "{}"}}}});
  v1::MessageEnvelope del;
  del.mutable_delete_host()->set_host_id("host-link");
  peer_.script(
      json{{kSubscribe, once_publishing(json::array(
                            {{{"opcode", 2}, {"payload_hex", request_hex("r-del", del)}}}))}});
  start(peer_.ws_url(""), api.http_url("/"));
  const fs::path identity = daemon_.home() / "whoami" / "whoami";
  ASSERT_TRUE(eventually([&] { return !fs::exists(identity); }, kPatience)) << daemon_.log();
  EXPECT_TRUE(daemon_.wait_for_log("Successfully killed the web socket publisher task."))
      << daemon_.log();
  EXPECT_TRUE(daemon_.wait_for_log("Successfully killed the web socket subscriber task."))
      << daemon_.log();
  EXPECT_FALSE(reply_to("r-del")) << "a deleted host answers nothing";
  // Both connections of the link have ended and no new ones are made.
  ASSERT_TRUE(eventually([&] { return peer_.closed() == 2; }, kPatience));
  const auto requests = peer_.requests().size();
  ::sleep(3);
  EXPECT_EQ(peer_.requests().size(), requests);
  EXPECT_EQ(zelk({"status"}).status, 0);
}

// A gateway floods the daemon with requests for the process list while the daemon may open only
// 1,024 files. Each list holds one descriptor per process while it is answered and all the
// requests run at once (the gateway's limit is 256): on a host of a few hundred processes, four
// lists would already hold more than the daemon may open. They wait for descriptors instead, each
// for a bounded time. Every request is answered with the whole list (the daemon and the test among
// its processes), or with the one error of a wait that outlasted its bound (on a busy host the
// lists are answered one at a time, and the last ones of 120 can wait longer than that), or its
// answer logged as dropped; never a short list or another error, and the local API accepts and
// answers throughout.
TEST_F(LinkTest, AFloodOfProcessListsUnderALowOpenFileLimitIsAnsweredInFull) {
  constexpr int kRequests = 120;
  const std::string id = "r-procs";
  v1::MessageEnvelope procs;
  procs.mutable_sys_graph_exec_request()->set_query("{ procs { pid } }");
  peer_.script(json{
      {kSubscribe,
       once_publishing(json::array(
           {{{"opcode", 2}, {"payload_hex", request_hex(id, procs)}, {"repeat", kRequests}}}))}});
  daemon_.limit_open_files(1024);
  start(peer_.ws_url(""));
  const auto flood_from = std::chrono::steady_clock::now();

  auto replies = [&] {
    std::vector<v1::MessageEnvelope> out;
    for (auto& e : published()) {
      if (e.header().message_id() == id) out.push_back(std::move(e));
    }
    return out;
  };
  auto dropped = [&] {
    return daemon_.count("Failed to publish a handler response to the web socket gateway") +
           daemon_.count("Failed to publish message handler result to the message bus.");
  };
  // The local API is asked while the lists are answered, until they all are.
  std::size_t asked = 0;
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_from).count();
  };
  // The end of the daemon's log, where the flood is.
  auto log_tail = [&] {
    const std::string log = daemon_.log();
    return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  };
  while (replies().size() + dropped() < static_cast<std::size_t>(kRequests) &&
         since() < std::chrono::duration<double>(kPatience).count()) {
    const auto status = zelk({"status"});
    ASSERT_EQ(status.status, 0) << status.out << status.err << "\n" << log_tail();
    ++asked;
  }
  const auto all = replies();
  EXPECT_EQ(all.size() + dropped(), static_cast<std::size_t>(kRequests)) << log_tail();
  std::size_t whole = 0;
  std::size_t waited_out = 0;
  for (const auto& reply : all) {
    ASSERT_TRUE(reply.has_sys_graph_exec_response()) << reply.DebugString().substr(0, 2000);
    std::string text;
    ASSERT_TRUE(
        google::protobuf::util::MessageToJsonString(reply.sys_graph_exec_response().result(), &text)
            .ok());
    const auto result = json::parse(text);
    if (!result.contains("data") && result.contains("error") && result["error"].size() == 1 &&
        result["error"][0]["path"] == json::array({"procs"}) &&
        result["error"][0]["message"] ==
            "No descriptor came free for the answer within 10000 ms.") {
      ++waited_out;
      continue;
    }
    ASSERT_TRUE(result.contains("data")) << text.substr(0, 2000);
    std::set<std::int64_t> pids;
    for (const auto& p : result["data"]["procs"]) pids.insert(p["pid"].get<std::int64_t>());
    ASSERT_TRUE(pids.contains(daemon_.pid()) && pids.contains(::getpid()))
        << pids.size() << " processes, without the daemon or the test";
    ++whole;
  }
  // The first list finds the budget free.
  EXPECT_GE(whole, 1u);
  EXPECT_EQ(daemon_.count("Too many open files"), 0u) << log_tail();
  EXPECT_EQ(daemon_.count("Failed to accept a connection"), 0u) << log_tail();
  EXPECT_EQ(zelk({"status"}).status, 0);
  std::cout << "process-list flood at 1,024 open files: " << whole << " whole lists, " << waited_out
            << " waited past the bound, " << dropped() << " dropped, local API asked " << asked
            << " times, in " << since() << " s\n";
}

// A gateway sends eight requests that filter every process's threads by 99,900 ids, most of them
// ids that a hash set reserved for them keeps in ten buckets (integers hash to themselves:
// multiples of its bucket count and their neighbours), each document near the 1 MiB a document may
// hold, and then a host ping, to a daemon whose runtime runs on one thread. The eight take seconds
// to read, check and run; the ping is answered while they still run, before any of their answers:
// nothing of theirs holds the daemon's runtime, neither their documents, their arguments nor their
// filters, or the ping would wait behind what held it, for all eight. And all eight are answered.
TEST_F(LinkTest, AHostPingIsAnsweredWhileRequestsOfManyIdsRun) {
  constexpr int kRequests = 8;
  constexpr std::size_t kIds = 99'900;
  std::unordered_set<std::int32_t> hashed;
  hashed.reserve(kIds);
  const std::int64_t buckets = static_cast<std::int64_t>(hashed.bucket_count());
  std::string ids;
  std::size_t count = 0;
  // Nine digits at most, so that the document stays under its bound: the multiples and their
  // next nine neighbours up to there (over 90,000 ids), then small negative ids.
  for (std::int64_t k = 1; count < kIds && (k + 1) * buckets < 1'000'000'000; ++k) {
    for (std::int64_t r = 0; r < 10 && count < kIds; ++r) {
      ids += (count++ ? "," : "") + std::to_string(k * buckets + r);
    }
  }
  while (count < kIds) ids += "," + std::to_string(-static_cast<std::int64_t>(++count));
  v1::MessageEnvelope big;
  big.mutable_sys_graph_exec_request()->set_query("{procs{tasks(by:{tids:[" + ids + "]}){tid}}}");
  ASSERT_LE(big.sys_graph_exec_request().query().size(), std::size_t{1} << 20);
  PingAfter ping;
  ASSERT_NO_FATAL_FAILURE(ping_after({{"r-ids", big, kRequests}}, ping));
  const auto& [sent, answered, order] = ping;
  EXPECT_EQ(order.front(), "r-ping")
      << "a request of many ids was answered before the ping, "
      << std::chrono::duration<double>(answered).count() << " s after the ping left";
  // The eight are answered, each with every process's threads of those ids.
  EXPECT_TRUE(eventually(
      [&] {
        std::size_t answers = 0;
        for (const auto& e : published()) {
          answers += e.header().message_id() == "r-ids" && e.has_sys_graph_exec_response();
        }
        return answers == kRequests;
      },
      kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  const auto all = std::chrono::steady_clock::now() - sent;
  std::cout << "host ping answered " << std::chrono::duration<double>(answered).count()
            << " s after it left, the " << kRequests << " requests of " << kIds << " ids "
            << std::chrono::duration<double>(all).count() << " s\n";
}

// A gateway sends four queries of one core's fields of 90,000 names each (near the 1 MiB a
// document may hold), one whose answer would hold more than an answer may (the fields of 5,000
// names of one core, asked for 500 times: over 64 MiB), and then a host ping, to a daemon whose
// runtime runs on one thread. The ping is answered before any of them: their names are read,
// looked up and written off the daemon's runtime. The four are answered with every name once; the
// fifth with the one error that names the limit.
TEST_F(LinkTest, AHostPingIsAnsweredWhileQueriesOfManyNamesRunAndAnAnswerPastItsLimitIsRefused) {
  constexpr int kRequests = 4;
  constexpr int kNames = 90'000;
  const auto names_of = [](int count) {
    std::string names;
    for (int i = 0; i < count; ++i) names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    return names;
  };
  v1::MessageEnvelope many;
  many.mutable_sys_graph_exec_request()->set_query("{cpu{cores(core_nums:[0]){fields(names:[" +
                                                   names_of(kNames) + "])}}}");
  ASSERT_LE(many.sys_graph_exec_request().query().size(), std::size_t{1} << 20);
  std::string zeros;
  for (int i = 0; i < 500; ++i) zeros += i ? ",0" : "0";
  v1::MessageEnvelope past;
  past.mutable_sys_graph_exec_request()->set_query("{cpu{cores(core_nums:[" + zeros +
                                                   "]){fields(names:[" + names_of(5'000) + "])}}}");
  PingAfter ping;
  ASSERT_NO_FATAL_FAILURE(ping_after({{"r-names", many, kRequests}, {"r-past", past, 1}}, ping));
  const auto& [sent, answered, order] = ping;
  EXPECT_EQ(order.front(), "r-ping")
      << "a query of many names was answered before the ping, "
      << std::chrono::duration<double>(answered).count() << " s after the ping left";
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t answers = 0;
        for (const auto& e : published()) {
          const auto& id = e.header().message_id();
          answers += (id == "r-names" || id == "r-past") && e.has_sys_graph_exec_response();
        }
        return answers == kRequests + 1;
      },
      kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  for (const auto& e : published()) {
    if (e.header().message_id() != "r-names") continue;
    const auto& fields = e.sys_graph_exec_response().result().fields();
    ASSERT_TRUE(fields.contains("data")) << e.DebugString().substr(0, 2000);
    const auto& cores = fields.at("data")
                            .struct_value()
                            .fields()
                            .at("cpu")
                            .struct_value()
                            .fields()
                            .at("cores")
                            .list_value();
    ASSERT_EQ(cores.values_size(), 1);
    EXPECT_EQ(cores.values(0).struct_value().fields().at("fields").struct_value().fields_size(),
              kNames);
  }
  const auto refused = reply_to("r-past");
  ASSERT_TRUE(refused && refused->has_sys_graph_exec_response());
  const auto& result = refused->sys_graph_exec_response().result().fields();
  ASSERT_TRUE(result.contains("error")) << refused->DebugString().substr(0, 2000);
  const auto& errors = result.at("error").list_value();
  ASSERT_EQ(errors.values_size(), 1);
  EXPECT_EQ(errors.values(0).struct_value().fields().at("message").string_value(),
            "The response would hold more than 67108864 bytes.");
  const auto all = std::chrono::steady_clock::now() - sent;
  std::cout << "host ping answered " << std::chrono::duration<double>(answered).count()
            << " s after it left, the " << kRequests << " queries of " << kNames << " names and "
            << "the one past its limit " << std::chrono::duration<double>(all).count() << " s\n";
}

// How long a GET /status on the user socket takes to be answered in full; nothing when it fails.
std::optional<std::chrono::steady_clock::duration> timed_status(const fs::path& socket) {
  const auto start = std::chrono::steady_clock::now();
  const std::string out = zelk::test::unix_exchange(
      socket, "GET /status HTTP/1.1\r\nHost: zelkd\r\nConnection: close\r\n\r\n", true, 30s);
  if (!out.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// The daemon's runtime on one thread, and a subscription whose events are MiB long (a list of 150
// objects of a thousand fields each, a number each: 150,000 values) at an interval of 1 ms, read
// by the gateway as they come. Meanwhile the gateway sends a host ping every 500 ms and the user
// socket is asked for its status every 100 ms: each is answered within tens of ms, never seconds.
// No event holds the runtime while it is built, let go, written or framed, and the stream, whose
// events take far longer to build than its interval, is paced to what it can deliver.
TEST_F(LinkTest, AHostPingAndTheLocalApiAreAnsweredBesideLargeEventsAtAShortInterval) {
  constexpr int kPings = 16;
  constexpr auto kEvery = 500ms;
  constexpr auto kLargeFrame = std::size_t{1} << 20;
  std::string query = "fragment F on CpuCore {";
  for (int i = 0; i < 1'000; ++i) query += " n" + std::to_string(i) + ": core_num";
  query += " } subscription { cpu(interval_ms: 1) { cores(core_nums: [0";
  for (int i = 1; i < 150; ++i) query += ",0";
  query += "]) { ...F } } }";
  v1::MessageEnvelope sub;
  sub.mutable_sys_graph_subscribe_request()->set_query(query);
  v1::MessageEnvelope ping;
  ping.mutable_host_ping();
  const fs::path go = daemon_.dir() / "events-flow";
  json frames = json::array({{{"opcode", 2}, {"payload_hex", request_hex("r-sub", sub)}},
                             {{"wait_for_file", go.string()}}});
  for (int i = 0; i < kPings; ++i) {
    frames.push_back({{"opcode", 2},
                      {"payload_hex", request_hex("r-ping-" + std::to_string(i), ping)},
                      {"repeat", 1}});
    frames.push_back({{"wait_ms", kEvery / 1ms}});
  }
  peer_.script(json{{kPublish, {{"log_payloads_under", 64 * 1024}}},
                    {kSubscribe, once_publishing(std::move(frames))}});
  ASSERT_NO_FATAL_FAILURE(start_with_one_runtime_thread([&] { start(peer_.ws_url("")); }, daemon_));
  const auto large_frames = [&] {
    std::size_t n = 0;
    for (const auto& f : peer_.frames(kPublish)) n += f.size >= kLargeFrame;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return large_frames() >= 1; }, kPatience, 100ms))
      << daemon_.log().substr(0, 20000);
  const std::size_t large_before = large_frames();
  std::ofstream(go).put('\n');
  // The local API, asked while the pings go.
  std::vector<double> status_ms;
  const auto pings_end = std::chrono::steady_clock::now() + kPings * kEvery;
  while (std::chrono::steady_clock::now() < pings_end) {
    const auto took = timed_status(daemon_.user_socket());
    ASSERT_TRUE(took) << daemon_.log().substr(0, 20000);
    status_ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    std::this_thread::sleep_for(100ms);
  }
  // Each ping's answer, timed by the gateway from the ping's leaving to its answer's arrival.
  std::vector<double> ping_ms;
  ASSERT_TRUE(eventually(
      [&] {
        const auto sent = peer_.sent_times(kSubscribe);
        if (sent.size() < kPings) return false;
        ping_ms.clear();
        for (const auto& f : peer_.frames(kPublish)) {
          v1::MessageEnvelope e;
          if (f.payload.empty() || !e.ParseFromArray(f.payload.data(), f.payload.size())) continue;
          const auto& id = e.header().message_id();
          if (!id.starts_with("r-ping-") || !e.has_host_ping()) continue;
          const auto i = static_cast<std::size_t>(std::stoi(id.substr(7)));
          ping_ms.push_back((f.time - sent.at(i)) * 1000);
        }
        return ping_ms.size() == kPings;
      },
      kPatience, 200ms))
      << "pings answered: " << ping_ms.size() << "\n"
      << daemon_.log().substr(0, 20000);
  // The events flow all along: their answers are neither refused nor the stream stopped.
  EXPECT_TRUE(eventually([&] { return large_frames() > large_before; }, kPatience, 200ms))
      << daemon_.log().substr(0, 20000);
  const std::size_t large_during = large_frames() - large_before;
  std::cout << "beside large events (" << large_during << " since the pings began): host ping p50 "
            << median_of(ping_ms) << " ms, max " << std::ranges::max(ping_ms)
            << " ms; GET /status p50 " << median_of(status_ms) << " ms, max "
            << std::ranges::max(status_ms) << " ms\n";
  EXPECT_LT(median_of(ping_ms), 200);
  EXPECT_LT(std::ranges::max(ping_ms), 1000);
  EXPECT_LT(median_of(status_ms), 200);
  EXPECT_LT(std::ranges::max(status_ms), 1000);
}

TEST_F(LinkTest, SystemGraphQueriesAndSubscriptionsAreAnsweredOverTheLink) {
  v1::MessageEnvelope query;
  query.mutable_sys_graph_exec_request()->set_query("{ load_average { one } }");
  v1::MessageEnvelope bad;
  bad.mutable_sys_graph_exec_request()->set_query("{ load_average { one }");
  v1::MessageEnvelope sub;
  sub.mutable_sys_graph_subscribe_request()->set_query(
      "subscription { host(interval_ms: 100) { page_size } }");
  peer_.script(
      json{{kSubscribe, once_publishing(json::array({
                            {{"opcode", 2}, {"payload_hex", request_hex("r-graph", query)}},
                            {{"opcode", 2}, {"payload_hex", request_hex("r-bad", bad)}},
                            {{"opcode", 2}, {"payload_hex", request_hex("r-sub", sub)}},
                        }))}});
  start(peer_.ws_url(""));

  ASSERT_TRUE(eventually([&] { return reply_to("r-sub").has_value(); }, kPatience))
      << daemon_.log();
  ASSERT_TRUE(eventually([&] { return reply_to("r-bad").has_value(); }, kPatience))
      << daemon_.log();
  const auto answered = reply_to("r-graph");
  ASSERT_TRUE(answered) << daemon_.log();
  ASSERT_TRUE(answered->has_sys_graph_exec_response());
  std::string result_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(
                  answered->sys_graph_exec_response().result(), &result_json)
                  .ok());
  const auto result = json::parse(result_json);
  ASSERT_EQ(result.size(), 1u) << result;
  ASSERT_TRUE(result["data"]["load_average"]["one"].is_number()) << result;
  EXPECT_GE(result["data"]["load_average"]["one"].get<double>(), 0.0);

  const auto refused = reply_to("r-bad");
  ASSERT_TRUE(refused->has_sys_graph_exec_response());
  const auto& fields = refused->sys_graph_exec_response().result().fields();
  EXPECT_EQ(fields.size(), 1u);
  EXPECT_TRUE(fields.contains("error"));

  const auto subscribed = reply_to("r-sub");
  ASSERT_TRUE(subscribed->has_sys_graph_subscribe_response());
  const std::string ticket = subscribed->sys_graph_subscribe_response().ticket();
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(subscribed->sys_graph_subscribe_response().lifetime_ms(), 60000u);
  // The worker's events reach the gateway under the ticket, one per tick.
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t events = 0;
        for (const auto& e : published()) {
          events += e.has_sys_graph_subscription_event() &&
                    e.sys_graph_subscription_event().ticket() == ticket;
        }
        return events >= 2;
      },
      kPatience))
      << daemon_.log();
  for (const auto& e : published()) {
    if (!e.has_sys_graph_subscription_event()) continue;
    EXPECT_EQ(e.header().origin(), "host-link");
    EXPECT_EQ(e.sys_graph_subscription_event().root(), "data");
  }
}

TEST_F(LinkTest, AnInstallFromTheGatewayIsAnsweredWithItsTicketAndReportsEachState) {
  namespace registry = zelk::test::registry;
  const std::string archive = zelk::test::zstd_compress(
      zelk::test::TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
          .file("probe/prog.o", "o")
          .finish());
  zelk::test::HttpsPeer api;
  const std::string url = api.http_url("/a/probe.tar.zst");
  api.script({{"POST /zelks/download",
               registry::created(registry::info("probe", "acme", "1.2.0",
                                                registry::Value::array({registry::artifact(
                                                    "v0", url, registry::blake3_hex(archive))})))},
              {"GET /a/probe.tar.zst", registry::artifact_answer(archive)},
              {"PUT /hosts", {{"status", 200}, {"body", "{}"}}}});

  v1::MessageEnvelope install;
  install.mutable_install_zelk_request()->set_query("@acme/probe");
  install.mutable_install_zelk_request()->set_ticket("link-1");
  v1::MessageEnvelope bad_ticket;
  bad_ticket.mutable_install_zelk_request()->set_query("@acme/probe");
  bad_ticket.mutable_install_zelk_request()->set_ticket("../escape");
  peer_.script(json{
      {kSubscribe, once_publishing(json::array(
                       {{{"opcode", 2}, {"payload_hex", request_hex("r-install", install)}},
                        {{"opcode", 2}, {"payload_hex", request_hex("r-bad", bad_ticket)}}}))}});
  start(peer_.ws_url(""), api.http_url("/"));

  ASSERT_TRUE(eventually([&] { return reply_to("r-install") && reply_to("r-bad"); }, kPatience))
      << daemon_.log();
  const auto answered = reply_to("r-install");
  ASSERT_TRUE(answered->has_install_zelk_response()) << answered->DebugString();
  EXPECT_EQ(answered->install_zelk_response().ticket(), "link-1");
  const auto refused = reply_to("r-bad");
  ASSERT_TRUE(refused->has_zelk_error_response()) << refused->DebugString();
  EXPECT_EQ(refused->zelk_error_response().code(), "SPAWN_INSTALLER");

  // The status events of the install, in order, ending with its success.
  std::vector<int> states;
  ASSERT_TRUE(eventually(
      [&] {
        states.clear();
        for (const auto& e : published()) {
          if (!e.has_install_zelk_status_event()) continue;
          EXPECT_EQ(e.install_zelk_status_event().ticket(), "link-1");
          states.push_back(e.install_zelk_status_event().status().state_case());
        }
        return !states.empty() && states.back() == ::types::v1::InstallZelkStatus::kFinishedState;
      },
      kPatience))
      << daemon_.log();
  EXPECT_EQ(states.front(), ::types::v1::InstallZelkStatus::kSpawnedState);
  for (const auto& e : published()) {
    if (e.has_install_zelk_status_event() &&
        e.install_zelk_status_event().status().has_finished_state()) {
      EXPECT_TRUE(e.install_zelk_status_event().status().finished_state().success())
          << e.DebugString() << daemon_.log();
    }
  }
  EXPECT_TRUE(fs::exists(daemon_.package_index() / "v0/@acme/probe/1.2.0/ZELK"));
}

}  // namespace

// A stop under many large subscriptions: the gateway subscribes 19 times to a thousand streams
// each (19,000 streams at a short interval, their documents read on the blocking pool, their events
// large), and the daemon is stopped, either while the documents are still being read or once
// every subscription is answered and their events flow. It ends with exit 0 either way: whatever
// documents, answers and events are then on the blocking pool, in the tick batch or on their way
// to the link are let go before the threads that hold them and the runtime end, never after.
class LinkStopTest : public LinkTest, public testing::WithParamInterface<bool> {};

TEST_P(LinkStopTest, AStopUnderManyLargeSubscriptionsExitsCleanly) {
  const bool flowing = GetParam();
  constexpr int kSubscriptions = 19;
  constexpr int kAliases = 1'000;
  std::string fields;
  for (int i = 0; i < kAliases; ++i) {
    fields +=
        "a" + std::to_string(i) +
        ": kernel_stats(interval_ms: 100) { ctxt btime processes procs_running "
        "total { user_ms system_ms idle_ms iowait_ms } cpu_time { user_ms system_ms idle_ms } "
        "} ";
  }
  json frames = json::array();
  for (int s = 0; s < kSubscriptions; ++s) {
    v1::MessageEnvelope sub;
    sub.mutable_sys_graph_subscribe_request()->set_query("subscription { " + fields + "}");
    frames.push_back(
        {{"opcode", 2}, {"payload_hex", request_hex("r-sub-" + std::to_string(s), sub)}});
  }
  peer_.script(json{{kSubscribe, once_publishing(std::move(frames))}});
  start(peer_.ws_url(""));
  std::size_t answered = 0;
  std::size_t events = 0;
  ASSERT_TRUE(eventually(
      [&] {
        answered = events = 0;
        for (const auto& e : published()) {
          answered += e.has_sys_graph_subscribe_response();
          events += e.has_sys_graph_subscription_event();
        }
        // Events flowing: the 19,000 streams tick faster than the daemon builds their events, so
        // its pipeline is full by then, whatever the machine's load.
        return flowing ? answered == kSubscriptions && events >= kAliases : answered >= 1;
      },
      kPatience, flowing ? 500ms : 20ms))
      << answered << " subscriptions answered, " << events << " events\n"
      << daemon_.log().substr(0, 20000);
  daemon_.signal(SIGTERM);
  const auto log = [&] {
    const std::string text = daemon_.log();
    return text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
  };
  EXPECT_EQ(daemon_.wait_exit(kPatience), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(WhileReadOrFlowing, LinkStopTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnceEventsFlow" : "WhileDocumentsAreRead";
                         });
