// The real client against the real daemon (and against stand-ins for answers the daemon never
// gives): what a user sees on standard output and error, and the exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/peers/unix_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::DaemonProcess;
using zelk::test::http_reply;
using zelk::test::Run;
using zelk::test::TempDir;
using zelk::test::UnixPeer;

// Runs zelk with `args` in `cwd`, standard output and error captured in files.
Run zelk(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path()) {
  return zelk::test::run_program(ZELK_BINARY, args, cwd);
}

// Runs zelk with a pseudo-terminal as its standard output and error; answers all it wrote.
// `seen`, if given, is shown all it wrote so far each time more has come.
Run zelk_on_terminal(const std::vector<std::string>& args,
                     const std::function<void(const std::string&)>& seen = {}) {
  int master = -1;
  // The child gets the terminal's slave side as its standard streams, and the parent reads the
  // master side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // The environment is changed in the child only, so the colour settings of the test process and
  // of later runs stay as they were.
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("NO_COLOR");
    zelk::test::exec_program(ZELK_BINARY, args);
  }
  std::string all;
  char chunk[4096];
  ssize_t n;
  // On Linux the read fails with EIO once the child's side is closed, so an error is the usual end
  // here, not a failure. Reading comes before waitpid because a child that fills the terminal's
  // buffer blocks until someone drains it.
  while ((n = ::read(master, chunk, sizeof chunk)) > 0) {
    all.append(chunk, static_cast<std::size_t>(n));
    // Passes the whole text, not the chunk, so a phrase split over two reads is still found.
    if (seen) seen(all);
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A terminal merges both streams, so everything is in the output field and the error field stays
  // empty. A client ended by a signal gives -1, which matches no exit status a test expects.
  return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, all, {}};
}

// Gives each test a daemon of its own, since GoogleTest builds a new fixture object for every
// test; BLOBs added in one test are not seen by another.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    daemon_.start();
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    // The log line alone is not taken as readiness: the client's own status command has to succeed
    // too. It is tried up to 600 times with 100 ms between, so about a minute plus the time the
    // runs take.
    for (int i = 0; i < 600 && zelk(with_sockets({"status"})).status != 0; ++i) ::usleep(100'000);
  }

  void TearDown() override {
    // A daemon that has already ended gets no signal, and its exit status is not checked here.
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  // Puts the global options before the subcommand: {"get", "smoke"} becomes --socket S
  // --user-socket U --config C get smoke. The client thus talks to this fixture's daemon and not
  // to one installed on the machine.
  std::vector<std::string> with_sockets(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--socket",      daemon_.socket().string(),
                                    "--user-socket", daemon_.user_socket().string(),
                                    "--config",      daemon_.config().string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // A package made of the smoke test's BPF object and a ZELK file binding its ring buffer.
  fs::path package() const {
    const fs::path dir = daemon_.dir() / "pkgs/smoke";
    fs::create_directories(dir);
    // Overwriting lets a test call package() again; copy_file would otherwise throw on the file
    // already there.
    fs::copy_file(ZELK_SMOKE_BPF_OBJECT, dir / "smoke.bpf.o", fs::copy_options::overwrite_existing);
    daemon_.dir().write("pkgs/smoke/ZELK",
                        "[info]\nname = \"smoke\"\nobject = \"smoke.bpf.o\"\n"
                        "[[bind]]\nname = \"events\"\nkind = \"ring_buf\"\n"
                        "opts = { btf_struct = \"smoke_event\" }\n");
    return dir;
  }

  DaemonProcess daemon_{ZELKD_BINARY};
};

TEST_F(ClientTest, ManagesABlobThroughTheDaemon) {
  package();
  // A relative path goes to the daemon as its canonical absolute path.
  auto added = zelk(with_sockets({"add", "pkgs/./smoke"}), daemon_.dir().path());
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(added.out, "\nStatus: Ok.\n\n");

  auto listed = zelk(with_sockets({"ls"}));
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("| ID "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("| smoke "), std::string::npos) << listed.out;
  // Output goes to a file here, so not a single escape sequence may appear; the terminal test
  // below checks the opposite.
  EXPECT_EQ(listed.out.find("\x1b["), std::string::npos) << "no colours off a terminal";

  auto got = zelk(with_sockets({"get", "smoke"}));
  ASSERT_EQ(got.status, 0) << got.out;
  // Checked on the raw text because parsing would lose what matters here: the two-space
  // indentation and bindings coming first.
  EXPECT_TRUE(got.out.starts_with("{\n  \"bindings\": {\n    \"events\": {")) << got.out;
  const auto blob = nlohmann::json::parse(got.out);
  const std::string id = blob.at("id");
  // The add ran in the daemon's directory with pkgs/./smoke, so the recorded path must be that
  // directory followed by pkgs/smoke, without the dot.
  EXPECT_EQ(blob.at("path"), (daemon_.dir() / "pkgs/smoke").string());
  EXPECT_NE(listed.out.find("| " + id + " "), std::string::npos) << listed.out;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output on success, else a fragment of it
  };
  // The cases run in order against one daemon and build on each other: the BLOB must still exist
  // for the two stops, rm takes it away, and the get after it expects it gone. Keep new cases that
  // need the BLOB before the removal.
  const std::vector<Case> cases = {
      {"get of no BLOB", {"get", "nothing_here"}, 1, "\nBLOB not found: nothing_here\n\n"},
      {"start of no BLOB",
       {"start", "nothing_here"},
       1,
       "\nThe daemon refused the request: ZELK_INDEX_KEY: Invalid BLOB index key: "
       "nothing_here\n\n"},
      // Unencoded, the slash would make another route and the daemon would answer ROUTE_NOT_FOUND.
      {"a key with a slash stays one segment",
       {"restart", "a/b"},
       1,
       "The daemon refused the request: ZELK_INDEX_KEY"},
      {"stop of a stopped BLOB, idempotent", {"stop", id, "--idempotent"}, 0, ""},
      {"stop of a stopped BLOB", {"stop", id}, 1, "The daemon refused the request: "},
      {"add of a directory that is no package",
       {"add", (daemon_.dir() / "pkgs").string()},
       1,
       "\nFailed to add BLOB described by: " + (daemon_.dir() / "pkgs").string() +
           "\nThe daemon refused the request: "},
      {"status", {"status"}, 0, "\nStatus: Ok.\n\n"},
      {"remove", {"rm", id}, 0, ""},
      {"get after remove", {"get", id}, 1, "\nBLOB not found: " + id + "\n\n"},
  };
  for (const auto& c : cases) {
    auto run = zelk(with_sockets(c.args));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    // Success is compared whole because the idempotent stop and the removal must print nothing. A
    // search for an empty fragment would succeed on any output.
    if (c.status == 0)
      EXPECT_EQ(run.out, c.out) << c.name;
    else
      EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << ": " << run.out;
  }
  // Also shows that the refused add above left no row behind. With no rows each column is as wide
  // as its heading plus a space on both sides, so ID gives four dashes.
  auto empty = zelk(with_sockets({"list"}));
  EXPECT_EQ(empty.out,
            "\n+----+------+--------+--------+\n| ID | Name | Object | Status |\n"
            "+----+------+--------+--------+\n\n");
}

