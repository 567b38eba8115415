// zelkd under every line of the example service unit that a process can apply without systemd as
// PID 1: the capability sets and no new privileges (setpriv), and what zelk_unit_sandbox sets up
// for the Protect*, Restrict*, Limit* and system-call lines (namespaces, inaccessible paths,
// system call filters, a closed device list). Every [Service] line of the unit is in the table
// below, applied or named as one only systemd runs; a line outside it has no known effect here and
// fails the test. Under them the daemon tells a waiting manager it is ready, reports the host name
// as it is now (not as it was at start), reaches the GPU library's device, adds, starts and removes
// a package, and installs one from the gateway. The lines left out of the unit are run too, each
// on its own, to show what they would break.
//
// The test process works in private mount and UTS namespaces (its host-name changes never reach
// the machine), with its own bpffs (and tracefs when the machine has none).
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/service_unit.hpp"
#include "tests/peers/gateway_messages.hpp"
#include "tests/peers/gateway_peer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
namespace v1 = ::messages::v1;
using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::eventually;
using zelk::test::request_hex;
using zelk::test::ServiceUnit;

const zelk::test::TempDir scratch("zelk-unit-isolation-it");
const fs::path kIndex = scratch / "pkgs";
const fs::path kBpffs = scratch / "bpffs";
const fs::path kGpuDevice = scratch / "nvidiactl";
const fs::path kGpuScenario = scratch / "gpus";
const fs::path kPackage = scratch / "exec_events";
const fs::path kInstalled = kIndex / "v0/@acme/probe/1.0.0";

constexpr const char* kSubscribe = "/messages/hosts/subscribe";
constexpr const char* kHostAtStart = "zelk-unit-at-start";
constexpr const char* kHostRenamed = "zelk-unit-renamed";
constexpr const char* kGpuQuery = "{ nvidia { count devices { name } } }";
constexpr const char* kCreated =
    R"({"owner_id":"owner-it","host_id":"host-it",)"
    R"("access_token":"at-1","refresh_token":"rt-1","expires_in":3600})";

// Stands for the cgroup directory the test makes for a run's device list.
constexpr const char* kCgroupMark = "@CGROUP@";

// The devices a closed device list lets through besides those a unit names: the standard pseudo
// devices and the terminal ones.
const std::vector<std::string> kClosedDevices = {
    "/dev/null rwm",    "/dev/zero rwm", "/dev/full rwm", "/dev/random rwm",
    "/dev/urandom rwm", "/dev/tty rwm",  "/dev/ptmx rwm", "char-pts rw",
};

// What a [Service] line of the unit does here: zelk_unit_sandbox's options that apply it (none for
// a line the test applies itself, or one only systemd runs), and, when set, why this machine cannot
// apply it.
struct LineEffect {
  const char* key;
  const char* value;  // nullptr: any value
  std::vector<std::string> sandbox;
  std::string (*unavailable)() = nullptr;
};

// systemd raises the limit as PID 1; a test process can raise it past its hard limit only with
// CAP_SYS_RESOURCE, which a container may keep from it.
std::string memlock_unraisable() {
  rlimit now{};
  if (::getrlimit(RLIMIT_MEMLOCK, &now) == 0 && now.rlim_max == RLIM_INFINITY) return {};
  if ((zelk::test::effective_capabilities(::getpid()) & (std::uint64_t{1} << CAP_SYS_RESOURCE)) !=
      0)
    return {};
  return "the test lacks CAP_SYS_RESOURCE and its hard locked-memory limit is " +
         std::to_string(now.rlim_max) + " bytes";
}

std::vector<std::string> closed_devices_and(const std::string& extra) {
  std::vector<std::string> options = {"--device-cgroup", kCgroupMark};
  for (const auto& device : kClosedDevices) {
    options.emplace_back("--allow-device");
    options.push_back(device);
  }
  options.emplace_back("--allow-device");
  options.push_back(extra);
  return options;
}

