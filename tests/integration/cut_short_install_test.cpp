// An install or a removal cut short after each of its steps that change the file system: a
// reinstall by the daemon (at the gateway's request) and by the client (`zelk install`, the daemon
// registering), the daemon cut (SIGKILL, and SIGTERM as a service stop does) while it registers the
// client's reinstall, a first install by the daemon, the daemon's own start-up repair of what such
// a cut left, and a removal (`zelk remove`). A BPF program counts the process's completed system
// calls that change files and signals it on the way out of the n-th. The daemon then starts again
// on the same home and index, and the package is checked: its version directory holds one whole
// version, exactly one BLOB record names that directory (by its identity too), with the registry's
// id, and is the only record directory there is, and the daemon lists it once; nothing an install
// keeps beside its target is left. A removal ends either not begun or done: no record, no BLOB, and
// the version directory gone when it took its package. The test process works in a private mount
// namespace with a tmpfs on a directory of its own, which holds the package index (given to the
// daemon and the client) and, as TMPDIR, the daemons' homes and sockets and the stand-ins' files.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/envelope.hpp"
#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/package_identity.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"
#include "tests/peers/gateway_messages.hpp"
#include "tests/peers/gateway_peer.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
namespace v1 = ::messages::v1;
using json = nlohmann::json;
using registry::Value;
using namespace std::chrono_literals;

// Made under TMPDIR when the process starts; the suite mounts its tmpfs there.
zelk::test::PrivateTmpfs scratch("zelk-cut-short");
const fs::path kIndex = scratch / "pkgs";
const fs::path kTarget = kIndex / "v0/@acme/probe/1.2.0";
// The id the registry stand-in gives the package.
const std::string kRegistryId = "reg-probe";
constexpr const char* kPublish = "/messages/hosts/publish";
constexpr const char* kSubscribe = "/messages/hosts/subscribe";

constexpr const char* kProbeZelk = "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";

std::string probe_archive(const std::string& marker, const std::string& zelk = kProbeZelk) {
  return zelk::test::zstd_compress(zelk::test::TarBuilder()
                                       .dir("probe")
                                       .file("probe/ZELK", zelk)
                                       .file("probe/prog.o", marker)
                                       .finish());
}

// The files of the package a removal is cut in: enough of them, in a directory of their own too,
// that a removal of the package can be cut while part of it is gone.
const std::vector<std::string> kTreeFiles = {"ZELK",   "prog.o", "data/a", "data/b",   "data/c",
                                             "data/d", "notes",  "more/e", "more/f/g", "more/f/h"};

std::string tree_archive() {
  zelk::test::TarBuilder tar;
  tar.dir("probe").dir("probe/data").dir("probe/more").dir("probe/more/f");
  for (const auto& name : kTreeFiles)
    tar.file("probe/" + name, name == "ZELK" ? std::string(kProbeZelk) : "part " + name);
  return zelk::test::zstd_compress(tar.finish());
}

// The BPF program that kills a process at its n-th step, loaded and attached.
class StepKiller {
 public:
  struct State {
    std::uint32_t target_tgid = 0;
    std::uint32_t signal = 0;
    std::uint64_t kill_at = 0;
    std::uint64_t steps = 0;
    std::uint32_t by_parent = 0;
    std::uint32_t pad = 0;
  };

  std::string load() {
    object_ = bpf_object__open_file(ZELK_KILL_AT_STEP_BPF_OBJECT, nullptr);
    if (object_ == nullptr) return "cannot open the BPF object";
    if (const int err = bpf_object__load(object_); err != 0)
      return std::string("cannot load the BPF object: ") + std::strerror(-err);
    link_ = bpf_program__attach(bpf_object__find_program_by_name(object_, "on_sys_exit"));
    if (link_ == nullptr) return "cannot attach the BPF program";
    return {};
  }
  ~StepKiller() {
    if (link_ != nullptr) bpf_link__destroy(link_);
    if (object_ != nullptr) bpf_object__close(object_);
  }

