// Downloading one large artifact over TLS from a small local server with the downloader client,
// beside curl fetching the same URL from the same server. Both are reported in megabytes (10^6
// bytes) per second, the best of several rounds each; their ratio is what our client costs against
// curl. Prints one summary line on stdout; details go to stderr.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/download/tls_peer.hpp"
#include "common/clients/downloader_client.hpp"

namespace {

namespace asio = boost::asio;
using common::clients::DownloaderClient;
using common::clients::HttpsConnector;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = std::size_t{64} << 20;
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
    if (!*chunk) throw std::runtime_error("download failed: " + chunk->error().detail());
    got.bytes += (*chunk)->size();
    ++got.chunks;
  }
  co_return got;
}

// Each round makes a new client, so it connects and shakes hands as curl does.
double ours(const std::string& url) {
  asio::io_context io;
  auto connector = HttpsConnector::create();
  if (!connector) throw std::runtime_error(connector.error().display());
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    DownloaderClient client(*connector);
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

// curl's own measure of the transfer (connection and handshake included, its start-up not).
double curl(const std::string& url, const std::string& ca) {
  const std::string command = "curl --silent --fail --cacert '" + ca +
                              "' --output /dev/null --write-out '%{size_download} "
                              "%{time_total}' '" +
                              url + "'";
  double best = 0;
  for (int round = 0; round <= kRounds; ++round) {
    std::FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("cannot start curl");
    unsigned long long size = 0;
    double seconds = 0;
    const int read = std::fscanf(out, "%llu %lf", &size, &seconds);
    if (::pclose(out) != 0 || read != 2 || size != kBytes || seconds <= 0) {
      throw std::runtime_error("curl failed");
    }
    std::fprintf(stderr, "curl: %llu bytes in %.3f s\n", size, seconds);
    if (round > 0) best = std::max(best, double(size) / 1e6 / seconds);
  }
  return best;
}

}  // namespace

int main() {
  try {
    zelk::bench::TlsPeer peer(kBytes);
    setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
    const std::string url = peer.url("/artifact");
    const double mine = ours(url);
    const double theirs = curl(url, peer.ca_file().string());
    std::printf("download: %.0f MB/s; curl %.0f MB/s; ratio %.2f\n", mine, theirs, mine / theirs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download bench: %s\n", e.what());
    return 1;
  }
}
