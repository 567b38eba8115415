// zelkd as the example service unit starts it: under exactly the capabilities the unit gives it,
// read from the unit itself (without CAP_SYS_ADMIN), and no new privileges. A package that
// `zelk install` (run by root with every capability) installed while the daemon had every
// capability, and one installed while it runs under that set, start and are removed with their
// whole package tree after a restart under it. Package identities kept where only CAP_SYS_ADMIN
// reads them (as earlier releases kept them) make a start under that set refuse, naming
// CAP_SYS_ADMIN, until one start with every capability has kept them where they are read without;
// one that becomes unreadable while the daemon runs fails its cascade rather than end with the tree
// kept. The test process works in a private mount namespace with its own bpffs (and tracefs when
// the machine has none), which the daemon inherits.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/service_unit.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
using registry::Value;
using zelk::test::slurp;

const zelk::test::TempDir scratch("zelk-least-privilege-it");
const fs::path kIndex = scratch / "pkgs";
const fs::path kBpffs = scratch / "bpffs";
const fs::path kVersion = kIndex / "v0/@acme/exec_events/1.0.0";

const char* kCreated = R"({"owner_id":"owner-it","host_id":"host-it","access_token":"at-1",)"
                       R"("refresh_token":"rt-1","expires_in":3600})";

// The example package: its ZELK file and compiled object, in a directory of the archive.
std::string example_archive() {
  return zelk::test::zstd_compress(
      zelk::test::TarBuilder()
          .dir("exec_events")
          .file("exec_events/ZELK", slurp(fs::path(ZELK_EXAMPLE_PACKAGE) / "ZELK"))
          .file("exec_events/exec_events.bpf.o",
                slurp(fs::path(ZELK_EXAMPLE_PACKAGE) / "exec_events.bpf.o"))
          .finish());
}

