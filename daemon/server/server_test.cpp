#include "daemon/server/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/server/server_test_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::server {
namespace {

using namespace std::chrono_literals;

// A blocking client end of a Unix socket, for raw HTTP bytes.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything up to the peer's close (or the 30 s receive limit).
  std::string read_all() const {
    std::string out;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // One answer with a Content-Length, read from a kept-alive connection.
  std::string read_answer() const {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    std::size_t length = std::stoul(out.substr(at + 16));
    while (length > 0 && ::recv(fd_, &c, 1, 0) == 1) {
      out += c;
      --length;
    }
    return out;
  }
  void close_write() const { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int status_of(const std::string& answer) {
  if (answer.size() < 12 || answer.rfind("HTTP/1.", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Connections held open by a child process running as `uid`. Each sends one request; the number
// answered 200 comes back through a pipe, and the child keeps every connection open until the
// object is dropped.
class HeldConnections {
 public:
  HeldConnections(const std::filesystem::path& socket, uid_t uid, int count) {
    int result[2], release[2];
    if (::pipe(result) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(result[0]);
      ::close(release[1]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<Client>(socket));
      int served = 0;
      for (const auto& client : clients) {
        client->send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
        if (status_of(client->read_answer()) == 200) ++served;
      }
      const std::string line = std::to_string(served) + "\n";
      (void)!::write(result[1], line.data(), line.size());
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(release[0]);
    result_ = result[0];
    release_ = release[1];
  }
  ~HeldConnections() {
    ::close(release_);
    ::close(result_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // How many of the child's connections were answered (-1 when the child failed).
  int served() const {
    std::string line;
    char c;
    while (::read(result_, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1 : std::stoi(line);
  }

 private:
  pid_t pid_ = -1;
  int result_ = -1;
  int release_ = -1;
};

// Connections held open from a user namespace that the user `owner` makes, as a user's container
// runtime does: its uids 0 to 65535 are the host's from `base` (the user's subordinate range). In
// it one process runs as each of `uids`, and one more as root of a namespace nested inside it;
// each opens `count` connections and sends one request on each. Every connection stays open until
// the object is dropped. Needs root. Only system calls after the fork: the test process has other
// threads.
class NamespaceConnections {
 public:
  NamespaceConnections(const std::filesystem::path& socket, uid_t owner, uid_t base,
                       const std::vector<uid_t>& uids, int count)
      : connections_(static_cast<int>(uids.size() + 1) * count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    uid_t ids[kMost];
    const std::size_t members = std::min(uids.size() + 1, kMost);
    std::copy_n(uids.begin(), members - 1, ids);
    ids[members - 1] = 0;  // the nested namespace's maker
    int ready[2], go[2], result[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0 || ::pipe(release) != 0)
      return;
    holder_ = ::fork();
    if (holder_ == 0) {
      keep_only({ready[1], go[0], result[1], release[0]});
      char c = 'u';
      if (::setresuid(owner, owner, owner) != 0 || ::unshare(CLONE_NEWUSER) != 0) ::_exit(1);
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
      for (std::size_t i = 0; i < members; ++i) {
        if (::fork() != 0) continue;
        const bool nested = i + 1 == members;
        const bool joined = ::setresgid(ids[i], ids[i], ids[i]) == 0 &&
                            ::setresuid(ids[i], ids[i], ids[i]) == 0 &&
                            (!nested || ::unshare(CLONE_NEWUSER) == 0);
        hold(address, joined ? count : 0, count, result[1], release[0]);
      }
      ::close(result[1]);
      // Ends once every member has: they end when the object is dropped.
      while (::wait(nullptr) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(result[1]);
    ::close(release[0]);
    release_ = release[1];
    result_ = result[0];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the namespace was not made";
    ::close(ready[0]);
    const std::string map = "0 " + std::to_string(base) + " 65536\n";
    for (const char* file : {"uid_map", "gid_map"}) {
      std::ofstream out("/proc/" + std::to_string(holder_) + "/" + file);
      out << map;
      out.close();
      EXPECT_TRUE(out) << file;
    }
    EXPECT_EQ(::write(go[1], &c, 1), 1);
    ::close(go[1]);
  }
  NamespaceConnections(const NamespaceConnections&) = delete;
  NamespaceConnections& operator=(const NamespaceConnections&) = delete;
  ~NamespaceConnections() {
    ::close(release_);
    ::close(result_);
    if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
  }

  // How many of the namespace's connections were answered 200, once every one has been answered
  // or closed unanswered; -1 when a member could not take its uid or connect.
  int served() {
    std::string verdicts;
    char chunk[256];
    while (static_cast<int>(verdicts.size()) < connections_) {
      pollfd ready{.fd = result_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 120'000) != 1) break;
      const ssize_t n = ::read(result_, chunk, sizeof(chunk));
      if (n <= 0) break;
      verdicts.append(chunk, static_cast<std::size_t>(n));
    }
    if (static_cast<int>(verdicts.size()) != connections_ ||
        verdicts.find('x') != std::string::npos)
      return -1;
    return static_cast<int>(std::count(verdicts.begin(), verdicts.end(), '1'));
  }

 private:
  static constexpr std::size_t kMost = 16;
  static constexpr int kMostConnections = 64;

  // Closes every descriptor from 3 on but `keep`.
  static void keep_only(std::initializer_list<int> keep) {
    int sorted[8];
    int n = 0;
    for (const int fd : keep) sorted[n++] = fd;
    std::sort(sorted, sorted + n);
    int from = 3;
    for (int i = 0; i < n; ++i) {
      if (sorted[i] > from) ::close_range(from, sorted[i] - 1, 0);
      from = std::max(from, sorted[i] + 1);
    }
    ::close_range(from, ~0U, 0);
  }

  // A member: `open` connections (none when it could not take its uid, reported as failures),
  // one request sent on each and its answer's status line read; then one byte per connection to
  // `out` ('1' answered 200, '0' closed unanswered, 'x' not made), and a wait for `release`'s
  // end.
  [[noreturn]] static void hold(const sockaddr_un& address, int open, int count, int out,
                                int release) {
    static constexpr char kRequest[] = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
    static constexpr char kServed[] = "HTTP/1.1 200";
    int fds[kMostConnections];
    char verdicts[kMostConnections];
    count = std::min(count, kMostConnections);
    for (int i = 0; i < count; ++i) {
      verdicts[i] = 'x';
      fds[i] = -1;
      if (i >= open) continue;
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval limit{.tv_sec = 120, .tv_usec = 0};
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        fds[i] = -1;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      (void)!::send(fds[i], kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL);
      char head[sizeof(kServed) - 1];
      std::size_t got = 0;
      while (got < sizeof(head)) {
        const ssize_t n = ::recv(fds[i], head + got, sizeof(head) - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      verdicts[i] =
          got == sizeof(head) && std::memcmp(head, kServed, sizeof(head)) == 0 ? '1' : '0';
    }
    (void)!::write(out, verdicts, static_cast<std::size_t>(count));
    char c;
    (void)!::read(release, &c, 1);
    ::_exit(0);
  }

  int connections_;
  pid_t holder_ = -1;
  int result_ = -1;
  int release_ = -1;
};

std::string request(std::string method, std::string target, std::string body = {},
                    std::string extra = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "Connection: close\r\n\r\n" + body;
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    new_service();
    std::filesystem::create_directories(dir_ / "run");
  }

  // A service is started once; a server set up again after a stop needs a new one.
  void new_service() {
    core::service::ServiceConfig config;
    config.blobs_manager_config.storage_path = dir_ / "home/blobs";
    service_ = core::service::Service::create(runtime_.executor(), tasks_.handle(), config);
  }

  void TearDown() override {
    if (server_) {
      if (serving_.has_value()) {
        serving_->abort();
        (void)runtime_.block_on(serving_->join());
      }
      runtime_.block_on(server_->stop());
      server_.reset();
    }
    service_.reset();
  }

  std::expected<std::unique_ptr<Server>, listener::SetupError> set_up(ServerOptions options = {}) {
    return runtime_.block_on(Server::setup(root_path(), user_path(), service_, options));
  }

  void serve(ServerOptions options = {}) {
    auto server = set_up(options);
    ASSERT_TRUE(server) << server.error().display();
    server_ = std::move(*server);
    ASSERT_TRUE(runtime_.block_on(server_->start()));
    serving_ = common::sync::spawn(runtime_.executor(), server_->run_forever());
  }

  std::string exchange(const std::filesystem::path& path, const std::string& bytes) {
    Client client(path);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return client.read_all();
  }

  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::filesystem::path root_path() const { return dir_ / "run/root.sock"; }
  std::filesystem::path user_path() const { return dir_ / "run/user.sock"; }

  zelk::test::TempDir dir_{"zelk-server"};
  common::log::CaptureSink log_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{runtime_.executor(), 20s};
  std::shared_ptr<core::service::Service> service_;
  std::unique_ptr<Server> server_;
  std::optional<common::sync::JoinHandle<void>> serving_;
};

TEST_F(ServerTest, SocketModesDoNotDependOnTheUmaskAndStaleSocketsAreReplaced) {
  const mode_t previous = ::umask(0);
  serve();
  ::umask(previous);
  struct stat root{}, user{};
  ASSERT_EQ(::stat(root_path().c_str(), &root), 0);
  ASSERT_EQ(::stat(user_path().c_str(), &user), 0);
  EXPECT_TRUE(S_ISSOCK(root.st_mode));
  EXPECT_EQ(root.st_mode & 07777, 0600u);
  EXPECT_EQ(user.st_mode & 07777, 0666u);

  // A second server over the first one's socket files binds anew.
  runtime_.block_on(server_->stop());
  serving_->abort();
  (void)runtime_.block_on(serving_->join());
  serving_.reset();
  server_.reset();
  serve();
  EXPECT_EQ(status_of(exchange(root_path(), request("GET", "/status"))), 200);
}

TEST_F(ServerTest, AnythingButASocketAtASocketPathIsAnErrorNamingThePath) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "keep"; }},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"symlink to a socket's place",
       [this](const std::filesystem::path& p) {
         std::filesystem::create_symlink(dir_ / "run/elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    c.make(root_path());
    auto server = set_up();
    ASSERT_FALSE(server) << c.name;
    EXPECT_NE(server.error().display().find(root_path().string()), std::string::npos) << c.name;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root_path()))) << c.name;
    std::filesystem::remove_all(root_path());
  }
}

TEST_F(ServerTest, ASocketDirectoryOthersCanChangeIsRefusedUnlessRootsSticky) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"root's own directory", 0755, 0, true},
      {"root's sticky world-writable directory", 01777, 0, true},
      {"world-writable directory", 0777, 0, false},
      {"group-writable directory", 0775, 0, false},
      {"another user's directory", 0755, 65534, false},
      {"another user's sticky directory", 01777, 65534, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown((dir_ / "run").c_str(), c.owner, 0), 0) << c.name;
    ASSERT_EQ(::chmod((dir_ / "run").c_str(), c.mode), 0) << c.name;
    auto server = set_up();
    EXPECT_EQ(server.has_value(), c.accepted) << c.name;
    if (!server) {
      EXPECT_NE(server.error().display().find(user_path().string()), std::string::npos) << c.name;
      EXPECT_NE(server.error().display().find("can be written by users other than root"),
                std::string::npos)
          << c.name << ": " << server.error().display();
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(user_path()))) << c.name;
    } else {
      struct stat user{};
      ASSERT_EQ(::lstat(user_path().c_str(), &user), 0) << c.name;
      EXPECT_EQ(user.st_mode & 07777, 0666u) << c.name;
    }
  }
  ASSERT_EQ(::chown((dir_ / "run").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0755), 0);
}

TEST_F(ServerTest, BadInputIsAnsweredWithItsErrorAndTheServerKeepsServing) {
  serve(ServerOptions{.body_limit = 1024});
  struct Case {
    std::string name;
    bool root;
    std::string bytes;
    int status;
    std::string code;  // fragment of the body
  };
  const std::string big(2048, 'x');
  const std::vector<Case> cases = {
      {"status on user", false, request("GET", "/status"), 200, "null"},
      {"status on root", true, request("GET", "/status?verbose=1"), 200, "null"},
      {"unknown route", false, request("GET", "/nothing"), 404, "ROUTE_NOT_FOUND"},
      {"wrong method", false, request("PUT", "/status"), 404, "ROUTE_NOT_FOUND"},
      {"trailing slash", false, request("GET", "/status/"), 404, "ROUTE_NOT_FOUND"},
      {"super route on user", false, request("POST", "/stats/start"), 403,
       "Insufficient Privileges: Blocking access to route POST /stats/start"},
      {"add on user", false, request("POST", "/blobs", R"({"blob_desc":"/x","options":{}})"), 403,
       "INSUFFICIENT_PRIVILEGES"},
      {"whoami set on user", false, request("POST", "/whoami", "{}"), 403,
       "INSUFFICIENT_PRIVILEGES"},
      {"malformed json", true, request("POST", "/blobs", "{"), 400, "INVALID_JSON"},
      {"duplicate key", true,
       request("POST", "/blobs", R"({"blob_desc":"/a","blob_desc":"/b","options":{}})"), 400,
       "INVALID_JSON"},
      {"wrong type", true, request("POST", "/blobs", R"({"blob_desc":5,"options":{}})"), 400,
       "INVALID_JSON"},
      {"missing options", true, request("POST", "/blobs", R"({"blob_desc":"/a"})"), 400,
       "Bad Request: Invalid JSON path: options"},
      {"empty options", true, request("POST", "/blobs", R"({"blob_desc":"/a","options":{}})"), 400,
       "INVALID_JSON"},
      {"empty body", true, request("POST", "/blobs/some_key/stop"), 400, "INVALID_JSON"},
      {"whoami without timestamp", true,
       request(
           "POST", "/whoami",
           R"({"owner_id":"o","host_id":"h","access_token":"a","refresh_token":"r","expires_in":1})"),
       400, "INVALID_JSON"},
      {"unknown key", true, request("POST", "/blobs/no_such_blob/start"), 400,
       "Invalid BLOB index key: no_such_blob"},
      {"dot-dot key", true, request("DELETE", "/blobs/.."), 400, "ZELK_INDEX_KEY"},
      {"encoded traversal", true, request("DELETE", "/blobs/%2e%2e%2fetc"), 400,
       "Invalid BLOB index key: ../etc"},
      {"encoded dot-dot", true, request("DELETE", "/blobs/%2E%2E"), 400,
       "Invalid BLOB index key: .."},
      {"key with a blank", true, request("POST", "/blobs/no%20such/start"), 400,
       "Invalid BLOB index key: no such"},
      {"encoded slash stays in the key", true, request("DELETE", "/blobs/a%2Fb"), 400,
       "Invalid BLOB index key: a/b"},
      {"encoded slash before a route piece", true, request("POST", "/blobs/a%2Fstart"), 404,
       "ROUTE_NOT_FOUND"},
      {"encoded nul byte", true, request("DELETE", "/blobs/a%00b"), 400, "ZELK_INDEX_KEY"},
      {"truncated escape", false, request("GET", "/blobs/abc%4"), 400,
       "Invalid percent-encoding in path: /blobs/abc%4"},
      {"escape that is not hex", false, request("GET", "/blobs/%zz"), 400, "BAD_REQUEST"},
      {"slash in key", true, request("DELETE", "/blobs/a/b"), 404, "ROUTE_NOT_FOUND"},
      {"unknown key on get", false, request("GET", "/blobs/nothing_here"), 200, "null"},
      {"body over the cap", true, request("POST", "/blobs", big), 413, "PAYLOAD_TOO_LARGE"},
      {"chunked body over the cap", true,
       "POST /blobs HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + big +
           "\r\n0\r\n\r\n",
       413, "PAYLOAD_TOO_LARGE"},
      {"no host header", false, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
       "Missing Host header"},
      {"http/1.0 without host", false, "GET /status HTTP/1.0\r\n\r\n", 200, "null"},
      {"malformed request line", false, "GARBAGE\r\n\r\n", 400, "MALFORMED_REQUEST"},
      // The head's limit is the HTTP layer's, which refuses what it cannot read as a request; the
      // body's own limit is the one that answers 413.
      {"head within 16 KiB", false,
       "GET /status HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(15 * 1024, 'h') + "\r\n\r\n", 200,
       "null"},
      {"head over 16 KiB", false,
       "GET /status HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'h') + "\r\n\r\n", 400,
       "Malformed Request: header limit exceeded"},
      {"stats off while off", true, request("POST", "/stats/stop"), 409,
       "STATS_MANAGER_TASK_STATE"},
      {"stats read", false, request("GET", "/stats"), 200, R"({"active":false})"},
      {"whoami read", false, request("GET", "/whoami"), 200, "null"},
      {"whoami delete when none", true, request("DELETE", "/whoami"), 200, "null"},
      {"empty list", false, request("GET", "/blobs"), 200, "[]"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(c.root ? root_path() : user_path(), c.bytes);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    EXPECT_NE(body_of(answer).find(c.code), std::string::npos) << c.name << "\n" << answer;
    if (status_of(answer) != 0)
      EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(log_.contains("Error serving connection from listener User"));
  EXPECT_EQ(status_of(exchange(user_path(), request("GET", "/status"))), 200);
}

TEST_F(ServerTest, KeepAliveServesRequestsInSequenceWithADateHeader) {
  serve();
  Client client(user_path());
  for (int i = 0; i < 3; ++i) {
    client.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("Date: "), std::string::npos);
    EXPECT_EQ(body_of(answer), "null");
  }
}

TEST_F(ServerTest, IdleAndStalledConnectionsAreClosedAfterTheirTimeOuts) {
  serve(ServerOptions{.request_timeout = 300ms, .idle_timeout = 600ms});
  {
    Client idle(user_path());
    idle.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_of(idle.read_answer()), 200);
    // Nothing more is sent: the server closes, so the read ends without data.
    EXPECT_EQ(idle.read_all(), "");
  }
  {
    Client stalled(user_path());
    stalled.send("GET /status HTTP/1.1\r\nHo");
    EXPECT_EQ(stalled.read_all(), "");
  }
  EXPECT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 0; }));
  EXPECT_EQ(status_of(exchange(user_path(), request("GET", "/status"))), 200);
}

TEST_F(ServerTest, APeerVanishingMidRequestIsLoggedAndItsTaskReaped) {
  serve();
  {
    Client client(user_path());
    client.send("POST /blobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"blob");
  }
  EXPECT_TRUE(wait_until([&] {
    return log_.contains("Error serving connection from listener User") &&
           ServerTestPeer::connection_count(*server_) == 0;
  }));
  EXPECT_EQ(status_of(exchange(user_path(), request("GET", "/status"))), 200);
}

TEST_F(ServerTest, StopCutsOpenConnectionsAndCountsOnlyLiveTasks) {
  serve();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status_of(exchange(user_path(), request("GET", "/status"))), 200);
  // One-shot connections are reaped as they end, not kept until the stop.
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 0; }));
  Client silent(root_path());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 1; }));
  serving_->abort();
  (void)runtime_.block_on(serving_->join());
  serving_.reset();
  runtime_.block_on(server_->stop());
  EXPECT_TRUE(log_.contains("Shutting down 1 connection tasks."));
  EXPECT_TRUE(log_.contains("The server has terminated."));
  EXPECT_EQ(silent.read_all(), "");
  runtime_.block_on(server_->stop());
  EXPECT_TRUE(log_.contains("Server has already stopped."));
}

