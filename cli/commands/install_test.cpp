/*
 * Drives the whole `install` coroutine against in-process peers: a scripted registry, and Unix
 * sockets that answer as the daemon. A test scripts the registry, builds a daemon client, blocks
 * on the coroutine, and then compares printed lines, the error, the requests the peers recorded
 * and the files left in a temporary index. The registry's answer carries a digest computed from
 * the archive the test serves, so a case reaches the stage it is about instead of stopping at the
 * digest check. Fixture tests share one daemon peer that accepts everything; tests about the
 * daemon's answers put up a peer of their own for each case. Captured output must be taken right
 * after the run, before the assertions on it.
 */
#include "cli/commands/install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "common/sync/runtime.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/peers/unix_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace cli::commands {
namespace {

namespace fs = std::filesystem;
namespace registry = zelk::test::registry;
using registry::Value;
using zelk::test::read_file;
using zelk::test::TarBuilder;
using Kind = CommandsError::Kind;

// The access token `tok` is what the registry later sees as `Bearer tok`. The fixture's root peer
// sends this same body with 200 to every request, the registration included, so registration
// succeeds there without a special answer.
constexpr const char* kWhoami =
    R"({"owner_id":"o","host_id":"h","access_token":"tok","refresh_token":"r","expires_in":3600,)"
    R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":0}})";

// Regular files anywhere below `dir`.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // A directory that does not exist counts as one without files, so tests can compare with an
  // empty list whether or not anything was created. Without this line the iterator below would
  // throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no defined order; sorting lets callers compare with a literal list.
  // Empty directories do not show up in the result.
  std::sort(out.begin(), out.end());
  return out;
}

// The `object` path is relative to the package directory: it names the member that
// package_archive() stores as `probe/bpf/probe.bpf.o`.
constexpr const char* kProbeZelk = "[info]\nname = \"probe\"\nobject = \"bpf/probe.bpf.o\"\n";

// A well-formed package: one top directory whose content becomes the version directory.
// `probe/ZELK` ends up as `v0/@acme/probe/1.2.0/ZELK`, without the `probe` part, while `README`,
// which lies beside that directory, must not appear in the index.
std::string package_archive() {
  return zelk::test::zstd_compress(TarBuilder()
                                       .dir("probe")
                                       .file("probe/ZELK", kProbeZelk)
                                       .dir("probe/bpf")
                                       .file("probe/bpf/probe.bpf.o", "object bytes")
                                       .file("README", "not installed")
                                       .finish());
}

// Member order matters here. `tmp_` comes before the peers because their socket paths are made
// from it, and `runtime_` comes last so that it is destroyed first, while the peers and the
// directory still exist.
class InstallTest : public ::testing::Test {
 protected:
  // SSL_CERT_FILE is where OpenSSL's default verify paths look for certificate authorities;
  // pointing it at the registry peer's own lets a client that uses those defaults accept
  // `https_url()`. The variable is set for the whole process and is not restored afterwards.
  InstallTest()
      : root_peer_(tmp_ / "root.sock", zelk::test::http_reply(200, kWhoami)),
        user_peer_(tmp_ / "user.sock", zelk::test::http_reply(200, "[]")) {
    ::setenv("SSL_CERT_FILE", registry_.ca_file().c_str(), 1);
    settings_.install.index_dir = tmp_ / "index";
    // Five attempts match the five 401 answers scripted in TheLinesOfEachEndAsPrinted. The pauses
    // of one millisecond keep the cases that use up their retries quick.
    settings_.install.retry = {.attempts = 5,
                               .unauthorized_pause = std::chrono::milliseconds(1),
                               .server_error_pause = std::chrono::milliseconds(1)};
  }

  // The path has to match the script key `GET /a/probe.tar.zst`. The artifact is fetched over
  // plain http, while the query in run() goes over https.
  std::string artifact_url() const { return registry_.http_url("/a/probe.tar.zst"); }

  // The digest is taken from `bytes`, so the caller must serve the same bytes as the artifact;
  // other bytes would end the install at the digest check.
  Value good_info(const std::string& bytes) const {
    return registry::info(
        "probe", "acme", "1.2.0",
        Value::array({registry::artifact("v0", artifact_url(), registry::blake3_hex(bytes))}));
  }

  // Forgets the registry's earlier requests first, so what a test reads afterwards belongs to this
  // run alone. The daemon peer's requests are not cleared and add up over the runs of one test.
  // `settings_` is passed by value, so a test may change it between runs.
  std::expected<void, CommandsError> run(const Value& script) {
    registry_.clear_requests();
    registry_.script(script);
    core::daemon::DaemonClient client(tmp_ / "root.sock", tmp_ / "user.sock");
    return runtime_.block_on(install(client, registry_.https_url(), "@acme/probe", settings_));
  }

