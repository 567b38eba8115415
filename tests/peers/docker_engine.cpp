/*
 * Gives tests a Docker engine of their own and a proxy that sits in front of an engine's socket.
 * One engine is forked per process, keeps its data, sockets and log in one temporary directory,
 * and gets a small busybox image once it answers a ping. Commands reach it through the docker
 * client, run as a child process whose output is captured in that same directory. The proxy relays
 * each connection on its own thread, records request lines as the client sent them and swaps the
 * API version before passing a request on. Teardown runs in a fixed order in both classes.
 */
#include "tests/peers/docker_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zelk::test {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
// Debian's client, the one CI has; never a newer one elsewhere on PATH.
constexpr const char* kDocker = "/usr/bin/docker";
constexpr const char* kBusybox = "/bin/busybox";

std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A status of -1 means the program never started, so a test for non-zero covers that case too.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with its output in two files under `dir`, and waits for it.
Outcome run_captured(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  // Shared by the whole process, so concurrent calls with the same directory never write to the
  // same files.
  static std::atomic<int> counter{0};
  const int n = counter++;
  // Files, unlike pipes, let the child write any amount on both streams while the parent only
  // waits; a full pipe would block it.
  const auto out_path = dir / ("run-" + std::to_string(n) + ".out");
  const auto err_path = dir / ("run-" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  Outcome outcome;
  // posix_spawn does not search PATH, so argv[0] has to be a full path.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    outcome.err = "cannot start " + argv[0];
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A signal handled by this process can interrupt the wait; without the retry the status would be
  // read before the child has ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = slurp_file(out_path);
  outcome.err = slurp_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return outcome;
}

// Whether the engine answers its ping on `socket`.
bool answers_ping(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the name stays terminated even when it
  // is cut.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /_ping HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[256];
      pollfd p{fd, POLLIN, 0};
      // An engine that accepts the connection but is not ready to reply costs at most two seconds
      // here; the caller then tries again.
      if (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // The expected prefix is 12 bytes long, and only the first chunk received is examined.
        ok = n > 12 &&
             std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
      }
    }
  }
  ::close(fd);
  return ok;
}

// Mounts the engine left under `dir` (overlays, shm, netns), deepest first.
void unmount_below(const std::filesystem::path& dir) {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  // The trailing slash keeps siblings out: for /tmp/a it matches /tmp/a/x but not /tmp/ab.
  const std::string prefix = dir.string() + "/";
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(prefix)) points.push_back(target);
  }
  // A mount inside another has a longer path than its parent, so sorting by length is enough to
  // put it first.
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

// The slot is constructed before shared() registers its exit handler. Exit work runs in reverse
// order, so the handler still finds the slot alive.
std::unique_ptr<DockerEngine>& shared_slot() {
  static std::unique_ptr<DockerEngine> engine;
  return engine;
}

}  // namespace

DockerEngine& DockerEngine::shared() {
  static std::once_flag once;
  // If the constructor throws, the flag stays unset and the next caller tries to start an engine
  // again.
  std::call_once(once, [] {
    shared_slot().reset(new DockerEngine());
    // Stopped when the binary exits normally; a crash ends it through the death signal.
    std::atexit([] { shared_slot().reset(); });
  });
  return *shared_slot();
}