std::string attribute(const fs::path& dir, const char* name) {
  char value[64] = {};
  const ssize_t n = ::getxattr(dir.c_str(), name, value, sizeof value - 1);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// The version's identity as a release before this one kept it: only where CAP_SYS_ADMIN reads it.
void keep_as_earlier_releases(const fs::path& dir) {
  std::string token = attribute(dir, "security.zelk.identity");
  if (token.empty()) token = attribute(dir, "trusted.zelk.identity");
  ASSERT_EQ(token.size(), 32u);
  ASSERT_TRUE(::removexattr(dir.c_str(), "security.zelk.identity") == 0 || errno == ENODATA);
  ASSERT_EQ(::setxattr(dir.c_str(), "trusted.zelk.identity", token.data(), token.size(), 0), 0);
}

class LeastPrivilegeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process, before anything could start a thread; the daemon and client inherit it.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    if (namespace_error_.empty()) namespace_error_ = zelk::test::mount_tracefs();
    if (namespace_error_.empty()) {
      fs::create_directories(kBpffs);
      namespace_error_ = zelk::test::mount_bpffs(kBpffs);
    }
    peer_ = std::make_unique<zelk::test::HttpsPeer>();
  }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd and zelk install run as root";
    ASSERT_EQ(namespace_error_, "");
    // The unit gives the same set to both lines, and no new privileges.
    const auto unit = zelk::test::ServiceUnit::read(ZELK_SERVICE_UNIT);
    ASSERT_FALSE(unit.value("CapabilityBoundingSet").empty());
    ASSERT_EQ(unit.value("AmbientCapabilities"), unit.value("CapabilityBoundingSet"));
    ASSERT_EQ(unit.value("NoNewPrivileges"), "yes");
    const auto mask = unit.bounding_mask();
    ASSERT_TRUE(mask.has_value()) << "unknown capability " << mask.error();
    unit_caps_ = *mask;
    ASSERT_EQ(unit_caps_ & (std::uint64_t{1} << CAP_SYS_ADMIN), 0u);
    as_the_unit_ = unit.capability_launcher();
    ASSERT_TRUE(fs::exists(as_the_unit_.front())) << "setpriv (util-linux) is needed";
    setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
    daemon_.set_env("ZELK_AUTH_KEY", "key-it");
    serve(example_archive());
  }

  void TearDown() override {
    if (daemon_.running()) {
      daemon_.signal(SIGTERM);
      EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    }
    fs::remove_all(kIndex);
  }

  std::vector<std::string> daemon_args() const {
    return {"--api-base-url",  peer_->https_url("/"), "--disable-transponder",
            "--package-index", kIndex.string(),       "--bpf-fs",
            kBpffs.string()};
  }

  // Starts the daemon (every capability, or the unit's set) and waits for the end of its start.
  void start(bool as_the_unit) {
    daemon_.launch_through(as_the_unit ? as_the_unit_ : std::vector<std::string>{});
    daemon_.start(daemon_args());
    ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
    if (as_the_unit) EXPECT_EQ(zelk::test::effective_capabilities(daemon_.pid()), unit_caps_);
  }
  void stop() {
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--socket",        daemon_.socket().string(),
                                    "--user-socket",   daemon_.user_socket().string(),
                                    "--config",        daemon_.config().string(),
                                    "--api-url",       peer_->https_url("/"),
                                    "--package-index", kIndex.string()};
    all.insert(all.end(), args.begin(), args.end());
    return zelk::test::run_program(ZELK_BINARY, all, daemon_.dir().path());
  }

  // The API server's answers: the host provisioned with the daemon's key, the registry's record of
  // @acme/exec_events and its artifact `archive`.
  void serve(const std::string& archive) const {
    const std::string url = peer_->http_url("/a/exec_events.tar.zst");
    peer_->script(
        {{"POST /hosts", {{"status", 201}, {"body", kCreated}}},
         {"POST /zelks/download",
          registry::created(registry::info(
              "exec_events", "acme", "1.0.0",
              Value::array({registry::artifact("v0", url, registry::blake3_hex(archive))})))},
         {"GET /a/exec_events.tar.zst", registry::artifact_answer(archive)}});
  }

  // `zelk install` of the package, run by root with every capability, as an administrator does.
  void install() const {
    const auto installed = zelk({"install", "@acme/exec_events"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err << daemon_.log();
  }

  // The BLOB's status as `zelk get` shows it.
  std::string status() const {
    const auto got = zelk({"get", "exec_events"});
    const auto at = got.out.find("\"status\": \"");
    if (got.status != 0 || at == std::string::npos) return got.out + got.err;
    return got.out.substr(at + 11, got.out.find('"', at + 11) - at - 11);
  }

  // Starts the BLOB, sees it running, and stops it.
  void start_and_stop_the_blob() {
    const auto started = zelk({"start", "exec_events"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemon_.log();
    EXPECT_TRUE(zelk::test::eventually([&] { return status() == "STARTED"; })) << status();
    const auto stopped = zelk({"stop", "exec_events"});
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  }

  // Removes the BLOB, which takes its whole package tree with it.
  void remove_with_its_tree() {
    const auto removed = zelk({"remove", "exec_events"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err << daemon_.log();
    EXPECT_FALSE(fs::exists(kVersion));
    const auto list = zelk({"list"});
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(list.out.find("exec_events"), std::string::npos) << list.out;
  }

  static std::string namespace_error_;
  static std::unique_ptr<zelk::test::HttpsPeer> peer_;
  std::uint64_t unit_caps_ = 0;
  std::vector<std::string> as_the_unit_;
  std::size_t starts_ = 0;
  zelk::test::DaemonProcess daemon_{ZELKD_BINARY};
};

std::string LeastPrivilegeTest::namespace_error_;
std::unique_ptr<zelk::test::HttpsPeer> LeastPrivilegeTest::peer_;

// Installed while the daemon had every capability, then run under the unit's set: the BLOB starts
// (its package is proven the one its record was made for); installed again while the daemon runs
// under that set, restarted under it, started, and removed with its whole tree.
TEST_F(LeastPrivilegeTest, InstallRestartStartAndCascadeUnderTheUnitsCapabilities) {
  start(false);
  ASSERT_NO_FATAL_FAILURE(install());
  stop();
  start(true);
  start_and_stop_the_blob();

  serve(example_archive());
  ASSERT_NO_FATAL_FAILURE(install());
  stop();
  start(true);
  start_and_stop_the_blob();
  remove_with_its_tree();
}

// Identities kept where only CAP_SYS_ADMIN reads them: a start under the unit's set refuses and
// names the capability; one start with every capability keeps them where they are read without,
// and from then on the BLOB starts and is removed with its tree under that set.
TEST_F(LeastPrivilegeTest, EarlierIdentitiesAreRefusedUnderTheUnitsCapabilitiesUntilCarriedOver) {
  start(false);
  ASSERT_NO_FATAL_FAILURE(install());
  stop();
  keep_as_earlier_releases(kVersion);

  daemon_.launch_through(as_the_unit_);
  daemon_.start(daemon_args());
  const auto refused = daemon_.wait_exit();
  ASSERT_TRUE(refused.has_value()) << daemon_.log();
  EXPECT_NE(*refused, 0);
  EXPECT_NE(daemon_.log().find("this one lacks CAP_SYS_ADMIN. Start zelkd once with CAP_SYS_ADMIN"),
            std::string::npos)
      << daemon_.log();
  EXPECT_NE(daemon_.log().find(kVersion.string()), std::string::npos) << daemon_.log();
  EXPECT_TRUE(fs::exists(kVersion / "exec_events.bpf.o"));

  start(false);
  EXPECT_TRUE(daemon_.wait_for_log("Kept the identities of 1 package directories"))
      << daemon_.log();
  EXPECT_EQ(attribute(kVersion, "security.zelk.identity"),
            attribute(kVersion, "trusted.zelk.identity"));
  stop();
  start(true);
  start_and_stop_the_blob();
  remove_with_its_tree();
}

// A package whose identity stops being readable while the daemon runs under the unit's set (kept
// again where only CAP_SYS_ADMIN reads it): its cascade cannot tell it from another directory, so
// it fails, saying why, and the BLOB and the tree stay; never an exit 0 with the tree kept.
TEST_F(LeastPrivilegeTest, ACascadeThatCannotReadTheIdentityFailsAndKeepsTheBlob) {
  start(false);
  ASSERT_NO_FATAL_FAILURE(install());
  stop();
  start(true);
  keep_as_earlier_releases(kVersion);
  const auto removed = zelk({"remove", "exec_events"});
  EXPECT_NE(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE((removed.out + removed.err).find("CAP_SYS_ADMIN"), std::string::npos)
      << removed.out << removed.err;
  EXPECT_TRUE(fs::exists(kVersion / "exec_events.bpf.o"));
  const auto list = zelk({"list"});
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("exec_events"), std::string::npos) << list.out;
}

}  // namespace
