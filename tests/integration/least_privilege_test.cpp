// zelkd as the example service unit starts it: under exactly the capabilities the unit gives it,
// read from the unit itself (without CAP_SYS_ADMIN), and no new privileges. A package that
// `zelk install` (run by root with every capability) installed while the daemon had every
// capability, and one installed while it runs under that set, start and are removed with their
// whole package tree after a restart under it. Every state a package can leave its BLOB in has a
// way out under that set: a package directory the daemon cannot prove (a copy in its place, an
// identity an earlier release kept where only CAP_SYS_ADMIN reads it) is that BLOB's state, never
// a refusal to start; a package on a disk that is renumbered is still its BLOB's; a removal that
// cannot plan its deletion says where it kept the files; an install that meets a removal under way
// says so. The test process works in a private mount namespace with its own bpffs (and tracefs when
// the machine has none), which the daemon inherits.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/loop_disk.hpp"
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

// A copy of `dir` made with `cp -r` (no extended attribute carried) takes its place.
void replace_with_a_plain_copy(const fs::path& dir) {
  const fs::path copy = dir.string() + ".copy";
  ASSERT_EQ(zelk::test::run_program("/bin/cp", {"-r", dir.string(), copy.string()}).status, 0);
  fs::remove_all(dir);
  fs::rename(copy, dir);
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
    args.insert(args.begin(),
                {"--api-url", peer_->https_url("/"), "--package-index", kIndex.string()});
    return daemon_.client(ZELK_BINARY, std::move(args));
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

  // The version's identity as a release before this one kept it: the token alone, in
  // `attribute_name` ("security.zelk.identity", which any process reads, or
  // "trusted.zelk.identity", which only CAP_SYS_ADMIN reads), and the record names it so.
  void keep_as_earlier_releases(const fs::path& dir, const char* attribute_name) const {
    std::string token = attribute(dir, "user.zelk.identity");
    ASSERT_EQ(token.size(), 32u);
    ASSERT_EQ(::removexattr(dir.c_str(), "user.zelk.identity"), 0);
    ASSERT_EQ(::setxattr(dir.c_str(), attribute_name, token.data(), token.size(), 0), 0);
    std::size_t named = 0;
    for (const auto& record : fs::directory_iterator(daemon_.home() / "blobs")) {
      std::ofstream(record.path() / "package", std::ios::trunc) << token;
      ++named;
    }
    ASSERT_EQ(named, 1u);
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

  // Removes the BLOB, which takes its whole package tree (at `dir`) with it.
  void remove_with_its_tree(const fs::path& dir = kVersion) {
    const auto removed = zelk({"remove", "exec_events"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err << daemon_.log();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(listed());
  }

  // Whether `zelk list` shows the BLOB.
  bool listed() const {
    const auto list = zelk({"list"});
    EXPECT_EQ(list.status, 0);
    return list.out.find("exec_events") != std::string::npos;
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

// Identities kept where only CAP_SYS_ADMIN reads them (as a release before the last kept them): the
// daemon starts under the unit's set all the same, its BLOB is listed and its start refused with
// why; one start with every capability keeps them where they are read without, and from then on
// the BLOB starts and is removed with its tree under that set.
TEST_F(LeastPrivilegeTest, EarlierIdentitiesAreKeptReadableByOneStartWithEveryCapability) {
  start(false);
  ASSERT_NO_FATAL_FAILURE(install());
  stop();
  keep_as_earlier_releases(kVersion, "trusted.zelk.identity");

  start(true);
  EXPECT_TRUE(listed());
  const auto refused = zelk({"start", "exec_events"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("shows no identity this daemon can read"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_TRUE(fs::exists(kVersion / "exec_events.bpf.o"));
  stop();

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

// A package directory the daemon under the unit's set cannot prove the one its BLOB was added
// with is that BLOB's state, never a reason not to start: the BLOB is listed, its start refused
// with why and what to do, and what that says works under the same set: the removal drops the
// BLOB and keeps the files, saying where, and an add of the directory as it is makes a BLOB that
// starts and is removed with its tree.
TEST_F(LeastPrivilegeTest, AnUnprovenPackageIsItsBlobsStateWithAWayOutUnderTheUnit) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
    // What the removal says of the files it keeps, before or after their path.
    const char* kept_before;
    const char* kept_after;
  };
  const Case cases[] = {
      {"a cp -r copy in its place", [] { replace_with_a_plain_copy(kVersion); },
       "holds another version than the one it was added with", "the directory at ",
       " is not the one the BLOB was added with, and is kept as it is."},
      {"a cp -r copy in place of one the release before named",
       [this] {
         keep_as_earlier_releases(kVersion, "security.zelk.identity");
         replace_with_a_plain_copy(kVersion);
       },
       "shows no identity this daemon can read", "Its files are at: ", "; remove them by hand"},
      {"its identity kept where only CAP_SYS_ADMIN reads it",
       [this] { keep_as_earlier_releases(kVersion, "trusted.zelk.identity"); },
       "shows no identity this daemon can read", "Its files are at: ", "; remove them by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(example_archive());
    start(false);
    ASSERT_NO_FATAL_FAILURE(install());
    stop();
    c.make();
    ASSERT_FALSE(HasFatalFailure());

    start(true);
    EXPECT_TRUE(listed());
    const auto refused = zelk({"start", "exec_events"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find(c.why), std::string::npos) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("zelk remove "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("zelk add [--cascade-delete] " + kVersion.string()),
              std::string::npos)
        << refused.out;

    const auto removed = zelk({"remove", "exec_events"});
    EXPECT_NE(removed.status, 0);
    EXPECT_NE(removed.out.find("Package Kept"), std::string::npos) << removed.out << removed.err;
    EXPECT_NE(removed.out.find(c.kept_before + kVersion.string() + c.kept_after), std::string::npos)
        << removed.out;
    EXPECT_TRUE(fs::exists(kVersion / "exec_events.bpf.o"));
    EXPECT_FALSE(listed());

    const auto added = zelk({"add", "--cascade-delete", kVersion.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << daemon_.log();
    start_and_stop_the_blob();
    remove_with_its_tree();
    stop();
    fs::remove_all(kIndex);
  }
}

// A package added (`zelk add --cascade-delete`) on an ext4 disk that is then attached as another
// device, as a reboot renumbers devices: the daemon's record still names it, under the unit's set
// as with every capability, so the BLOB starts and its removal takes the tree.
TEST_F(LeastPrivilegeTest, ARenumberedDiskLeavesAnAddedPackageItsBlob) {
  for (const bool as_the_unit : {true, false}) {
    SCOPED_TRACE(as_the_unit ? "under the unit's set" : "with every capability");
    const fs::path mounted = scratch / "disk";
    fs::create_directories(mounted);
    zelk::test::LoopDisk disk(scratch / "disk.img");
    ASSERT_EQ(disk.make(), "");
    ASSERT_EQ(disk.mount(mounted), "");
    const fs::path dir = mounted / "exec_events";
    fs::create_directories(dir);
    fs::copy_file(fs::path(ZELK_EXAMPLE_PACKAGE) / "ZELK", dir / "ZELK");
    fs::copy_file(fs::path(ZELK_EXAMPLE_PACKAGE) / "exec_events.bpf.o", dir / "exec_events.bpf.o");
    struct stat before{};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);

    start(as_the_unit);
    const auto added = zelk({"add", "--cascade-delete", dir.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << daemon_.log();
    stop();
    ASSERT_EQ(disk.unmount(), "");
    ASSERT_EQ(disk.reattach(), "");
    ASSERT_EQ(disk.mount(mounted), "");
    struct stat after{};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << disk.device();

    start(as_the_unit);
    start_and_stop_the_blob();
    remove_with_its_tree(dir);
    stop();
    ASSERT_EQ(disk.unmount(), "");
  }
}

// The package index moved to another disk with its attributes (`cp -a`), a link left at its old
// path: each package keeps its token and its path, only its inode changes, so its BLOB starts after
// a restart, under the unit's set as with every capability. A removal meets the link on its path
// and keeps the files, saying where.
TEST_F(LeastPrivilegeTest, AnIndexMovedToAnotherDiskWithALinkLeftKeepsItsBlobs) {
  for (const bool as_the_unit : {true, false}) {
    SCOPED_TRACE(as_the_unit ? "under the unit's set" : "with every capability");
    const fs::path index = scratch / "moving-index";
    const fs::path dir = index / "exec_events";
    fs::create_directories(dir);
    fs::copy_file(fs::path(ZELK_EXAMPLE_PACKAGE) / "ZELK", dir / "ZELK");
    fs::copy_file(fs::path(ZELK_EXAMPLE_PACKAGE) / "exec_events.bpf.o", dir / "exec_events.bpf.o");
    start(as_the_unit);
    const auto added = zelk({"add", "--cascade-delete", dir.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << daemon_.log();
    stop();

    const fs::path mounted = scratch / "other-disk";
    fs::create_directories(mounted);
    zelk::test::LoopDisk disk(scratch / "other-disk.img");
    ASSERT_EQ(disk.make(), "");
    ASSERT_EQ(disk.mount(mounted), "");
    ASSERT_EQ(zelk::test::run_shell("cp -a '" + index.string() + "' '" + mounted.string() +
                                    "/' && rm -rf '" + index.string() + "' && echo moved"),
              "moved\n");
    fs::create_directory_symlink(mounted / index.filename(), index);

    start(as_the_unit);
    start_and_stop_the_blob();
    const auto removed = zelk({"remove", "exec_events"});
    EXPECT_NE(removed.out.find("Package Kept"), std::string::npos) << removed.out << removed.err;
    EXPECT_TRUE(fs::exists(dir / "exec_events.bpf.o"));
    EXPECT_FALSE(listed());
    stop();
    fs::remove(index);
    fs::remove_all(mounted / index.filename());
    ASSERT_EQ(disk.unmount(), "");
    fs::remove(mounted);
    fs::remove(scratch / "other-disk.img");  // the loop device keeps it open until it is detached
  }
}

// A cascade removal whose package is short of what a record's link checks (its ZELK file moved
// away) takes the directory its record names all the same; one that cannot tell which directory
// that is (its record's identity gone) drops the BLOB, keeps the tree and says where: never an exit
// 0 with the tree kept.
TEST_F(LeastPrivilegeTest, ARemovalThatCannotPlanItsDeletionNeverAnswersPlainSuccess) {
  struct Case {
    const char* name;
    bool identity_gone;
  };
  for (const auto& c : {Case{"its ZELK file moved away", false},
                        Case{"its ZELK file moved away and its record's identity gone", true}}) {
    SCOPED_TRACE(c.name);
    serve(example_archive());
    start(true);
    ASSERT_NO_FATAL_FAILURE(install());
    fs::rename(kVersion / "ZELK", kVersion / "ZELK.off");
    if (c.identity_gone) {
      for (const auto& record : fs::directory_iterator(daemon_.home() / "blobs"))
        fs::remove(record.path() / "package");
    }
    const auto removed = zelk({"remove", "exec_events"});
    if (c.identity_gone) {
      EXPECT_NE(removed.status, 0);
      EXPECT_NE(removed.out.find("Its files are at: " + kVersion.string()), std::string::npos)
          << removed.out << removed.err;
      EXPECT_TRUE(fs::exists(kVersion / "exec_events.bpf.o"));
    } else {
      EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
      EXPECT_FALSE(fs::exists(kVersion));
    }
    EXPECT_FALSE(listed());
    EXPECT_TRUE(fs::is_empty(daemon_.home() / "blobs"));
    stop();
    fs::remove_all(kIndex);
  }
}

// A cascade removal of a package with another file system mounted inside it, one that holds up
// every write (a frozen file system): the removal never enters that mount, so nothing of it waits
// there and nothing on it goes. It answers at once that it stopped at the mount, saying so; the
// BLOB stays until the mount is gone, and then a use finishes the removal and nothing of the
// version is left.
TEST_F(LeastPrivilegeTest, AMountInsideAPackageIsNeverEnteredByItsRemoval) {
  start(true);
  serve(example_archive());
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path held = kVersion / "held";
  fs::create_directories(held);
  zelk::test::LoopDisk disk(scratch / "held.img");
  ASSERT_EQ(disk.make(), "");
  ASSERT_EQ(disk.mount(held), "");
  std::ofstream(held / "f") << "held up";
  ASSERT_EQ(disk.freeze(), "");
  zelk::test::Run removed;
  std::atomic<bool> answered{false};
  // Whatever happens below, the file system is thawed before the removal is waited for.
  struct Removal {
    zelk::test::LoopDisk& disk;
    std::thread thread;
    ~Removal() {
      (void)disk.thaw();
      if (thread.joinable()) thread.join();
    }
  } removal{disk, std::thread([&] {
              removed = zelk({"remove", "exec_events"});
              answered = true;
            })};
  // Frozen all along: the answer never waited on the mount.
  ASSERT_TRUE(zelk::test::eventually([&] { return answered.load(); })) << daemon_.log();
  EXPECT_NE(removed.status, 0);
  EXPECT_NE(removed.out.find("Removal Not Finished"), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("another file system is mounted there"), std::string::npos)
      << removed.out;
  EXPECT_NE(removed.out.find(held.string()), std::string::npos) << removed.out;
  EXPECT_FALSE(fs::exists(kVersion / "exec_events.bpf.o"));
  // Its record stays, with its marker, until the removal can finish.
  EXPECT_FALSE(fs::is_empty(daemon_.home() / "blobs"));
  ASSERT_EQ(disk.thaw(), "");
  removal.thread.join();
  EXPECT_EQ(zelk::test::slurp(held / "f"), "held up");
  ASSERT_TRUE(zelk::test::eventually([&] { return disk.unmount().empty(); }));
  EXPECT_TRUE(zelk::test::eventually([&] { return !listed() && !fs::exists(kVersion); }))
      << daemon_.log();
  EXPECT_TRUE(fs::is_empty(daemon_.home() / "blobs"));
  fs::remove(scratch / "held.img");  // the loop device keeps it open until it is detached
}

}  // namespace