  std::size_t registry_queries() const {
    std::size_t n = 0;
    for (const auto& r : registry_.requests()) n += r.path == "/zelks/download";
    return n;
  }

  // Relative to the index: spec, author with an `@`, name, version. Its parent is the package
  // directory, which also holds the `.zelk-` entries an install works with, so tests list the
  // parent when they want to see leftovers too.
  const fs::path target_ = fs::path("v0/@acme/probe/1.2.0");
  zelk::test::TempDir tmp_;
  zelk::test::HttpsPeer registry_;
  zelk::test::UnixPeer root_peer_;
  zelk::test::UnixPeer user_peer_;
  InstallSettings settings_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(InstallTest, InstallsPlacesAndRegistersThePackage) {
  const std::string bytes = package_archive();
  auto done = run({{"POST /zelks/download", registry::created(good_info(bytes))},
                   {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  ASSERT_TRUE(done.has_value()) << done.error().lines(false).front();

  const fs::path installed = settings_.install.index_dir / target_;
  EXPECT_EQ(files_below(installed), (std::vector<std::string>{"ZELK", "bpf/probe.bpf.o"}));
  EXPECT_EQ(read_file(installed / "bpf/probe.bpf.o"), "object bytes");

  // The query carried the daemon's token and the query text.
  auto requests = registry_.requests();
  // ASSERT rather than EXPECT, here and for the header below: the lines after them take front() of
  // the list and dereference the header pointer.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().body, R"({"query":"@acme/probe"})");
  ASSERT_NE(requests.front().header("Authorization"), nullptr);
  EXPECT_EQ(*requests.front().header("Authorization"), "Bearer tok");
  // The daemon was asked to register the installed directory, with the registry id.
  bool registered = false;
  for (const auto& r : root_peer_.requests()) {
    if (r.starts_with("POST /blobs")) {
      registered = true;
      // The closing quote after the path pins its end: the daemon must be given the version
      // directory itself, as in `.../probe/1.2.0`, and not a file below it or a temporary place
      // used while unpacking.
      EXPECT_NE(r.find(R"({"blob_desc":")" + installed.string() + "\""), std::string::npos) << r;
      EXPECT_NE(r.find(R"("registry_id":"reg-probe")"), std::string::npos) << r;
    }
  }
  EXPECT_TRUE(registered);
}

// Registry texts reach the terminal escaped: no control character of theirs is printed raw.
TEST_F(InstallTest, RegistryTextsArePrintedEscaped) {
  const std::string bytes = package_archive();
  // An escape sequence that clears a terminal, and a newline that would start a line of its own.
  // Printed escaped, the ESC byte becomes the four characters `\x1b` and the newline the two
  // characters `\n`; the other characters stay as they are.
  const std::string bad = "x\x1b[2J\ny";
  for (const auto& script : registry::scripts_with_hostile_texts(bytes, artifact_url(), bad)) {
    ::testing::internal::CaptureStdout();
    auto done = run(script);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done.has_value());
    // The escaped form must be present, otherwise the next check would also pass when the text was
    // not printed at all.
    EXPECT_NE(out.find("x\\x1b[2J\\ny"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    for (const auto& line : done.error().lines(false))
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// A name, author or version that is not plain (letters, digits and "._+-", no leading '.' or '-')
// is refused before anything is downloaded, printed or written: a package named "-rf" is never
// installed, nor offered as "zelk start -rf". The refused value is named escaped.
TEST_F(InstallTest, RegistryValuesThatAreNotPlainAreRefusedBeforeAnythingIsWritten) {
  const std::string bytes = package_archive();
  const std::string digest = registry::blake3_hex(bytes);
  struct Case {
    std::string name;
    std::optional<std::string> author;
    std::string version;
    std::string error;
  };
  // Each case spoils one field and keeps the other two plain, so the error can only be about that
  // field. The expected texts are raw strings: in the last one `\n`, `\x1b` and `\x07` are
  // backslashes and letters, not the control characters of the version itself.
  const Case cases[] = {
      {"-rf", "acme", "1.2.0", R"(Unsafe path: name "-rf" is not one safe path component.)"},
      {".probe", "acme", "1.2.0", R"(Unsafe path: name ".probe" is not one safe path component.)"},
      {"probe", "ac me", "1.2.0", R"(Unsafe path: author "ac me" is not one safe path component.)"},
      {"probe", "acme", "-1", R"(Unsafe path: version "-1" is not one safe path component.)"},
      {"probe", "acme", "1\n\x1b[2J\x07",
       R"(Unsafe path: version "1\n\x1b[2J\x07" is not one safe path component.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Value info = registry::info(c.name, c.author, c.version,
                                Value::array({registry::artifact("v0", artifact_url(), digest)}));
    ::testing::internal::CaptureStdout();
    // The artifact is served as well, with a matching digest, so an install that accepted the bad
    // value would go on to download and write, and the checks below would notice.
    auto done = run({{"POST /zelks/download", registry::created(std::move(info))},
                     {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), Kind::UnsafePath);
    EXPECT_EQ(done.error().lines(false).front(), c.error);
    EXPECT_EQ(out, "");
    EXPECT_EQ(registry_.requests().size(), 1u) << "only the registry query was made";
    // Not even the index directory may be created. The cases share it, so one that wrote something
    // would make the later ones fail as well.
    EXPECT_FALSE(fs::exists(settings_.install.index_dir));
  }
}

// What zelk install prints on standard output, and the error lines it ends with,
// for each way it ends.
TEST_F(InstallTest, TheLinesOfEachEndAsPrinted) {
  const std::string bytes = package_archive();
  const std::string digest = registry::blake3_hex(bytes);
  // Builds a script around a list of artifacts. With no second argument the artifact path stays
  // unscripted, which suits the cases that have to end before any download.
  const auto with = [&](Value artifacts, Value artifact_answer = Value()) {
    Value script{{"POST /zelks/download", registry::created(registry::info("probe", "acme", "1.2.0",
                                                                           std::move(artifacts)))}};
    if (!artifact_answer.is_null()) script["GET /a/probe.tar.zst"] = std::move(artifact_answer);
    return script;
  };
  const Value ok_artifact = Value::array({registry::artifact("v0", artifact_url(), digest)});
  // Printed once an artifact has been chosen and before it is downloaded. Cases whose output
  // starts with it got past the choice of spec and hash algorithm; the ones that fail earlier
  // print something else or nothing.
  const std::string installing = "\nInstalling @acme/probe 1.2.0 (Spec: v0).\n\n";
  // A well-formed digest of other content, so the case that uses it fails on the comparison and
  // not on the form of the digest.
  const std::string other = registry::blake3_hex("other");
  const Value unauthorized = registry::answer(401, Value{{"code", "UNAUTHORIZED"}});
  struct Case {
    const char* name;
    Value script;
    std::string printed;
    std::string error;  // the first error line; a prefix of it when it ends with "..."
    Kind kind;
  };
  // A failed query prints nothing and is told by the error alone, and so is an unsafe value. A
  // package that is not found or not supported gets an explanation on standard output as well. In
  // the download cases the output begins with the `Installing` line. `broke off` compares a prefix
  // because the text after the byte counts depends on how the connection ended.
  const std::vector<Case> cases = {
      {"401 five times",
       {{"POST /zelks/download",
         registry::sequence(Value::array(
             {unauthorized, unauthorized, unauthorized, unauthorized, unauthorized}))}},
       "",
       "Failed to authenticate with the server.",
       Kind::AuthenticationFailed},
      {"503 five times",
       {{"POST /zelks/download", registry::answer(503, Value{{"code", "E"}})}},
       "",
       "Failed to make a request or receive a response from the API gateway.",
       Kind::ApiRequestFailed},
      {"200 with a body",
       {{"POST /zelks/download", registry::answer(200, Value{{"a", 1}})}},
       "",
       "Failed to make a request or receive a response from the API gateway.",
       Kind::ApiRequestFailed},
      {"not JSON",
       {{"POST /zelks/download", registry::raw(503, "<html>down</html>")}},
       "",
       "Failed to make a request or receive a response from the API gateway.",
       Kind::ApiRequestFailed},
      {"unsafe version",
       {{"POST /zelks/download",
         registry::created(
             registry::info("probe", "acme", "1/x",
                            Value::array({registry::artifact("v0", artifact_url(), digest)})))}},
       "",
       "Unsafe path: version \"1/x\" is not one safe path component.",
       Kind::UnsafePath},
      {"not found",
       {{"POST /zelks/download", registry::answer(404, Value{{"code", "NOT_FOUND"}})}},
       "\n@acme/probe was not found in the ZLM index.\n\n",
       "Install failed: @acme/probe was not found",
       Kind::InstallFailed},
      {"no supported spec",
       with(Value::array({registry::artifact("v1", artifact_url(), digest),
                          registry::artifact("v2", artifact_url(), digest)})),
       "\n@acme/probe is only available in the following artifact specifications: v1,v2.\n\n"
       "None of the above are supported by the version of zelk installed on this system.\n"
       "Please update zelk to a newer version and try again.\n\n",
       "Install failed: no artifact of @acme/probe is supported", Kind::InstallFailed},
      {"hash algorithm",
       with(Value::array({registry::artifact("v0", artifact_url(), digest, "BLAKE3")})),
       "\nArtifact hash algorithm: BLAKE3 is not supported by the version of zelk installed on "
       "this system.\n\nPlease update zelk to a newer version and try again.\n\n",
       "Install failed: the hash algorithm BLAKE3 is not supported", Kind::InstallFailed},
      {"refused", with(ok_artifact, registry::raw(404, "gone")),
       installing + "Failed to download @acme/probe 1.2.0 (Spec: v0): The server refused the "
                    "request.\n\n",
       "Install failed: Downloader received unexpected HTTP status from the server: 404 Not Found",
       Kind::InstallFailed},
      {"malformed header",
       with(ok_artifact, registry::artifact_answer(bytes, Value{{"chunked", true}})),
       installing + "Failed to download @acme/probe 1.2.0 (Spec: v0): The server returned a "
                    "malformed header.\n\n",
       "Install failed: the artifact's answer has no valid Content-Length", Kind::InstallFailed},
      {"broke off", with(ok_artifact, registry::artifact_answer(bytes, Value{{"cut_after", 40}})),
       installing,
       "IO operation failed: the download broke off after 40 of " + std::to_string(bytes.size()) +
           " bytes...",
       Kind::IoFailed},
      {"wrong digest",
       with(Value::array({registry::artifact("v0", artifact_url(), other)}),
            registry::artifact_answer(bytes)),
       installing +
           "\nThe artifact received from the server does not have the correct hash digest.\n\n"
           "Expected hash: " +
           other + "\nActual hash: " + digest + "\n\n",
       "Install failed: the artifact's digest does not match", Kind::InstallFailed},
      {"over the download cap", with(ok_artifact, registry::artifact_answer(bytes)), installing,
       "IO operation failed: the artifact's " + std::to_string(bytes.size()) +
           " bytes are more than the 10 bytes a download may take",
       Kind::IoFailed},
  };
  // The download cap case changes the settings, so each round starts again from this copy, and so
  // does the part after the loop. Otherwise the cap of 10 bytes would make every later run fail at
  // the download.
  const auto defaults = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = defaults;
    // The name is a `const char*`; without the string_view, `==` would compare pointers and not
    // the text.
    if (std::string_view(c.name) == "over the download cap")
      settings_.install.max_download_bytes = 10;
    ::testing::internal::CaptureStdout();
    auto done = run(c.script);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.printed);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), c.kind);
    EXPECT_NE(done.error().exit_status(), 0);
    const std::string first = done.error().lines(false).front();
    // The three dots are a mark and not part of the message: they are cut off, and the rest must
    // be how the first line starts.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(first.starts_with(c.error.substr(0, c.error.size() - 3))) << first;
    } else {
      EXPECT_EQ(first, c.error);
    }
  }

  settings_ = defaults;
  // Decompression, unpacking and placement failures, and the end of a good install.
  const auto archive_case = [&](const std::string& archive) {
    // The digest is that of the archive given, even when that is no archive at all, so the digest
    // check passes and the failure comes from a later stage: decompressing, unpacking or the look
    // at the ZELK file.
    return with(
        Value::array({registry::artifact("v0", artifact_url(), registry::blake3_hex(archive))}),
        registry::artifact_answer(archive));
  };
  ::testing::internal::CaptureStdout();
  // The bytes arrive complete and match their digest, but they do not start a zstd frame, so
  // decompression is what fails. Nothing is printed after the `Installing` line; the reason is in
  // the error.
  auto corrupt = run(archive_case("plain bytes"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), installing);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().lines(false).front(),
            "IO operation failed: the compressed data is corrupt or cut short: Unknown frame "
            "descriptor");

  ::testing::internal::CaptureStdout();
  // Valid zstd and valid tar, but the ZELK file lies at the top with no directory around it, so
  // there is no package directory to place.
  auto files_only =
      run(archive_case(zelk::test::zstd_compress(TarBuilder().file("ZELK", "x").finish())));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      installing + "\nFailed to unpack @acme/probe into the local ZLM package index stage.\n\n");
  ASSERT_FALSE(files_only.has_value());

  // A package the daemon would refuse is refused before it is placed, saying which and what was
  // kept: nothing on a first install, the installed version on a reinstall. Never a success line.
  struct Refusal {
    const char* name;
    std::string archive;
    std::string why;
  };
  // Each archive unpacks into a package directory, so these get further than the case above and
  // fail on the ZELK file: absent, a directory, or text that is not TOML because the table header
  // `[info` is not closed.
  const Refusal refusals[] = {
      {"no ZELK file",
       zelk::test::zstd_compress(TarBuilder().dir("probe").file("probe/prog.o", "o").finish()),
       "Install failed: the package has no ZELK file"},
      {"a ZELK directory",
       zelk::test::zstd_compress(
           TarBuilder().dir("probe").dir("probe/ZELK").file("probe/ZELK/x", kProbeZelk).finish()),
       "Install failed: the package's ZELK file is not a regular file"},
      {"a ZELK file that does not parse",
       zelk::test::zstd_compress(TarBuilder().dir("probe").file("probe/ZELK", "[info").finish()),
       "Install failed: the package's ZELK file does not parse: Unable to deserialize TOML."},
  };
  // The first pass starts from an empty index, the second from an installed good version. The
  // three refusals of the second pass run against that same version, so each one also shows that
  // the one before it left the version whole.
  for (const bool reinstall : {false, true}) {
    fs::remove_all(settings_.install.index_dir);
    // Runs before the capture starts, so the success lines of this install do not get into the
    // output compared below.
    if (reinstall) ASSERT_TRUE(run(archive_case(bytes)).has_value());
    for (const auto& r : refusals) {
      SCOPED_TRACE(std::string(r.name) + (reinstall ? ", reinstall" : ""));
      // Counts over the whole test, since run() does not clear the daemon peer's requests. In the
      // second pass the good install has already registered, so the count is not zero there; what
      // matters is that it does not change across the refused run.
      const auto registrations = [&] {
        std::size_t n = 0;
        for (const auto& request : root_peer_.requests()) n += request.starts_with("POST /blobs");
        return n;
      };
      const std::size_t before = registrations();
      ::testing::internal::CaptureStdout();
      auto refused = run(archive_case(r.archive));
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), installing);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), Kind::InstallFailed);
      EXPECT_EQ(
          refused.error().lines(false),
          (std::vector<std::string>{
              reinstall ? "The new version of @acme/probe was refused; the installed version is "
                          "kept."
                        : "The package @acme/probe was refused, so it is not installed.",
              r.why}));
      EXPECT_EQ(registrations(), before) << "nothing went to the daemon";
      // Lists the package directory and not just the version, so files left in a work directory
      // beside `1.2.0` would show up as well.
      EXPECT_EQ(files_below(settings_.install.index_dir / target_.parent_path()),
                reinstall ? (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/bpf/probe.bpf.o"})
                          : std::vector<std::string>{});
    }
  }
  // Takes away the version the reinstall pass left, so the run below is a first install again.
  fs::remove_all(settings_.install.index_dir);

  ::testing::internal::CaptureStdout();
  auto good = run(archive_case(bytes));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            installing + "\nSuccessfully installed @acme/probe into " +
                (settings_.install.index_dir / target_).string() +
                "\n\nPlease type: zelk start @acme/probe to run it.\n\n");
  EXPECT_TRUE(good.has_value());
}

