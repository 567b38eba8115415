// Requests per second of the local API server over keep-alive Unix-socket connections, beside a
// bare Beast server that answers the same bytes, measured in one run. The server logs its access
// line for every request as the daemon does; standard error points at /dev/null while measuring
// so that cost is paid but not shown. Prints one summary line:
//   api: status N req/s (bare M, ratio R); blobs N2 req/s; 8 connections N3 req/s (bare M3, ratio
//   R3)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Runs the API server and a plain Beast server side by side on Unix sockets in a scratch
// directory, with probe BLOBs added to the service first. Client threads drive either one through
// the same blocking request loop, so the client's own cost weighs on both sides of each ratio. The
// five figures are taken one after another, each over fresh connections. Standard error is
// redirected from server setup to shutdown, so messages for the reader go through details instead.
constexpr auto kMeasure = 2s;
constexpr int kBlobs = 100;
constexpr const char* kStatus = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr const char* kList = "GET /blobs HTTP/1.1\r\nHost: localhost\r\n\r\n";

// main points this at a duplicate of descriptor 2 before QuietStderr replaces that descriptor, so
// messages written while measuring still reach the reader.
FILE* details = stderr;

// A private directory for the sockets and packages, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelk-bench-api-XXXXXX").string();
    // mkdtemp fills in the six X's in the string's own buffer. On failure path_ stays empty, which
    // the destructor takes to mean there is nothing to remove.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // With an error code passed in, a file that cannot be removed does not make the destructor
    // throw.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  void write(const std::string& rel, const std::string& content) const {
    // The stream creates the file but not its directories, so these must exist first.
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

 private:
  std::filesystem::path path_;
};

std::string http_date() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::gmtime_r(&now, &parts);
  // The result takes 29 characters and a terminator, as in "Thu, 01 Jan 1970 00:00:00 GMT", so 64
  // bytes leave room.
  char text[64];
  ::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The bare server: read a request, answer 200 with the same headers and body as GET /status.
asio::awaitable<void> bare_session(asio::local::stream_protocol::socket socket) {
  beast::basic_stream<asio::local::stream_protocol> stream(std::move(socket));
  // Kept across rounds because a read may take in bytes past the end of one request; the next read
  // starts from them.
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    // A client closing its connection also arrives here as an error, which is how a session
    // normally ends.
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::date, http_date());
    response.keep_alive(request.keep_alive());
    response.body() = "null";
    // Sets Content-Length from the body, 4 for "null". Client::exchange finds the end of an answer
    // by that header and fails without it.
    response.prepare_payload();
    auto [wec, w] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// The acceptor is held by reference, so it must outlive this coroutine's last step; main stops the
// context and joins its threads before the acceptor goes away.
asio::awaitable<void> bare_accept(asio::local::stream_protocol::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Several threads run the context, so each session's coroutine gets a strand of its own while
    // separate connections can still be served in parallel.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), bare_session(std::move(socket)),
                   asio::detached);
  }
}

// A blocking client for one keep-alive connection. It has no lock, and buffer_ carries bytes from
// one exchange to the next, so an instance belongs to a single thread.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the zeroed struct supplies the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // A failed connect is only remembered here; exchange then returns false without sending.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { ::close(fd_); }

  // Sends the request and reads one answer whole; false on any failure or a status other than 200.
  bool exchange(std::string_view request) {
    // A partial send counts as a failure. MSG_NOSIGNAL turns a closed peer into an error return,
    // where SIGPIPE would end the whole process.
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size()))
      return false;
    while (true) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = buffer_.find("Content-Length: ");
        // A match past the blank line lies in the body and is not a header.
        if (at == std::string::npos || at > end) return false;
        // The header name with its colon and space is 16 characters. stoul stops at the first
        // non-digit, so the line break caught in the 12-character slice does no harm.
        const std::size_t length = std::stoul(buffer_.substr(at + 16, 12));
        // If the blank line starts at offset 120 and the body is "null", the answer ends at 120 +
        // 4 + 4 = 128.
        const std::size_t total = end + 4 + length;
        while (buffer_.size() < total)
          if (!fill()) return false;
        const bool good = buffer_.compare(0, 12, "HTTP/1.1 200") == 0;
        // Removes just this answer, so that the next search starts at the head of the following
        // one.
        buffer_.erase(0, total);
        return good;
      }
      if (!fill()) return false;
    }
  }

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Zero means the peer closed the connection, a negative value an error; neither can complete
    // an answer.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