const std::vector<LineEffect>& line_effects() {
  static const std::vector<LineEffect> effects = {
      // The test waits for READY=1 on NOTIFY_SOCKET, as systemd does.
      {"Type", "notify", {}},
      // The daemon runs with --no-splash (and the test's private paths).
      {"ExecStart", "@ZELKD_PATH@ --no-splash", {}},
      // systemd's own: its kill after a stop that lasts, and its restarts.
      {"TimeoutStopSec", nullptr, {}},
      {"Restart", "on-failure", {}},
      {"RestartSec", nullptr, {}},
      // setpriv: the bounding, inheritable and ambient sets, and no_new_privs.
      {"CapabilityBoundingSet", nullptr, {}},
      {"AmbientCapabilities", nullptr, {}},
      {"NoNewPrivileges", "yes", {}},
      {"LimitMEMLOCK", "infinity", {"--memlock", "infinity"}, memlock_unraisable},
      {"ProtectKernelModules",
       "yes",
       {"--hide", "/lib/modules", "--hide", "/usr/lib/modules", "--deny", "modules"}},
      {"ProtectKernelLogs",
       "yes",
       {"--hide", "/proc/kmsg", "--hide", "/dev/kmsg", "--deny", "kernel-log"}},
      {"RestrictRealtime", "yes", {"--deny", "realtime"}},
      {"RestrictSUIDSGID", "yes", {"--deny", "suid-sgid"}},
      {"RestrictNamespaces", "yes", {"--deny", "namespaces"}},
      {"LockPersonality", "yes", {"--deny", "personality"}},
      {"SystemCallArchitectures", "native", {"--deny", "native"}},
      // Left out of the unit (LinesLeftOutOfTheUnitBreakWhatTheUnitSays runs them).
      {"ProtectClock", "yes",
       [] {
         auto options = closed_devices_and("char-rtc r");
         options.insert(options.begin(), {"--deny", "clock"});
         return options;
       }()},
      {"ProtectHostname", "yes", {"--uts", "--deny", "hostname"}},
  };
  return effects;
}

const LineEffect* effect_of(const std::string& key, const std::string& value) {
  for (const auto& e : line_effects())
    if (key == e.key && (e.value == nullptr || value == e.value)) return &e;
  return nullptr;
}

