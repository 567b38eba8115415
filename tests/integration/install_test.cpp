// `zelk install` end to end, as a user runs it: the real client and daemon against the loopback
// registry stand-in, both given a package index in a directory of the test's own, so nothing lands
// on the machine's own directories. The test process works in a private mount namespace, which the
// daemon and the client inherit, so that what its tests mount on directories of their own (a
// read-only bind, a loop disk) never outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/loop_disk.hpp"
#include "tests/integration/support/package_identity.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
using json = nlohmann::ordered_json;
using registry::Value;
using zelk::test::TarBuilder;

// Made under TMPDIR when the process starts.
const zelk::test::TempDir scratch("zelk-install-it");
const fs::path kIndex = scratch / "pkgs";

const char* kCreated = R"({"owner_id":"owner-it","host_id":"host-it","access_token":"at-1",)"
                       R"("refresh_token":"rt-1","expires_in":3600})";

// The probe package, its object holding `marker`.
std::string probe_archive(const std::string& marker) {
  return zelk::test::zstd_compress(
      TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
          .file("probe/prog.o", marker)
          .finish());
}

// A package of many files, some in directories of their own, so that a removal stopped part-way
// leaves part of it.
const std::vector<std::string> kTreeFiles = {"ZELK",   "prog.o", "data/a",   "data/b",  "data/c",
                                             "more/d", "more/e", "more/f/g", "more/f/h"};

std::string tree_archive() {
  TarBuilder tar;
  tar.dir("probe").dir("probe/data").dir("probe/more").dir("probe/more/f");
  for (const auto& name : kTreeFiles) {
    tar.file("probe/" + name,
             name == "ZELK" ? "[info]\nname = \"probe\"\nobject = \"prog.o\"\n" : "part " + name);
  }
  return zelk::test::zstd_compress(tar.finish());
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallIntegrationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process, before anything could start a thread; the daemon and client inherit it.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    peer_ = std::make_unique<zelk::test::HttpsPeer>();
  }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd and zelk install run as root";
    ASSERT_EQ(namespace_error_, "");
    setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
    setenv("ZELK_AUTH_KEY", "key-it", 1);
    peer_->script({{"POST /hosts", {{"status", 201}, {"body", kCreated}}}});
    daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder",
                   "--package-index", kIndex.string()});
    ASSERT_TRUE(daemon_.wait_for_log("Writing WhoAmI object to file")) << daemon_.log();
    unsetenv("ZELK_AUTH_KEY");
  }

  void TearDown() override {
    if (daemon_.running()) {
      daemon_.signal(SIGTERM);
      EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    }
    fs::remove_all(kIndex);
  }

  zelk::test::Run zelk(std::vector<std::string> args) const {
    // The test's own index, unless the call names another.
    if (std::ranges::find(args, "--package-index") == args.end())
      args.insert(args.begin(), {"--package-index", kIndex.string()});
    args.insert(args.begin(), {"--api-url", peer_->https_url("/")});
    return daemon_.client(ZELK_BINARY, std::move(args));
  }

  // The registry's record of @acme/probe and its artifact `archive`, whose answer `extra` may
  // change (a stall).
  void serve(const std::string& archive, Value extra = Value::object()) const {
    const std::string url = peer_->http_url("/a/probe.tar.zst");
    peer_->script(
        {{"POST /zelks/download",
          registry::created(registry::info(
              "probe", "acme", "1.2.0",
              Value::array({registry::artifact("v0", url, registry::blake3_hex(archive))})))},
         {"GET /a/probe.tar.zst", registry::artifact_answer(archive, std::move(extra))}});
  }

  // Stops the daemon and starts it again on the same home and index (`extra` added), waiting for
  // the end of its start.
  void restart(const std::vector<std::string>& extra = {}) {
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    std::vector<std::string> args = {"--api-base-url", peer_->https_url("/"),
                                     "--disable-transponder", "--package-index", kIndex.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_.start(args);
    ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
  }

  // The one record directory in the daemon's store.
  fs::path only_record() const {
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(daemon_.home() / "blobs"))
      records.push_back(e.path());
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? fs::path() : records.front();
  }

  static std::string namespace_error_;
  static std::unique_ptr<zelk::test::HttpsPeer> peer_;
  std::size_t starts_ = 1;
  zelk::test::DaemonProcess daemon_{ZELKD_BINARY};
};

