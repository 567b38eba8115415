// zelkd as a process: started as root with private paths, driven by real signals, judged by its
// exit status, its log, its PID file and its socket files.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::test::DaemonProcess;

// The log line most tests wait for before they send a signal or inspect files. Tests of a refused
// or half-finished start rely on its absence instead, so it has to match the daemon's wording
// exactly.
constexpr const char* kReady = "Starting the service.";
// The same number is spelled out in an expected log message further down ("it belongs to uid
// 65534"), so the two have to change together.
constexpr uid_t kNobody = 65534;

using zelk::test::slurp;

// Returns the type bits together with the permission bits, so callers mask with 07777: a socket's
// 0140600 becomes 0600. A symbolic link is reported as itself, not as its target. On failure the
// result is 0, which is neither a socket nor equal to any mode expected here, so a missing file
// fails the checks.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

class DaemonTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so a run without root fails with
  // this message and starts no daemon.
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root"; }
  // googletest builds a new fixture for each test, so this daemon is not shared between tests.
  // Tests that loop over cases create their own DaemonProcess per iteration, which keeps one
  // case's log and files out of the next.
  DaemonProcess daemon_{ZELKD_BINARY};
};

// The name is both the trace label and part of the log line the daemon is expected to write for
// that signal.
struct SignalCase {
  int number;
  const char* name;
};

TEST_F(DaemonTest, EachTerminatingSignalEndsAGracefulRunWithStatusZero) {
  for (const SignalCase c : {SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                             SignalCase{SIGQUIT, "SIGQUIT"}, SignalCase{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    DaemonProcess daemon(ZELKD_BINARY);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_log(kReady)) << daemon.log();

    // The comparison is exact: the file holds the decimal PID and nothing else, not even a
    // trailing newline.
    EXPECT_EQ(slurp(daemon.pid_file()), std::to_string(daemon.pid()));
    EXPECT_TRUE(S_ISSOCK(mode_of(daemon.user_socket())));
    // Connecting to a Unix socket on Linux needs write permission on it, so 0666 opens this one to
    // every user while 0600 keeps the other to its owner, root.
    EXPECT_EQ(mode_of(daemon.user_socket()) & 07777, 0666u);
    EXPECT_EQ(mode_of(daemon.socket()) & 07777, 0600u);
    EXPECT_TRUE(fs::is_directory(daemon.home()));
    EXPECT_TRUE(daemon.log().find("Process working directory is now set to: " +
                                  daemon.home().string()) != std::string::npos);

    daemon.signal(c.number);
    ASSERT_EQ(daemon.wait_exit(), 0) << daemon.log();
    const std::string log = daemon.log();
    const auto received = log.find(std::string("The Process Received ") + c.name + ".");
    const auto caught = log.find("The Process Caught A Terminating Signal: Shutting Down.");
    const auto drain = log.find(
        "Shutting down: Please allow up to 15000 ms for all currently spawn tasks to drain.");
    const auto done = log.find("All spawned tasks shutdown gracefully.");
    // find returns npos, the largest size_t, for a missing line. If `caught` or `drain` were
    // missing, the comparison with the line after it would fail, since nothing is greater than
    // npos. Only a missing first or last line could slip through the chain, so those two are
    // checked separately.
    ASSERT_NE(received, std::string::npos) << log;
    EXPECT_LT(received, caught);
    EXPECT_LT(caught, drain);
    EXPECT_LT(drain, done);
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
    // symlink_status does not follow links, so even a dangling link left at the socket path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(daemon.socket())));
    EXPECT_TRUE(S_ISSOCK(mode_of(daemon.user_socket()))) << "the user socket stays until the next "
                                                            "start";
    EXPECT_TRUE(daemon.out().empty()) << "--no-splash draws nothing";
  }
}

TEST_F(DaemonTest, UserSignalsAreLoggedAndIgnored) {
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_for_log(kReady)) << daemon_.log();
  // The default action of both signals is to terminate the process, so a handler that worked only
  // once would end the daemon in the second round.
  for (int round = 0; round < 2; ++round) {
    daemon_.signal(SIGUSR1);
    ASSERT_TRUE(daemon_.wait_for_log("The Process Received SIGUSR1.")) << daemon_.log();
    daemon_.signal(SIGUSR2);
    ASSERT_TRUE(daemon_.wait_for_log("The Process Received SIGUSR2.")) << daemon_.log();
  }
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(daemon_.count("Shutting Down"), 0u);
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
}

