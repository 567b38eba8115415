#pragma once
// A real zelkd for process-level tests: started with private paths under a temporary directory
// (home, PID file, both sockets, a configuration file that does not exist unless written) and
// --no-splash, its standard error kept in a file so the test can read the log.
//
//   zelk::test::DaemonProcess daemon(ZELKD_BINARY);
//   daemon.start();
//   ASSERT_TRUE(daemon.wait_for_log("Starting the service."));
//   daemon.signal(SIGTERM);
//   EXPECT_EQ(daemon.wait_exit(), 0);

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelk::test {

class DaemonProcess {
 public:
  explicit DaemonProcess(std::filesystem::path binary);
  ~DaemonProcess();  // kills a daemon still running
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const TempDir& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path pid_file() const { return dir_ / "run/zelkd.pid"; }
  std::filesystem::path socket() const { return dir_ / "run/zelkd.sock"; }
  std::filesystem::path user_socket() const { return dir_ / "run/zelkd.user.sock"; }
  std::filesystem::path config() const { return dir_ / "zelk.conf"; }
  // The daemon's own package index: two daemons on one host never share one.
  std::filesystem::path package_index() const { return dir_ / "pkgs-index"; }
  std::filesystem::path log_path() const { return dir_ / "stderr.log"; }

  // The client `binary` run against this daemon, from its directory: its two sockets and its
  // configuration, then `args`.
  Run client(const std::string& binary, std::vector<std::string> args) const;

  // The private-path options, a loopback gateway URL and --no-splash, then `extra`; one of these
  // options in `extra` replaces the private one.
  std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const;

  // Starts at this open-file limit (soft and hard) from the next start on, instead of the test's.
  void limit_open_files(rlim_t limit) { open_files_ = limit; }
  // Starts through `command` from the next start on: its program with its arguments, then the
  // daemon's binary and arguments (a program that sets the daemon's capabilities and execs it, so
  // the process is the daemon's); empty for none.
  void launch_through(std::vector<std::string> command) { launcher_ = std::move(command); }
  // Starts with this environment variable set (besides the test's own) from the next start on.
  void set_env(std::string name, std::string value) {
    env_.emplace_back(std::move(name) + "=" + std::move(value));
  }

  // Starts zelkd with `arguments(extra)`; with `uid`, the child drops to that user (and its
  // group) before exec.
  void start(const std::vector<std::string>& extra = {}, std::optional<uid_t> uid = std::nullopt);
  // Starts zelkd with exactly these arguments.
  void start_raw(const std::vector<std::string>& arguments,
                 std::optional<uid_t> uid = std::nullopt);

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Waits up to `limit` until the log holds the fragment `times` times (the log file is kept
  // across restarts); false if it did not happen (or the daemon ended first).
  bool wait_for_log(const std::string& fragment, std::size_t times = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The exit status (or 128 + signal), or nullopt if it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();

  std::string log() const;
  std::string out() const;
  std::size_t count(const std::string& fragment) const;

 private:
  std::filesystem::path binary_;
  TempDir dir_{"zelkd-it"};
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<rlim_t> open_files_;
  std::vector<std::string> env_;  // "NAME=value"
  std::vector<std::string> launcher_;
};

// An identity in the daemon's home (owner "owner-<name>", host "host-<name>", the access token
// given), fresh for a day, as a previous run would have left it: the daemon loads it at start,
// which starts the link.
void write_identity(const DaemonProcess& daemon, const std::string& name,
                    const std::string& access_token);

}  // namespace zelk::test
