// Installing one 20 MiB package through the install pipeline both programs use (from the registry's
// record on: download over TLS from a local server, BLAKE3, zstd decoding, tar extraction,
// placement into the package index, everything on disk before the registration) beside the
// command-line tools doing the same durable work on the same archive: b3sum, then zstd -d | tar x,
// then sync -f of the target's file system. Figures are megabytes (10^6 bytes) of package content
// per second, the best of several rounds; the rounds of both sides alternate, each into an empty
// directory and after a sync, so neither pays for what the other left unflushed. A second baseline
// without the sync shows what flushing to disk costs. Prints one summary line on stdout; details
// go to stderr.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/download/tls_peer.hpp"
#include "common/clients/downloader_client.hpp"
#include "common/hash/blake3_hasher.hpp"
#include "common/sync/runtime.hpp"
#include "common/zlm/install.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = std::size_t{20} << 20;
constexpr std::size_t kFiles = 40;
constexpr int kRounds = 12;

// Package-like content: compresses a few times, not a thousand.
std::string content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>("abcdefghijklmnop  \n{}();=_0123"[(x >> 16) % 31]);
  }
  return out;
}

std::string build_archive() {
  zelk::test::TarBuilder tar;
  tar.dir("pkg")
      .file("pkg/ZELK", "[info]\nname = \"bench\"\nobject = \"obj/0.o\"\n")
      .dir("pkg/obj");
  for (std::size_t i = 0; i < kFiles; ++i)
    tar.file("pkg/obj/" + std::to_string(i) + ".o", content(kPackageBytes / kFiles, 7 + i));
  return zelk::test::zstd_compress(tar.finish(), 3);
}

// The pipeline's sink with nothing to report to: no BLOB is kept, every registration is taken.
class QuietSink final : public common::zlm::InstallSink {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return "t"; }
  boost::asio::awaitable<bool> enter(common::zlm::InstallState) override { co_return true; }
  boost::asio::awaitable<void> downloaded(std::uint64_t, std::uint64_t) override { co_return; }
  boost::asio::awaitable<common::zlm::Registration> register_package(
      fs::path, common::objects::blob::AddBlobOptions) override {
    co_return common::zlm::Registration{};
  }
};

common::objects::registry::DownloadInfo record(std::string url, std::string digest) {
  common::objects::registry::ArtifactInfo artifact;
  artifact.algorithm = "blake3";
  artifact.digest = std::move(digest);
  artifact.spec = "v0";
  artifact.url = std::move(url);
  common::objects::registry::DownloadInfo info;
  info.registry_id = "bench";
  info.name = "bench";
  info.author = "b";
  info.version.version = "1";
  info.version.artifacts.push_back(std::move(artifact));
  return info;
}

boost::asio::awaitable<void> install_once(const common::clients::DownloaderClient& client,
                                          std::string url, std::string digest,
                                          common::zlm::InstallSettings settings) {
  QuietSink sink;
  auto installed = co_await common::zlm::install_from(
      client, record(std::move(url), std::move(digest)), sink, std::move(settings));
  if (!installed) throw std::runtime_error(installed.error().error.display());
}

// One timed install into an empty index, as the tools extract into an empty directory.
double install_seconds(common::sync::Runtime& rt, const common::clients::HttpsConnector& connector,
                       const std::string& url, const std::string& digest,
                       const zelk::test::TempDir& tmp) {
  common::zlm::InstallSettings settings;
  settings.index_dir = tmp / "index";
  fs::remove_all(tmp / "index");
  common::clients::DownloaderClient client(connector);
  // Every timed run starts with nothing left to flush of the runs before it.
  ::sync();
  const auto started = Clock::now();
  rt.block_on(install_once(client, url, digest, settings));
  const std::chrono::duration<double> took = Clock::now() - started;
  std::fprintf(stderr, "install: %.3f s\n", took.count());
  return took.count();
}

// One timed run of the tools into an empty directory, with or without the flush.
double tools_seconds(const fs::path& archive, const fs::path& out, bool flush) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::string command = "b3sum --no-names '" + archive.string() +
                        "' >/dev/null && zstd -d -q -c '" + archive.string() + "' | tar x -C '" +
                        out.string() + "'";
  // The same durable work as the install: everything on the target's file system flushed.
  if (flush) command += " && sync -f '" + out.string() + "'";
  ::sync();
  const auto started = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tools failed: " + command);
  const std::chrono::duration<double> took = Clock::now() - started;
  std::fprintf(stderr, "b3sum + zstd -d | tar x%s: %.3f s\n", flush ? " + sync -f" : "",
               took.count());
  return took.count();
}

double rate(double seconds) { return double(kPackageBytes) / 1e6 / seconds; }

}  // namespace

int main() {
  try {
    zelk::test::TempDir tmp("zelk-bench-install");
    const std::string archive = build_archive();
    std::fprintf(stderr, "archive: %zu bytes for %zu bytes of package\n", archive.size(),
                 kPackageBytes);
    const fs::path file = tmp / "package.tar.zst";
    std::ofstream(file, std::ios::binary) << archive;
    common::hash::Blake3Hasher hasher;
    hasher.update(archive);
    zelk::bench::TlsPeer peer(archive);
    setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
    common::sync::Runtime rt(
        common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    auto connector = common::clients::HttpsConnector::create();
    if (!connector) throw std::runtime_error(connector.error().display());
    const std::string url = peer.url("/package.tar.zst");
    const std::string digest = hasher.finalize_hex();
    // Rounds alternate, so a machine whose load changes meanwhile weighs on both sides alike. The
    // tools extract into the same file system as the index. The first round warms up.
    double mine = 0;
    double flushed = 0;
    double plain = 0;
    for (int round = 0; round <= kRounds; ++round) {
      const double a = install_seconds(rt, *connector, url, digest, tmp);
      const double b = tools_seconds(file, tmp / "tools", true);
      const double c = tools_seconds(file, tmp / "tools", false);
      if (round == 0) continue;
      mine = std::max(mine, rate(a));
      flushed = std::max(flushed, rate(b));
      plain = std::max(plain, rate(c));
    }
    std::fprintf(stderr, "b3sum + zstd -d | tar x without the sync: %.0f MB/s\n", plain);
    std::printf(
        "install: %.0f MB/s for a 20 MiB package (download, BLAKE3, zstd, tar, placement, on disk "
        "before registering); b3sum + zstd -d | tar x + sync -f on the same archive %.0f MB/s; "
        "ratio %.2f\n",
        mine, flushed, mine / flushed);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install bench: %s\n", e.what());
    return 1;
  }
}