// The cgroup v2 hierarchy, where a device program attaches: the unified mount of a hybrid layout,
// or /sys/fs/cgroup itself; empty when the machine has none.
fs::path cgroup2_root() {
  for (const char* dir : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs st{};
    if (::statfs(dir, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC) return dir;
  }
  return {};
}

// What the daemon did and showed during one run.
struct Seen {
  std::string reported_host;  // the host name of its first PUT /hosts
  json gpus;                  // the answer to kGpuQuery
  bool installed = false;     // the install from the gateway ended in success
  bool added = false;         // `zelk add` of a package directory succeeded
};

// A package installed from the gateway whose archive holds a set-user-ID program: the daemon
// installs it without the bit.
std::string probe_archive() {
  return zelk::test::zstd_compress(
      zelk::test::TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
          .file("probe/prog.o", "o")
          .file("probe/helper", "#!/bin/sh\n", 04755)
          .finish());
}

class UnitIsolationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process, before anything could start a thread; the daemon and client inherit it.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    if (namespace_error_.empty() && ::unshare(CLONE_NEWUTS) != 0)
      namespace_error_ = std::string("unshare(CLONE_NEWUTS): ") + std::strerror(errno);
    if (namespace_error_.empty()) namespace_error_ = zelk::test::mount_tracefs();
    if (namespace_error_.empty()) {
      fs::create_directories(kBpffs);
      namespace_error_ = zelk::test::mount_bpffs(kBpffs);
    }
    api_ = std::make_unique<zelk::test::HttpsPeer>();
    gateway_ = std::make_unique<zelk::test::GatewayPeer>();
  }
  static void TearDownTestSuite() {
    api_.reset();
    gateway_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    ASSERT_EQ(namespace_error_, "");
    ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "setpriv (util-linux) is needed";
    setenv("SSL_CERT_FILE", api_->ca_file().c_str(), 1);
    // The GPU library's control device, with the major of the real one: no driver serves it here,
    // but an open that a device list refuses fails before the driver is looked for.
    fs::remove(kGpuDevice);
    ASSERT_EQ(::mknod(kGpuDevice.c_str(), S_IFCHR | 0666, ::makedev(195, 255)), 0)
        << std::strerror(errno);
    scratch.write(kGpuScenario.filename(), "device " + kGpuDevice.string() +
                                               "\ncount 1\ngpu0.uuid GPU-unit\n"
                                               "gpu0.name Stand-in GPU\n");
  }

  void TearDown() override {
    stop();
    fs::remove_all(kIndex);
    fs::remove_all(kPackage);
  }

  // Starts the daemon under the unit's `lines` and waits for its READY=1. A line outside the table
  // fails the test.
  void start(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::vector<std::string> sandbox;
    for (const auto& [key, value] : lines) {
      const LineEffect* effect = effect_of(key, value);
      ASSERT_NE(effect, nullptr) << key << "=" << value
                                 << " has no known effect: apply it in this test (and in "
                                    "zelk_unit_sandbox), or leave it out of the unit";
      if (const auto why = effect->unavailable ? effect->unavailable() : ""; !why.empty()) {
        std::cout << key << "=" << value << " is not applied here: " << why << "\n";
        continue;
      }
      const auto options = with_cgroup(effect->sandbox);
      sandbox.insert(sandbox.end(), options.begin(), options.end());
    }
    filtered_ = std::ranges::find(sandbox, "--deny") != sandbox.end();
    std::vector<std::string> launcher = {ZELK_UNIT_SANDBOX};
    launcher.insert(launcher.end(), sandbox.begin(), sandbox.end());
    launcher.emplace_back("--");
    const auto capabilities = unit_.capability_launcher();
    launcher.insert(launcher.end(), capabilities.begin(), capabilities.end());

    daemon_ = std::make_unique<zelk::test::DaemonProcess>(ZELKD_BINARY);
    const std::string notify = (daemon_->dir() / "notify").string();
    manager_ = notification_socket(notify);
    ASSERT_GE(manager_, 0) << std::strerror(errno);
    daemon_->set_env("NOTIFY_SOCKET", notify);
    daemon_->set_env("LD_LIBRARY_PATH", ZELK_FAKE_NVML_DIR);
    daemon_->set_env("ZELK_FAKE_NVML", kGpuScenario.string());
    daemon_->launch_through(launcher);
    ASSERT_EQ(::sethostname(kHostAtStart, std::strlen(kHostAtStart)), 0);
    daemon_->start({"--api-base-url", api_->https_url("/"), "--ws-base-url", gateway_->ws_url(""),
                    "--package-index", kIndex.string(), "--bpf-fs", kBpffs.string()});
    pollfd ready{.fd = manager_, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << daemon_->log();
    char buffer[64];
    const ssize_t n = ::recv(manager_, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "READY=1");
  }

  void stop() {
    if (daemon_ && daemon_->running()) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
    }
    daemon_.reset();
    if (manager_ >= 0) ::close(manager_);
    manager_ = -1;
    drop_cgroup();
  }

  // `options` with kCgroupMark in the place of a cgroup of the test's own, made on first use.
  std::vector<std::string> with_cgroup(std::vector<std::string> options) {
    for (auto& option : options) {
      if (option != kCgroupMark) continue;
      if (cgroup_.empty()) {
        const fs::path root = cgroup2_root();
        EXPECT_FALSE(root.empty()) << "no cgroup v2 hierarchy to hold a device list";
        cgroup_ = root / ("zelk-unit-isolation-" + std::to_string(::getpid()));
        EXPECT_TRUE(fs::create_directory(cgroup_)) << cgroup_;
      }
      option = cgroup_.string();
    }
    return options;
  }
  // Removes that cgroup, once what ran in it has been reaped (and so left it).
  void drop_cgroup() {
    if (!cgroup_.empty()) {
      EXPECT_TRUE(eventually([&] { return ::rmdir(cgroup_.c_str()) == 0 || errno == ENOENT; }))
          << cgroup_ << ": " << std::strerror(errno);
    }
    cgroup_.clear();
  }

  static int notification_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, path.data(), std::min(path.size(), sizeof at.sun_path - 1));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
    return fd;
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"--api-url", api_->https_url("/"), "--package-index", kIndex.string()});
    return daemon_->client(ZELK_BINARY, std::move(args));
  }

  // The API server and the gateway, as a host that logs in meets them: the gateway asks for the
  // GPUs once the link is up, and installs a package from the registry.
  void serve() const {
    const std::string archive = probe_archive();
    const std::string url = api_->http_url("/a/probe.tar.zst");
    api_->script({{"POST /hosts", {{"status", 201}, {"body", kCreated}}},
                  {"PUT /hosts", {{"status", 200}, {"body", "{}"}}},
                  {"POST /zelks/download", registry::created(registry::info(
                                               "probe", "acme", "1.0.0",
                                               registry::Value::array({registry::artifact(
                                                   "v0", url, registry::blake3_hex(archive))})))},
                  {"GET /a/probe.tar.zst", registry::artifact_answer(archive)}});
    api_->clear_requests();
    gateway_->clear();
    v1::MessageEnvelope gpus;
    gpus.mutable_sys_graph_exec_request()->set_query(kGpuQuery);
    v1::MessageEnvelope install;
    install.mutable_install_zelk_request()->set_query("@acme/probe");
    install.mutable_install_zelk_request()->set_ticket("unit-1");
    gateway_->script(json{
        {kSubscribe,
         // Once the publish connection is open: the daemon drops answers it cannot send at once.
         {{"after_token_on", std::string(zelk::test::kGatewayPublish)},
          {"send",
           json::array({{{"opcode", 2}, {"payload_hex", request_hex("r-gpus", gpus)}},
                        {{"opcode", 2}, {"payload_hex", request_hex("r-install", install)}}})}}}});
  }

  // Logs in (the host name changed since the start), which starts the link; then waits for the
  // daemon's description of its host, its answer about the GPUs and the end of the install, and
  // adds a package from a directory.
  Seen exercise() {
    Seen seen;
    EXPECT_EQ(::sethostname(kHostRenamed, std::strlen(kHostRenamed)), 0);
    const auto login = zelk({"login", "--key", "key-it"});
    EXPECT_EQ(login.status, 0) << login.out << login.err << daemon_->log();
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& r : api_->requests()) {
            if (r.method != "PUT" || r.path != "/hosts") continue;
            seen.reported_host = json::parse(r.body).value("hostname", "");
            return true;
          }
          return false;
        },
        60s))
        << daemon_->log();
    const auto gpus = reply_to("r-gpus", 60s);
    EXPECT_TRUE(gpus && gpus->has_sys_graph_exec_response()) << daemon_->log();
    if (gpus && gpus->has_sys_graph_exec_response()) {
      std::string text;
      EXPECT_TRUE(google::protobuf::util::MessageToJsonString(
                      gpus->sys_graph_exec_response().result(), &text)
                      .ok());
      seen.gpus = json::parse(text, nullptr, false);
    }
    std::optional<bool> finished;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& e : published())
            if (e.has_install_zelk_status_event() &&
                e.install_zelk_status_event().status().has_finished_state())
              finished = e.install_zelk_status_event().status().finished_state().success();
          return finished.has_value();
        },
        60s))
        << daemon_->log();
    seen.installed = finished.value_or(false);
    fs::create_directories(kPackage);
    for (const char* file : {"ZELK", "exec_events.bpf.o"})
      fs::copy_file(fs::path(ZELK_EXAMPLE_PACKAGE) / file, kPackage / file,
                    fs::copy_options::overwrite_existing);
    const auto added = zelk({"add", kPackage.string()});
    seen.added = added.status == 0;
    if (!seen.added) std::cout << "zelk add: " << added.out << added.err << "\n";
    return seen;
  }

  std::vector<v1::MessageEnvelope> published() const {
    std::size_t undecodable = 0;
    auto out = zelk::test::published(*gateway_, undecodable);
    EXPECT_EQ(undecodable, 0u);
    return out;
  }

  std::optional<v1::MessageEnvelope> reply_to(const std::string& id,
                                              std::chrono::milliseconds limit) const {
    std::optional<v1::MessageEnvelope> found;
    eventually(
        [&] {
          for (auto& e : published())
            if (e.header().message_id() == id) found = std::move(e);
          return found.has_value();
        },
        limit);
    return found;
  }

  static inline std::string namespace_error_;
  static inline std::unique_ptr<zelk::test::HttpsPeer> api_;
  static inline std::unique_ptr<zelk::test::GatewayPeer> gateway_;
  const ServiceUnit unit_ = ServiceUnit::read(ZELK_SERVICE_UNIT);
  std::unique_ptr<zelk::test::DaemonProcess> daemon_;
  int manager_ = -1;
  bool filtered_ = false;  // the last start's lines asked for a system call filter
  fs::path cgroup_;
};