DockerEngine::DockerEngine() {
  // Under TMPDIR, like every other directory of the tests. The engine's sockets are named below it,
  // so a TMPDIR too long for a Unix socket's name stops the engine at its start.
  std::string templ = (std::filesystem::temp_directory_path() / "zelk-dockerd.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real directory name afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("DockerEngine: cannot make a directory");
  dir_ = templ;
  socket_ = dir_ / "docker.sock";
  // The destructor does not run for an object whose constructor threw, so a half-started engine
  // has to be stopped here.
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

DockerEngine::~DockerEngine() { stop(); }

// Forks the engine, waits until it answers, then builds the image the containers use. It needs
// dir_ and socket_ to be set, and it cleans up nothing on failure: it throws and leaves that to
// the constructor.
void DockerEngine::start() {
  const std::vector<std::string> argv = {
      kDockerd,
      "--data-root",
      (dir_ / "data").string(),
      "--exec-root",
      (dir_ / "exec").string(),
      "-H",
      "unix://" + socket_.string(),
      "--pidfile",
      (dir_ / "docker.pid").string(),
      "--bridge=none",
      "--iptables=false",
      "--ip6tables=false",
  };
  // The argument array and the log name are prepared before the fork. Other threads may hold the
  // allocator's lock at that moment, so the child must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log = (dir_ / "dockerd.log").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("DockerEngine: fork failed");
  if (pid_ == 0) {
    // The engine must not outlive a test binary that dies without running its exit handlers.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    // The close-on-exec flag is not copied by dup2, so the engine keeps descriptors 0 to 2 while
    // the originals close at exec.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::execve(kDockerd, args.data(), environ);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answers_ping(socket_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so stop() must not signal it or wait
      // for it.
      pid_ = -1;
      throw std::runtime_error("DockerEngine: dockerd ended at start: " +
                               slurp_file(dir_ / "dockerd.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // pid_ stays set here, so the stop() that follows still ends the running process.
      throw std::runtime_error("DockerEngine: dockerd did not answer within 60 s: " +
                               slurp_file(dir_ / "dockerd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The image: busybox and its applet links, imported from a tar of the directory.
  const auto root = dir_ / "image-root";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "tmp");
  // The image holds nothing but this binary and links to it, so busybox has to run without shared
  // libraries.
  std::filesystem::copy_file(kBusybox, root / "bin" / "busybox");
  for (const char* applet : {"sh", "echo", "sleep", "cat", "yes", "head", "dd", "seq", "true",
                             "printf", "ls", "env", "tail", "wc"}) {
    // The link target is relative, so it resolves inside the container as well; busybox picks the
    // applet from the name it is called by.
    std::filesystem::create_symlink("busybox", root / "bin" / applet);
  }
  const auto tar = dir_ / "image.tar";
  auto packed = run_captured({"/bin/tar", "-C", root.string(), "-cf", tar.string(), "."}, dir_);
  if (packed.status != 0) throw std::runtime_error("DockerEngine: tar failed: " + packed.err);
  auto imported = cli({"import", "--change", "ENV PATH=/bin", tar.string(), kImage});
  if (!imported) throw std::runtime_error("DockerEngine: import failed: " + imported.error());
}

// The order matters: containers are removed while the engine can still answer, then the engine is
// ended, then leftover mounts are detached, and only then is the tree deleted. Both checks let it
// run after a start that failed early.
void DockerEngine::stop() {
  if (pid_ > 0) {
    // The -a option includes containers that have already exited. If the listing fails, the
    // shutdown goes on without it.
    auto ids = cli({"ps", "-aq"});
    if (ids && !ids->empty()) {
      std::vector<std::string> list;
      std::istringstream in(*ids);
      for (std::string id; in >> id;) list.push_back(id);
      remove(list);
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // Zero means the engine is still running; its pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // Deleting first would descend into file systems that are still mounted.
    unmount_below(dir_);
    std::error_code ec;
    // The error code overload keeps a failed deletion from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

// `docker -H unix://<socket> args...` run to its end: its outcome, or its standard error (with the
// exit status) when it fails.
std::expected<Outcome, std::string> run_cli(const std::filesystem::path& socket,
                                            const std::filesystem::path& dir,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kDocker, "-H", "unix://" + socket.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = run_captured(argv, dir);
  if (outcome.status != 0) {
    return std::unexpected("exit status " + std::to_string(outcome.status) + ": " + outcome.err);
  }
  return outcome;
}

}  // namespace

// Returns standard output without its trailing newlines, so a printed container id can be used as
// it is.
std::expected<std::string, std::string> DockerEngine::cli(
    const std::vector<std::string>& args) const {
  auto outcome = run_cli(socket_, dir_, args);
  if (!outcome) return std::unexpected(outcome.error());
  while (!outcome->out.empty() && outcome->out.back() == '\n') outcome->out.pop_back();
  return outcome->out;
}

// Standard error is appended after all of standard output, so the order in which the two were
// written is lost. Newlines are kept.
std::expected<std::string, std::string> DockerEngine::cli_both_streams(
    const std::vector<std::string>& args) const {
  auto outcome = run_cli(socket_, dir_, args);
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->out + outcome->err;
}

// Starts a detached container and returns the id the client prints. Options must come before the
// image name, since docker takes everything after it as the command: options {"--tty"} and script
// "echo hi" give run -d --network none --tty, the image, then sh -c "echo hi".
std::string DockerEngine::run(const std::vector<std::string>& options,
                              const std::string& script) const {
  std::vector<std::string> args = {"run", "-d", "--network", "none"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {kImage, "sh", "-c", script});
  auto id = cli(args);
  if (!id) throw std::runtime_error("DockerEngine: docker run failed: " + id.error());
  return *id;
}

void DockerEngine::remove(const std::vector<std::string>& ids) const {
  // docker rm refuses to run without at least one container.
  if (ids.empty()) return;
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), ids.begin(), ids.end());
  (void)cli(args);
}

// ---- DockerProxy ----

namespace {

// The caller owns the returned descriptor. Binding creates the socket file, and it fails if the
// path already exists.
int listen_on(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + path.string());
  }
  return fd;
}

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// A stream socket may take only part of the data, so the rest is sent again until nothing is left.
// MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DockerProxy::DockerProxy(std::filesystem::path listen, std::filesystem::path engine,
                         std::string to_version)
    : listen_(std::move(listen)), engine_(std::move(engine)), to_version_(std::move(to_version)) {
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns.
  listener_ = listen_on(listen_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DockerProxy::~DockerProxy() {
  stop_ = true;
  // Only the acceptor appends to threads_, so it is joined first; after that the list can be
  // walked without a lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  std::filesystem::remove(listen_);
}

std::vector<std::string> DockerProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void DockerProxy::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void DockerProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout bounds how long a stop request goes unnoticed to about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    threads_.emplace_back([this, fd] { relay(fd); });
  }
}

// Requests are read head by head (GET requests, no bodies), their version rewritten and sent on;
// the engine's bytes go back as they come. Either side closing ends the relay.
void DockerProxy::relay(int client) {
  const int engine = connect_to(engine_);
  if (engine < 0) {
    ::close(client);
    return;
  }
  ++open_;
  // Holds the bytes of a head that has not fully arrived yet, across several reads.
  std::string pending;
  char buffer[64 * 1024];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read can bring several heads or only part of one; each complete head is handled and
      // the remainder waits in pending.
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
           end = pending.find("\r\n\r\n")) {
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        const auto line_end = head.find("\r\n");
        {
          std::lock_guard lock(mutex_);
          // Stored before the rewrite, so request_lines() shows the version the client asked for.
          lines_.push_back(head.substr(0, line_end));
        }
        // "GET /v1.49/..." -> "GET /v1.41/..."
        if (const auto at = head.find(" /v1."); at != std::string::npos && at < line_end) {
          const auto slash = head.find('/', at + 2);
          if (slash != std::string::npos && slash < line_end) {
            // In "GET /v1.49/info" the match is at 3 and the next slash at 10, so the five
            // characters from 5, "v1.49", are replaced. to_version_ therefore carries its own "v"
            // and no slashes around it.
            head.replace(at + 2, slash - (at + 2), to_version_);
          }
        }
        if (!send_all(engine, head)) open = false;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The buffer can be reused because the client's bytes were already copied into pending.
      const ssize_t n = ::recv(engine, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(engine);
  ::close(client);
  --open_;
}

}  // namespace zelk::test