  // Counts the steps of `tgid` from now on, signalling it at the `kill_at`-th (0: never).
  void arm(pid_t tgid, std::uint64_t kill_at, int signal = SIGKILL) const {
    set(State{.target_tgid = static_cast<std::uint32_t>(tgid),
              .signal = static_cast<std::uint32_t>(signal),
              .kill_at = kill_at});
  }
  // The same for every child of this process from now on: a daemon it is about to start.
  void arm_children(std::uint64_t kill_at) const {
    set(State{.target_tgid = static_cast<std::uint32_t>(::getpid()),
              .signal = SIGKILL,
              .kill_at = kill_at,
              .by_parent = 1});
  }
  void disarm() const { set(State{}); }
  std::uint64_t steps() const {
    State s;
    const std::uint32_t key = 0;
    EXPECT_EQ(bpf_map__lookup_elem(map(), &key, sizeof key, &s, sizeof s, 0), 0);
    return s.steps;
  }

 private:
  struct bpf_map* map() const { return bpf_object__find_map_by_name(object_, "state"); }
  void set(const State& s) const {
    const std::uint32_t key = 0;
    EXPECT_EQ(bpf_map__update_elem(map(), &key, sizeof key, &s, sizeof s, BPF_ANY), 0);
  }

  struct bpf_object* object_ = nullptr;
  struct bpf_link* link_ = nullptr;
};

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The kill points are dealt out over shards, which ctest runs side by side: shard k of kShards
// cuts at steps k+1, k+1+kShards, ... Each shard first counts the steps of a whole run of its
// case, a run that every shard repeats: few shards keep that repetition cheap, and three of each
// case still let ctest fill its jobs beside the rest of the suite.
constexpr std::uint64_t kShards = 3;

class CutShortInstallTest : public testing::TestWithParam<std::uint64_t> {
 protected:
  // The step after `n` that this shard cuts at (the first after the count, n = 0).
  static std::uint64_t next_step(std::uint64_t n) { return n == 0 ? GetParam() + 1 : n + kShards; }