// The answers to kGpuQuery: the stand-in's one GPU, or none when its library cannot start.
const json kGpusReached =
    json::parse(R"({"data": {"nvidia": {"count": 1, "devices": [{"name": "Stand-in GPU"}]}}})");
const json kGpusRefused = json::parse(R"({"data": {"nvidia": null}})");

// The sandbox refuses what each of its options names and lets the rest through: each call is made
// by zelk_unit_probe under the option and under `baseline` alone, where it must get another
// answer than the refusal (so what refuses it is the option). The option a unit line maps to in
// the table above is thereby what the daemon runs under in the tests below.
TEST_F(UnitIsolationTest, TheSandboxRefusesWhatEachOptionNames) {
  constexpr int kKilled = -1;  // the probe is killed (a foreign system call)
  const fs::path file = scratch / "probe-file";
  const fs::path made = scratch / "probe-made";
  struct Case {
    std::vector<std::string> options;
    const char* call;
    std::string path;
    int answer;  // the error number under the options (0: let through), or kKilled
    std::vector<std::string> baseline = {};
  };
  const std::vector<std::string> closed = {"--device-cgroup", kCgroupMark, "--allow-device",
                                           "/dev/null rwm"};
  const std::vector<Case> cases = {
      {{"--deny", "namespaces"}, "unshare-net", "", EPERM},
      {{"--deny", "namespaces"}, "setns", "", EPERM},
      {{"--deny", "namespaces"}, "clone3", "", ENOSYS},
      {{"--deny", "namespaces"}, "unshare-files", "", 0},
      {{"--deny", "personality"}, "personality-linux32", "", EPERM},
      {{"--deny", "personality"}, "personality-linux", "", 0},
      {{"--deny", "realtime"}, "sched-fifo", "", EPERM},
      {{"--deny", "realtime"}, "sched-7", "", EPERM},
      {{"--deny", "realtime"}, "sched-batch", "", 0},
      {{"--deny", "suid-sgid"}, "chmod-setuid", file, EPERM},
      {{"--deny", "suid-sgid"}, "fchmodat-setgid", file, EPERM},
      {{"--deny", "suid-sgid"}, "mkdir-setgid", made, EPERM},
      {{"--deny", "suid-sgid"}, "create-setuid", made, EPERM},
      {{"--deny", "suid-sgid"}, "openat2", file, ENOSYS},
      {{"--deny", "suid-sgid"}, "chmod-plain", file, 0},
      {{"--deny", "suid-sgid"}, "create-plain", made, 0},
      {{"--deny", "modules"}, "delete-module", "zelk_no_such_module", EPERM},
      {{"--deny", "kernel-log"}, "syslog", "", EPERM},
      {{"--deny", "clock"}, "settimeofday", "", EPERM},
      {{"--uts", "--deny", "hostname"}, "sethostname", "zelk-probe", EPERM, {"--uts"}},
      {{"--deny", "native"}, "x32-getpid", "", kKilled},
      {{"--hide", "/dev/kmsg"}, "open", "/dev/kmsg", EACCES},  // a device on a nodev mount
      {closed, "open", kGpuDevice, EPERM},
      {closed, "open", "/dev/null", 0},
  };
  auto probe = [&](const Case& c, const std::vector<std::string>& sandbox) {
    std::error_code ec;
    fs::remove(made, ec);
    scratch.write(file.filename(), "");
    auto options = with_cgroup(sandbox);
    options.emplace_back("--");
    options.emplace_back(ZELK_UNIT_PROBE);
    options.emplace_back(c.call);
    if (!c.path.empty()) options.push_back(c.path);
    const auto run = zelk::test::run_program(ZELK_UNIT_SANDBOX, options);
    drop_cgroup();
    if (run.status == 128 + SIGSYS) return kKilled;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return std::atoi(run.out.c_str());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options.front() << " " << c.options.back() << ": "
                                    << c.call << " " << c.path);
    EXPECT_EQ(probe(c, c.options), c.answer);
    const int without = probe(c, c.baseline);
    if (c.answer == 0)
      EXPECT_EQ(without, 0);
    else
      EXPECT_NE(without, c.answer);
  }
}