TEST_F(ClientTest, TerminalGetsColoursAndTheTableStaysAligned) {
  ASSERT_EQ(zelk(with_sockets({"add", package().string()})).status, 0);
  // The state the daemon reports, read without colours, decides the colour expected.
  const auto plain = nlohmann::json::parse(zelk(with_sockets({"get", "smoke"})).out);
  // Maps the status in the JSON answer to the colour code and label in the table. STOPPED, for
  // example, must appear as "\x1b[33mStopped", followed by the reset appended in the check below.
  // A status not listed here makes at() throw, which fails the test.
  const std::map<std::string, std::string> colours = {
      {"UNKNOWN", "\x1b[34mUnknown"}, {"STARTING", "\x1b[36mStarting"},
      {"STARTED", "\x1b[32mStarted"}, {"STOPPING", "\x1b[36mStopping"},
      {"STOPPED", "\x1b[33mStopped"}, {"FAILURE", "\x1b[31mFailure"}};
  const std::string status = plain.at("status");
  auto run = zelk_on_terminal(with_sockets({"list"}));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\x1b[37mID\x1b[0m"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(colours.at(status) + "\x1b[0m"), std::string::npos) << run.out;
  // A terminal turns "\n" into "\r\n"; every table line is as wide as the separator.
  std::istringstream lines(run.out);
  std::string line;
  std::size_t width = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Skips the blank lines around the table, which have no width to compare.
    if (!line.starts_with("+") && !line.starts_with("|")) continue;
    std::string visible;
    // Drops the colour sequences and keeps what the user sees. At an escape, i jumps to the
    // closing m and the loop's own increment steps past it: "\x1b[37mID\x1b[0m" is 11 characters
    // long but counts as 2.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        i = line.find('m', i);
        continue;
      }
      visible += line[i];
    }
    if (width == 0) width = visible.size();
    EXPECT_EQ(visible.size(), width) << visible;
  }
  // Without this, output holding no table line at all would pass, as the loop would have compared
  // nothing.
  EXPECT_GT(width, 0u);
}

