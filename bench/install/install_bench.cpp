// Installing one 20 MiB package the way both programs do (download over TLS from a local server,
// BLAKE3 while writing the stage object, zstd decoding, tar extraction, placement into the package
// index, every file flushed to disk) beside the command-line tools on the same archive: b3sum, then
// zstd -d | tar x. Figures are megabytes (10^6 bytes) of package content per second, the best of
// several rounds. A second baseline adds a `sync` of the extracted files, to show what flushing to
// disk costs. Prints one summary line on stdout; details go to stderr.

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
#include "common/zlm/package.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = std::size_t{20} << 20;
constexpr std::size_t kFiles = 40;
constexpr int kRounds = 5;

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
  tar.dir("pkg").file("pkg/ZELK", "[info]\nname = \"bench\"\nobject = \"obj/0.o\"\n").dir("pkg/obj");
  for (std::size_t i = 0; i < kFiles; ++i)
    tar.file("pkg/obj/" + std::to_string(i) + ".o", content(kPackageBytes / kFiles, 7 + i));
  return zelk::test::zstd_compress(tar.finish(), 3);
}

boost::asio::awaitable<void> install_once(const common::clients::DownloaderClient& client,
                                          std::string url, std::string digest,
                                          common::zlm::PackageRoots roots) {
  auto stream = co_await client.download(std::move(url));
  if (!stream) throw std::runtime_error(stream.error().display());
  auto created = co_await common::zlm::try_new_object(roots.stage());
  if (!created) throw std::runtime_error(created.error().display());
  auto object = std::move(*created);
  while (auto chunk = co_await stream->next_chunk()) {
    if (!*chunk) throw std::runtime_error("download failed");
    if (!co_await object.write_bytes(std::move(**chunk))) throw std::runtime_error("write failed");
  }
  if (!co_await object.sync()) throw std::runtime_error("sync failed");
  if (object.hash() != digest) throw std::runtime_error("digest mismatch");
  auto archive = co_await common::zlm::decompress(object, roots, {});
  if (!archive) throw std::runtime_error(archive.error().display());
  auto unpacked = co_await common::zlm::unpack(*archive, roots, {});
  if (!unpacked || !unpacked->package_dir) throw std::runtime_error("unpack failed");
  auto placement =
      co_await common::zlm::prepare_placement(*unpacked->package_dir, roots.index_dir / "v0/@b/bench/1");
  (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
  if (!placement) throw std::runtime_error(placement.error().display());
  if (!co_await common::zlm::commit_placement(std::move(*placement)))
    throw std::runtime_error("commit failed");
}

double ours(const std::string& url, const std::string& digest, const zelk::test::TempDir& tmp) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto connector = common::clients::HttpsConnector::create();
  if (!connector) throw std::runtime_error(connector.error().display());
  common::zlm::PackageRoots roots{tmp / "stage", tmp / "stage/pkgs", tmp / "index", ::geteuid()};
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    common::clients::DownloaderClient client(*connector);
    const auto started = Clock::now();
    rt.block_on(install_once(client, url, digest, roots));
    const std::chrono::duration<double> took = Clock::now() - started;
    std::fprintf(stderr, "install: %.3f s\n", took.count());
    if (round > 0) best = std::max(best, double(kPackageBytes) / 1e6 / took.count());
  }
  return best;
}

double tools(const fs::path& archive, const fs::path& out, bool flush) {
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::string command = "b3sum --no-names '" + archive.string() + "' >/dev/null && zstd -d -q -c '" +
                          archive.string() + "' | tar x -C '" + out.string() + "'";
    if (flush) command += " && find '" + out.string() + "' -type f -exec sync {} +";
    const auto started = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tools failed: " + command);
    const std::chrono::duration<double> took = Clock::now() - started;
    std::fprintf(stderr, "b3sum + zstd -d | tar x%s: %.3f s\n", flush ? " + sync" : "", took.count());
    if (round > 0) best = std::max(best, double(kPackageBytes) / 1e6 / took.count());
  }
  return best;
}

}  // namespace

int main() {
  try {
    zelk::test::TempDir tmp("zelk-bench-install");
    const std::string archive = build_archive();
    std::fprintf(stderr, "archive: %zu bytes for %zu bytes of package\n", archive.size(), kPackageBytes);
    const fs::path file = tmp / "package.tar.zst";
    std::ofstream(file, std::ios::binary) << archive;
    common::hash::Blake3Hasher hasher;
    hasher.update(archive);
    zelk::bench::TlsPeer peer(archive);
    setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
    const double mine = ours(peer.url("/package.tar.zst"), hasher.finalize_hex(), tmp);
    const double plain = tools(file, tmp / "tools", false);
    const double flushed = tools(file, tmp / "tools", true);
    std::fprintf(stderr, "b3sum + zstd -d | tar x + sync of every file: %.0f MB/s\n", flushed);
    std::printf(
        "install: %.0f MB/s for a 20 MiB package (download, BLAKE3, zstd, tar, placement); b3sum + "
        "zstd -d | tar x on the same archive %.0f MB/s; ratio %.2f\n",
        mine, plain, mine / plain);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install bench: %s\n", e.what());
    return 1;
  }
}