// Every line of the unit, applied as systemd would, or named as systemd's alone; under them the
// daemon is ready when it says so, runs with exactly the unit's capabilities, reports the host's
// name as it is now, reaches the GPU's device, installs a package from the gateway (without its
// set-user-ID bit), and adds, starts, stops and removes one.
TEST_F(UnitIsolationTest, TheDaemonWorksUnderEveryLineOfTheUnit) {
  ASSERT_FALSE(unit_.lines().empty()) << ZELK_SERVICE_UNIT;
  ASSERT_EQ(unit_.value("AmbientCapabilities"), unit_.value("CapabilityBoundingSet"));
  const auto mask = unit_.bounding_mask();
  ASSERT_TRUE(mask.has_value()) << "unknown capability " << mask.error();
  serve();
  ASSERT_NO_FATAL_FAILURE(start(unit_.lines()));
  EXPECT_EQ(zelk::test::effective_capabilities(daemon_->pid()), *mask);
  EXPECT_EQ(zelk::test::status_field(daemon_->pid(), "NoNewPrivs"), "1");
  // Filter mode when a line asks for a system call filter, none otherwise.
  EXPECT_EQ(zelk::test::status_field(daemon_->pid(), "Seccomp"), filtered_ ? "2" : "0");

  const Seen seen = exercise();
  EXPECT_EQ(seen.reported_host, kHostRenamed);
  EXPECT_EQ(seen.gpus, kGpusReached) << daemon_->log();
  EXPECT_TRUE(seen.installed) << daemon_->log();
  struct stat helper{};
  if (::stat((kInstalled / "helper").c_str(), &helper) == 0)
    EXPECT_EQ(helper.st_mode & 07777, 0755u);
  else
    ADD_FAILURE() << "not installed: " << (kInstalled / "helper");
  ASSERT_TRUE(seen.added) << daemon_->log();

  // The added package starts (its program loads and attaches), stops and goes; the installed one
  // goes with its files.
  const auto started = zelk({"start", "exec_events"});
  ASSERT_EQ(started.status, 0) << started.out << started.err << daemon_->log();
  EXPECT_TRUE(eventually([&] {
    return zelk({"get", "exec_events"}).out.find("\"status\": \"STARTED\"") != std::string::npos;
  })) << zelk({"get", "exec_events"}).out
      << daemon_->log();
  for (const auto& [step, name] :
       {std::pair{"stop", "exec_events"}, {"remove", "exec_events"}, {"remove", "probe"}}) {
    const auto done = zelk({step, name});
    EXPECT_EQ(done.status, 0) << step << " " << name << ": " << done.out << done.err
                              << daemon_->log();
  }
  EXPECT_FALSE(fs::exists(kInstalled));
  const auto list = zelk({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("exec_events"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("probe"), std::string::npos) << list.out;
}

// The lines the unit leaves out, each added to it alone, break what its comment says:
// ProtectClock= implies a closed device list that keeps the GPU library from its device;
// ProtectHostname= keeps the name the host had when the daemon started, which the daemon then
// reports after a rename; RestrictSUIDSGID= refuses every openat2 call, with which the daemon reads
// a package's ZELK file, so no package is added or installed.
TEST_F(UnitIsolationTest, LinesLeftOutOfTheUnitBreakWhatTheUnitSays) {
  struct Case {
    const char* key;
    bool host_name_live;
    bool gpus_reached;
    bool packages_read;
  };
  for (const auto& c :
       {Case{"ProtectClock", true, false, true}, Case{"ProtectHostname", false, true, true},
        Case{"RestrictSUIDSGID", true, true, false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(unit_.value(c.key), "") << "the unit holds it";
    auto lines = unit_.lines();
    lines.emplace_back(c.key, "yes");
    serve();
    ASSERT_NO_FATAL_FAILURE(start(lines));
    const Seen seen = exercise();
    EXPECT_EQ(seen.reported_host, c.host_name_live ? kHostRenamed : kHostAtStart);
    EXPECT_EQ(seen.gpus, c.gpus_reached ? kGpusReached : kGpusRefused) << daemon_->log();
    EXPECT_EQ(seen.installed, c.packages_read) << daemon_->log();
    EXPECT_EQ(seen.added, c.packages_read) << daemon_->log();
    stop();
    fs::remove_all(kIndex);
  }
}

}  // namespace