TEST_F(InstallTest, ReinstallReplacesTheOldVersionAndARefusedRegistrationFails) {
  const std::string first = package_archive();
  ASSERT_TRUE(run({{"POST /zelks/download", registry::created(good_info(first))},
                   {"GET /a/probe.tar.zst", registry::artifact_answer(first)}})
                  .has_value());
  // Carries the same version as the first archive, so it must take over the same directory. It has
  // `v2.o` and no `bpf/probe.bpf.o`: if the new files were merely copied over the old ones, the
  // old object would still be listed.
  const std::string second = zelk::test::zstd_compress(
      TarBuilder()
          .dir("probe")
          .file("probe/ZELK", "[info]\nname = \"probe\"\nobject = \"v2.o\"\n")
          .file("probe/v2.o", "v2")
          .finish());
  ASSERT_TRUE(run({{"POST /zelks/download", registry::created(good_info(second))},
                   {"GET /a/probe.tar.zst", registry::artifact_answer(second)}})
                  .has_value());
  const fs::path installed = settings_.install.index_dir / target_;
  EXPECT_EQ(files_below(installed), (std::vector<std::string>{"ZELK", "v2.o"}));
  EXPECT_EQ(read_file(installed / "v2.o"), "v2");

  // The daemon refusing the next version: the BLOB it replaces runs, and the installed version
  // stays; or that BLOB is being removed, and the version goes back to that removal, told as such,
  // never as kept. Each says so once, with the daemon's answer; never a success line.
  struct Refusal {
    const char* name;
    unsigned status;
    std::string body;
    std::vector<std::string> lines;
  };
  // Both cases put the installed version back, but the first line differs: only the first may say
  // that it is kept. The second line is the daemon's code and message joined by colons, and the
  // two lines are compared in full, so an extra line fails too.
  const Refusal refusals[] = {
      {"the BLOB it replaces runs",
       400,
       R"({"code":"ZELK_OPERATION_NOT_ALLOWED","message":"BLOB operation: ADD not allowed"})",
       {"The daemon refused the new version of @acme/probe; the installed version is kept.",
        "The daemon refused the request: ZELK_OPERATION_NOT_ALLOWED: BLOB operation: ADD not "
        "allowed"}},
      {"the BLOB it replaces is being removed",
       409,
       R"({"code":"ZELK_REMOVAL_UNDER_WAY","message":"BLOB: b1 is being removed; nothing )"
       R"(replaces it while its removal is under way"})",
       {"The installed version of @acme/probe is being removed, so the new version is not "
        "installed either; install it again once that removal has ended.",
        "The daemon refused the request: ZELK_REMOVAL_UNDER_WAY: BLOB: b1 is being removed; "
        "nothing replaces it while its removal is under way"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // Anything but the registration gets the identity, so the install passes the login check and
    // is refused at its last step. The peer goes away at the end of the round, before the next
    // case puts one up at the same path.
    zelk::test::UnixPeer refusing(tmp_ / "refusing.sock", [&r](const std::string& request) {
      if (!request.starts_with("POST /blobs")) return zelk::test::http_reply(200, kWhoami);
      return zelk::test::http_reply(r.status, r.body);
    });
    // The archive offered now is the first one, while the index holds the second. The two have
    // different files, so the final listing tells them apart: `v2.o` means the old version is
    // back, `bpf/probe.bpf.o` would mean the refused one stayed.
    registry_.script({{"POST /zelks/download", registry::created(good_info(first))},
                      {"GET /a/probe.tar.zst", registry::artifact_answer(first)}});
    core::daemon::DaemonClient client(tmp_ / "refusing.sock", tmp_ / "user.sock");
    ::testing::internal::CaptureStdout();
    auto refused =
        runtime_.block_on(install(client, registry_.https_url(), "@acme/probe", settings_));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nInstalling @acme/probe 1.2.0 (Spec: v0).\n\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().lines(false), r.lines);
    // The version the daemon's records name is back at the target, nothing of the new one left.
    EXPECT_EQ(files_below(installed.parent_path()),
              (std::vector<std::string>{"1.2.0/ZELK", "1.2.0/v2.o"}));
  }
}