TEST_F(ServerTest, APeerOtherThanRootOnTheRootSocketGetsOnlyUserRights) {
  serve();
  // Loosened on purpose so another uid can reach and connect to the socket at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(root_path().c_str(), 0666), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string answers;
    for (const char* target : {"POST /stats/start", "GET /status"}) {
      Client client(root_path());
      client.send(std::string(target) +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
      answers += client.read_all().substr(0, 12) + "\n";
    }
    (void)!::write(pipe_fds[1], answers.data(), answers.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answers;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0) answers.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answers, "HTTP/1.1 403\nHTTP/1.1 200\n");
  EXPECT_TRUE(log_.contains("A connection on the Super socket from uid 65534 is served as User."));
  // Root itself keeps Super on that socket.
  EXPECT_EQ(status_of(exchange(root_path(), request("POST", "/stats/stop"))), 409);
}

TEST_F(ServerTest, ConnectionsOfOtherUsersAreCappedPerUidAndTogetherWhileRootIsServed) {
  // Loosened so that other uids can reach the user socket at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  struct Holder {
    uid_t uid;
    int connections;
    int served;
  };
  struct Case {
    std::string name;
    std::size_t per_uid;
    std::size_t together;
    std::vector<Holder> holders;  // each keeps its connections while the next ones come
  };
  const std::vector<Case> cases = {
      {"one uid over its own cap", 3, 100, {{65534, 5, 3}}},
      {"two uids over the cap of all", 4, 6, {{65534, 4, 4}, {65533, 4, 2}}},
      {"a second uid keeps its own share", 2, 100, {{65534, 4, 2}, {65533, 2, 2}}},
  };
  for (const auto& c : cases) {
    serve(ServerOptions{.max_connections_per_uid = c.per_uid, .max_user_connections = c.together});
    {
      std::vector<std::unique_ptr<HeldConnections>> held;
      for (const auto& h : c.holders) {
        held.push_back(std::make_unique<HeldConnections>(user_path(), h.uid, h.connections));
        EXPECT_EQ(held.back()->served(), h.served) << c.name << ", uid " << h.uid;
      }
      // Root is served on both sockets while the others hold everything they were given.
      EXPECT_EQ(status_of(exchange(root_path(), request("GET", "/status"))), 200) << c.name;
      EXPECT_EQ(status_of(exchange(user_path(), request("GET", "/status"))), 200) << c.name;
      // Latest first: a later child holds the earlier ones' release pipes too.
      while (!held.empty()) held.pop_back();
    }
    // The holders' connections have ended on the server's side too, not only in the children.
    ASSERT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 0; }))
        << c.name;
    // Every place is given back when the holders leave.
    HeldConnections again(user_path(), c.holders[0].uid, c.holders[0].served);
    EXPECT_EQ(again.served(), c.holders[0].served) << c.name;
    EXPECT_TRUE(log_.contains("over the connection limits")) << c.name;
    serving_->abort();
    (void)runtime_.block_on(serving_->join());
    serving_.reset();
    runtime_.block_on(server_->stop());
    server_.reset();
    new_service();
  }
}