std::string InstallIntegrationTest::namespace_error_;

std::unique_ptr<zelk::test::HttpsPeer> InstallIntegrationTest::peer_;

TEST_F(InstallIntegrationTest, InstallsRegistersAndReinstalls) {
  serve(probe_archive("first"));
  auto run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path installed = kIndex / "v0/@acme/probe/1.2.0";
  EXPECT_NE(run.out.find("Successfully installed @acme/probe into " + installed.string()),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Please type: zelk start @acme/probe to run it."), std::string::npos)
      << run.out;
  // Not a terminal: no progress line.
  EXPECT_EQ(run.err.find("Downloading"), std::string::npos) << run.err;
  EXPECT_EQ(files_below(installed), (std::vector<std::string>{"ZELK", "prog.o"}));
  // Nothing but the package: no staging directory beside it.
  EXPECT_EQ(files_below(installed.parent_path()),
            (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/prog.o"}));

  auto list = zelk({"get", "probe"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find(installed.string()), std::string::npos) << list.out;

  // The same version again: new files, and one BLOB for them rather than a refused second one.
  serve(probe_archive("second"));
  run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << daemon_.log();
  EXPECT_EQ(zelk::test::slurp(installed / "prog.o"), "second");
  list = zelk({"list"});
  ASSERT_EQ(list.status, 0);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = list.out.find("prog.o", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 1u) << list.out;
}

// A BLOB recorded by an older daemon, before records kept their package's identity: once the daemon
// has started again, the client's reinstall replaces it like any other, and the new version is in
// place under one BLOB.
TEST_F(InstallIntegrationTest, AReinstallReplacesABlobRecordedBeforePackageIdentities) {
  serve(probe_archive("first"));
  auto run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  std::size_t identities = 0;
  for (const auto& record : fs::directory_iterator(daemon_.home() / "blobs"))
    identities += fs::remove(record.path() / "package");
  ASSERT_EQ(identities, 1u);
  daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder",
                 "--package-index", kIndex.string()});
  ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", 2)) << daemon_.log();
  // Its record keeps the identity the directory now has, which no device number is part of.
  const fs::path first = kIndex / "v0/@acme/probe/1.2.0";
  EXPECT_EQ(zelk::test::slurp(only_record() / "package"), zelk::test::identity_text(first));

  serve(probe_archive("second"));
  run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << daemon_.log();
  const fs::path installed = kIndex / "v0/@acme/probe/1.2.0";
  EXPECT_EQ(zelk::test::slurp(installed / "prog.o"), "second");
  EXPECT_EQ(files_below(installed.parent_path()),
            (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/prog.o"}));
  auto list = zelk({"list"});
  ASSERT_EQ(list.status, 0);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = list.out.find("prog.o", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 1u) << list.out;
}

// A package the daemon would refuse is refused by the client before anything of it is placed,
// with one account of what happened: refused, why, and what was kept. Never a success line, never
// an outcome not known: on a first install nothing is left in the index for a start-up to find
// (two starts later there is still no version and no BLOB); on a reinstall the installed version
// stays, its files and its one BLOB.
TEST_F(InstallIntegrationTest, APackageTheDaemonWouldRefuseIsRefusedBeforeItIsPlaced) {
  const fs::path package_dir = kIndex / "v0/@acme/probe";
  struct Case {
    const char* name;
    std::string archive;
    std::string why;
  };
  const Case first_installs[] = {
      {"no ZELK file in the package directory",
       zelk::test::zstd_compress(TarBuilder().dir("probe").file("probe/prog.o", "x").finish()),
       "Install failed: the package has no ZELK file"},
      {"a ZELK directory",
       zelk::test::zstd_compress(
           TarBuilder().dir("probe").dir("probe/ZELK").file("probe/prog.o", "x").finish()),
       "Install failed: the package's ZELK file is not a regular file"},
  };
  for (const auto& c : first_installs) {
    SCOPED_TRACE(c.name);
    serve(c.archive);
    auto run = zelk({"install", "@acme/probe"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out.find("Successfully installed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("not known"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nThe package @acme/probe was refused, so it is not installed.\n" +
                           c.why + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(files_below(package_dir), std::vector<std::string>{});
  }
  for (int start = 0; start < 2; ++start) {
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder",
                   "--package-index", kIndex.string()});
    ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", start + 2)) << daemon_.log();
  }
  EXPECT_EQ(files_below(package_dir), std::vector<std::string>{});
  auto list = zelk({"list"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_EQ(list.out.find("probe"), std::string::npos) << list.out;

  serve(probe_archive("first"));
  auto installed = zelk({"install", "@acme/probe"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  serve(zelk::test::zstd_compress(TarBuilder()
                                      .dir("probe")
                                      .file("probe/ZELK", "[info]\nname = \"probe\"\nobject")
                                      .file("probe/prog.o", "second")
                                      .finish()));
  auto run = zelk({"install", "@acme/probe"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out.find("Successfully installed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nThe new version of @acme/probe was refused; the installed version is "
                         "kept.\nInstall failed: the package's ZELK file does not parse: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(zelk::test::slurp(package_dir / "1.2.0/prog.o"), "first");
  EXPECT_EQ(files_below(package_dir), (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/prog.o"}));
  list = zelk({"list"});
  ASSERT_EQ(list.status, 0);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = list.out.find("prog.o", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 1u) << list.out;
  auto got = zelk({"get", "probe"});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find((package_dir / "1.2.0").string()), std::string::npos) << got.out;
}

TEST_F(InstallIntegrationTest, HostileArchivesAndAnswersFailWithNothingLeft) {
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"escaping entry",
       zelk::test::zstd_compress(TarBuilder().dir("p").file("p/../../../../etc/x", "x").finish())},
      {"link out",
       zelk::test::zstd_compress(
           TarBuilder().dir("p").entry("p/l", TarBuilder::kSymlink, 0777, "", "/etc").finish())},
      {"setuid device",
       zelk::test::zstd_compress(
           TarBuilder().dir("p").entry("p/d", TarBuilder::kCharDevice, 06666, "").finish())},
      {"bomb", zelk::test::zstd_compress(
                   TarBuilder().dir("p").file("p/z", std::string(8 << 20, '\0')).finish(), 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.archive);
    auto run = zelk({"install", "@acme/probe"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("IO operation failed: "), std::string::npos) << run.out;
    EXPECT_EQ(files_below(kIndex), std::vector<std::string>{});
  }
  peer_->script({{"POST /zelks/download", registry::raw(503, "down")}});
  auto run = zelk({"install", "@acme/probe"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.out.find("Failed to make a request or receive a response from the API gateway."),
            std::string::npos)
      << run.out;
}

// A client killed while it extracts leaves its extraction directory beside the target; the daemon
// clears it when it starts again, with a line that says so, and the next install goes through.
TEST_F(InstallIntegrationTest, WhatAKilledInstallLeftIsClearedAtTheNextStart) {
  std::string content(4 << 20, '\0');
  std::uint32_t x = 7;
  for (auto& c : content) c = static_cast<char>('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
  const std::string archive = zelk::test::zstd_compress(
      TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"prog.o\"\n")
          .file("probe/prog.o", content)
          .finish());
  serve(archive, Value{{"stall_after", archive.size() / 2}});
  const fs::path dir = kIndex / "v0/@acme/probe";
  const auto extraction = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().starts_with(".zelk-new-")) return e.path();
    return std::nullopt;
  };
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    zelk::test::exec_program(
        ZELK_BINARY,
        {"--socket", daemon_.socket().string(), "--user-socket", daemon_.user_socket().string(),
         "--config", daemon_.config().string(), "--api-url", peer_->https_url("/"),
         "--package-index", kIndex.string(), "install", "@acme/probe"});
  }
  std::optional<fs::path> left;
  for (int i = 0; i < 18'000 && !(left = extraction()); ++i) ::usleep(10'000);  // 3 min
  ::kill(client, SIGKILL);
  int status = 0;
  ::waitpid(client, &status, 0);
  ASSERT_TRUE(left.has_value()) << "the client never started extracting";
  EXPECT_TRUE(fs::exists(*left));

  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder",
                 "--package-index", kIndex.string()});
  ASSERT_TRUE(daemon_.wait_for_log(
      "Removed what an interrupted install left in the package index: " + left->string() + "."))
      << daemon_.log();
  ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", 2)) << daemon_.log();
  EXPECT_FALSE(extraction().has_value());

  serve(archive);
  auto run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << daemon_.log();
  EXPECT_EQ(files_below(dir), (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/prog.o"}));
}

// A removal whose package cannot go all the way (one file immutable, or a directory of it mounted
// read-only) answers its error and keeps its record with its marker: the BLOB stays listed and is
// never started, until the obstacle is gone; then the next use (a list) or the next start finishes
// the removal. The evidence an install whose registration's answer was lost left beside the
// version never brings the half-removed package back.
TEST_F(InstallIntegrationTest, ARemovalThatCannotFinishKeepsItsBlobUntilItCan) {
  struct Case {
    const char* name;
    bool read_only_mount;
    bool evidence;
    bool by_restart;
  };
  const Case cases[] = {
      {"an immutable file, finished by the next use", false, false, false},
      {"an immutable file, with an install's evidence, finished by the next starts", false, true,
       true},
      {"a read-only mount, finished by the next use", true, false, false},
  };
  const fs::path installed = kIndex / "v0/@acme/probe/1.2.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(tree_archive());
    auto run = zelk({"install", "@acme/probe"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path record = only_record();
    const std::string id = record.filename();
    const fs::path evidence = installed.parent_path() / ".zelk-install-0123456789abcdef";
    if (c.evidence) {
      struct stat zelk_file{};
      ASSERT_EQ(::stat((installed / "ZELK").c_str(), &zelk_file), 0);
      std::ofstream(evidence) << R"({"version":"1.2.0","directory":")"
                              << zelk::test::identity_text(installed) << R"(","zelk":)"
                              << zelk_file.st_ino
                              << R"(,"registry_id":"reg-probe","replaces":null})";
    }
    const fs::path blocked = installed / "more" / "f";
    if (c.read_only_mount) {
      ASSERT_EQ(::mount(blocked.c_str(), blocked.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(
          ::mount(nullptr, blocked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    } else {
      ASSERT_EQ(zelk::test::run_program("/usr/bin/chattr", {"+i", (blocked / "g").string()}).status,
                0);
    }
    auto removed = zelk({"remove", id});
    EXPECT_NE(removed.status, 0) << removed.out;
    EXPECT_TRUE(fs::exists(record / "removing"));
    for (int use = 0; use < 2; ++use) {
      // Tried again at each use, it stays as it was while the obstacle is there.
      EXPECT_NE(zelk({"list"}).out.find(id), std::string::npos);
      auto started = zelk({"start", id});
      EXPECT_NE(started.status, 0);
      EXPECT_NE(started.out.find("NOT_ALLOWED"), std::string::npos) << started.out;
    }
    if (c.by_restart) {
      restart();
      EXPECT_NE(zelk({"list"}).out.find(id), std::string::npos) << "with the obstacle there";
    }
    if (c.read_only_mount) {
      ASSERT_EQ(::umount2(blocked.c_str(), 0), 0);
    } else {
      ASSERT_EQ(zelk::test::run_program("/usr/bin/chattr", {"-i", (blocked / "g").string()}).status,
                0);
    }
    if (c.by_restart) {
      restart();
      restart();
    }
    auto listed = zelk({"list"});
    EXPECT_EQ(listed.out.find(id), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("reg-probe"), std::string::npos) << listed.out;
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(evidence));
  }
}

// A removal whose cascade cannot reach its package without passing a symbolic link (the index
// moved to another disk with a link left at its old path; a directory added with --cascade-delete
// with a link put in its path later) ends all the same: the record goes, nothing is deleted through
// the link, and the answer says that the files were kept and where they are. The BLOB is gone for
// good (no other removal or start is refused for it), after a restart too.
TEST_F(InstallIntegrationTest, ARemovalThatCannotSafelyReachItsPackageDropsTheRecordAndKeepsIt) {
  struct Case {
    const char* name;
    bool installed;  // by `zelk install` (else by `zelk add --cascade-delete`)
  };
  const Case cases[] = {
      {"the package index moved, a link at its old path", true},
      {"a directory added with --cascade-delete, a link later put in its path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `linked` is a directory on the package's path, later moved to `moved` with a link in its
    // place.
    const fs::path linked = c.installed ? kIndex : scratch / "added";
    const fs::path moved = scratch / (c.installed ? "pkgs-moved" : "added-moved");
    const fs::path package = c.installed ? fs::path("v0/@acme/probe/1.2.0") : fs::path("probe");
    if (c.installed) {
      serve(probe_archive("first"));
      auto run = zelk({"install", "@acme/probe"});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    } else {
      fs::create_directories(linked / package);
      std::ofstream(linked / package / "ZELK") << "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
      std::ofstream(linked / package / "prog.o") << "first";
      auto run = zelk({"add", "--cascade-delete", (linked / package).string()});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    const std::string id = only_record().filename();
    fs::rename(linked, moved);
    fs::create_directory_symlink(moved, linked);
    restart();
    const fs::path kept = fs::canonical(moved / package);

    auto removed = zelk({"remove", id});
    // Not a success: the package the BLOB was to take with it is still there.
    EXPECT_NE(removed.status, 0) << removed.out;
    EXPECT_NE(removed.out.find("STORAGE_ERROR"), std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find(kept.string()), std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find("symbolic link"), std::string::npos) << removed.out;
    EXPECT_EQ(zelk::test::slurp(kept / "prog.o"), "first");
    for (int start = 0; start < 2; ++start) {
      auto listed = zelk({"list"});
      EXPECT_EQ(listed.out.find(id), std::string::npos) << listed.out;
      EXPECT_TRUE(fs::is_empty(daemon_.home() / "blobs"));
      auto again = zelk({"remove", id});
      EXPECT_EQ(again.out.find("STORAGE_ERROR"), std::string::npos) << again.out;
      auto started = zelk({"start", id});
      EXPECT_EQ(started.out.find("NOT_ALLOWED"), std::string::npos) << started.out;
      restart();
    }
    fs::remove(linked);
    fs::remove_all(moved);
  }
}

// A reinstall whose registration's answer was lost (the daemon registered the new version, the
// client never let go of the old one: it stays in the swap's stage, with the install's evidence),
// then the new BLOB's removal stopped by an immutable file, the file freed while the daemon is
// down: the start that finishes the removal takes the install's traces with it, so no version is
// left in the index that no BLOB names.
TEST_F(InstallIntegrationTest, AStartThatFinishesARemovalClearsTheInstallTracesOfItsVersion) {
  const fs::path installed = kIndex / "v0/@acme/probe/1.2.0";
  const fs::path package_dir = installed.parent_path();
  const fs::path stage = package_dir / ".zelk-swap-0123456789abcdef";
  const fs::path evidence = package_dir / ".zelk-install-0123456789abcdef";
  serve(tree_archive());
  auto run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The old version as the reinstall swapped it out (with its identity), kept aside meanwhile.
  const fs::path old_version = scratch / "old-version";
  ASSERT_EQ(
      zelk::test::run_program("/bin/cp", {"-a", installed.string(), old_version.string()}).status,
      0);
  serve(tree_archive());
  run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string id = only_record().filename();
  fs::create_directory(stage);
  fs::rename(old_version, stage / "probe");
  struct stat zelk_file{};
  ASSERT_EQ(::stat((installed / "ZELK").c_str(), &zelk_file), 0);
  std::ofstream(evidence) << R"({"version":"1.2.0","directory":")"
                          << zelk::test::identity_text(installed) << R"(","zelk":)"
                          << zelk_file.st_ino << R"(,"registry_id":"reg-probe","replaces":")"
                          << zelk::test::identity_text(stage / "probe") << R"("})";

  const fs::path held = installed / "more" / "f" / "g";
  ASSERT_EQ(zelk::test::run_program("/usr/bin/chattr", {"+i", held.string()}).status, 0);
  auto removed = zelk({"remove", id});
  EXPECT_NE(removed.status, 0) << removed.out;
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  ASSERT_EQ(zelk::test::run_program("/usr/bin/chattr", {"-i", held.string()}).status, 0);
  daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder",
                 "--package-index", kIndex.string()});
  ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
  restart();

  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::is_empty(daemon_.home() / "blobs"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(package_dir))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << daemon_.log();
  auto listed = zelk({"list"});
  EXPECT_EQ(listed.out.find("probe"), std::string::npos) << listed.out;
}

// A `cp -a` copy of an installed version (it carries the version's identity attribute) added as a
// BLOB of its own, then the original's reinstall cut short right after its swap, and a restart: the
// version swapped out goes back to the original's place, the copy stays as it is, and the
// original's BLOB runs its own version again. The records live on a tmpfs, which lists the newer
// record (the copy's) first.
TEST_F(InstallIntegrationTest, APutBackTakesTheOriginalsPlaceNotACopyOfIt) {
  const fs::path records = daemon_.home() / "blobs";
  ASSERT_EQ(zelk::test::mount_tmpfs(records, "mode=0700"), "");
  serve(probe_archive("first"));
  auto run = zelk({"install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string original = only_record().filename();
  const fs::path installed = kIndex / "v0/@acme/probe/1.2.0";
  const fs::path copy = scratch / "copy";
  ASSERT_EQ(zelk::test::run_program("/bin/cp", {"-a", installed.string(), copy.string()}).status,
            0);
  run = zelk({"add", copy.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // What a reinstall cut right after its swap leaves: the new version at the target, the old one
  // in the stage of the swap.
  const fs::path stage = installed.parent_path() / ".zelk-swap-0123456789abcdef";
  fs::create_directories(stage / "probe");
  std::ofstream(stage / "probe" / "ZELK") << "[info]\nname = \"probe\"\nobject = \"prog.o\"\n";
  std::ofstream(stage / "probe" / "prog.o") << "second";
  ASSERT_EQ(::renameat2(AT_FDCWD, (stage / "probe").c_str(), AT_FDCWD, installed.c_str(),
                        RENAME_EXCHANGE),
            0);
  restart();

  EXPECT_EQ(zelk::test::slurp(installed / "prog.o"), "first") << daemon_.log();
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(zelk::test::slurp(copy / "prog.o"), "first");
  auto got = zelk({"get", original});
  EXPECT_NE(got.out.find(installed.string()), std::string::npos) << got.out;
  // Its object is no BPF program: the start fails, but never as a BLOB whose directory holds
  // another version than the one it was added with.
  auto started = zelk({"start", original});
  EXPECT_EQ(started.out.find("NOT_ALLOWED"), std::string::npos) << started.out;
  auto listed = zelk({"list"});
  EXPECT_NE(listed.out.find((copy / "prog.o").string()), std::string::npos) << listed.out;

  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  EXPECT_EQ(::umount2(records.c_str(), 0), 0);
  fs::remove_all(copy);
}

// The home and the index on a file system whose device number changes between two starts: each
// record still names its package, so the BLOB is not taken for another version in its place (its
// start is not refused for that), and a cascade removal takes its package with it.
TEST_F(InstallIntegrationTest, ARenumberedDeviceLeavesEveryRecordItsPackage) {
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  // The home as the daemon left it (its identity), moved onto the loop device's file system.
  const fs::path saved = daemon_.dir() / "home-saved";
  fs::copy(daemon_.home(), saved, fs::copy_options::recursive);
  fs::remove_all(daemon_.home());
  fs::create_directories(daemon_.home());
  zelk::test::LoopDisk disk(daemon_.dir() / "disk.img");
  ASSERT_EQ(disk.make(), "");
  ASSERT_EQ(disk.mount(daemon_.home()), "");
  fs::copy(saved, daemon_.home(), fs::copy_options::recursive);
  const fs::path index = daemon_.home() / "pkgs";
  const std::vector<std::string> on_disk = {"--api-base-url", peer_->https_url("/"),
                                            "--disable-transponder", "--package-index",
                                            index.string()};
  daemon_.start(on_disk);
  ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
  serve(probe_archive("first"));
  auto run = zelk({"--package-index", index.string(), "install", "@acme/probe"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path installed = index / "v0/@acme/probe/1.2.0";
  const std::string id = only_record().filename();
  struct stat before{};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);

  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  ASSERT_EQ(disk.unmount(), "");
  ASSERT_EQ(disk.reattach(), "");
  ASSERT_EQ(disk.mount(daemon_.home()), "");
  struct stat after{};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev) << disk.device();
  ASSERT_EQ(after.st_ino, before.st_ino);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1) + " on the renumbered device");
    daemon_.start(on_disk);
    ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
    EXPECT_NE(zelk({"list"}).out.find((installed / "prog.o").string()), std::string::npos);
    // Its object is no BPF program: the start fails, but never as a BLOB whose directory holds
    // another version than the one it was added with.
    auto started = zelk({"start", id});
    EXPECT_EQ(started.out.find("NOT_ALLOWED"), std::string::npos) << started.out;
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }
  daemon_.start(on_disk);
  ASSERT_TRUE(daemon_.wait_for_log("Spawned the clock task.", ++starts_)) << daemon_.log();
  auto removed = zelk({"remove", id});
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::is_empty(daemon_.home() / "blobs"));
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  ASSERT_EQ(disk.unmount(), "");
}

}  // namespace