TEST_F(DaemonTest, ClockTicksOnTheBusUntilShutdown) {
  daemon_.start({"--debug"});
  // Two ticks are awaited because a single one would not show that the clock repeats.
  ASSERT_TRUE(daemon_.wait_for_log("Publishing a ClockTick to the message bus.", 2))
      << daemon_.log();
  EXPECT_EQ(daemon_.count("Failed to publish ClockTick"), 0u);
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  const std::string log = daemon_.log();
  const auto terminating = log.find("Terminating the clock task.");
  const auto detached = log.find("Detached the clock's message bus publisher.");
  ASSERT_NE(terminating, std::string::npos) << log;
  EXPECT_LT(terminating, detached);
  // The search starts at the termination line, so earlier ticks do not count and a later one fails
  // the test. The assertion above matters here: searching from npos would find nothing and pass.
  EXPECT_EQ(log.find("Publishing a ClockTick", terminating), std::string::npos);
}

TEST_F(DaemonTest, SecondDaemonOnTheSamePidFileLeavesTheFirstAlone) {
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_for_log(kReady)) << daemon_.log();

  DaemonProcess second(ZELKD_BINARY);
  // Only the PID file is borrowed from the first daemon, so the lock on it is what the two compete
  // for.
  auto arguments = second.arguments({"--pid-file", daemon_.pid_file().string()});
  second.start_raw(arguments);
  EXPECT_EQ(second.wait_exit(), 1) << second.log();
  EXPECT_NE(second.log().find("Exiting. Lock on PID file: " + daemon_.pid_file().string() +
                              " is currently being held by another process."),
            std::string::npos)
      << second.log();

  EXPECT_TRUE(daemon_.running());
  // The losing process must neither truncate, rewrite nor remove the file on its way out, although
  // it was given this path as its own.
  EXPECT_EQ(slurp(daemon_.pid_file()), std::to_string(daemon_.pid()));
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
}

TEST_F(DaemonTest, StalePidFileAndSocketsOfAKilledDaemonAreTakenOver) {
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_for_log(kReady)) << daemon_.log();
  daemon_.signal(SIGKILL);
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 128 + 9 =
  // 137 here.
  ASSERT_EQ(daemon_.wait_exit(), 128 + SIGKILL);
  // SIGKILL cannot be caught, so no cleanup ran. These two assertions establish that there really
  // are leftovers for the restart to deal with.
  ASSERT_TRUE(fs::exists(daemon_.pid_file()));
  ASSERT_TRUE(S_ISSOCK(mode_of(daemon_.socket())));

  daemon_.start();
  // The same object is started again, so its log still holds the ready line of the killed run.
  // Waiting for one occurrence would succeed before the new process is up.
  ASSERT_TRUE(daemon_.wait_for_log(kReady, 2)) << daemon_.log();
  EXPECT_EQ(slurp(daemon_.pid_file()), std::to_string(daemon_.pid()));
  EXPECT_EQ(mode_of(daemon_.socket()) & 07777, 0600u);
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
}