TEST_F(ServerTest, ConnectionsFromAUserNamespaceCountAsItsOwnersWhateverUidsItMaps) {
  // Loosened so that other uids can reach the user socket at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // Long idle limits: a place is given back only when its holder leaves.
  serve(ServerOptions{.max_connections_per_uid = 3,
                      .max_user_connections = 12,
                      .idle_timeout = 600s,
                      .user_idle_timeout = 600s});
  constexpr int kEach = 3;
  struct Namespace {
    std::string name;
    uid_t owner;
    uid_t base;
    std::vector<uid_t> uids;  // one process each, and one more in a nested namespace
  };
  // Together they ask for 33 connections under 3 owners: each owner's 3 fit the 12 of all users,
  // with room for one more user's request.
  const std::vector<Namespace> namespaces = {
      {"a user's namespace of five uids", 1000, 200000, {0, 1, 7, 1000}},
      {"another user's namespace", 1001, 300000, {0, 5}},
      {"a namespace root made", 0, 400000, {1, 2}},
  };
  std::vector<std::unique_ptr<NamespaceConnections>> held;
  for (const auto& n : namespaces) {
    held.push_back(
        std::make_unique<NamespaceConnections>(user_path(), n.owner, n.base, n.uids, kEach));
    // One owner's share, however many of its uids (nested ones too) asked.
    EXPECT_EQ(held.back()->served(), 3) << n.name;
  }
  {
    // The owner's own uid on the host has no place beside its namespace's ...
    HeldConnections owner(user_path(), 1000, 1);
    EXPECT_EQ(owner.served(), 0);
    // ... and another user is still answered, as is root on both sockets.
    HeldConnections other(user_path(), 65534, 1);
    EXPECT_EQ(other.served(), 1);
  }
  EXPECT_EQ(status_of(exchange(root_path(), request("GET", "/status"))), 200);
  EXPECT_TRUE(log_.contains("over the connection limits"));
  held.clear();
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 0; }));
  // Every place is given back when the namespace's processes leave.
  NamespaceConnections again(user_path(), 1000, 200000, {1}, 2);
  EXPECT_EQ(again.served(), 3);
}

