// `zelk install` end to end, as a user runs it: the real client and daemon against the loopback
// registry stand-in, both given a package index in a directory of the test's own, so nothing lands
// on the machine's own directories.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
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
  static void SetUpTestSuite() { peer_ = std::make_unique<zelk::test::HttpsPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd and zelk install run as root";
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
    std::vector<std::string> all = {"--socket",        daemon_.socket().string(),
                                    "--user-socket",   daemon_.user_socket().string(),
                                    "--config",        daemon_.config().string(),
                                    "--api-url",       peer_->https_url("/"),
                                    "--package-index", kIndex.string()};
    all.insert(all.end(), args.begin(), args.end());
    return zelk::test::run_program(ZELK_BINARY, all, daemon_.dir().path());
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

  static std::unique_ptr<zelk::test::HttpsPeer> peer_;
  zelk::test::DaemonProcess daemon_{ZELKD_BINARY};
};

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
  for (int i = 0; i < 6000 && !(left = extraction()); ++i) ::usleep(10'000);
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

}  // namespace