TEST_F(DaemonTest, NonRootUserIsRefused) {
  // The unprivileged child runs a copy of the daemon it can reach, wherever the build tree lies,
  // and must be able to reach and write its PID file.
  const zelk::test::TempDir bin("zelkd-nobody");
  const auto zelkd = zelk::test::copy_for_user(ZELKD_BINARY, bin.path(), kNobody);
  ASSERT_TRUE(zelkd.has_value()) << zelkd.error();
  DaemonProcess daemon(*zelkd);
  // With the directory open to everyone, the missing PID file and home checked at the end show
  // that the daemon refused to run, not that it lacked permission to create them.
  fs::permissions(daemon.dir().path(), fs::perms::all);
  daemon.start({}, kNobody);
  EXPECT_EQ(daemon.wait_exit(), 1) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(daemon.count("Terminating. Detected non-root UID."), 1u) << log;
  EXPECT_NE(log.find("Process failed to launch. Received error: Detected non-root UID."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("configuration"), std::string::npos) << "nothing is read before the check";
  EXPECT_FALSE(fs::exists(daemon.pid_file()));
  EXPECT_FALSE(fs::exists(daemon.home()));
}

struct StartFailure {
  const char* what;
  std::vector<std::string> extra;
  const char* log_line;
};

TEST_F(DaemonTest, StartFailuresEndWithStatusOneAndRemoveThePidFile) {
  // The rejected value is echoed after the colon, so the line expected for the empty URL ends
  // right there.
  const std::vector<StartFailure> cases = {
      {"api url", {"--api-base-url", "not a url"}, "Terminating. Invalid API Base URL: not a url"},
      {"empty api url", {"--api-base-url", ""}, "Terminating. Invalid API Base URL: "},
      {"ws url",
       {"--ws-base-url", "wss ://x"},
       "Terminating. Invalid Web Socket Base URL: wss ://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonProcess daemon(ZELKD_BINARY);
    daemon.start(c.extra);
    EXPECT_EQ(daemon.wait_exit(), 1) << daemon.log();
    EXPECT_NE(daemon.log().find(c.log_line), std::string::npos) << daemon.log();
    EXPECT_NE(daemon.log().find("Process failed to launch. Received error: "), std::string::npos);
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
  }
}

TEST_F(DaemonTest, HomeBelowARegularFileCannotBeCreated) {
  // A path component that is a regular file makes directory creation fail even for root, which
  // permission bits would not do.
  const fs::path blocker = daemon_.dir().write("blocker", "");
  daemon_.start({"--home", (blocker / "home").string()});
  EXPECT_EQ(daemon_.wait_exit(), 1) << daemon_.log();
  EXPECT_NE(daemon_.log().find("Terminating. Unable to create home directory. Received error: "),
            std::string::npos);
  EXPECT_NE(daemon_.log().find("Received error: Unable To Create Home Directory."),
            std::string::npos);
}

TEST_F(DaemonTest, AHomeOthersCouldHaveFilledIsRefusedBeforeAnythingIsLoaded) {
  struct Case {
    const char* what;
    mode_t shared_mode;
    uid_t home_owner;
    mode_t home_mode;
    const char* reason;
  };
  // Each case breaks one condition and leaves the others acceptable: first the owner of the home,
  // then the home's own mode, then the mode of its parent. In the last case the home itself is
  // root's with 0700, but a parent with 0777 and no sticky bit lets any user rename or replace it.
  const std::vector<Case> cases = {
      {"planted by another user in a sticky shared directory", 01777, kNobody, 0755,
       "it belongs to uid 65534, not to root"},
      {"writable by everyone", 0755, 0, 0777, "it can be written by users other than root"},
      {"below a world-writable directory", 0777, 0, 0700,
       "can be changed by users other than root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonProcess daemon(ZELKD_BINARY);
    const fs::path shared = daemon.dir() / "shared";
    const fs::path home = shared / "home";
    fs::create_directories(home);
    daemon.dir().write("shared/home/blobs/planted/cookie", "");
    // Modes are set with chmod because those given at creation are reduced by the umask, which
    // could turn 0777 into 0755 and void the case.
    ASSERT_EQ(::chmod(shared.c_str(), c.shared_mode), 0);
    ASSERT_EQ(::chown(home.c_str(), c.home_owner, c.home_owner), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.home_mode), 0);
    daemon.start({"--home", home.string()});
    EXPECT_EQ(daemon.wait_exit(), 1) << daemon.log();
    EXPECT_NE(daemon.log().find("Terminating. Refusing home directory " + home.string() + ": "),
              std::string::npos)
        << daemon.log();
    EXPECT_NE(daemon.log().find(c.reason), std::string::npos) << daemon.log();
    EXPECT_NE(daemon.log().find("Received error: Unsafe Home Directory."), std::string::npos);
    EXPECT_EQ(daemon.log().find(kReady), std::string::npos);
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
  }
}

TEST_F(DaemonTest, HelpVersionAndUsageErrorsNeedNoPidFile) {
  struct Case {
    std::vector<std::string> extra;
    int status;
  };
  // Usage errors end with status 2, distinct from the 1 of a failed start. They cover an unknown
  // option and a value given to a flag that takes none.
  for (const auto& c : {Case{{"--help"}, 0}, Case{{"--version"}, 0}, Case{{"--bogus"}, 2},
                        Case{{"--debug=yes"}, 2}}) {
    DaemonProcess daemon(ZELKD_BINARY);
    daemon.start(c.extra);
    EXPECT_EQ(daemon.wait_exit(), c.status) << c.extra.front();
    EXPECT_FALSE(fs::exists(daemon.pid_file())) << c.extra.front();
  }
}

TEST_F(DaemonTest, ConfigurationFileOverridesUnlessTold) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const char* expected_home;  // below the test directory
    bool mapped;
  };
  for (const auto& c : {Case{"mapped", {}, "filehome", true},
                        Case{"not mapped", {"--no-map-config"}, "clihome", false}}) {
    SCOPED_TRACE(c.what);
    DaemonProcess daemon(ZELKD_BINARY);
    // The file sets three keys, but only `home` is expected to take effect, and only when mapping
    // is on.
    daemon.dir().write("zelk.conf", "[service]\ndebug = true\nhome = \"" +
                                        (daemon.dir() / "filehome").string() + "\"\npid_file = \"" +
                                        (daemon.dir() / "elsewhere.pid").string() + "\"\n");
    auto extra = c.extra;
    // Both cases pass a home on the command line. With mapping the file wins and `filehome` is
    // used; with --no-map-config the file is still loaded, but `clihome` stands.
    extra.insert(extra.end(), {"--home", (daemon.dir() / "clihome").string()});
    daemon.start(extra);
    ASSERT_TRUE(daemon.wait_for_log(kReady)) << daemon.log();
    const fs::path home = daemon.dir() / c.expected_home;
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_NE(daemon.log().find("Successfully loaded configuration from path: " +
                                daemon.config().string()),
              std::string::npos);
    EXPECT_EQ(daemon.count("Mapping the configuration onto the launch arguments."),
              c.mapped ? 1u : 0u);
    EXPECT_NE(daemon.log().find("Process working directory is now set to: " + home.string()),
              std::string::npos)
        << daemon.log();
    // Logging and the PID file were set up before the file was read: its keys change neither.
    EXPECT_EQ(daemon.count("] [debug] "), 0u) << daemon.log();
    EXPECT_TRUE(fs::exists(daemon.pid_file()));
    EXPECT_FALSE(fs::exists(daemon.dir() / "elsewhere.pid"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
  }
}

TEST_F(DaemonTest, SplashGoesPlainToAStandardOutputThatIsNoTerminal) {
  auto arguments = daemon_.arguments();
  // The default arguments suppress the splash, so the option is taken out and the edited list is
  // passed through start_raw.
  std::erase(arguments, "--no-splash");
  daemon_.start_raw(arguments);
  ASSERT_TRUE(daemon_.wait_for_log(kReady)) << daemon_.log();
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  const std::string out = daemon_.out();
  // The version is written out literally and has to be updated with the daemon's own. The pointer
  // width below likewise ties the test to a 64-bit build.
  EXPECT_NE(out.find("zelkd v0.14.1 release"), std::string::npos) << out;
  EXPECT_NE(out.find("Pointer Width: 64"), std::string::npos) << out;
  // Escape is the byte that introduces terminal colour and cursor sequences, so none may reach a
  // pipe or file.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('`'), std::string::npos);
}

TEST_F(DaemonTest, RootSocketThatCannotBeSetUpMakesTheShutdownUngraceful) {
  // A directory occupies the path where the root socket belongs, so binding there cannot succeed.
  fs::create_directories(daemon_.socket());
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_for_log("Failed to setup server: ")) << daemon_.log();
  EXPECT_EQ(daemon_.count(kReady), 0u) << "the service is never started";
  // The failed setup does not end the process by itself: it stays up until signalled, and the
  // failure then shows in the exit status.
  daemon_.signal(SIGINT);
  EXPECT_EQ(daemon_.wait_exit(), 1) << daemon_.log();
  EXPECT_NE(daemon_.log().find("Failed to remove socket: " + daemon_.socket().string()),
            std::string::npos);
  EXPECT_NE(daemon_.log().find("Process did not shutdown gracefully."), std::string::npos);
  EXPECT_EQ(daemon_.count("All spawned tasks shutdown gracefully."), 0u);
  EXPECT_TRUE(fs::is_directory(daemon_.socket())) << "only a socket is ever removed";
  EXPECT_FALSE(fs::exists(daemon_.pid_file()));
}

// A service manager's notification socket: a datagram socket bound to `address` (a path, or an
// abstract name written "@name").
int notification_socket(const std::string& address) {
  // Close-on-exec keeps the manager's end from leaking into the daemon that the test launches
  // afterwards. The caller owns the returned descriptor and closes it.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // The address must be non-empty and fit into sun_path, which holds 108 bytes on Linux.
  std::memcpy(at.sun_path, address.data(), address.size());
  if (address.front() == '@') at.sun_path[0] = '\0';
  // The length covers exactly the bytes of the address, because in an abstract name each counted
  // byte is significant and trailing zeros would make a different name. "@ab" gives 2 + 3 = 5. A
  // path needs no terminator counted.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  // A non-fatal check, since googletest's ASSERT macros return without a value and cannot be used
  // in a function that returns int.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), length), 0) << address;
  return fd;
}

// Started the way the example unit (Type=notify) starts it, with NOTIFY_SOCKET naming the
// manager's socket: "READY=1" arrives once, and by then both sockets accept and answer, so what a
// manager starts on it (`systemctl start zelkd && zelk list`) finds the daemon serving.
TEST_F(DaemonTest, TellsAWaitingServiceManagerOnceBothSocketsServe) {
  const std::string request = "GET /status HTTP/1.1\r\nHost: zelkd\r\nConnection: close\r\n\r\n";
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "path");
    DaemonProcess daemon(ZELKD_BINARY);
    // Abstract names live outside the file system, so no private directory separates them. The
    // test's PID keeps concurrent runs from colliding.
    const std::string address = abstract ? "@zelkd-notify-test-" + std::to_string(::getpid())
                                         : (daemon.dir() / "notify").string();
    // Bound before the daemon starts, so that the notification has a receiver whenever it is sent.
    const int manager = notification_socket(address);
    daemon.set_env("NOTIFY_SOCKET", address);
    daemon.start();

    pollfd ready{.fd = manager, .events = POLLIN, .revents = 0};
    // poll only reports that a datagram is waiting and leaves it queued, so both sockets are tried
    // first and the message is read afterwards.
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << daemon.log();
    // At once, with no retry: the notification is the manager's only sign.
    EXPECT_TRUE(
        zelk::test::unix_exchange(daemon.user_socket(), request).starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(zelk::test::unix_exchange(daemon.socket(), request).starts_with("HTTP/1.1 200"));
    char buffer[256];
    // A datagram socket keeps message boundaries: one recv returns one message, so a second
    // notification would stay queued for the check after exit instead of being appended to this
    // one.
    const ssize_t n = ::recv(manager, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "READY=1");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
    // The daemon has exited by now, so nothing more can arrive. An empty queue makes the
    // non-blocking recv return -1, while even an empty datagram would return 0 and fail.
    EXPECT_LT(::recv(manager, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "told more than once";
    ::close(manager);
  }
}

// A host without a configuration file at the default path runs without a word about it (a debug
// line at most); a file named with --config that is not there, or a file that does not parse, is
// still a warning.
TEST_F(DaemonTest, OnlyAMissingDefaultConfigurationFileGoesUnwarned) {
  const std::string warning = "Failed to load configuration from path: ";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // of the named file; none: it is not there
    bool named;
  };
  // The unparsable file gives `debug` an integer where a boolean is expected. The default-path
  // case comes last because it may skip the rest of the test, and by then the named cases have
  // run.
  for (const auto& c : {Case{"named, missing", std::nullopt, true},
                        Case{"named, unparsable", "[service]\ndebug = 1\n", true},
                        Case{"default, missing", std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    if (!c.named && fs::exists("/etc/zelk/zelk.conf"))
      GTEST_SKIP() << "this machine has a configuration file at the default path";
    DaemonProcess daemon(ZELKD_BINARY);
    // Without content no file is written, so --config names a path that does not exist.
    if (c.content) daemon.dir().write("zelk.conf", *c.content);
    auto arguments = daemon.arguments({"--debug"});
    if (!c.named) {
      // Removes the option and the path that follows it as two separate elements. The argument
      // list must contain --config, since erasing two elements from the end iterator would be
      // undefined behaviour.
      const auto at = std::ranges::find(arguments, "--config");
      arguments.erase(at, at + 2);
    }
    daemon.start_raw(arguments);
    ASSERT_TRUE(daemon.wait_for_log(kReady)) << daemon.log();
    // The daemon becomes ready in all three cases, so a configuration that cannot be loaded costs
    // at most one warning and never the start.
    EXPECT_EQ(daemon.count(warning), c.named ? 1u : 0u) << daemon.log();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
  }
}

}  // namespace
