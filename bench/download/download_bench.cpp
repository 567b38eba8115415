// Downloading one large artifact over TLS from the local test peer with the downloader client,
// beside curl fetching the same URL from the same peer. Both are reported in megabytes (10^6 bytes)
// per second, the best of several rounds each; their ratio is what our client costs against curl.
// Prints one summary line on stdout; details go to stderr.

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clients/downloader_client.hpp"
#include "common/json/reader.hpp"
#include "tests/peers/https_peer.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using common::clients::DownloaderClient;
using common::clients::HttpsConnector;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnit = 1 << 20;
constexpr std::size_t kUnits = 64;
constexpr std::size_t kBytes = kUnit * kUnits;
constexpr int kRounds = 5;

struct Fetched {
  std::size_t bytes = 0;
  std::size_t chunks = 0;
};

asio::awaitable<Fetched> fetch(const DownloaderClient& client, std::string url) {
  auto stream = co_await client.download(std::move(url));
  if (!stream) throw std::runtime_error(stream.error().display());
  Fetched got;
  while (auto chunk = co_await stream->next_chunk()) {
    if (!*chunk) throw std::runtime_error("download failed: " + chunk->error().detail);
    got.bytes += (*chunk)->size();
    ++got.chunks;
  }
  co_return got;
}

double ours(const std::string& url) {
  asio::io_context io;
  auto connector = HttpsConnector::create();
  if (!connector) throw std::runtime_error(connector.error().display());
  DownloaderClient client(*connector);
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    auto started = Clock::now();
    auto future = asio::co_spawn(io, fetch(client, url), asio::use_future);
    io.restart();
    io.run();
    Fetched got = future.get();
    std::chrono::duration<double> took = Clock::now() - started;
    if (got.bytes != kBytes) throw std::runtime_error("short download");
    std::fprintf(stderr, "download: %zu bytes in %zu chunks (%.0f bytes each) in %.3f s\n",
                 got.bytes, got.chunks, double(got.bytes) / double(got.chunks), took.count());
    if (round > 0) best = std::max(best, double(got.bytes) / 1e6 / took.count());  // 0 warms up
  }
  return best;
}

double curl(const std::string& url, const std::string& ca) {
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    const char* argv[] = {"curl",     "--silent",  "--fail",    "--cacert", ca.c_str(),
                          "--output", "/dev/null", url.c_str(), nullptr};
    auto started = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start curl");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::chrono::duration<double> took = Clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    std::fprintf(stderr, "curl: %zu bytes in %.3f s\n", kBytes, took.count());
    if (round > 0) best = std::max(best, double(kBytes) / 1e6 / took.count());
  }
  return best;
}

}  // namespace

int main() {
  try {
    zelk::test::HttpsPeer peer;
    setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
    common::json::Value route = {{"body", std::string(kUnit, 'z')}, {"body_repeat", kUnits}};
    peer.script(common::json::Value{{"/artifact", route}});
    const std::string url = peer.https_url("/artifact");
    const double mine = ours(url);
    const double theirs = curl(url, peer.ca_file().string());
    std::printf("download: %.0f MB/s; curl %.0f MB/s; ratio %.2f\n", mine, theirs, mine / theirs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download bench: %s\n", e.what());
    return 1;
  }
}
