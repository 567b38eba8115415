/*
 * Runs the daemon under test as a child process and reports how it ended. A start turns the paths
 * under a private directory into arguments, forks, and sends both output streams to files there,
 * which the log searches read back. The process id and the exit status are the shared state: an
 * empty status beside a positive id means a child not yet reaped, and the polling in running() is
 * what fills it in. Client runs are given the same private paths, so they reach this daemon and no
 * other.
 */
#include "tests/integration/support/daemon_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/integration/support/program_run.hpp"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

}  // namespace

DaemonProcess::DaemonProcess(std::filesystem::path binary) : binary_(std::move(binary)) {}

DaemonProcess::~DaemonProcess() {
  // Once the status is set the child has been reaped and its id may belong to another process, so
  // only an unreaped child is killed. The wait then keeps it from staying a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Run DaemonProcess::client(const std::string& binary, std::vector<std::string> args) const {
  args.insert(args.begin(), {"--socket", socket().string(), "--user-socket", user_socket().string(),
                             "--config", config().string()});
  return run_program(binary, args, dir_.path());
}

std::vector<std::string> DaemonProcess::arguments(const std::vector<std::string>& extra) const {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"--home", home().string()},
      {"--pid-file", pid_file().string()},
      {"--socket", socket().string()},
      {"--user-socket", user_socket().string()},
      {"--config", config().string()},
      {"--package-index", package_index().string()},
      // The gateway link stays on loopback (nothing listens there) unless a test gives its own.
      {"--ws-base-url", "ws://127.0.0.1:9"},
  };
  // An option given in `extra` replaces the private default (the daemon refuses repeats).
  std::vector<std::string> args;
  for (const auto& [option, value] : paths) {
    // The match is on a whole element, so an option and its value must be separate elements:
    // {"--package-index", "/x"} drops the default pair, while "--package-index=/x" would leave it
    // in.
    if (std::find(extra.begin(), extra.end(), option) != extra.end()) continue;
    args.push_back(option);
    args.push_back(value);
  }
  args.push_back("--no-splash");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void DaemonProcess::start(const std::vector<std::string>& extra, std::optional<uid_t> uid) {
  start_raw(arguments(extra), uid);
}

void DaemonProcess::start_raw(const std::vector<std::string>& arguments, std::optional<uid_t> uid) {
  // With a launcher set, its first word becomes argv[0] and the daemon's path one of its
  // arguments. The storage must be complete before pointers into it are taken, since growing it
  // could move the strings.
  std::vector<std::string> storage = launcher_;
  storage.push_back(binary_.string());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The test's environment with this daemon's own variables in place of the test's of the same
  // names, built before the fork.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The compared prefix includes the '=': an own "A=1" replaces "A=2" but leaves "AB=2" alone.
    const bool replaced = std::ranges::any_of(env_, [&](const std::string& own) {
      return entry.starts_with(own.substr(0, own.find('=') + 1));
    });
    if (!replaced) envp.push_back(*e);
  }
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Built before the fork because other threads may hold the allocator's lock at that moment, and
  // the child would wait on it for ever.
  const std::string err_path = log_path().string();
  const std::string out_path = (dir_ / "stdout.log").string();

  // Without this a second start would still show the previous run's exit, and running() would
  // answer false.
  status_.reset();
  const pid_t parent = ::getpid();
  const std::optional<rlimit> open_files =
      open_files_ ? std::optional<rlimit>(rlimit{*open_files_, *open_files_}) : std::nullopt;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Appending keeps the output of earlier starts, so a log search after a restart also finds
    // their lines. Opening comes before the user change, while the test's own rights still apply.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (err < 0 || out < 0) _exit(120);
    ::dup2(err, STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    if (uid) {
      // The groups go first: after setuid the process may no longer have the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) _exit(121);
    }
    if (open_files && ::setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(123);
    // A test that dies without its teardown (a crash, a runner's kill) takes its daemon along. Set
    // after the user change, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(122);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

// Never kill(-1, ...) (every process the user may signal) for a daemon not started yet.
void DaemonProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

bool DaemonProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A death by signal is told apart from an exit by adding 128: SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool DaemonProcess::wait_for_log(const std::string& fragment, std::size_t times,
                                 std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(fragment) >= times) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by running(), which records its status. When nothing
    // has ended, waitid returns 0 with si_pid still 0, hence the comparison.
    if (status_ ||
        (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_)) {
      // Ended: whatever it logged is all there is.
      return count(fragment) >= times;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // On a timeout the child is left running, and the caller may wait again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::string DaemonProcess::log() const { return slurp(log_path()); }
std::string DaemonProcess::out() const { return slurp(dir_ / "stdout.log"); }

std::size_t DaemonProcess::count(const std::string& fragment) const {
  const std::string text = log();
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++n;
  return n;
}

void write_identity(const DaemonProcess& daemon, const std::string& name,
                    const std::string& access_token) {
  const std::filesystem::path dir = daemon.home() / "whoami";
  std::filesystem::create_directories(dir);
  ::chmod(daemon.home().c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json whoami = {
      {"owner_id", "owner-" + name},
      {"host_id", "host-" + name},
      {"access_token", access_token},
      {"refresh_token", "rt-" + name},
      {"expires_in", 86400},
      {"timestamp", {{"secs_since_epoch", now}, {"nanos_since_epoch", 0}}}};
  daemon.dir().write(std::filesystem::path("home") / "whoami" / "whoami", whoami.dump());
  ::chmod((dir / "whoami").c_str(), 0600);
}

}  // namespace zelk::test