  // Once per process (the fixture's two suites share it), before anything could start a thread.
  static void SetUpTestSuite() {
    static const std::string entered = [] {
      std::string error = zelk::test::enter_private_mount_namespace();
      if (error.empty()) error = scratch.mount();
      if (!error.empty()) return error;
      // The homes and sockets on the tmpfs too (every TempDir from here on): every install
      // flushes its file system and every record is synced, which on the machine's disk waits
      // behind whatever the rest of a parallel test run writes there. A process cut short leaves
      // the page cache as it is on any file system, so nothing the test checks depends on the disk.
      fs::create_directory(scratch / "tmp");
      setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
      return error;
    }();
    namespace_error_ = entered;
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd and zelk install run as root";
    ASSERT_EQ(namespace_error_, "");
    const std::string loaded = killer_.load();
    if (loaded.find(std::strerror(EPERM)) != std::string::npos)
      GTEST_SKIP() << "loading BPF programs is not permitted here";
    ASSERT_EQ(loaded, "");
    setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1);
    ASSERT_EQ(zelk::test::mount_bpffs(daemon_.dir() / "bpffs"), "");
  }

  void TearDown() override {
    stop_daemon();
    ::umount2((daemon_.dir() / "bpffs").c_str(), MNT_DETACH);
    fs::remove_all(kIndex);
  }

  void stop_daemon() {
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  // A fresh home (with an identity, for the link) and index, the registry serving the first
  // version's artifact, then the second's, and the daemon started.
  void start_over(bool link) { start_over(link, {first_, second_}); }
  // The same with the registry serving `archives`, one for each install.
  void start_over(bool link, const std::vector<std::string>& archives) {
    stop_daemon();
    gateway_.clear();
    fs::remove_all(kIndex);
    fs::remove_all(daemon_.home());
    for (const auto& e : fs::directory_iterator(daemon_.dir().path()))
      if (e.path().filename().string().starts_with("go-")) fs::remove(e.path());
    zelk::test::write_identity(daemon_, "cut", "at-cut");
    serve(archives);
    start_daemon(link);
  }

  // The daemon, linked to the gateway when `link`; waits until its start has ended.
  void start_daemon(bool link) {
    std::vector<std::string> args = {"--bpf-fs",        (daemon_.dir() / "bpffs").string(),
                                     "--api-base-url",  api_.http_url("/"),
                                     "--package-index", kIndex.string()};
    if (link) {
      args.insert(args.end(), {"--ws-base-url", gateway_.ws_url("")});
    } else {
      args.push_back("--disable-transponder");
    }
    starts_ += 1;
    daemon_.start(args);
    ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", starts_)) << daemon_.log();
  }
  // The same, cut short at its `n`-th step (0: counted only): whether it was; `steps` is what the
  // start counted.
  bool start_daemon_cut_at(std::uint64_t n, std::uint64_t& steps) {
    killer_.arm_children(n);
    daemon_.start({"--bpf-fs", (daemon_.dir() / "bpffs").string(), "--api-base-url",
                   api_.http_url("/"), "--package-index", kIndex.string(),
                   "--disable-transponder"});
    starts_ += 1;
    // Until it has started, or ended without starting.
    const bool started = daemon_.wait_for_log("Spawned the clock task.", starts_);
    if (!started) starts_ -= 1;  // the line counted from here on is the next start's
    if (!started && daemon_.running())
      ADD_FAILURE() << "the start took too long: " << daemon_.log();
    steps = killer_.steps();
    killer_.disarm();
    return !daemon_.running();
  }

  // The gateway sends the requests of these tickets in turn, on every connection, each once the
  // test lets it go (`let_go(ticket)`): the daemon gets each request when the test is ready for it
  // (the killer armed, the last install ended), never after a guessed pause.
  void gateway_sends(const std::vector<std::string>& tickets) const {
    json sends = json::array();
    for (const auto& ticket : tickets) {
      v1::MessageEnvelope request;
      request.mutable_install_zelk_request()->set_query("@acme/probe");
      request.mutable_install_zelk_request()->set_ticket(ticket);
      sends.push_back({{"wait_for_file", gate(ticket).string()}});
      sends.push_back(
          {{"opcode", 2}, {"payload_hex", zelk::test::request_hex("r-" + ticket, request)}});
    }
    gateway_.script(json{{kSubscribe, {{"send", std::move(sends)}}}});
  }
  fs::path gate(const std::string& ticket) const { return daemon_.dir() / ("go-" + ticket); }
  void let_go(const std::string& ticket) const { std::ofstream(gate(ticket)).flush(); }

  // The registry serves these artifacts, one for each install, in this order.
  void serve(const std::vector<std::string>& archives) const {
    const std::string url = api_.http_url("/a/probe.tar.zst");
    Value infos = Value::array();
    Value artifacts = Value::array();
    for (const auto& bytes : archives) {
      infos.push_back(registry::created(registry::info(
          "probe", "acme", "1.2.0",
          Value::array({registry::artifact("v0", url, registry::blake3_hex(bytes))}))));
      artifacts.push_back(registry::artifact_answer(bytes));
    }
    api_.script({{"POST /zelks/download", Value{{"sequence", std::move(infos)}}},
                 {"GET /a/probe.tar.zst", Value{{"sequence", std::move(artifacts)}}},
                 {"PUT /hosts", Value{{"status", 200}, {"body", "{}"}}}});
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"--api-url", api_.https_url("/"), "--package-index", kIndex.string()});
    return daemon_.client(ZELK_BINARY, std::move(args));
  }

  // The answer to GET /blobs on the daemon's user socket, as a list asks it: what the daemon lists,
  // without the start-up of a client process for every check.
  std::string listed_blobs() const {
    return zelk::test::unix_exchange(
        daemon_.user_socket(),
        "GET /blobs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }

  // Whether the install of `ticket` has ended, as the daemon told the gateway.
  bool install_ended(const std::string& ticket) const {
    for (const auto& frame : gateway_.frames(kPublish)) {
      if (frame.opcode != 2) continue;
      auto e = common::protocol::decode(frame.payload);
      if (e && e->has_install_zelk_status_event() &&
          e->install_zelk_status_event().ticket() == ticket &&
          e->install_zelk_status_event().status().has_finished_state())
        return true;
    }
    return false;
  }

  // What is wrong with the package after the daemon's start, if anything: its version directory
  // holds one whole version, exactly one complete record links there and was made for that very
  // directory, the daemon lists it once, and (with `leftovers`) no extraction, swap or aside
  // directory is left. With `may_be_gone` (a first install), nothing at all of the package is right
  // too: no version, no record and nothing left beside the target.
  std::string fault(bool leftovers = true, bool may_be_gone = false) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kTarget.parent_path(), ec))
      if (leftovers && e.path().filename().string().starts_with(".zelk-"))
        out += " left " + e.path().string();
    for (const auto& e : fs::directory_iterator(kIndex, ec))
      if (leftovers && e.path().filename().string().starts_with(".zelk-") &&
          e.path().filename() != ".zelk-locks")
        out += " left " + e.path().string();
    struct stat target{};
    const bool present = ::stat(kTarget.c_str(), &target) == 0;
    std::size_t naming = 0;
    std::size_t linking = 0;
    std::size_t records = 0;
    for (const auto& record : fs::directory_iterator(daemon_.home() / "blobs")) {
      ++records;
      std::error_code ec;
      if (fs::read_symlink(record.path() / "link", ec) != kTarget || ec) continue;
      ++linking;
      const std::string identity = zelk::test::slurp(record.path() / "package");
      if (present && fs::exists(record.path() / "cookie") &&
          !fs::exists(record.path() / "removing") &&
          identity == zelk::test::identity_text(kTarget)) {
        ++naming;
        const auto metadata =
            json::parse(zelk::test::slurp(record.path() / "metadata"), nullptr, false);
        if (!metadata.is_object() || metadata.value("registry_id", json()) != kRegistryId)
          out +=
              " registry id " + (metadata.is_object() ? metadata.value("registry_id", json()).dump()
                                                      : std::string("unreadable"));
      }
    }
    if (records != linking) out += " " + std::to_string(records) + " record directories";
    const std::string listed = listed_blobs();
    std::size_t rows = 0;
    const std::string object = (kTarget / "prog.o").string();
    for (std::size_t at = 0; (at = listed.find(object, at)) != std::string::npos; ++at) ++rows;
    if (!present) {
      if (may_be_gone && records == 0 && rows == 0) return out;
      return out + " no version at the target";
    }
    const auto files = files_below(kTarget);
    const std::string content = zelk::test::slurp(kTarget / "prog.o");
    if (files != std::vector<std::string>{"ZELK", "prog.o"} ||
        (content != "first" && content != "second"))
      out += " not one whole version";
    if (naming != 1 || linking != 1) {
      out += " " + std::to_string(naming) + " of " + std::to_string(linking) +
             " records there name the version";
    }
    if (rows != 1) out += " listed " + std::to_string(rows) + " times";
    return out;
  }

  // Starts the daemon again (stopping it first if it runs) and notes what is wrong after the cut
  // at step `n`.
  void check_after_restart(std::uint64_t n, std::vector<std::string>& faults,
                           bool may_be_gone = false) {
    stop_daemon();
    start_daemon(false);
    const std::string found = fault(true, may_be_gone);
    if (!found.empty()) faults.push_back("step " + std::to_string(n) + ":" + found);
  }

  // The daemon, cut at step `n` of an install it runs, dies by SIGKILL; then as above.
  void check_after_kill(std::uint64_t n, std::vector<std::string>& faults,
                        bool may_be_gone = false) {
    const auto status = daemon_.wait_exit(60s);
    killer_.disarm();
    ASSERT_EQ(status, std::optional<int>(128 + SIGKILL)) << daemon_.log();
    check_after_restart(n, faults, may_be_gone);
  }

  // The record directories in the daemon's store.
  std::vector<fs::path> record_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(daemon_.home() / "blobs", ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  // What is wrong after a removal of the BLOB of record `id`, linked to `package` (of kTreeFiles),
  // was cut short, if anything: it is either not begun (that record, complete and made for the
  // package, the one record in the store, the BLOB listed once, the package whole) or done (no
  // record, no BLOB, and the package gone when the removal took it, whole when it kept it).
  std::string removal_fault(const std::string& id, const fs::path& package, bool cascade) {
    struct stat st{};
    const bool present = ::stat(package.c_str(), &st) == 0;
    auto files = kTreeFiles;
    std::sort(files.begin(), files.end());
    const bool whole = present && files_below(package) == files;
    const auto records = record_dirs();
    std::size_t naming = 0;
    for (const auto& record : records) {
      std::error_code ec;
      if (record.filename() == id && fs::read_symlink(record / "link", ec) == package && !ec &&
          fs::exists(record / "cookie") && !fs::exists(record / "removing") &&
          zelk::test::slurp(record / "package") == zelk::test::identity_text(package))
        ++naming;
    }
    const std::string listed = listed_blobs();
    std::size_t rows = 0;
    const std::string object = (package / "prog.o").string();
    for (std::size_t at = 0; (at = listed.find(object, at)) != std::string::npos; ++at) ++rows;
    if (records.empty() && rows == 0) {
      if (cascade && present) return " done, but the package is still there";
      if (!cascade && !whole) return " done, but the package it kept is not whole";
      return "";
    }
    if (records.size() == 1 && naming == 1 && rows == 1 && whole) return "";
    return " " + std::to_string(records.size()) + " records, " + std::to_string(naming) +
           " of them the BLOB's own made for the package, listed " + std::to_string(rows) +
           " times" + (whole ? "" : ", the package not whole");
  }

  // Runs `zelk install @acme/probe`, killed at its `n`-th step (0: never; `steps` is what it
  // counted then); its wait status.
  int client_install_cut_at(std::uint64_t n, std::uint64_t& steps) {
    // The client waits until it is counted.
    int go[2];
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const std::vector<std::string> args = {"--socket",        daemon_.socket().string(),
                                           "--user-socket",   daemon_.user_socket().string(),
                                           "--config",        daemon_.config().string(),
                                           "--api-url",       api_.https_url("/"),
                                           "--package-index", kIndex.string(),
                                           "install",         "@acme/probe"};
    const pid_t client = ::fork();
    EXPECT_GE(client, 0);
    if (client == 0) {
      char byte = 0;
      ::close(go[1]);
      if (::read(go[0], &byte, 1) != 1) ::_exit(126);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      zelk::test::exec_program(ZELK_BINARY, args);
    }
    ::close(go[0]);
    killer_.arm(client, n);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(client, &status, 0), client);
    steps = killer_.steps();
    killer_.disarm();
    return status;
  }

  // Notes what is wrong after the cut at step `n` while the daemon that saw it still runs, once a
  // list has made it look at its BLOBs; what an install cut short left beside the target may stay
  // until the next start.
  void check_while_running(std::uint64_t n, std::vector<std::string>& faults) {
    (void)listed_blobs();
    const std::string found = fault(false);
    if (!found.empty()) faults.push_back("step " + std::to_string(n) + ", still running:" + found);
  }

  void report(std::uint64_t steps, const std::vector<std::string>& faults) {
    RecordProperty("steps", std::to_string(steps));
    RecordProperty("faults", std::to_string(faults.size()));
    EXPECT_EQ(faults, std::vector<std::string>{}) << "of " << steps << " steps";
  }

  static inline std::string namespace_error_;
  StepKiller killer_;
  zelk::test::HttpsPeer api_;
  zelk::test::GatewayPeer gateway_;
  zelk::test::DaemonProcess daemon_{ZELKD_BINARY};
  std::size_t starts_ = 0;
  const std::string first_ = probe_archive("first");
  const std::string second_ = probe_archive("second");
};