// What an install cut short left in the index goes before the next one starts, with a line on
// standard error; a version moved aside, or swapped out, stays for the daemon, whose records say
// where it belongs.
TEST_F(InstallTest, WhatAnInterruptedInstallLeftGoesFirst) {
  const fs::path dir = settings_.install.index_dir / "v0/@acme/probe";
  // The prefix decides what happens to each of the three: `.zelk-new-` is removed, `.zelk-old-`
  // and `.zelk-swap-` stay. The other parts of the names are the same, so nothing else can make
  // the difference.
  tmp_.write("index/v0/@acme/probe/.zelk-new-0123456789abcdef/probe/f", "extracted");
  tmp_.write("index/v0/@acme/probe/.zelk-old-0123456789abcdef/f", "moved aside");
  tmp_.write("index/v0/@acme/probe/.zelk-swap-0123456789abcdef/probe/f", "swapped out");
  const std::string bytes = package_archive();
  // The capture turns standard error into a file. Progress is shown only on a terminal, so none of
  // it mixes with the line compared below.
  testing::internal::CaptureStderr();
  auto done = run({{"POST /zelks/download", registry::created(good_info(bytes))},
                   {"GET /a/probe.tar.zst", registry::artifact_answer(bytes)}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error().lines(false).front();
  // The dot sorts before the digit, so the two kept directories come ahead of `1.2.0` in the
  // sorted list.
  EXPECT_EQ(files_below(dir), (std::vector<std::string>{".zelk-old-0123456789abcdef/f",
                                                        ".zelk-swap-0123456789abcdef/probe/f",
                                                        "1.2.0/ZELK", "1.2.0/bpf/probe.bpf.o"}));
  EXPECT_EQ(err, "Removed what an interrupted install left in the package index: " +
                     (dir / ".zelk-new-0123456789abcdef").string() + ".\n");
}

// Before anything reaches the registry, the daemon is asked for the identity: only its answer
// "no identity" means not logged in. A daemon that cannot be reached is said to be so (the socket
// tried, exit 3, as every other command says it), and a failed or unreadable answer as such.
TEST_F(InstallTest, OnlyADaemonWithoutIdentityMeansNotLoggedIn) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // of the root socket; none: nothing listens there
    Kind kind;
    int status;
    std::string first_line;
  };
  // A JSON `null` with status 200 is the daemon saying that it has no identity. `[1]` is valid
  // JSON as well but not an identity, so it is an unreadable answer and not a missing login. Only
  // the case without a daemon has its own exit status.
  const std::vector<Case> cases = {
      {"no daemon", std::nullopt, Kind::DaemonUnreachable, kExitUnreachable,
       "Failed to establish a connection with the daemon using socket: "},
      {"no identity", zelk::test::http_reply(200, "null"), Kind::NotLoggedIn, kExitFailed,
       "To execute this command you must be logged in."},
      {"daemon failure", zelk::test::http_reply(500, R"({"code":"STORAGE_ERROR"})"),
       Kind::DaemonRefused, kExitFailed, "The daemon refused the request: STORAGE_ERROR"},
      {"not an identity", zelk::test::http_reply(200, "[1]"), Kind::DaemonAnswerUnreadable,
       kExitFailed, "Failed to read the daemon's answer: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case: `case-0.sock`, `case-1.sock` and so on. In the first case
    // no peer is made, so connecting to that path fails.
    const fs::path root = tmp_ / ("case-" + std::to_string(n++) + ".sock");
    std::optional<zelk::test::UnixPeer> peer;
    if (c.reply) peer.emplace(root, *c.reply);
    registry_.clear_requests();
    // The registry would answer if it were asked, and would record the request; the check at the
    // end of the round therefore shows that the install stopped before the query.
    registry_.script({{"POST /zelks/download", registry::answer(404, Value{{"code", "X"}})}});
    core::daemon::DaemonClient client(root, tmp_ / "user.sock");
    auto done = runtime_.block_on(install(client, registry_.https_url(), "@acme/probe", settings_));
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().kind(), c.kind) << c.name;
    EXPECT_EQ(done.error().exit_status(), c.status) << c.name;
    const std::string first = done.error().lines(false).front();
    EXPECT_TRUE(first.starts_with(c.first_line)) << c.name << ": " << first;
    if (c.kind == Kind::DaemonUnreachable) EXPECT_NE(first.find(root.string()), std::string::npos);
    EXPECT_TRUE(registry_.requests().empty()) << c.name;
  }
}

