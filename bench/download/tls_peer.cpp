#include "bench/download/tls_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zelk::bench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kSlice = 1 << 20;

// The `cd` lasts only for the shell started here, so `args` can name files relative to `dir`.
// openssl's own output is discarded; a failure shows only the arguments.
void run_openssl(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = "cd '" + dir.string() + "' && openssl " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + args);
}

void make_pki(const std::filesystem::path& dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  run_openssl(dir, "req -x509 " + ec +
                       "-keyout ca.key -out ca.pem -days 2 -subj '/CN=zelk bench ca' "
                       "-addext basicConstraints=critical,CA:TRUE "
                       "-addext keyUsage=critical,keyCertSign");
  run_openssl(dir, "req " + ec + "-keyout server.key -out server.csr -subj /CN=localhost");
  {
    std::FILE* ext = std::fopen((dir / "server.ext").c_str(), "w");
    if (ext == nullptr) throw std::runtime_error("cannot write server.ext");
    std::fputs("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", ext);
    // Closing flushes the extensions to disk before the next openssl command reads them.
    std::fclose(ext);
  }
  run_openssl(dir,
              "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
              "-out server.pem -days 2 -extfile server.ext");
}

}  // namespace

struct TlsPeer::Impl {
  zelk::test::TempDir dir{"zelk-bench-peer"};
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<char> body;
  std::string head;
  std::thread thread;

  asio::awaitable<void> serve(ssl::stream<tcp::socket> stream) {
    try {
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf request;
      while (true) {
        const std::size_t n =
            co_await asio::async_read_until(stream, request, "\r\n\r\n", asio::use_awaitable);
        // Drops just this request's header; bytes already read beyond it stay buffered for the
        // next request. The method and path are never looked at.
        request.consume(n);
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        // A 64 MiB body goes out as 64 writes of 1 MiB; an empty one skips the loop.
        for (std::size_t at = 0; at < body.size(); at += kSlice) {
          const std::size_t len = std::min(kSlice, body.size() - at);
          co_await asio::async_write(stream, asio::buffer(body.data() + at, len),
                                     asio::use_awaitable);
        }
      }
    } catch (const std::exception&) {
      // The client closed the connection.
    }
  }

  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(ssl::stream<tcp::socket>(std::move(socket), tls)), asio::detached);
    }
  }
};

TlsPeer::TlsPeer(std::size_t body_size) : TlsPeer(std::string(body_size, 'z')) {}

TlsPeer::TlsPeer(const std::string& body) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  make_pki(s.dir.path());
  s.tls.use_certificate_chain_file((s.dir / "server.pem").string());
  s.tls.use_private_key_file((s.dir / "server.key").string(), ssl::context::pem);
  s.body.assign(body.begin(), body.end());
  // On a connection kept open, the length is what tells the client where the body ends.
  s.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Port 0 lets the kernel pick a free port, which `url` reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

TlsPeer::~TlsPeer() {
  // The accept loop keeps `run` busy, so without the stop the join would wait forever.
  impl_->io.stop();
  impl_->thread.join();
}

std::string TlsPeer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
}

std::filesystem::path TlsPeer::ca_file() const { return impl_->dir / "ca.pem"; }

}  // namespace zelk::bench