// Requests per second over `connections` keep-alive connections, each driven by its own thread.
double measure(const std::string& path, std::string_view request, int connections) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // The clock starts before the clients connect and stops after they are joined, so the exchanges
  // still running when stop is set count in both the total and the time.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Client client(path);
      std::uint64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!client.exchange(request)) {
          // Ends this connection's loop alone; what it had counted is still added and the others
          // carry on, so the figure is printed along with a note of the failure.
          failed = true;
          break;
        }
        ++count;
      }
      // Added once per thread, so the threads do not contend for a shared counter on every
      // request.
      done += count;
    });
  }
  std::this_thread::sleep_for(kMeasure);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(details, "api bench: a request to %s failed\n", path.c_str());
  return static_cast<double>(done.load()) / seconds;
}

// Standard error goes to /dev/null while measuring, so log lines cost what they cost unseen.
class QuietStderr {
 public:
  QuietStderr() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  // Restores descriptor 2 from the saved duplicate, so details must already have been repointed
  // when this object is made.
  ~QuietStderr() { ::dup2(::fileno(details), 2); }
};

}  // namespace

int main() {
  const int saved = ::dup(2);
  details = ::fdopen(saved, "w");
  common::log::init(spdlog::level::info);

  ScratchDir dir;
  common::sync::Runtime runtime;
  common::sync::TaskManager tasks(runtime.executor(), 20s);

  zelkd::core::service::ServiceConfig config;
  config.blobs_manager_config.storage_path = dir / "blobs";
  auto service = zelkd::core::service::Service::create(runtime.executor(), tasks.handle(), config);

  std::optional<common::sync::JoinHandle<void>> serving;
  std::unique_ptr<zelkd::server::Server> server;
  double status = 0, blobs = 0, eight = 0, bare = 0, bare_eight = 0;
  {
    QuietStderr quiet;
    auto set_up = runtime.block_on(zelkd::server::Server::setup(
        (dir / "root.sock").string(), (dir / "user.sock").string(), service));
    if (!set_up || !runtime.block_on((*set_up)->start())) {
      std::fprintf(details, "api bench: the server did not start\n");
      return 1;
    }
    server = std::move(*set_up);
    serving = common::sync::spawn(runtime.executor(), server->run_forever());
    for (int i = 0; i < kBlobs; ++i) {
      const std::string name = "probe" + std::to_string(i);
      dir.write("pkgs/" + name + "/prog.o", "object");
      dir.write("pkgs/" + name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
      auto added = runtime.block_on(service->blobs_manager()->add_blob(
          dir / "pkgs" / name, common::objects::blob::AddBlobOptions{}));
      if (!added) {
        std::fprintf(details, "api bench: adding a BLOB failed\n");
        return 1;
      }
    }

    asio::io_context bare_context;
    // This constructor opens, binds and listens, so clients can connect from here on, even before
    // the accept loop runs.
    asio::local::stream_protocol::acceptor acceptor(
        bare_context, asio::local::stream_protocol::endpoint((dir / "bare.sock").string()));
    // Spawned before the threads start, because run() returns at once on a context that has no
    // work.
    asio::co_spawn(bare_context, bare_accept(acceptor), asio::detached);
    std::vector<std::thread> bare_threads;
    // As many threads as the runtime has workers, so both servers have the same number to run on.
    for (std::size_t i = 0; i < runtime.worker_threads(); ++i)
      bare_threads.emplace_back([&] { bare_context.run(); });

    const std::string user = (dir / "user.sock").string();
    const std::string bare_path = (dir / "bare.sock").string();
    status = measure(user, kStatus, 1);
    bare = measure(bare_path, kStatus, 1);
    blobs = measure(user, kList, 1);
    eight = measure(user, kStatus, 8);
    bare_eight = measure(bare_path, kStatus, 8);

    // The threads must be joined before the acceptor and context they use are destroyed at the end
    // of this block.
    bare_context.stop();
    for (auto& t : bare_threads) t.join();
    // The serving task is cancelled and waited for before the server is stopped, so run_forever is
    // no longer running by then.
    serving->abort();
    (void)runtime.block_on(serving->join());
    runtime.block_on(server->stop());
  }
  std::fprintf(details, "api bench: %zu runtime threads, %d BLOBs listed, %lld s per figure\n",
               runtime.worker_threads(), kBlobs,
               static_cast<long long>(std::chrono::seconds(kMeasure).count()));
  std::printf(
      "api: status %.0f req/s (bare %.0f, ratio %.2f); blobs %.0f req/s; 8 connections %.0f req/s "
      "(bare %.0f, ratio %.2f)\n",
      status, bare, bare > 0 ? status / bare : 0.0, blobs, eight, bare_eight,
      bare_eight > 0 ? eight / bare_eight : 0.0);
  return 0;
}