TEST_F(ServerTest, AStalledRequestClosesAfterTheRequestTimeOutThoughTheIdleOneIsLonger) {
  // The connection's deadline moves from the idle time-out to the shorter request time-out when a
  // request's first bytes arrive: an earlier deadline must take effect, not wait for the idle one.
  serve(ServerOptions{.request_timeout = 200ms, .idle_timeout = 600s});
  Client stalled(root_path());
  stalled.send("GET /status HTTP/1.1\r\nHo");
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 1; }));
  EXPECT_TRUE(wait_until([&] { return ServerTestPeer::connection_count(*server_) == 0; }));
}

TEST_F(ServerTest, AnIdleUserConnectionClosesWithinItsShortTimeOutWhileRootsStays) {
  serve(ServerOptions{.idle_timeout = 60s, .user_idle_timeout = 200ms});
  Client root(root_path());
  Client user(user_path());
  ASSERT_TRUE(root.connected());
  ASSERT_TRUE(user.connected());
  // The user connection is closed by the server (the read ends without data) ...
  EXPECT_EQ(user.read_all(), "");
  // ... and root's, opened before it, still answers.
  root.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(root.read_answer()), 200);
}

TEST_F(ServerTest, RequestBodiesAreBoundedPerUserRequestAndAllTogether) {
  serve(ServerOptions{.user_body_limit = 2048, .body_budget = 4096});
  const std::string body(3000, 'x');
  struct Case {
    std::string name;
    bool root;
    std::string bytes;
    int status;
    std::string code;
  };
  // Sent while one 3000-byte body is half read on another connection.
  const std::string head = "POST /blobs HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n";
  Client half(root_path());
  half.send(head + "{");
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::body_bytes_reserved(*server_) == 3000; }));
  const std::vector<Case> while_held = {
      {"a second body over the budget", true, request("POST", "/blobs", body), 503, "SERVER_BUSY"},
      {"a body of unknown length counts its limit", true,
       "POST /blobs HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\n\r\n",
       503, "SERVER_BUSY"},
      {"a small body still fits", true, request("POST", "/blobs", "{"), 400, "INVALID_JSON"},
      {"a request without a body is served", false, request("GET", "/status"), 200, "null"},
  };
  for (const auto& c : while_held) {
    const std::string answer = exchange(c.root ? root_path() : user_path(), c.bytes);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    EXPECT_NE(body_of(answer).find(c.code), std::string::npos) << c.name << "\n" << answer;
  }
  half.send(body.substr(1));
  EXPECT_EQ(status_of(half.read_answer()), 400);
  ASSERT_TRUE(wait_until([&] { return ServerTestPeer::body_bytes_reserved(*server_) == 0; }));
  const std::vector<Case> after = {
      {"the budget is given back", true, request("POST", "/blobs", body), 400, "INVALID_JSON"},
      {"a user's body over the user limit", false, request("POST", "/blobs", body), 413,
       "PAYLOAD_TOO_LARGE"},
  };
  for (const auto& c : after) {
    const std::string answer = exchange(c.root ? root_path() : user_path(), c.bytes);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    EXPECT_NE(body_of(answer).find(c.code), std::string::npos) << c.name << "\n" << answer;
  }
}

}  // namespace
}  // namespace zelkd::server