// The daemon's answer to the registration decides an install: refused (an answer the registrar's
// one table of refusals holds: a 4xx answer, the package or the request at fault; another BLOB
// naming the directory; a path that is no package directory), the package goes again and the
// install fails with the daemon's refusal; an exchange that broke off after the request went out,
// or any other failure of the daemon's own (its add may have got as far as the record), is no
// refusal: the package stays in place with its evidence for the daemon to decide, and the install
// fails saying that its outcome is not known yet. Only the daemon's refusal reads as one: a daemon
// that could not be reached registered nothing and refused nothing, and a version the daemon
// registered and that was removed again before the install ended (its BLOB removed meanwhile) is
// neither refused nor put back as the old one with no record.
TEST(InstallRegistration, TheDaemonsAnswerDecidesAndOnlyItsRefusalIsOne) {
  const std::string refused_first = "The daemon refused the package probe, so it is not installed.";
  const std::string not_known =
      "Whether the daemon registered the package is not known yet: it decides from its records, "
      "at its next start at the latest.";
  const std::string removed =
      "The daemon registered probe, and it was removed again before the install ended.";
  // What the package directory holds afterwards. `NewVersion` goes with an outcome that is not
  // known, and there one `.zelk-install-` entry must be left as well.
  enum class Left : std::uint8_t { Nothing, NewVersion };
  struct Case {
    const char* name;
    std::string reply;  // to POST /blobs
    Kind kind;
    std::string first_line;
    Left left;
    // A version is installed at the target before.
    bool reinstall = false;
    // Done by the daemon stand-in when it is asked for the identity, and when asked to register.
    std::function<void(const fs::path& tmp)> on_whoami = {};
    std::function<void(const fs::path& tmp)> on_register = {};
  };
  // The status alone does not decide. Several cases answer 500 with `STORAGE_ERROR`: `BLOB Record
  // Already Exists` is a refusal and the package goes, while `IO Error: No space` leaves the
  // outcome open and the package stays. In `answer cut off` the status is 200, but one byte of the
  // announced 40 arrives, so that is no success either. Where the socket is removed, the 201 is
  // never sent.
  const Case cases[] = {
      {"refused", zelk::test::http_reply(409, R"({"code":"ZELK_INDEX_KEY","message":"taken"})"),
       Kind::DaemonRefused, refused_first, Left::Nothing},
      {"the package does not parse",
       zelk::test::http_reply(
           400, R"({"code":"ZELK_FILE_PARSER","message":"Failed to parse BLOB: lumpy_plant."})"),
       Kind::DaemonRefused, refused_first, Left::Nothing},
      {"another BLOB names the directory",
       zelk::test::http_reply(500, R"({"code":"STORAGE_ERROR","message":"BLOB storage error: )"
                                   R"(BLOB Record Already Exists: lumpy_plant"})"),
       Kind::DaemonRefused, refused_first, Left::Nothing},
      {"no package directory",
       zelk::test::http_reply(500, R"({"code":"STORAGE_ERROR","message":"BLOB storage error: )"
                                   R"(BLOB Record Builder Error: Invalid Link Destination: /x"})"),
       Kind::DaemonRefused, refused_first, Left::Nothing},
      {"the package directory did not answer",
       zelk::test::http_reply(500, R"({"code":"STORAGE_ERROR","message":"BLOB storage error: )"
                                   R"(Package Unanswered: the package directory at /x did not )"
                                   R"(answer in time"})"),
       Kind::DaemonRefused, refused_first, Left::Nothing},
      {"the add's task ended before it answered",
       zelk::test::http_reply(
           500, R"({"code":"FILE_IO_ERROR","message":"File IO error: Operation canceled"})"),
       Kind::InstallFailed, not_known, Left::NewVersion},
      {"the store failed",
       zelk::test::http_reply(
           500, R"({"code":"STORAGE_ERROR","message":"BLOB storage error: IO Error: No space"})"),
       Kind::InstallFailed, not_known, Left::NewVersion},
      {"connection closed without an answer", "", Kind::InstallFailed, not_known, Left::NewVersion},
      {"answer cut off", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n\"", Kind::InstallFailed,
       not_known, Left::NewVersion},
      {"the daemon went away before the registration", zelk::test::http_reply(201, "null"),
       Kind::DaemonUnreachable,
       "The daemon could not be reached to register the package probe, so it is not installed.",
       Left::Nothing, false, [](const fs::path& tmp) { fs::remove(tmp / "root.sock"); }},
      {"registered, then removed",
       zelk::test::http_reply(201, "null"),
       Kind::InstallFailed,
       removed,
       Left::Nothing,
       false,
       {},
       [](const fs::path& tmp) { fs::remove_all(tmp / "index/v0/@zelk/probe/1.0.0"); }},
      {"a reinstall registered, then removed",
       zelk::test::http_reply(201, "null"),
       Kind::InstallFailed,
       removed,
       Left::Nothing,
       true,
       {},
       [](const fs::path& tmp) { fs::remove_all(tmp / "index/v0/@zelk/probe/1.0.0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is made anew for each case, because some cases delete the socket and others leave
    // a package and its evidence. The directory is declared first, so it outlives the peers whose
    // sockets lie in it.
    zelk::test::TempDir tmp;
    zelk::test::HttpsPeer registry_peer;
    zelk::test::UnixPeer root(tmp / "root.sock", [&](const std::string& request) {
      if (request.starts_with("POST /blobs")) {
        // The hook runs before the reply is returned, so by the time the client reads the answer
        // the version directory is already gone, as if it had been removed right after its
        // registration.
        if (c.on_register) c.on_register(tmp.path());
        return c.reply;
      }
      // Runs while the identity is being asked for. Deleting the socket file does not disturb the
      // connection already open, so the identity still arrives, but the later connection for the
      // registration finds no socket.
      if (c.on_whoami) c.on_whoami(tmp.path());
      return zelk::test::http_reply(200, kWhoami);
    });
    zelk::test::UnixPeer user(tmp / "user.sock", zelk::test::http_reply(200, "[]"));
    // Differs from `kProbeZelk`, so the old version cannot be taken for the new one. In the case
    // that uses it neither may remain: the old one must not come back after the daemon registered
    // its replacement.
    if (c.reinstall) tmp.write("index/v0/@zelk/probe/1.0.0/ZELK", "the installed version");
    InstallSettings settings;
    settings.install.index_dir = tmp / "index";
    const std::string bytes = package_archive();
    const std::string url = registry_peer.http_url("/a.tar.zst");
    // A package without an author is filed under `@zelk` in the index but is printed as plain
    // `probe`, with no author in front.
    registry_peer.script(
        {{"POST /zelks/download",
          registry::created(registry::info(
              "probe", std::nullopt, "1.0.0",
              Value::array({registry::artifact("v0", url, registry::blake3_hex(bytes))})))},
         {"GET /a.tar.zst", registry::artifact_answer(bytes)}});
    common::sync::Runtime runtime{common::sync::RuntimeOptions{.worker_threads = 2}};
    core::daemon::DaemonClient client(tmp / "root.sock", tmp / "user.sock");
    ::testing::internal::CaptureStdout();
    // The registry is reached over plain http here, so the certificate setup of the fixture is not
    // needed.
    auto done = runtime.block_on(install(client, registry_peer.http_url(), "probe", settings));
    // Told once, by the error: no success line before the daemon has registered the version.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nInstalling probe 1.0.0 (Spec: v0).\n\n");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), c.kind);
    const auto lines = done.error().lines(false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first_line);
    const fs::path package = tmp / "index/v0/@zelk/probe";
    const std::vector<std::string> left = files_below(package);
    switch (c.left) {
      case Left::Nothing:
        EXPECT_EQ(left, std::vector<std::string>{});
        break;
      case Left::NewVersion:
        // Reads the one file instead of comparing the whole listing, since the evidence kept
        // beside the version may add to that listing.
        EXPECT_EQ(zelk::test::read_file(package / "1.0.0/ZELK"), kProbeZelk);
        break;
    }
    std::size_t evidence = 0;
    // The iterator throws when the directory does not exist, so the package directory itself must
    // still be there even when no version is left in it.
    for (const auto& e : fs::directory_iterator(package))
      evidence += e.path().filename().string().starts_with(".zelk-install-");
    // An open outcome keeps exactly one piece of evidence for the daemon to decide from. After a
    // refusal, a daemon that could not be reached or a removed version, none may remain.
    EXPECT_EQ(evidence, c.left == Left::NewVersion ? 1u : 0u);
  }
}

}  // namespace
}  // namespace cli::commands