// The stand-in answers the client on a terminal only once its spinner has shown (or after minutes,
// if it never does), so the spinner has all the time it needs; the redirected client is answered
// after 1.5 s, long past the spinner's delay (250 ms), and must show none meanwhile.
TEST(ClientAlone, SpinnerShowsOnlyOnATerminalWhileTheDaemonIsSlow) {
  using namespace std::chrono_literals;
  TempDir dir("zelk-cli-slow");
  std::atomic<bool> spinning = false;
  std::atomic<int> asked = 0;
  UnixPeer slow(dir / "user.sock", [&](const std::string&) {
    // Tells the two runs apart by order: the first request is taken as the terminal run's and any
    // later one as the redirected run's. The runs below must therefore stay in this order.
    if (asked++ == 0) {
      (void)zelk::test::eventually([&] { return spinning.load(); }, 3min, 10ms);
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    return http_reply(200, "{}");
  });
  const std::vector<std::string> args = {"--user-socket", (dir / "user.sock").string(), "--config",
                                         (dir / "none.conf").string(), "status"};
  // The callback sets the flag as soon as the spinner's text shows up, which releases the handler
  // and lets the client finish.
  auto on_terminal = zelk_on_terminal(args, [&](const std::string& out) {
    if (out.find("Waiting for the daemon...") != std::string::npos) spinning = true;
  });
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_NE(on_terminal.out.find("Waiting for the daemon..."), std::string::npos)
      << on_terminal.out;
  // The spinner erased its line before the result was printed.
  const auto erase = on_terminal.out.rfind("\r\x1b[2K");
  ASSERT_NE(erase, std::string::npos);
  EXPECT_LT(erase, on_terminal.out.find("Status: Ok."));

  auto redirected = zelk(args);
  EXPECT_EQ(redirected.status, 0);
  // Looks for the spinner's text rather than for an empty stream, because the missing
  // configuration file brings a warning on standard error.
  EXPECT_EQ(redirected.err.find("Waiting"), std::string::npos) << redirected.err;
}

TEST(ClientAlone, BadInputGetsOneClearLineAndANonZeroStatus) {
  TempDir dir("zelk-cli-bad");
  const std::string user = (dir / "user.sock").string();
  const std::string root = (dir / "root.sock").string();
  const std::string config = (dir / "none.conf").string();
  struct Case {
    std::string name;
    // Sent as it stands, so a case can hold a broken HTTP answer. Without a value nothing listens
    // and the socket file does not exist.
    std::optional<std::string> reply;  // what a stand-in on the user socket answers
    std::vector<std::string> args;
    int status;
    std::string line;  // the line that explains it (standard output or error)
  };
  // The statuses follow the kind of failure: 3 for no connection, 2 for a bad command line, 1 for
  // the rest. The cut-off answer promises 99 bytes and carries 7. The missing package path expects
  // 1 although no daemon listens, so the path has to be checked before the client connects.
  const std::vector<Case> cases = {
      // Each names the socket it tried: reading commands go to the user socket.
      {"missing user socket",
       std::nullopt,
       {"list"},
       3,
       "Failed to establish a connection with the daemon using socket: " + user},
      {"missing root socket",
       std::nullopt,
       {"start", "x"},
       3,
       "Failed to establish a connection with the daemon using socket: " + root},
      {"unknown subcommand", std::nullopt, {"frobnicate"}, 2, "frobnicate"},
      {"missing argument", std::nullopt, {"get"}, 2, "BLOB_ID"},
      {"non-JSON answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>",
       {"list"},
       1,
       "Failed to read the daemon's answer: not JSON"},
      {"answer cut off mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n[{\"id\":",
       {"list"},
       1,
       "Failed to read the daemon's answer: the answer was cut off before its end"},
      {"answer that is not a BLOB list",
       http_reply(200, R"([{"id":5}])"),
       {"list"},
       1,
       "Failed to read the daemon's answer: not a list of BLOBs (invalid type: integer `5`, "
       "expected a string)"},
      {"map schema with a key on a Void type",
       http_reply(200,
                  R"([{"id":"a","name":"b","object":"c","path":"d","status":"STOPPED","flags":"",)"
                  R"("bindings":{},"progs":{},"maps":{"9":{"id":9,"name":"events",)"
                  R"("map_type":"RingBuf","key_size":0,"value_size":0,"max_entries":4096,)"
                  R"("binding":null,"pinned_path":null,"stats":null,"schema":{"types":)"
                  R"({"1":{"name":null,"kind":"Void","size":4}},"roots":[]}}}}])"),
       {"list"},
       1,
       "Failed to read the daemon's answer: not a list of BLOBs (invalid type: map, expected "
       "unit struct Void)"},
      {"answer nested past the bound",
       http_reply(200, std::string(200, '[') + std::string(200, ']')),
       {"list"},
       1,
       "Failed to read the daemon's answer: not JSON (nesting deeper than 128 levels)"},
      {"error status on status",
       http_reply(500, R"({"code":"X","message":"broken"})"),
       {"status"},
       1,
       "The daemon refused the request: X: broken"},
      {"missing package path",
       std::nullopt,
       {"add", (dir / "nope").string()},
       1,
       "Invalid argument: blob_desc: " + (dir / "nope").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Lives for one case only, so the next case without a reply finds no listener on the user
    // socket. The root socket never gets one.
    std::optional<UnixPeer> peer;
    if (c.reply) peer.emplace(user, *c.reply);
    std::vector<std::string> args = {"--socket", root, "--user-socket", user, "--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = zelk(args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    // Joined because the explanation may be on either stream, depending on the kind of failure.
    const std::string both = run.out + run.err;
    EXPECT_NE(both.find(c.line), std::string::npos) << c.name << ": " << both;
  }
}

TEST(ClientAlone, ARepeatedKeyInAnAnswerKeepsItsLastValue) {
  TempDir dir("zelk-cli-repeat");
  // Both name and maps are repeated. The status is in lower case here, unlike in the answers
  // above, and must be understood as well.
  const std::string blob =
      R"({"id":"i","name":"first","name":"second","object":"o","path":"/p","status":"started",)"
      R"("flags":"","bindings":{},"progs":{},"maps":{},"maps":{}})";
  UnixPeer peer(dir / "user.sock", http_reply(200, "[" + blob + "]"));
  auto run = zelk({"--user-socket", (dir / "user.sock").string(), "--config",
                   (dir / "none.conf").string(), "list"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Each column takes its widest cell: i is padded to the width of ID, while second is longer than
  // the heading Name and widens its column.
  EXPECT_NE(run.out.find("| i  | second | o      | Started |"), std::string::npos) << run.out;
}

TEST(ClientAlone, TraceWithoutTheTracePipeFailsWithTheSystemsTextAndThePathsTried) {
  constexpr const char* kDebug = "/sys/kernel/debug/tracing/trace_pipe";
  constexpr const char* kTracing = "/sys/kernel/tracing/trace_pipe";
  // The expected text needs both paths to be absent, so the test is skipped where either exists.
  if (fs::exists(kDebug) || fs::exists(kTracing)) GTEST_SKIP() << "a trace pipe exists";
  TempDir dir("zelk-cli-trace");
  auto run = zelk({"--config", (dir / "none.conf").string(), "trace"});
  EXPECT_EQ(run.status, 1);
  // Compared whole, which also fixes the order in which the two paths are named: debug first, then
  // tracing.
  EXPECT_EQ(run.out, std::string("\nIO operation failed: No such file or directory (tried ") +
                         kDebug + ", " + kTracing + ")\n\n");
}

TEST(ClientAlone, ConfigurationFileWarningAndMapping) {
  TempDir dir("zelk-cli-config");
  // The only listener in this test. The exit status therefore tells which socket the client used:
  // 0 for from-file.sock, 3 for x.sock, where nothing listens.
  UnixPeer peer(dir / "from-file.sock", http_reply(200, "null"));
  const auto file = dir.write(
      "zelk.conf", "[service]\nuser_socket = \"" + (dir / "from-file.sock").string() + "\"\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first two cases differ only in --no-map-config, so the change from 0 to 3 is due to that
  // option alone. The third gives the listening socket as an option, since its configuration file
  // does not exist.
  const std::vector<Case> cases = {
      {"file socket wins over the option",
       {"--config", file.string(), "--user-socket", (dir / "x.sock").string(), "status"},
       0,
       ""},
      {"--no-map-config keeps the option",
       {"--config", file.string(), "--no-map-config", "--user-socket", (dir / "x.sock").string(),
        "status"},
       3,
       ""},
      {"missing file warns and goes on",
       {"--config", (dir / "none.conf").string(), "--user-socket",
        (dir / "from-file.sock").string(), "status"},
       0,
       "Warning: Failed to load configuration from path: " + (dir / "none.conf").string() + "\n"},
  };
  for (const auto& c : cases) {
    auto run = zelk(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    // Compared whole, so the failed connection in the second case must be reported on standard
    // output and leave standard error empty.
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

}  // namespace