// The daemon installs the first version and, once that has ended, the second, each at the
// gateway's request; the second is cut short after its n-th step.
TEST_P(CutShortInstallTest, TheDaemonsReinstallCutShortAtAnyStepLeavesOneVersionWithItsBlob) {
  gateway_sends({"first", "second"});
  // n = 0 counts the steps of a whole reinstall.
  std::uint64_t steps = 0;
  std::vector<std::string> faults;
  for (std::uint64_t n = 0; n == 0 || n <= steps; n = next_step(n)) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    start_over(true);
    let_go("first");
    ASSERT_TRUE(zelk::test::eventually([&] { return install_ended("first"); }, 60s))
        << daemon_.log();
    killer_.arm(daemon_.pid(), n);
    let_go("second");
    if (n == 0) {
      ASSERT_TRUE(zelk::test::eventually([&] { return install_ended("second"); }, 60s))
          << daemon_.log();
      steps = killer_.steps();
      ASSERT_GT(steps, 0u);
      ASSERT_EQ(fault(), "") << daemon_.log();
      continue;
    }
    check_after_kill(n, faults);
  }
  report(steps, faults);
}

// The client installs the first version, then reinstalls and is cut short after its n-th step;
// the daemon starts again before the package is checked.
TEST_P(CutShortInstallTest, TheClientsReinstallCutShortAtAnyStepLeavesOneVersionWithItsBlob) {
  std::uint64_t steps = 0;
  std::vector<std::string> faults;
  for (std::uint64_t n = 0; n == 0 || n <= steps; n = next_step(n)) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    start_over(false);
    auto installed = zelk({"install", "@acme/probe"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::uint64_t counted = 0;
    const int status = client_install_cut_at(n, counted);
    if (n == 0) steps = counted;
    if (n == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_GT(steps, 0u);
      ASSERT_EQ(fault(), "") << daemon_.log();
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "at step " << n;
    check_while_running(n, faults);
    check_after_restart(n, faults);
  }
  report(steps, faults);
}

// The client installs the first version, then reinstalls and is cut short after one of its last
// steps (from before its evidence to its end, the swap and the registration among them); then the
// user removes the BLOB they knew, with no other use of it before, and the daemon starts again.
// The removal holds: it took the package (no record, no BLOB, nothing at or beside the target),
// or the reinstall had been registered before the cut and its BLOB, not the one removed, stays
// whole. No start brings back a version that the removal let go of.
TEST_P(CutShortInstallTest, ARemovalAfterACutReinstallHoldsAfterARestart) {
  // The steps counted back from the end of a whole reinstall that are cut.
  constexpr std::uint64_t kLastSteps = 9;
  std::uint64_t steps = 0;
  std::vector<std::string> faults;
  for (std::uint64_t n = 0; n == 0 || n <= steps;
       n = n == 0 ? steps - std::min(steps, kLastSteps) + GetParam() + 1 : n + kShards) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    start_over(false);
    auto installed = zelk({"install", "@acme/probe"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const auto known = record_dirs();
    ASSERT_EQ(known.size(), 1u);
    std::uint64_t counted = 0;
    const int status = client_install_cut_at(n, counted);
    if (n == 0) {
      steps = counted;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_GT(steps, 0u);
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "at step " << n;
    // Once the reinstall was registered, the BLOB the user knew is gone: its removal finds no such
    // BLOB. Until then it is removed.
    const bool replaced = !fs::exists(known.front());
    auto removed = zelk({"remove", known.front().filename().string()});
    EXPECT_EQ(removed.status != 0, replaced) << removed.out << removed.err;
    const auto kept = record_dirs();
    stop_daemon();
    start_daemon(false);
    std::string found;
    if (record_dirs() != kept) found += " the records changed at the start";
    found += fault(true, kept.empty());
    if (kept.empty() && fs::exists(kTarget)) found += " a version at the target";
    if (!found.empty()) faults.push_back("step " + std::to_string(n) + ":" + found);
  }
  report(steps, faults);
}

// The client installs the first version, then reinstalls while the daemon is cut at its n-th step
// of the registration: by SIGKILL at each step, and by SIGTERM (a service stop) at every third.
// The client never learns whether the registration happened; the daemon decides at its next start.
TEST_P(CutShortInstallTest,
       TheDaemonCutWhileItRegistersAClientsReinstallLeavesOneVersionWithItsBlob) {
  struct Cut {
    int signal;
    std::uint64_t every;
  };
  std::vector<std::string> faults;
  std::uint64_t steps = 0;
  for (const Cut cut : {Cut{SIGKILL, 1}, Cut{SIGTERM, 3}}) {
    // n = 0 counts the daemon's steps while it registers; this shard then cuts at the points
    // k+1, k+1+kShards, ... of those every `cut.every` apart.
    for (std::uint64_t point = 0; point == 0 || point * cut.every <= steps;
         point = point == 0 ? GetParam() + 1 : point + kShards) {
      const std::uint64_t n = point * cut.every;
      SCOPED_TRACE("signal " + std::to_string(cut.signal) + " at step " + std::to_string(n));
      start_over(false);
      auto first = zelk({"install", "@acme/probe"});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      killer_.arm(daemon_.pid(), n, cut.signal);
      auto second = zelk({"install", "@acme/probe"});
      if (n == 0) {
        steps = killer_.steps();
        killer_.disarm();
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        ASSERT_GT(steps, 0u);
        ASSERT_EQ(fault(), "") << daemon_.log();
        continue;
      }
      const auto status = daemon_.wait_exit(60s);
      killer_.disarm();
      ASSERT_TRUE(status.has_value()) << daemon_.log();
      // Told so when the daemon's answer never came: never "the installed version is kept".
      if (second.status != 0) {
        EXPECT_EQ(second.out.find("the installed version is kept"), std::string::npos)
            << second.out;
      }
      check_after_restart(n, faults);
    }
  }
  report(steps, faults);
}

// The daemon installs a package for the first time at the gateway's request and is cut short
// after its n-th step; at its next start the version is registered with the registry's id, or
// nothing is left of it.
TEST_P(CutShortInstallTest, TheDaemonsFirstInstallCutShortAtAnyStepEndsRegisteredOrGone) {
  gateway_sends({"first"});
  std::uint64_t steps = 0;
  std::vector<std::string> faults;
  for (std::uint64_t n = 0; n == 0 || n <= steps; n = next_step(n)) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    start_over(true);
    killer_.arm(daemon_.pid(), n);
    let_go("first");
    if (n == 0) {
      ASSERT_TRUE(zelk::test::eventually([&] { return install_ended("first"); }, 60s))
          << daemon_.log();
      steps = killer_.steps();
      killer_.disarm();
      ASSERT_GT(steps, 0u);
      ASSERT_EQ(fault(), "") << daemon_.log();
      continue;
    }
    // Cut before its version went into place, the install leaves nothing of the package.
    check_after_kill(n, faults, true);
  }
  report(steps, faults);
}

// A client's first install whose registration the daemon was killed in (at its first step) leaves
// the repair to the daemon's start; that start is cut short after its n-th step, and the start
// after it ends as an uncut one does: the version registered with the registry's id.
TEST_P(CutShortInstallTest, TheStartUpsRepairCutShortAtAnyStepEndsTheSameNextTime) {
  std::uint64_t steps = 0;
  std::vector<std::string> faults;
  for (std::uint64_t n = 0; n == 0 || n <= steps; n = next_step(n)) {
    SCOPED_TRACE("start cut at step " + std::to_string(n));
    start_over(false);
    killer_.arm(daemon_.pid(), 1);
    auto installed = zelk({"install", "@acme/probe"});
    ASSERT_NE(installed.status, 0) << installed.out;
    ASSERT_EQ(daemon_.wait_exit(60s), std::optional<int>(128 + SIGKILL)) << daemon_.log();
    killer_.disarm();
    ASSERT_TRUE(fs::exists(kTarget / "ZELK")) << installed.out;
    std::uint64_t counted = 0;
    const bool cut = start_daemon_cut_at(n, counted);
    if (n == 0) {
      steps = counted;
      ASSERT_FALSE(cut) << daemon_.log();
      ASSERT_GT(steps, 0u);
      ASSERT_EQ(fault(), "") << daemon_.log();
      continue;
    }
    check_after_restart(n, faults);
  }
  report(steps, faults);
}

// A removal (`zelk remove`) cut short after its n-th step, of a package installed with its BLOB
// (in the index, removed with it) and of one added without (elsewhere, kept); then the daemon
// starts again.
TEST_P(CutShortInstallTest, ARemovalCutShortAtAnyStepEndsNotBegunOrDone) {
  struct Case {
    const char* name;
    bool cascade;
  };
  const Case cases[] = {{"installed, removed with its package", true},
                        {"added, removed without its package", false}};
  const std::string tree = tree_archive();
  std::uint64_t steps_in_all = 0;
  std::vector<std::string> faults;
  for (const auto& c : cases) {
    const fs::path package = c.cascade ? kTarget : daemon_.dir() / "kept" / "probe";
    std::uint64_t steps = 0;
    for (std::uint64_t n = 0; n == 0 || n <= steps; n = next_step(n)) {
      SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(n));
      start_over(false, {tree});
      if (c.cascade) {
        auto installed = zelk({"install", "@acme/probe"});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
      } else {
        fs::remove_all(package);
        for (const auto& name : kTreeFiles) {
          fs::create_directories((package / name).parent_path());
          std::ofstream(package / name) << (name == "ZELK" ? kProbeZelk : "part " + name);
        }
        auto added = zelk({"add", package.string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
      }
      const auto records = record_dirs();
      ASSERT_EQ(records.size(), 1u);
      const std::string id = records.front().filename();
      killer_.arm(daemon_.pid(), n);
      auto removed = zelk({"remove", id});
      if (n == 0) {
        steps = killer_.steps();
        killer_.disarm();
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        ASSERT_GT(steps, 0u);
        ASSERT_TRUE(record_dirs().empty());
        ASSERT_EQ(fs::exists(package), !c.cascade);
        continue;
      }
      const auto status = daemon_.wait_exit(60s);
      killer_.disarm();
      ASSERT_EQ(status, std::optional<int>(128 + SIGKILL)) << daemon_.log();
      start_daemon(false);
      const std::string found = removal_fault(id, package, c.cascade);
      if (!found.empty())
        faults.push_back(std::string(c.name) + ", step " + std::to_string(n) + ":" + found);
    }
    steps_in_all += steps;
  }
  report(steps_in_all, faults);
}

// A reinstall whose ZELK file does not parse is refused and the old version stays with its BLOB;
// the good reinstall after it replaces that BLOB as any reinstall does, by the client and by the
// gateway alike: one BLOB for the version directory, while the daemon runs and after its restart.
TEST_F(CutShortInstallTest, AGoodReinstallAfterARefusedOneLeavesOneBlob) {
  const std::string unparsable = probe_archive("unparsable", "[info\n");
  gateway_sends({"first", "refused", "good"});
  for (const bool by_gateway : {false, true}) {
    SCOPED_TRACE(by_gateway ? "by the gateway" : "by the client");
    start_over(by_gateway, {first_, unparsable, second_});
    if (by_gateway) {
      for (const char* ticket : {"first", "refused", "good"}) {
        let_go(ticket);
        ASSERT_TRUE(zelk::test::eventually([&] { return install_ended(ticket); }, 60s))
            << ticket << daemon_.log();
      }
    } else {
      for (const bool refused : {false, true, false}) {
        auto installed = zelk({"install", "@acme/probe"});
        ASSERT_EQ(installed.status != 0, refused) << installed.out << installed.err;
      }
    }
    EXPECT_EQ(zelk::test::slurp(kTarget / "prog.o"), "second");
    EXPECT_EQ(fault(), "") << "while the daemon runs";
    stop_daemon();
    start_daemon(false);
    EXPECT_EQ(fault(), "") << "after its restart";
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CutShortInstallTest, testing::Range<std::uint64_t>(0, kShards));

}  // namespace
